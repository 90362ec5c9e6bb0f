#pragma once
// Files this program keeps beside the user's (resume state, partial downloads
// and their records). Someone who can write to that folder may have put a link
// or a device at such a name; these calls never follow a link there and only
// work on a plain file, so the program never writes through a planted name.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace hv::platform {

// What sits at a name, without following a link (a Windows reparse point
// counts as a link).
enum class EntryKind { Missing, File, Folder, Link, Other };
EntryKind KindAt(const std::filesystem::path& path);

class OwnFile {
 public:
  enum class Mode {
    CreateNew,  // a new file; fails when anything (a link included) has the name
    Update,     // read and write an existing plain file, never a link (nor a file with other hard links)
    Read,       // read an existing plain file, never a link
  };
  static Result<OwnFile> Open(const std::filesystem::path& path, Mode mode);

  OwnFile() = default;
  ~OwnFile();
  OwnFile(OwnFile&& other) noexcept;
  OwnFile& operator=(OwnFile&& other) noexcept;
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;

  bool IsOpen() const { return handle_ != -1; }
  // Up to n bytes at the current position; 0 at the end.
  Result<std::size_t> Read(char* data, std::size_t n);
  // All n bytes at the current position.
  Status Write(const char* data, std::size_t n);
  Status Seek(std::int64_t offset);
  Result<std::int64_t> Size();
  Status Close();

 private:
  std::intptr_t handle_ = -1;
  std::string name_;  // for messages
};

// Writes a whole small file of ours: whatever is at the name that is not a
// folder (a stale copy, a link, a device) is removed first, never written
// through, and the file is created anew.
Status ReplaceOwnFile(const std::filesystem::path& path, std::string_view content);

// Reads a whole small file of ours (at most limit bytes); a link or anything
// but a plain file at the name is an error.
Result<std::string> ReadOwnFile(const std::filesystem::path& path, std::size_t limit);

// The identity of the folder a path leads to (links followed): equal for two
// paths to the same folder (device and inode; volume and file index on Windows).
struct FolderKey {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FolderKey&) const = default;
};
Result<FolderKey> FolderIdentity(const std::filesystem::path& path);

}  // namespace hv::platform
