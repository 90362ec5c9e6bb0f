#pragma once
// Byte sizes as text and opening a file with its associated application.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace hv::util {

// "512 B", "1.2 KB", "8.0 EB": binary multiples, one decimal, ties to even.
std::string HumanizeBytes(std::int64_t n);

// Starts the system's default application for the file without waiting. The
// path reaches the launcher as one literal argument, never through a shell.
// Fails only when the launcher cannot be started.
Status OpenWithDefaultApp(const std::filesystem::path& path);

}  // namespace hv::util
