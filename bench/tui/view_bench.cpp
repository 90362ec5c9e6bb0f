// Drawing the file manager's screen: one pane of 1,000 entries at 200 x 60.
#include <benchmark/benchmark.h>

#include <string>

#include "term/style.h"
#include "tui/model.h"

namespace {

hv::tui::Model BigModel() {
  auto session = std::make_shared<hv::auth::StoredSession>();
  session->ApiURL = "http://127.0.0.1:8080/api/v4.3";
  hv::tui::Model m = hv::tui::NewModel(session);
  m.width = 200;
  m.height = 60;
  m.leftPane->currentPath = "/home/user/projects";
  for (int i = 0; i < 1000; ++i) {
    hv::api::FileItem f;
    f.Id = "/home/user/projects/entry-" + std::to_string(i);
    f.Name = (i % 10 == 0 ? "folder-" : "document-with-a-longer-name-") + std::to_string(i) + (i % 10 ? ".txt" : "");
    f.IsFolder = i % 10 == 0;
    f.Size = static_cast<std::int64_t>(i) * 4099;
    m.leftPane->files.push_back(f);
    if (i % 7 == 0) m.leftPane->selected[f.Id] = true;
  }
  m.leftPane->cursor = 500;
  m.leftPane->scrollOffset = 480;
  return m;
}

void BM_ViewPane1000At200x60(benchmark::State& state) {
  hv::term::SetColorProfile(hv::term::ColorProfile::TrueColor);
  hv::tui::Model m = BigModel();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string screen = m.View();
    bytes = screen.size();
    benchmark::DoNotOptimize(screen);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewPane1000At200x60)->Unit(benchmark::kMicrosecond);

// A key press that moves the cursor, then the drawing that follows it.
void BM_KeyThenView(benchmark::State& state) {
  hv::term::SetColorProfile(hv::term::ColorProfile::TrueColor);
  hv::tui::Model m = BigModel();
  bool down = true;
  for (auto _ : state) {
    (void)m.Update(hv::tui::Msg(hv::term::KeyMsg{down ? "down" : "up"}));
    down = !down;
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_KeyThenView)->Unit(benchmark::kMicrosecond);

// A remote folder of 10,000 entries as its listing delivers it.
hv::tui::Msg Listing10000(const hv::tui::PaneModel& pane) {
  hv::tui::DirectoryLoadedMsg msg;
  // It answers the pane's latest request, as a delivered listing does.
  msg.PaneID = pane.id;
  msg.Path = pane.currentPath;
  msg.Remote = pane.isRemote;
  msg.Seq = pane.loadSeq;
  for (int i = 0; i < 10000; ++i) {
    hv::api::FileItem f;
    f.Id = "id-" + std::to_string(i);
    f.Name = "remote-file-" + std::to_string(100000 + i) + ".dat";
    f.Size = static_cast<std::int64_t>(i) * 1031;
    f.Modified = "2026-12-15T08:00:00.000Z";
    msg.Files.push_back(std::move(f));
  }
  return msg;
}

// The listing arriving on the event loop and the first frame that shows it.
void BM_DeliverListing10000ThenView(benchmark::State& state) {
  hv::term::SetColorProfile(hv::term::ColorProfile::TrueColor);
  hv::tui::Model m = BigModel();
  m.activeSide = hv::tui::SideRight;
  const hv::tui::Msg listing = Listing10000(*m.rightPane);
  for (auto _ : state) {
    (void)m.Update(listing);
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_DeliverListing10000ThenView)->Unit(benchmark::kMicrosecond);

// Paging through that folder: each key and the frame after it.
void BM_Scroll10000(benchmark::State& state) {
  hv::term::SetColorProfile(hv::term::ColorProfile::TrueColor);
  hv::tui::Model m = BigModel();
  m.activeSide = hv::tui::SideRight;
  (void)m.Update(Listing10000(*m.rightPane));
  (void)m.View();
  int n = 0;
  for (auto _ : state) {
    const char* key = (n++ / 50) % 2 == 0 ? "pgdown" : "pgup";
    (void)m.Update(hv::tui::Msg(hv::term::KeyMsg{key}));
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_Scroll10000)->Unit(benchmark::kMicrosecond);

}  // namespace
