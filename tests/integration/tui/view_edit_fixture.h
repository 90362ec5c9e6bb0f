#pragma once
// A model signed in to a private hvemu, with a private temporary folder (so the
// test sees every temporary file the file manager leaves) and a stand-in for
// the desktop opener that records what it was asked to open instead of
// starting an application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu.h"
#include "net/http.h"
#include "platform/platform.h"
#include "tui/model.h"

namespace hv::tui::it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ReadAll;
using test::WriteAll;

class ViewEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu = std::make_unique<test::Emu>();
    WriteAll(emu->Root() / "Home" / "Docs" / "notes.json", "{\"a\": 1}\nsecond line\n");
    WriteAll(emu->Root() / "Home" / "Docs" / "report.docx", "report v1");
    WriteAll(emu->Root() / "Home" / "Docs" / "photo.pdf", "%PDF-1.4 binary\x01\x02");
    token = emu->MintToken();

    work = fs::temp_directory_path() / ("hv_tui_it_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(emu->Port()));
    fs::remove_all(work);
    tmp = work / "tmp";
    bin = work / "bin";
    fs::create_directories(tmp);
    fs::create_directories(bin);
    opened = work / "opened.txt";
    // Appends each path it is asked to open as one line.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    saved_ = {{"PATH", platform::GetEnv("PATH")}, {"TMPDIR", platform::GetEnv("TMPDIR")}};
    platform::SetEnv("PATH", bin.string() + ":" + saved_[0].second.value_or("/usr/bin:/bin"), true);
    platform::SetEnv("TMPDIR", tmp.string(), true);

    auto s = std::make_shared<auth::StoredSession>();
    s->ApiURL = emu->ApiBase();
    s->Token.AccessToken = token;
    session = s;
    m = NewModel(session);
    m.width = 80;
    m.height = 24;
    m.editTiming = {20ms, 20ms, 20ms, 5ms};
    m.leftPane->currentPath = work.string();
    m.activeSide = SideRight;
    OpenRemote("/Home/Docs");
  }

  void TearDown() override {
    Cleanup(m);
    for (const auto& [name, value] : saved_) {
      if (value) {
        platform::SetEnv(name, *value, true);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    net::CloseIdleConnections();
    emu.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  // Lists a remote folder into the right pane, as a reload would.
  void OpenRemote(const std::string& path) {
    m.rightPane->currentPath = path;
    Deliver(m.rightPane->LoadDirectory());
  }

  // Runs a command here and hands each message it yields to Update; returns
  // the messages, and the last command Update returned in `next`.
  std::vector<Msg> Deliver(const Cmd& cmd, Cmd* next = nullptr) {
    std::vector<Msg> msgs = cmd.RunNow();
    for (const auto& msg : msgs) {
      Cmd c = m.Update(msg);
      if (next) *next = c;
    }
    return msgs;
  }

  Cmd Key(const std::string& k) { return m.Update(Msg(term::KeyMsg{k})); }

  // Puts the cursor of the active pane on the entry of that name.
  void CursorTo(const std::string& name) {
    PaneModel& p = m.ActivePane();
    for (std::size_t i = 0; i < p.files.size(); ++i) {
      if (p.files[i].Name == name) {
        p.cursor = static_cast<int>(i);
        return;
      }
    }
    FAIL() << name << " is not listed";
  }

  // What the opener was asked to open, waiting briefly for a stand-in started
  // in the background.
  std::vector<std::string> Opened(std::size_t expected) {
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
      lines.clear();
      std::ifstream in(opened);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  // The names in the private temporary folder.
  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<test::Emu> emu;
  std::string token;
  std::shared_ptr<const auth::StoredSession> session;
  Model m;
  fs::path work, tmp, bin, opened;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace hv::tui::it
