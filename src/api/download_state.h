#pragma once
// The pieces of the resumable download that decide from text alone: where the
// partial file lives, the record that ties it to one version of one remote
// file, and the "Content-Range" of a ranged reply.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hv::api {

// ".<name>.hvdownload" beside the target: the bytes received so far. The target
// is replaced by it only once it is complete. A very long name is shortened to
// its start and a digest of the whole, so the partial name stays within limits.
std::filesystem::path PartialDownloadPath(const std::filesystem::path& target);
// ".<name>.hvdownload.info" beside the target: the record of the partial file.
std::filesystem::path PartialRecordPath(const std::filesystem::path& target);

// Which remote file the partial bytes belong to. Size is -1 when the service
// did not say; such a partial file is never continued.
struct PartialRecord {
  std::string id;
  std::int64_t size = -1;
  std::string modified;
  bool operator==(const PartialRecord&) const = default;
};
std::string FormatPartialRecord(const PartialRecord& record);
// nullopt for anything this program did not write (never throws).
std::optional<PartialRecord> ParsePartialRecord(std::string_view text);

// True when file is a partial download or its record as this program writes
// them: the record beside it (or the file itself) is a plain file that parses
// as one. Anything else with such a name is the user's own file.
bool IsOwnPartial(const std::filesystem::path& file);

// ".<name><suffix>" beside target; a name longer than longName bytes becomes
// its first 64 bytes and a digest of the whole, so the result stays a valid name.
std::filesystem::path OwnNameBeside(const std::filesystem::path& target, const char* suffix, std::size_t longName);

// "bytes FIRST-LAST/TOTAL" of a 206 reply; nullopt for any other shape
// (also "*" for an unknown total).
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

}  // namespace hv::api
