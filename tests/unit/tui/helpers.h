#pragma once
// Small builders shared by the file manager's unit tests.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "term/text.h"

namespace hv::tui::fixtures {

inline api::FileItem Item(std::string name, bool folder = false, std::int64_t size = 0) {
  api::FileItem f;
  f.Id = "id-" + name;
  f.Name = std::move(name);
  f.IsFolder = folder;
  f.Size = size;
  return f;
}

// A rendering's lines without their escape sequences.
inline std::vector<std::string> Plain(const std::string& s) { return term::SplitLines(term::StripAnsi(s)); }

}  // namespace hv::tui::fixtures
