/*
 * Decides how a file entry is viewed and builds the background commands that do it.
 * Model::handleView picks the item (the one given, else the pane's first operand) and copies the
 * pane's location and the session's URL and token into a ViewSource. For a viewer extension it
 * switches to viewer mode with a placeholder and returns PreviewCommand; otherwise it returns
 * OpenCommand. Each command runs later on its own copy of the source. PreviewLoadedMsg then
 * reaches onPreviewLoaded, which replaces the placeholder. Preview failures become the shown text,
 * while open failures become ErrorMsg.
 */
#include "tui/viewer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <system_error>

#include "api/client.h"
#include "api/paths.h"
#include "platform/platform.h"
#include "tui/copy_move.h"
#include "tui/local_name.h"
#include "tui/model.h"
#include "tui/text_util.h"
#include "util/utils.h"

namespace hv::tui {

namespace fs = std::filesystem;

namespace {

// Progress sink for both downloads here: neither command reports progress, so both counts are
// dropped.
const api::ProgressCallback kQuiet = [](std::int64_t, std::int64_t) {};

// Copies the raw bytes through the stream buffer with no size limit. A failed open carries
// strerror's text for errno, and a stream gone bad during the copy gives a fixed read error.
Result<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + Utf8(path) + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail("read " + Utf8(path) + ": read error");
  return std::move(out).str();
}

// Removes the preview file and whatever a download left beside it under a name
// that contains it (its partial file): the random part makes such names ours.
void RemovePreviewFile(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  const std::string name = Utf8(file.filename());
  // Each call overwrites ec and clears it on success, so a failed remove is passed over and only a
  // failed open or step of the directory walk ends the loop. A match is any entry whose name
  // contains the preview file's whole name, such as that name with a suffix added.
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (Utf8(it->path().filename()).find(name) != std::string::npos) fs::remove(it->path(), ec);
  }
}

// Wraps a preview text, or an error, into the message the model receives.
std::optional<Msg> Preview(std::string content) { return Msg(PreviewLoadedMsg{std::move(content)}); }

std::optional<Msg> Failed(Error e) { return Msg(ErrorMsg{std::move(e)}); }

}  // namespace

// Takes everything from the last dot on, so "a.tar.GZ" gives ".gz" and ".bashrc" gives ".bashrc".
std::string LowerExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return api::LowerCase(name.substr(dot));
}

// Compares the lower-cased extension exactly with a fixed list, so "NOTES.TXT" is shown in the
// viewer while "notes.txt.bak" or a name without a dot is not.
bool IsViewerExtension(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kExt = {".txt", ".md", ".go", ".json", ".yaml", ".yml"};
  const std::string ext = LowerExtension(name);
  return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
}

std::optional<api::FileItem> FirstOperand(const PaneModel& pane) {
  std::vector<api::FileItem> ops = collectOperands(pane);
  if (ops.empty()) return std::nullopt;
  return ops.front();
}

fs::path LocalItemPath(const std::string& currentPath, const api::FileItem& item) {
  const fs::path id = PathFromUtf8(item.Id);
  // An empty or relative Id falls back to folder plus name. For example, folder "/home/a" with Id
  // and name "x.txt" gives "/home/a/x.txt".
  if (!item.Id.empty() && id.is_absolute()) return id;
  return PathFromUtf8(currentPath) / PathFromUtf8(item.Name);
}

Cmd PreviewCommand(ViewSource src) {
  // The lambda owns a moved copy of the source, so the command may run after the pane has changed.
  return Cmd([src = std::move(src)]() -> std::optional<Msg> {
    // A local file is read in place, and its failure becomes the preview text rather than an
    // ErrorMsg.
    if (!src.remote) {
      auto bytes = ReadWholeFile(LocalItemPath(src.currentPath, src.item));
      if (!bytes) return Preview("Error reading file: " + bytes.error().message());
      return Preview(std::move(*bytes));
    }
    // The name becomes part of a local file name, so one that CheckLocalName rejects ends the
    // preview before anything is created or downloaded.
    if (auto ok = CheckLocalName(src.item.Name); !ok) return Preview("Error: " + ok.error().message());
    // The random part goes in place of the last '*': none may come from the name.
    std::string ext = LowerExtension(src.item.Name);
    std::erase(ext, '*');
    // For example, "Notes.MD" yields the pattern "hvtui-preview-*.md".
    auto file = platform::MakeTempFile("hvtui-preview-*" + ext);
    if (!file) return Preview("Error: " + file.error().message());
    // A default stop_token can never be stopped, so the download runs until it ends or fails.
    auto got = api::DownloadFileToDisk(std::stop_token{}, src.apiUrl, src.item.Id, *file, kQuiet, src.token,
                                       src.item.Modified);
    // The download's error is carried in the same Result, so one removal and one check below cover
    // both failures.
    Result<std::string> bytes = got ? ReadWholeFile(*file) : Result<std::string>(std::unexpected(got.error()));
    // Removal comes before any return, whether the read worked or not.
    RemovePreviewFile(*file);
    if (!bytes) return Preview("Error: " + bytes.error().message());
    return Preview(std::move(*bytes));
  });
}

Cmd OpenCommand(ViewSource src) {
  return Cmd([src = std::move(src)]() -> std::optional<Msg> {
    fs::path path;
    if (src.remote) {
      if (auto ok = CheckLocalName(src.item.Name); !ok) return Failed(ok.error());
      // Each remote open gets a fresh folder, so the file keeps its own name inside it.
      auto dir = platform::MakeTempDir("hvtui-view-*");
      if (!dir) return Failed(dir.error());
      path = *dir / PathFromUtf8(src.item.Name);
      auto got = api::DownloadFileToDisk(std::stop_token{}, src.apiUrl, src.item.Id, path, kQuiet, src.token,
                                         src.item.Modified);
      if (!got) {
        // Nothing was opened from the folder: a broken download is not left behind.
        std::error_code ec;
        fs::remove_all(*dir, ec);
        return Failed(got.error());
      }
    } else {
      // A local file is opened where it lies; nothing is copied or removed.
      path = LocalItemPath(src.currentPath, src.item);
    }
    // The application may still be reading the file after we return: it stays.
    if (auto ok = util::OpenWithDefaultApp(path); !ok) return Failed(Error::Wrap("could not open file", ok.error()));
    // Success yields no message, because the model has nothing to update.
    return std::nullopt;
  });
}

// --- The model's side --------------------------------------------------------

Cmd Model::handleView(std::optional<api::FileItem> item) {
  // While a listing is on its way the entries belong to the folder left, and
  // would be looked for in the one the header names.
  if (auto why = refusal(ActivePane(), nullptr)) return notify(*why);
  // Without an explicit item the pane's first operand is used. A folder or an empty pane returns
  // an empty command and leaves the mode unchanged.
  if (!item) {
    item = FirstOperand(ActivePane());
    if (!item || item->IsFolder) return {};
  }
  ViewSource src;
  src.remote = ActivePane().isRemote;
  // Without a session the URL and token are empty, and a local source never reads them.
  src.apiUrl = session ? session->ApiURL : "";
  src.token = session ? session->Token.AccessToken : "";
  src.currentPath = ActivePane().currentPath;
  src.item = *item;
  // Only viewer extensions change the screen; any other file goes straight to OpenCommand.
  if (IsViewerExtension(item->Name)) {
    mode = ModeViewer;
    // The viewport is two rows shorter than the screen but at least one row: 24 rows give 22, and
    // 2 rows give 1.
    viewport = term::Viewport(width, std::max(height - 2, 1));
    viewport.SetContent("Loading preview...");
    return PreviewCommand(std::move(src));
  }
  return OpenCommand(std::move(src));
}

Cmd Model::onPreviewLoaded(const PreviewLoadedMsg& m) {
  // Any text, an error text included, replaces the placeholder, and the view starts again at its
  // first line.
  viewport.SetContent(m.Content);
  viewport.GotoTop();
  return {};
}

}  // namespace hv::tui
