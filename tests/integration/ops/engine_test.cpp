// Folder transfers with several files at once, and the one-at-a-time output
// that HALVORA_TRANSFERS=1 keeps byte for byte.
#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "api/client.h"
#include "fixture.h"
#include "ops/copy.h"
#include "ops/engine.h"
#include "ops/transfer.h"

namespace hv::opstest {
namespace {

// The run's variable parts (scratch folder, identifiers) as placeholders.
std::string Neutral(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  // Pairs are applied in order. After each replacement the search resumes past the inserted text,
  // so a placeholder that contains from is not replaced again.
  for (const auto& [from, to] : names) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// A run of progress-line redraws as its last one: how many there are depends on timing.
std::string Squash(const std::string& text) {
  // Matches one or more consecutive redraws of the download progress bar. Each redraw is a
  // carriage return, the arrow, a 50-character bar of '=', '>' and spaces, a percentage, the sizes
  // in parentheses and three spaces.
  static const std::regex run("(?:\r\u2B07\uFE0F  \\[[=> ]{50}\\] [0-9.]+% \\([^)]*\\)   )+");
  std::string out;
  auto it = std::sregex_iterator(text.begin(), text.end(), run);
  std::size_t at = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out += text.substr(at, it->position() - at);
    const std::string m = it->str();
    // Keeps the text from the last redraw's start, so redraws at 40%, 80% and 100% leave only the
    // 100% one.
    out += m.substr(m.rfind("\r\u2B07\uFE0F  ["));
    at = it->position() + it->length();
  }
  // Text after the last run, or the whole text when nothing matched, is copied unchanged.
  return out + text.substr(at);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty last element.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class EngineTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // Every test here runs with retries set to 0; TearDown removes both variables so they do not
    // reach later tests.
    setenv("HALVORA_RETRIES", "0", 1);
  }
  void TearDown() override {
    unsetenv("HALVORA_TRANSFERS");
    unsetenv("HALVORA_RETRIES");
    OpsTest::TearDown();
  }

  // A local tree of n files in three levels: top/f*, top/s1/f*, top/s1/s2/f*.
  std::vector<std::string> Tree(const fs::path& top, int n) {
    std::vector<std::string> rel;
    for (int i = 0; i < n; ++i) {
      // i % 3 picks the level, so 24 files give eight per level; i = 4 gives s1/f4.txt. The i * 37
      // extra bytes make every size differ: f4.txt holds "file 4" plus 148 x's, 154 bytes.
      const std::string dir = i % 3 == 0 ? "" : i % 3 == 1 ? "s1/" : "s1/s2/";
      rel.push_back(dir + "f" + std::to_string(i) + ".txt");
      WriteAll(top / rel.back(), "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 37), 'x'));
    }
    return rel;
  }
};

// The outputs below were captured from the program before it could move
// several files at once.
TEST_F(EngineTest, OneTransferAtATimePrintsWhatItAlwaysPrinted) {
  // One transfer at a time, the mode whose output must stay as captured.
  setenv("HALVORA_TRANSFERS", "1", 1);
  WriteAll(local / "tree" / "a.txt", "new a");
  WriteAll(local / "tree" / "b.txt", std::string(3000, 'b'));
  WriteAll(local / "tree" / "sub" / "c.txt", "new c");
  WriteAll(local / "tree" / "sub" / "deeper" / "d.txt", "d");
  WriteAll(emu->Root() / "Backup" / "tree" / "a.txt", "old a");
  WriteAll(emu->Root() / "Backup" / "tree" / "sub" / "c.txt", "old c");
  // y overwrites a.txt and n skips c.txt; b.txt and d.txt have no remote copy and ask nothing. The
  // typed answers are not echoed, so each prompt is followed on the same line by what its answer
  // led to.
  const auto put = Run({"put", (local / "tree").string(), "/Backup"}, "y\nn\n");
  EXPECT_EQ(put.status, 0);
  // Local paths become <local> and redraw runs collapse to their last, so neither the scratch
  // folder nor timing changes the text. 3000 bytes show as 2.9 KB.
  EXPECT_EQ(Squash(Neutral(put.out, {{local.string(), "<local>"}})),
      "🚀 Starting upload of '<local>/tree'...\n"
      "📂 Creating remote folder: tree...\n"
      "⚠️  'a.txt' already exists.\n"
      "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: 🚀 Starting upload: a.txt (5 B)\n"
      "\r⬇️  [==================================================] 100.0% (5 B / 5 B)   \n"
      "✅ Upload complete!\n"
      "🚀 Starting upload: b.txt (2.9 KB)\n"
      "\r⬇️  [==================================================] 100.0% (2.9 KB / 2.9 KB)   \n"
      "✅ Upload complete!\n"
      "📂 Creating remote folder: sub...\n"
      "⚠️  'c.txt' already exists.\n"
      "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: Skipping 'c.txt'\n"
      "📂 Creating remote folder: deeper...\n"
      "🚀 Starting upload: d.txt (1 B)\n"
      "\r⬇️  [==================================================] 100.0% (1 B / 1 B)   \n"
      "✅ Upload complete!\n"
      "✅ Done!\n");

  // The first get fills down, so the second finds every file already there; b.txt is rewritten so
  // that it differs.
  ASSERT_EQ(Run({"get", "/Backup/tree", (local / "down").string()}).status, 0);
  WriteAll(local / "down" / "tree" / "b.txt", "short");
  // y overwrites a.txt; s skips b.txt and then every later conflict without asking.
  const auto get = Run({"get", "/Backup/tree", (local / "down").string()}, "y\ns\n");
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(Squash(Neutral(get.out, {{local.string(), "<local>"}})),
      "🔍 Finding '/Backup/tree'...\n"
      "🚀 Starting download to '<local>/down'...\n"
      "⚠️  'a.txt' already exists.\n"
      "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: ⬇️  Downloading file: a.txt -> <local>/down/tree/a.txt\n"
      "\r⬇️  [==================================================] 100.0% (5 B / 5 B)   \n"
      "⚠️  'b.txt' already exists.\n"
      "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]:    Context: Skipping ALL future conflicts.\n"
      "Skipping 'b.txt'\n"
      "Skipping 'c.txt'\n"
      "Skipping 'd.txt'\n"
      "✅ Download complete!\n");

  WriteAll(emu->Root() / "Archive" / "tree" / "b.txt", "older b");
  // The first answer, y, covers the existing tree folder itself; n then skips b.txt, the only
  // clashing file inside it.
  const auto cp = Run({"cp", "/Backup/tree", "/Archive"}, "y\nn\n");
  EXPECT_EQ(cp.status, 0);
  // The ids the emulator gave the copied folders change per run, so they are replaced by names.
  EXPECT_EQ(Neutral(cp.out, {{emu->IdOf("/Archive/tree"), "<tree>"}, {emu->IdOf("/Archive/tree/sub"), "<sub>"},
                             {emu->IdOf("/Archive/tree/sub/deeper"), "<deeper>"}}),
      "🚀 Starting copy of '/Backup/tree' to '/Archive'...\n"
      "⚠️  'tree' already exists.\n"
      "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: 📂 Copying folder: tree -> tree...\n"
      "📄 Copying file: ./a.txt -> <tree>/a.txt (Mode: 0)\n"
      "⚠️  'b.txt' already exists.\n"
      "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: Skipping copy of 'b.txt'\n"
      "📂 Copying folder: sub -> sub...\n"
      "📄 Copying file: ./c.txt -> <sub>/c.txt (Mode: 0)\n"
      "📂 Copying folder: deeper -> deeper...\n"
      "📄 Copying file: ./d.txt -> <deeper>/d.txt (Mode: 0)\n"
      "✅ Copy complete!\n");
}


// The question's text, taken off the front of the line that follows it
// (the answer typed on standard input is not in the output).
const std::string kPrompt = "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: ";

// Returns the conflict questions in order. The prompt is stripped first, so a question printed on
// the same line, right after a prompt, is still found.
std::vector<std::string> Questions(const std::string& out) {
  std::vector<std::string> q;
  for (auto line : Lines(out)) {
    if (line.starts_with(kPrompt)) line.erase(0, kPrompt.size());
    if (line.ends_with("already exists.")) q.push_back(line);
  }
  return q;
}

// Every line is one of the known lines, whole: no line holds parts of two.
void ExpectWholeLines(const std::string& out) {
  // regex_match needs the whole line to fit one form, so a line holding pieces of two outputs
  // fails.
  static const std::regex known(
      "(🚀 Starting (upload|download|copy) .*|🔍 Finding .*|📂 Creating remote folder: [^ ]+\\.\\.\\.|"
      "📁 Creating folder: [^ ]+|📂 Copying folder: [^ ]+ -> [^ ]+\\.\\.\\.|"
      "🚀 Starting upload: [^ ]+ \\([0-9.]+ K?B\\)|✅ Uploaded: [^ ]+|"
      "⬇️  Downloading file: [^ ]+ -> [^ ]+|✅ Downloaded: [^ ]+|"
      "📄 Copying file: \\./[^ ]+ -> [^ ]+ \\(Mode: [01]\\)|✅ Copied: [^ ]+|"
      "⚠️  '[^ ]+' already exists\\.|   Context: (Overwriting|Skipping) ALL future conflicts\\.|"
      "Skipping (copy of )?'[^ ]+'|❌ Operation cancelled by user\\.|"
      "✅ Done!|✅ Download complete!|✅ Copy complete!)");
  EXPECT_EQ(out.find('\r'), std::string::npos) << "nothing is redrawn off a terminal";
  for (std::string line : Lines(out)) {
    if (line.starts_with(kPrompt)) line.erase(0, kPrompt.size());
    EXPECT_TRUE(std::regex_match(line, known)) << "[" << line << "] in\n" << out;
  }
}

TEST_F(EngineTest, SeveralAtOnceAskTheSameQuestionsInTheSameOrderAndMoveTheSameFiles) {
  const auto rel = Tree(local / "tree", 24);
  // Eight of the 24 files clash at the destination. The seven answers are y, n, y, n, n, y and a,
  // the last accepting every remaining conflict, so both runs meet the same decisions.
  const std::vector<int> clashing = {0, 1, 2, 4, 5, 9, 13, 17};
  const std::string answers = "y\nn\ny\nn\nn\ny\na\n";
  struct Kind {
    std::string name;
    std::function<void(const std::string& side)> seed;  // the clashing copies at the destination
    std::function<std::vector<std::string>(const std::string& side)> args;
    std::function<fs::path(const std::string& side)> result;  // where the tree ends up
    // The text the run's output must end with.
    std::string final;
  };
  const std::vector<Kind> kinds = {
      {"put", [&](const std::string& side) {
         for (int i : clashing) WriteAll(emu->Root() / side / "tree" / rel[i], "old");
       },
       [&](const std::string& side) { return std::vector<std::string>{"put", (local / "tree").string(), "/" + side}; },
       [&](const std::string& side) { return emu->Root() / side / "tree"; }, "✅ Done!\n"},
      {"get", [&](const std::string& side) {
         for (int i : clashing) WriteAll(local / ("get" + side) / "tree" / rel[i], "old");
       },
       [&](const std::string& side) {
         return std::vector<std::string>{"get", "/Src/tree", (local / ("get" + side)).string()};
       },
       [&](const std::string& side) { return local / ("get" + side) / "tree"; }, "✅ Download complete!\n"},
      {"cp", [&](const std::string& side) {
         for (int i : clashing) WriteAll(emu->Root() / ("cp" + side) / "tree" / rel[i], "old");
       },
       [&](const std::string& side) { return std::vector<std::string>{"cp", "/Src/tree", "/cp" + side}; },
       [&](const std::string& side) { return emu->Root() / ("cp" + side) / "tree"; }, "✅ Copy complete!\n"},
  };
  // get and cp read from /Src in the emulator, a copy of the local tree.
  fs::create_directories(emu->Root() / "Src" / "tree");
  fs::copy(local / "tree", emu->Root() / "Src" / "tree", fs::copy_options::recursive);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each kind seeds two destinations, One and Four, so the one-at-a-time run and the
    // four-at-a-time run start from the same state.
    kind.seed("One");
    kind.seed("Four");
    setenv("HALVORA_TRANSFERS", "1", 1);
    const auto one = Run(kind.args("One"), answers);
    auto args = kind.args("Four");
    // The second run adds --transfers 4; both runs are fed the same answers.
    args.insert(args.end(), {"--transfers", "4"});
    const auto four = Run(args, answers);
    ASSERT_EQ(one.status, 0) << one.out;
    ASSERT_EQ(four.status, 0) << four.out;
    // The questions must match in text and in order, whatever the workers' timing.
    EXPECT_EQ(Questions(four.out), Questions(one.out));
    EXPECT_GE(Questions(one.out).size(), 4u) << one.out;
    // Each file at the Four destination must hold what the one-at-a-time run left there, new or
    // old.
    for (const auto& r : rel) EXPECT_EQ(ReadAll(kind.result("Four") / r), ReadAll(kind.result("One") / r)) << r;
    ExpectWholeLines(four.out);
    EXPECT_TRUE(four.out.ends_with(kind.final)) << four.out;
    // Each file that moved: its start line, and after it its end line.
    int moved = 0;
    for (const auto& r : rel) {
      const std::string name = fs::path(r).filename().string();
      // The start and end lines differ by kind: put names the path under tree, get ends with the
      // full local destination, and cp uses the bare file name.
      const std::string start = kind.name == "put" ? "🚀 Starting upload: tree/" + r + " ("
                                : kind.name == "get" ? "⬇️  Downloading file: " + name + " -> "
                                                     : "📄 Copying file: ./" + name + " -> ";
      const std::string end = kind.name == "put" ? "✅ Uploaded: tree/" + r
                              : kind.name == "get" ? "✅ Downloaded: " + (kind.result("Four") / r).string()
                                                   : "✅ Copied: " + name;
      // A file with no start line was skipped; otherwise its end line must follow its start.
      const auto at = four.out.find(start);
      if (at == std::string::npos) continue;  // skipped
      ++moved;
      EXPECT_NE(four.out.find(end + "\n", at), std::string::npos) << r << "\n" << four.out;
    }
    // Every file but the clashing ones moved (cp skips a whole folder here).
    EXPECT_GE(moved, kind.name == "cp" ? 7 : static_cast<int>(rel.size() - clashing.size())) << four.out;
  }
}

TEST_F(EngineTest, SeveralAtOnceSendNoMoreRequestsThanOneAtATime) {
  const auto rel = Tree(local / "tree", 30);
  fs::create_directories(emu->Root() / "Backup");
  const auto put = Run({"put", (local / "tree").string(), "/Backup", "--transfers", "4"});
  ASSERT_EQ(put.status, 0) << put.out;
  // Per file a start and one chunk; per folder its creation, parent first, and one listing.
  EXPECT_EQ(Count("POST /upload/resumable"), 30);
  EXPECT_EQ(Count("PUT /upload/resumable"), 30);
  EXPECT_EQ(Listings(), 3);
  const auto reqs = Requests();
  std::vector<std::string> creations;
  for (const auto& r : reqs)
    if (r == "POST /files") creations.push_back(r);
  // tree, s1 and s2 are each created once.
  EXPECT_EQ(creations.size(), 3u);
  // 30 files × 2 requests, 3 folders × 2 requests and one lookup: 67.
  EXPECT_EQ(reqs.size(), 30u * 2 + 3 * 2 + 1) << "and the lookup of the destination";

  const auto get = Run({"get", "/Backup/tree", (local / "down").string(), "--transfers", "4"});
  ASSERT_EQ(get.status, 0) << get.out;
  EXPECT_EQ(Count("GET /download/files/"), 30);
  EXPECT_EQ(Listings(), 3);
  // 30 downloads, 3 listings and one lookup: 34.
  EXPECT_EQ(Requests().size(), 30u + 3 + 1) << "and the lookup of the source";
  for (const auto& r : rel) EXPECT_EQ(ReadAll(local / "down" / "tree" / r), ReadAll(local / "tree" / r)) << r;
}

TEST_F(EngineTest, SeveralAtOnceOverlapInTime) {
  for (int i = 0; i < 6; ++i) WriteAll(emu->Root() / "Home" / "slow" / ("f" + std::to_string(i)), "bytes");
  // The first file takes long; the others are done meanwhile.
  emu->AddFault({{"method", "GET"}, {"path", "/api/v4.3/download/files/" + emu->IdOf("/Home/slow/f0")},
                 {"delayMs", 1500}});
  // With three workers, f1 can finish while f0's download is held back by the 1500 ms delay.
  const auto r = Run({"get", "/Home/slow", local.string(), "--transfers", "3"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto first = r.out.find("✅ Downloaded: " + (local / "slow" / "f0").string());
  const auto other = r.out.find("✅ Downloaded: " + (local / "slow" / "f1").string());
  ASSERT_NE(first, std::string::npos) << r.out;
  // f1's completion line must come before f0's.
  EXPECT_LT(other, first) << r.out;
}

TEST_F(EngineTest, FilesNamedLikeAnotherDownloadsBookkeepingNeverRunBesideIt) {
  // A remote folder holding c.txt and files of the user's with the names of
  // c.txt's partial download and its record.
  std::string data(300000, '\0');
  // Bytes that vary along the file, so a misplaced or repeated range would change the content.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  WriteAll(emu->Root() / "Home" / "r" / "c.txt", data);
  WriteAll(emu->Root() / "Home" / "r" / ".c.txt.hvdownload", "mine");
  WriteAll(emu->Root() / "Home" / "r" / ".c.txt.hvdownload.info", "also mine");
  const std::string files = "/api/v4.3/download/files/";
  // c.txt is cut early and goes on after a pause; were the others run beside
  // it, they would land meanwhile on its partial file and record.
  emu->AddFault({{"method", "GET"}, {"path", files + emu->IdOf("/Home/r/c.txt")}, {"cutResponseAfter", 1000}});
  // The 300 ms delay keeps the two look-alike downloads pending while c.txt, cut after 1000 bytes,
  // retries under --retries 2.
  for (const char* other : {"/Home/r/.c.txt.hvdownload", "/Home/r/.c.txt.hvdownload.info"})
    emu->AddFault({{"method", "GET"}, {"path", files + emu->IdOf(other)}, {"delayMs", 300}});
  const auto r = Run({"get", "/Home/r", local.string(), "--transfers", "4", "--retries", "2"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Each file ends with its own content, and no fourth entry is left.
  EXPECT_TRUE(ReadAll(local / "r" / "c.txt") == data) << "c.txt as the service holds it";
  EXPECT_EQ(ReadAll(local / "r" / ".c.txt.hvdownload"), "mine");
  EXPECT_EQ(ReadAll(local / "r" / ".c.txt.hvdownload.info"), "also mine");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local / "r")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 3u) << "no partial file left";
}

TEST_F(EngineTest, QuitLetsTheDecidedFilesFinishAndStartsNoOther) {
  for (int i = 0; i < 10; ++i) WriteAll(local / "tree" / ("f" + std::to_string(i)), "new " + std::to_string(i));
  WriteAll(emu->Root() / "Backup" / "tree" / "f6", "old");
  // Slow chunks: the files before the question are still moving when it is answered.
  emu->AddFault({{"method", "PUT"}, {"path", "/api/v4.3/upload/resumable"}, {"delayMs", 400}, {"times", 100}});
  // Only f6 clashes, so q answers the question at the seventh file while earlier chunks are held
  // back 400 ms each.
  const auto r = Run({"put", (local / "tree").string(), "/Backup", "--transfers", "4"}, "q\n");
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectWholeLines(r.out);
  const auto cancelled = r.out.find("❌ Operation cancelled by user.\n");
  ASSERT_NE(cancelled, std::string::npos) << r.out;
  // At least one upload completes after the cancel line.
  EXPECT_NE(r.out.find("✅ Uploaded: ", cancelled), std::string::npos) << "files finish after the answer\n" << r.out;
  EXPECT_FALSE(Has(r.out, "✅ Done!")) << r.out;
  // f0 to f5 were decided before the question and are uploaded, f6 keeps its old content and f7 to
  // f9 never start: six upload sessions in all.
  for (int i = 0; i < 10; ++i) {
    const fs::path there = emu->Root() / "Backup" / "tree" / ("f" + std::to_string(i));
    if (i < 6) EXPECT_EQ(ReadAll(there), "new " + std::to_string(i)) << i;
    if (i == 6) EXPECT_EQ(ReadAll(there), "old");
    if (i > 6) EXPECT_FALSE(fs::exists(there)) << i;
  }
  EXPECT_EQ(Count("POST /upload/resumable"), 6);
}

TEST_F(EngineTest, AStopEndsEveryWorkerAndTheNextRunContinuesEachFile) {
  constexpr int kFiles = 6;
  constexpr std::int64_t kSize = 11 * 1024 * 1024;  // three chunks
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
  for (int i = 0; i < kFiles; ++i) WriteAll(local / "big" / ("f" + std::to_string(i)), bytes);
  fs::create_directories(emu->Root() / "Backup");
  // UploadRecursive is called directly below, which needs the destination's item id.
  const auto backup = api::ResolveItem(api, token, "/Backup");
  ASSERT_TRUE(backup);
  // Each file's first chunk goes in; every later chunk is held unanswered.
  emu->AddFault({{"method", "PUT"}, {"path", "/api/v4.3/upload/resumable"}, {"fromByte", 1}, {"neverAnswer", true},
                 {"times", 100}});

  // Every chunk after a file's first is held unanswered, so each file stalls after one chunk until
  // the stop.
  std::stop_source stop;
  std::atomic<bool> done{false};
  // Polls the journal every 25 ms, at most 400 times, for PUTs with a body answered 308, counting
  // distinct queries as distinct sessions. It stops at four or once the upload has returned, and
  // requests the stop either way.
  std::thread interrupter([&] {
    // Once four files have a chunk accepted, as Ctrl+C would.
    for (int tries = 0; tries < 400 && !done; ++tries) {
      std::set<std::string> accepted;
      for (const auto& e : emu->Journal()) {
        if (e.at("method") == "PUT" && e.at("bodySize").get<std::int64_t>() > 0 && e.at("status") == 308)
          accepted.insert(e.at("query").get<std::string>());
      }
      if (accepted.size() >= 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop.request_stop();
  });
  std::ostringstream out;
  Result<ops::WalkOutcome> outcome;
  {
    console::Capture cap(&out);
    // Conflict answers remembered from earlier runs are cleared and the journal emptied, so the
    // counts below cover only this call.
    ops::ClearConflictDecisions();
    emu->ClearJournal();
    // Four workers share the stop token; the outcome is read only after the call returns.
    outcome = ops::UploadRecursive(api, local / "big", backup->Id, token, true, {4, stop.get_token()});
  }
  done = true;
  interrupter.join();
  ASSERT_TRUE(outcome) << outcome.error().message();
  // All six count as failed: four stopped mid-file and two never started.
  EXPECT_EQ(outcome->failedItems, kFiles) << out.str();
  EXPECT_EQ(Count("POST /upload/resumable"), 4) << "nothing starts after the stop\n" << out.str();
  std::set<std::string> started;
  for (int i = 0; i < kFiles; ++i) {
    // The resume state is a hidden .<name>.hvupload file beside each local file.
    if (fs::exists(local / "big" / (".f" + std::to_string(i) + ".hvupload"))) started.insert("f" + std::to_string(i));
  }
  EXPECT_EQ(started.size(), 4u) << "each started file keeps its resume state";

  emu->ClearFaults();
  // --force goes ahead without asking. The four started files resume from their saved state, so
  // only two new sessions open.
  const auto again = Run({"put", (local / "big").string(), "/Backup", "--transfers", "4", "--force"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Count("POST /upload/resumable"), kFiles - 4) << "the started files go on where they stopped";
  int probes = 0;
  for (const auto& e : emu->Journal()) {
    const auto range = e.at("headers").value("Content-Range", std::string());
    probes += range.starts_with("bytes */");
  }
  EXPECT_EQ(probes, 4);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(ReadAll(emu->Root() / "Backup" / "big" / ("f" + std::to_string(i))), bytes) << i;
}

}  // namespace
}  // namespace hv::opstest
