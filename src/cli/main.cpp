#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/dotenv.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before anything is written: every line ends in "\n" alone on each system.
  hv::platform::UseBinaryStdStreams();
  hv::platform::InitConsoleEncoding();
  hv::platform::InstallInterruptHandler();
  // Values from ./.env never replace variables that are already set.
  hv::cli::LoadDotEnv(".env");
  return hv::cli::Run(hv::platform::ProcessArgs(argc, argv));
}
