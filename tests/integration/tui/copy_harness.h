#pragma once
// Runs a file manager Model the way the event loop does, without a terminal:
// every command on its own thread, every message back through Update on the
// test's thread, against a private hvemu.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu.h"
#include "net/http.h"
#include "tui/model.h"

namespace hv::tuitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tui::Cmd;
using tui::Model;
using tui::Msg;
using tui::PaneModel;

using test::ReadAll;
using test::WriteAll;

class Loop {
 public:
  explicit Loop(Model& m) : m_(m) {}
  ~Loop() {
    for (auto& t : threads_) t.join();
  }

  void Exec(const Cmd& c) {
    if (!c || c.IsQuit()) return;
    if (c.IsBatch()) {
      for (const auto& part : c.batch()) Exec(part);
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    threads_.emplace_back([this, fn = c.fn()] {
      std::optional<Msg> msg = fn();
      std::lock_guard lock(mu_);
      if (msg) inbox_.push_back(std::move(*msg));
      --running_;
      cv_.notify_all();
    });
  }

  void Update(const Msg& msg) {
    if (std::holds_alternative<tui::CopyCompleteMsg>(msg)) ++completes;
    if (std::holds_alternative<tui::ProgressMsg>(msg)) ++progressMsgs;
    Exec(m_.Update(msg));
    if (m_.dialog && m_.dialog->Type == tui::DialogProgress) progressTitles.push_back(m_.dialog->Title);
  }
  void Key(const std::string& k) { Update(Msg(term::KeyMsg{k})); }

  // Hands messages to Update until pred holds (and, when quiet, no command
  // is left running and no message unhandled); false after the time limit.
  bool Until(const std::function<bool()>& pred, std::chrono::seconds limit = 30s, bool quiet = false) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool holds = pred();
      std::unique_lock lock(mu_);
      const auto idle = [&] { return running_ == 0 && inbox_.empty(); };
      if (holds && (!quiet || idle())) return true;
      if (!cv_.wait_until(lock, until, [&] { return !inbox_.empty() || (holds && quiet && idle()); })) return false;
      if (inbox_.empty()) continue;
      Msg msg = std::move(inbox_.front());
      inbox_.pop_front();
      lock.unlock();
      Update(msg);
    }
  }

  // Both panes listed and no run going.
  bool Settled() const { return !m_.leftPane->loading && !m_.rightPane->loading && !m_.cancelFunc; }
  bool Settle() { return Until([&] { return Settled(); }, 30s, true); }

  // Lets the running copy or move finish, answering each conflict question
  // with the next of `answers` (the names asked are kept).
  bool Finish(std::deque<std::string> answers = {}) {
    return Until([&] {
      if (m_.dialog && m_.dialog->Type == tui::DialogOverwrite && !m_.dialog->closed) {
        asked.push_back(ConflictName());
        if (answers.empty()) {
          ADD_FAILURE() << "unexpected conflict question: " << m_.dialog->Message;
          Key("q");
        } else {
          Key(Shortcut(answers.front()));
          answers.pop_front();
        }
      }
      return Settled();
    }, 30s, true);
  }

  std::vector<std::string> asked;
  std::vector<std::string> progressTitles;
  int completes = 0;
  int progressMsgs = 0;

 private:
  std::string ConflictName() const {
    const std::string& msg = m_.dialog->Message;  // "File '%s' already exists.\nOverwrite?"
    auto a = msg.find('\'');
    auto b = msg.find("' already");
    return a == std::string::npos || b == std::string::npos ? msg : msg.substr(a + 1, b - a - 1);
  }
  static std::string Shortcut(const std::string& answer) {
    if (answer == "Yes") return "y";
    if (answer == "No") return "n";
    if (answer == "All") return "a";
    if (answer == "Skip All") return "s";
    return "q";
  }

  Model& m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> inbox_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// A model whose panes show a local folder or a folder of a private hvemu.
class TuiEmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu = std::make_unique<test::Emu>();
    local = fs::temp_directory_path() / ("hv_tui_it_" + std::to_string(emu->Port()));
    fs::remove_all(local);
    fs::create_directories(local);
    auto s = std::make_shared<auth::StoredSession>();
    s->ApiURL = emu->ApiBase();
    s->Token.AccessToken = emu->MintToken();
    session = s;
    model = tui::NewModel(session);
    model.noticeTime = 50ms;  // Settle waits for the notice to go
    loop = std::make_unique<Loop>(model);
  }
  void TearDown() override {
    loop.reset();  // joins the commands' threads
    net::CloseIdleConnections();
    emu.reset();
    fs::remove_all(local);
  }

  // Points a pane at a remote folder path ("/Src") or a local path, lists it.
  void Show(PaneModel& pane, bool remote, const std::string& path) {
    pane.isRemote = remote;
    pane.currentPath = path;
    pane.height = 30;
    loop->Exec(pane.LoadDirectory());
    ASSERT_TRUE(loop->Settle());
  }
  fs::path Remote(const std::string& rel) const { return emu->Root() / rel; }

  // Puts the active pane's cursor on an entry, or selects several.
  void Cursor(const std::string& name) {
    PaneModel& p = model.ActivePane();
    for (int i = 0; i < static_cast<int>(p.files.size()); ++i) {
      if (p.files[i].Name == name) {
        p.cursor = i;
        return;
      }
    }
    FAIL() << "no entry " << name;
  }
  void Select(const std::vector<std::string>& names) {
    PaneModel& p = model.ActivePane();
    for (const auto& n : names) {
      bool found = false;
      for (const auto& f : p.files) {
        if (f.Name == n) {
          p.selected[f.Id] = true;
          found = true;
        }
      }
      EXPECT_TRUE(found) << n;
    }
  }
  // Opens F5 or F6, replaces the proposed destination when one is given, answers.
  void Start(const std::string& key, const std::optional<std::string>& dest = std::nullopt) {
    loop->Key(key);
    ASSERT_TRUE(model.dialog);
    ASSERT_EQ(model.dialog->Type, tui::DialogInput);
    if (dest) model.dialog->SetInputValue(*dest);
    loop->Key("enter");
  }

  std::unique_ptr<test::Emu> emu;
  fs::path local;
  std::shared_ptr<const auth::StoredSession> session;
  Model model;
  std::unique_ptr<Loop> loop;
};

}  // namespace hv::tuitest
