/*
 * Derives the hidden names beside a download target where the partial bytes and their record live.
 * It writes and reads that record as JSON, tells files this program left behind from the user's
 * own, and parses the Content-Range of a ranged reply. Both partial paths come from OwnNameBeside
 * with the same length limit, so a target's two names share one stem. IsOwnPartial relies on
 * ParsePartialRecord accepting only the shape FormatPartialRecord writes.
 */
#include "api/download_state.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "platform/own_file.h"

namespace hv::api {

namespace {

constexpr int kRecordVersion = 1;
constexpr std::size_t kRecordLimit = 16 * 1024;  // far above any record this program writes

// Names longer than this (in UTF-8 bytes) would push ".<name>.hvdownload.info"
// past the 255 that file systems allow; they get a shortened, still unique stem.
constexpr std::size_t kLongName = 200;

}  // namespace

// A name of at most longName bytes is kept whole. A longer one, say 300 bytes, becomes its first
// 64 bytes, a '~' and 16 hex digits of a 64-bit hash over all 300 bytes, so at most 81 bytes come
// before the dot and suffix. full[64] is read, so longName must be at least 64.
std::filesystem::path OwnNameBeside(const std::filesystem::path& target, const char* suffix, std::size_t longName) {
  const std::u8string full = target.filename().u8string();
  std::u8string stem = full;
  if (full.size() > longName) {
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a of the whole name
    for (const char8_t c : full) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // If byte 64 is a UTF-8 continuation byte (10xxxxxx), cut steps back to the lead byte of that
    // character. A 3-byte character at bytes 63..65 leaves cut at 63, so the prefix never ends
    // mid-character.
    std::size_t cut = 64;
    while (cut > 0 && (full[cut] & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
    static constexpr char kHex[] = "0123456789abcdef";
    stem = full.substr(0, cut) + u8"~";
    for (int shift = 60; shift >= 0; shift -= 4) stem += static_cast<char8_t>(kHex[(hash >> shift) & 15]);
  }
  std::u8string name = u8"." + stem;
  for (const char* p = suffix; *p; ++p) name += static_cast<char8_t>(*p);
  return target.parent_path() / std::filesystem::path(name);
}

namespace {

// Accepts only a non-empty run of decimal digits that fits int64. The first-character test refuses
// '-', which from_chars would take, the end test refuses trailing text, and overflow fails with
// result_out_of_range.
std::optional<std::int64_t> Number(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::filesystem::path PartialDownloadPath(const std::filesystem::path& target) {
  return OwnNameBeside(target, ".hvdownload", kLongName);
}

std::filesystem::path PartialRecordPath(const std::filesystem::path& target) {
  return OwnNameBeside(target, ".hvdownload.info", kLongName);
}

std::string FormatPartialRecord(const PartialRecord& record) {
  nlohmann::ordered_json j;
  j["hvdownload"] = kRecordVersion;
  j["id"] = record.id;
  j["size"] = record.size;
  j["modified"] = record.modified;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<PartialRecord> ParsePartialRecord(std::string_view text) {
  if (text.size() > kRecordLimit) return std::nullopt;
  try {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto version = j.find("hvdownload");
    const auto id = j.find("id");
    const auto size = j.find("size");
    const auto modified = j.find("modified");
    if (version == j.end() || !version->is_number_integer() || version->get<std::int64_t>() != kRecordVersion)
      return std::nullopt;
    if (id == j.end() || !id->is_string() || modified == j.end() || !modified->is_string()) return std::nullopt;
    // Unsigned values above the signed range would wrap when read as int64.
    if (size == j.end() || !size->is_number_integer() ||
        (size->is_number_unsigned() && size->get<std::uint64_t>() > INT64_MAX))
      return std::nullopt;
    PartialRecord r{id->get<std::string>(), size->get<std::int64_t>(), modified->get<std::string>()};
    // Size -1 (unknown) is kept, while anything below it and an empty id are refused.
    if (r.id.empty() || r.size < -1) return std::nullopt;
    return r;
  } catch (...) {
    return std::nullopt;  // a damaged record only costs the partial bytes
  }
}

// For a name ending in .hvdownload it reads the sibling .hvdownload.info, and for a record it
// reads the name itself. Both must start with a dot, so "x.hvdownload" is the user's, while
// ".x.hvdownload" counts only if ".x.hvdownload.info" parses as a record.
bool IsOwnPartial(const std::filesystem::path& file) {
  std::u8string name = file.filename().u8string();
  const std::u8string info = u8".hvdownload.info";
  if (!name.ends_with(info)) {
    if (!name.ends_with(u8".hvdownload")) return false;
    name += u8".info";
  }
  if (!name.starts_with(u8".")) return false;
  auto text = platform::ReadOwnFile(file.parent_path() / std::filesystem::path(name), 4096);
  return text && ParsePartialRecord(*text).has_value();
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = Number(value.substr(0, dash));
  const auto last = Number(value.substr(dash + 1, slash - dash - 1));
  const auto total = Number(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace hv::api
