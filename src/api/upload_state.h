#pragma once
// The pieces of the resumable upload that decide from text alone: the
// resume-state file beside the source, the service's replies, and where an
// upload URL may point.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hv::api {

// ".<name>.hvupload" beside the source file; a name too long for that gets a
// shortened, hashed stem, as partial downloads do.
std::filesystem::path ResumeStatePath(const std::filesystem::path& source);

// What a resume-state file holds: the upload identifier, and (from files this
// program writes) the destination folder and remote name it was started for and
// the source's size and modification time then, so that a changed source is
// never completed with the bytes of its earlier version; and how many bytes the
// service has accepted with the SHA-256 (hex) of those bytes, so that a source
// replaced by another of the same size and time is caught too; and the chunk
// that was on its way when the state was written (its start, length and the
// SHA-256 of its bytes), so that bytes of it the service already holds are
// checked against the source as well before they are kept.
struct ResumeState {
  std::string uploadId;
  std::optional<std::string> folderId;
  std::optional<std::string> remoteName;
  std::optional<std::int64_t> sourceSize;
  std::optional<std::string> sourceModified;
  std::optional<std::int64_t> accepted;
  std::optional<std::string> acceptedSha256;
  std::optional<std::int64_t> chunkStart;
  std::optional<std::int64_t> chunkLength;
  std::optional<std::string> chunkSha256;
};
std::string FormatResumeState(const ResumeState& state);
// nullopt for text this program did not write: the identifier must be one word
// of printable ASCII, and a second line the JSON array it writes. A file of
// older versions (the identifier alone, no line end) counts only when the word
// has the shape of an upload identifier: an http(s) URL, or at least 16
// characters that may stand unescaped in a URL.
std::optional<ResumeState> ParseResumeState(std::string_view text);
// True when file is a plain file (not a link) whose content parses as a state.
bool IsOwnResumeState(const std::filesystem::path& file);

// The upload URL for an identifier: an "http" identifier is a complete URL, any
// other goes after the API base URL.
std::string UploadUrl(const std::string& apiUrl, const std::string& uploadId);
// True when both URLs have the same scheme, host and port.
bool SameOrigin(std::string_view a, std::string_view b);

// The offset a probe reply's "Range" header (e.g. "bytes=0-1048575") resumes
// at, or nullopt when it does not have that shape.
std::optional<std::int64_t> ResumeOffsetFromRange(std::string_view range);

// The identifier in the reply to the start of an upload: "uploadId" of a JSON
// object, else the reply text without surrounding quotes and white space.
std::string ParseUploadId(std::string_view reply);

}  // namespace hv::api
