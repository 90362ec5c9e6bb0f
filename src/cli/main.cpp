#include <cstdio>
int main() { std::puts("hvcli: command tree not built yet"); return 0; }
