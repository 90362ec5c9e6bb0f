// The printer of folder transfers: whole lines, lines held back behind a
// question, and the summary line only on a terminal.
#include "ops/printer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/retry.h"
#include "ops/engine.h"
#include "util/console.h"

namespace hv::ops {
namespace {

// Only a plain decimal from 1 to 16 is accepted. Spaces, signs, trailing text, empty text and an
// overlong number all give nullopt rather than a clamped value.
TEST(Transfers, AWholeNumberFromOneToSixteen) {
  const struct {
    const char* text;
    std::optional<int> n;
  } cases[] = {{"1", 1}, {"4", 4}, {"16", 16}, {"0", std::nullopt}, {"17", std::nullopt}, {"-2", std::nullopt},
               {"", std::nullopt}, {"3x", std::nullopt}, {" 3", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseTransfers(c.text), c.n) << '"' << c.text << '"';
}

TEST(Summary, FilesBytesRateAndTheFilesInFlightCutToTheWidth) {
  TransferFigures f;
  f.done = 12;
  f.planned = 300;
  f.planComplete = true;
  f.bytesDone = 2 * 1024 * 1024;
  f.bytesTotal = 8 * 1024 * 1024;
  // The rate is bytesDone over seconds: 2 MiB in 2 s prints as 1.0 MB/s, so MB here means 1024 ×
  // 1024 bytes.
  f.seconds = 2;
  f.inFlight = {"a.txt", "b.txt"};
  EXPECT_EQ(SummaryLine(f, 200), "🚚 12/300 files, 2.0 MB of 8.0 MB, 1.0 MB/s, in flight: a.txt, b.txt");
  f.planComplete = false;  // the walk is still going: more may come
  f.bytesDone = -1;        // copies on the service: no bytes to count
  f.inFlight.clear();
  // A negative bytesDone drops the bytes and the rate entirely. An unfinished plan adds "+" to the
  // planned count.
  EXPECT_EQ(SummaryLine(f, 200), "🚚 12/300+ files");
  // Cut between characters, wide ones counted as two columns, so it never wraps.
  f.inFlight = {"日本語の名前.txt"};
  for (int width : {10, 20, 30, 31}) {
    const std::string line = SummaryLine(f, width);
    int columns = 0;
    for (std::size_t i = 0; i < line.size();) {
      const auto b = static_cast<unsigned char>(line[i]);
      // The lead byte gives the UTF-8 sequence length. Three- and four-byte sequences count as two
      // columns, which fits the CJK name and the emoji used here.
      const int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
      columns += len >= 3 ? 2 : 1;
      i += static_cast<std::size_t>(len);
      // If the line were cut inside a multi-byte sequence, the computed end would run past the
      // string.
      ASSERT_LE(i, line.size()) << "cut inside a character";
    }
    EXPECT_LE(columns, width) << line;
  }
}

TEST(Printer, OffATerminalOnlyWholeLinesAndNothingRedrawn) {
  std::ostringstream out;
  // Off a terminal (second argument false), Planned, Progress and PlanComplete write nothing; only
  // the texts given to Started, Line and Finished appear, each on its own line.
  Printer p(out, false, 80);
  p.Planned(10);
  // Started returns a slot number, which Progress and Finished use to refer to the same transfer.
  const int slot = p.Started("a", 10, "start a");
  p.Progress(slot, 5);
  p.Line("walk line");
  p.Finished(slot, true, "done a");
  p.PlanComplete();
  p.Close();
  EXPECT_EQ(out.str(), "start a\nwalk line\ndone a\n");
}

TEST(Printer, LinesWaitBehindAQuestion) {
  std::ostringstream out;
  Printer p(out, false, 80);
  // Hold stops the printer's own writes so the caller can write a question straight to the stream.
  // Lines queued meanwhile come out in arrival order on Release.
  p.Hold();
  out << "question? ";  // the question itself is written while the others wait
  p.Line("from a worker");
  const int slot = p.Started("b", 1, "start b");
  EXPECT_EQ(out.str(), "question? ");
  p.Release();
  p.Finished(slot, false, "failed b");
  EXPECT_EQ(out.str(), "question? from a worker\nstart b\nfailed b\n");
}

TEST(Printer, OnATerminalTheSummaryStaysBelowTheLines) {
  std::ostringstream out;
  // The third argument is the width. Clearing writes a carriage return, width minus one spaces and
  // another carriage return, wiping the summary without wrapping.
  Printer p(out, true, 40);
  p.Planned(100);
  const int slot = p.Started("a", 100, "start a");
  const std::string blank = "\r" + std::string(39, ' ') + "\r";
  // The line, then the summary drawn under it.
  EXPECT_EQ(out.str(), "start a\n🚚 0/1+ files, 0 B of 100 B, 0 B/s, in ");
  out.str("");
  p.Line("walk line");
  EXPECT_TRUE(out.str().starts_with(blank + "walk line\n🚚 0/1+ files")) << out.str();
  out.str("");
  p.Hold();
  // Hold wipes the summary itself so that the question starts at column zero.
  EXPECT_EQ(out.str(), blank) << "a question stands alone";
  p.Progress(slot, 50);
  EXPECT_EQ(out.str(), blank) << "nothing drawn while it waits";
  p.Release();
  out.str("");
  p.Finished(slot, true, "done a");
  EXPECT_TRUE(out.str().starts_with(blank + "done a\n🚚 1/1+ files, 100 B of 100 B")) << out.str();
  out.str("");
  p.Close();
  // Close wipes the summary and does not redraw it.
  EXPECT_EQ(out.str(), blank) << "the final lines start on a clean line";
}

TEST(Printer, ANoticeOnATerminalStartsOnAClearedLineAndTheSummaryComesBack) {
  // Standard output and standard error on one terminal: one stream shows the order.
  std::ostringstream screen;
  // The fourth argument is the stream for notices. Passing the output stream again puts both into
  // one sequence whose order can be checked.
  Printer p(screen, true, 40, &screen);
  p.Planned(100);
  p.Started("a", 100, "start a");
  const std::string blank = "\r" + std::string(39, ' ') + "\r";
  screen.str("");
  p.Notice("⏳ Retrying in 1.0s (attempt 2 of 5): status 503");
  EXPECT_TRUE(screen.str().starts_with(blank + "⏳ Retrying in 1.0s (attempt 2 of 5): status 503\n🚚 0/1+ files"))
      << screen.str();
  // While a question waits, the notice waits too, and comes after the answer.
  p.Hold();
  screen << "Overwrite? ";
  p.Notice("⏳ later");
  p.Line("from a worker");
  EXPECT_TRUE(screen.str().ends_with(blank + "Overwrite? ")) << screen.str();
  screen << "y\n";
  p.Release();
  const std::string after = screen.str().substr(screen.str().rfind("Overwrite? "));
  // On Release the held notice and line follow the typed answer in arrival order, and the summary
  // is drawn again under them.
  EXPECT_TRUE(after.starts_with("Overwrite? y\n⏳ later\nfrom a worker\n🚚 0/1+ files")) << after;
}

TEST(Printer, NoticesGoToTheErrorStreamAndLinesToTheOutput) {
  std::ostringstream out, err;
  Printer p(out, false, 80, &err);
  p.Line("one");
  p.Notice("notice");
  p.Line("two");
  EXPECT_EQ(out.str(), "one\ntwo\n");
  EXPECT_EQ(err.str(), "notice\n");
}

// A walk with a pool takes the retry notices while it lives and gives the
// route back after.
TEST(WalkEngineNotices, RoutedThroughThePrinterOnlyWhileAPoolRuns) {
  std::vector<std::string> before;
  // SetRetryNoticeSink returns the previous sink, kept here to restore at the end. The test's sink
  // records every notice that does not go through a printer.
  auto original = net::SetRetryNoticeSink([&](const net::RetryNotice& n) { before.push_back(n.cause); });
  net::SetRetries(1);
  // Each call builds a fresh Retrier and asks for one retry with zero delay. That emits one notice
  // through the current sink, and the call returns true.
  auto retry = [] {
    net::Retrier r("GET", "http://127.0.0.1:1/api/x?y=1");
    return r.Next("status 503", std::chrono::seconds(0));
  };
  std::ostringstream out, err;
  {
    // Capture points the console at these streams, so notices routed through the printer land in
    // err.
    console::Capture cap(&out, &err);
    std::stop_source stop;
    {
      TransferOptions one;
      // With default options the notice still reaches the test's sink, raising its count to one.
      WalkEngine engine(one);  // one file at a time: the route stays
      EXPECT_TRUE(retry());
      EXPECT_EQ(before.size(), 1u);
    }
    {
      TransferOptions four;
      four.transfers = 4;
      four.stop = stop.get_token();
      // With four transfers the engine routes notices into its printer, so the test's sink sees
      // none while it lives.
      WalkEngine engine(four);
      engine.printer.Hold();
      EXPECT_TRUE(retry());
      EXPECT_EQ(err.str(), "") << "held behind the question";
      engine.printer.Release();
      EXPECT_EQ(err.str(), "⏳ Retrying in 0.0s (attempt 2 of 2): status 503\n");
      EXPECT_EQ(before.size(), 1u);
      // After Finish and the engine's end, the earlier sink is back, so the next retry is recorded
      // in before again.
      engine.Finish();
    }
    EXPECT_TRUE(retry());
  }
  net::SetRetries(0);
  net::SetRetryNoticeSink(std::move(original));
  EXPECT_EQ(before.size(), 2u) << "the route before the walk is back";
  EXPECT_EQ(out.str(), "");
}

TEST(Printer, ConcurrentLinesNeverMix) {
  std::ostringstream out;
  Printer p(out, false, 80);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 200; ++i) {
        // Each start and finish text is one repeated letter, 50 or 60 long, so any line mixed from
        // two threads fails the check below.
        const int slot = p.Started("f", 1, std::string(50, static_cast<char>('a' + t)));
        p.Progress(slot, 1);
        p.Finished(slot, true, std::string(60, static_cast<char>('A' + t)));
      }
    });
  }
  // Clearing the vector joins every jthread, so all output is complete before it is read.
  threads.clear();
  std::istringstream in(out.str());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(line == std::string(line.size(), line[0]) && (line.size() == 50 || line.size() == 60)) << line;
  }
  // 1600 = 4 threads × 200 rounds × 2 lines; progress adds nothing off a terminal.
  EXPECT_EQ(lines, 4 * 200 * 2);
}

}  // namespace
}  // namespace hv::ops
