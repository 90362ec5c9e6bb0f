// The storage client's transfers, driven from the benchmark script:
//   bench_api_client upload   API TOKEN FILE FOLDER_ID
//   bench_api_client download API TOKEN FILE_ID DEST
//   bench_api_client session  API TOKEN ORIGIN      (writes a session file into $HOME)
// Prints the elapsed seconds and the peak resident memory in KiB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/client.h"
#include "auth/session.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s upload|download|session API TOKEN ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], api = argv[2], token = argv[3];
  const auto start = std::chrono::steady_clock::now();
  hv::Status st;
  auto quiet = [](std::int64_t, std::int64_t) {};
  if (mode == "upload" && argc == 6) {
    st = hv::api::UploadFileResumableRenamed({}, api, argv[4], "bench.bin", quiet, argv[5], token);
  } else if (mode == "download" && argc == 6) {
    st = hv::api::DownloadFileToDisk({}, api, argv[4], argv[5], quiet, token, "");
  } else if (mode == "session") {
    hv::auth::StoredSession s;
    s.Token.AccessToken = token;
    s.Token.TokenType = "Bearer";
    s.Token.Expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    s.ApiURL = api;
    s.IdentityOrigin = argv[4];
    st = hv::auth::SaveSession(s);
  } else {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "failed: %s\n", st.error().message().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", secs, ru.ru_maxrss);
  return 0;
}
