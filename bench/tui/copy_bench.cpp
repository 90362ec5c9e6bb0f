// F5 of one local file into a remote folder, driven the way the event loop
// drives the model: commands on their own threads, every message through
// Update, a drawing after each batch, and a key every 20 ms to time answers.
//   bench_tui_copy API_URL TOKEN LOCAL_FILE REMOTE_FOLDER
// Prints: seconds, MiB/s, drawings per second, progress updates per second,
// slowest key answer in ms.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tui/model.h"

using namespace hv;
using Clock = std::chrono::steady_clock;

namespace {

struct Posted {
  tui::Msg msg;
  Clock::time_point at;
};

std::mutex mu;
std::condition_variable cv;
std::deque<Posted> inbox;
std::vector<std::thread> threads;

void Post(tui::Msg m) {
  std::lock_guard lock(mu);
  inbox.push_back({std::move(m), Clock::now()});
  cv.notify_one();
}

void Exec(const tui::Cmd& c) {
  if (!c || c.IsQuit()) return;
  if (c.IsBatch()) {
    for (const auto& p : c.batch()) Exec(p);
    return;
  }
  threads.emplace_back([fn = c.fn()] {
    if (auto m = fn()) Post(std::move(*m));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s API_URL TOKEN LOCAL_FILE REMOTE_FOLDER\n", argv[0]);
    return 2;
  }
  auto session = std::make_shared<auth::StoredSession>();
  session->ApiURL = argv[1];
  session->Token.AccessToken = argv[2];
  const std::filesystem::path file = argv[3];
  tui::Model m = tui::NewModel(session);
  m.width = 120;
  m.height = 40;
  m.leftPane->currentPath = file.parent_path().string();
  m.rightPane->currentPath = argv[4];
  Exec(m.Init());

  auto take = [&](bool wait) -> std::optional<Posted> {
    std::unique_lock lock(mu);
    if (wait) cv.wait(lock, [] { return !inbox.empty(); });
    if (inbox.empty()) return std::nullopt;
    Posted p = std::move(inbox.front());
    inbox.pop_front();
    return p;
  };
  // Both listings first.
  while (m.leftPane->loading || m.rightPane->loading) Exec(m.Update(take(true)->msg));
  for (int i = 0; i < static_cast<int>(m.leftPane->files.size()); ++i) {
    if (m.leftPane->files[i].Name == file.filename().string()) m.leftPane->cursor = i;
  }
  (void)m.View();

  Exec(m.Update(tui::Msg(term::KeyMsg{"f5"})));
  const auto start = Clock::now();
  Exec(m.Update(tui::Msg(term::KeyMsg{"enter"})));
  std::atomic<bool> done{false};
  std::thread keys([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Post(tui::Msg(term::KeyMsg{"down"}));  // the progress dialog takes it and ignores it
    }
  });
  long frames = 0;
  long progressDraws = 0;  // drawings that show new progress figures
  double slowestKey = 0;
  while (m.cancelFunc) {
    for (bool wait = true;; wait = false) {
      auto p = take(wait);
      if (!p) break;
      const bool key = std::holds_alternative<term::KeyMsg>(p->msg);
      if (std::holds_alternative<tui::ProgressMsg>(p->msg)) ++progressDraws;
      Exec(m.Update(p->msg));
      if (key) {
        (void)m.View();  // the answer is on screen once drawn
        slowestKey = std::max(slowestKey, std::chrono::duration<double, std::milli>(Clock::now() - p->at).count());
      }
      if (!m.cancelFunc) break;
    }
    (void)m.View();
    ++frames;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  keys.join();
  if (!m.lastError.empty()) std::fprintf(stderr, "failed: %s\n", m.lastError.c_str());
  const double mib = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
  std::printf("%.2f %.1f %.1f %.1f %.1f\n", secs, mib / secs, frames / secs, progressDraws / secs, slowestKey);
  std::fflush(stdout);
  std::_Exit(m.lastError.empty() ? 0 : 1);  // listing threads may still be running
}
