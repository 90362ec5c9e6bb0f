#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/dotenv.h"

int main(int argc, char** argv) {
  // Values from ./.env never replace variables that are already set.
  hv::cli::LoadDotEnv(".env");
  return hv::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
}
