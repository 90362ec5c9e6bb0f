#pragma once
// The one writer of a folder transfer's console lines. Workers and the walk
// hand it whole lines, so no two files' texts ever mix; while a question waits
// for its answer, lines are held back and printed after it. On a terminal it
// also keeps one summary line (files done, bytes, rate, files in flight) at the
// bottom, redrawn in place; elsewhere it never redraws anything.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv::ops {

// What the summary line shows.
struct TransferFigures {
  int done = 0;                 // files finished (either way)
  int planned = 0;              // files the walk has handed over so far
  bool planComplete = false;    // the walk is over: planned is the total
  std::int64_t bytesDone = -1;  // -1: the files have no byte counts (server-side copies)
  std::int64_t bytesTotal = 0;
  double seconds = 0;           // since the first file started
  std::vector<std::string> inFlight;
};

// The summary line for these figures, cut to fit in width columns (no line end).
std::string SummaryLine(const TransferFigures& figures, int width);

class Printer {
 public:
  // terminal: out is shown on a terminal of this many columns; only then is a
  // summary line drawn. err: where notices go (null: the console's standard error).
  Printer(std::ostream& out, bool terminal, int width, std::ostream* err = nullptr);
  // The printer of the process's standard output (a summary line only when it is a terminal).
  static Printer ForConsole();

  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // One whole line; the line end is added.
  void Line(std::string_view text);
  // One whole line for standard error (a retry notice): the summary line is
  // taken off first and drawn again below it, and while a question waits it
  // waits too, so it never lands inside the summary or the question.
  void Notice(std::string_view text);

  // Around a question on the console: lines from then on wait until Release,
  // and the summary line is taken off the screen so the question stands alone.
  void Hold();
  void Release();

  // The files of the plan. Started returns the file's slot for Progress and Finished.
  void Planned(std::int64_t bytes);
  void PlanComplete();
  int Started(std::string name, std::int64_t bytes, std::string_view line);
  void Progress(int slot, std::int64_t done);
  void Finished(int slot, bool ok, std::string_view line);

  // Takes the summary line off the screen for good (before the final lines).
  void Close();

 private:
  struct Slot {
    std::string name;
    std::int64_t bytes = -1;
    std::int64_t done = 0;
    bool active = false;
  };
  void WriteLocked(std::string_view text);
  void ClearSummaryLocked();
  void DrawSummaryLocked(bool force);
  TransferFigures FiguresLocked() const;

  std::mutex mu_;
  struct HeldLine {
    std::string text;
    bool notice = false;  // for err_
  };
  std::ostream& Err() const;

  std::ostream& out_;
  std::ostream* err_;
  const bool terminal_;
  const int width_;
  bool holding_ = false;
  bool closed_ = false;
  std::vector<HeldLine> held_;
  bool summaryShown_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::steady_clock::time_point firstStart_{};
  bool anyStarted_ = false;
  std::vector<Slot> slots_;
  int done_ = 0;
  int planned_ = 0;
  bool planComplete_ = false;
  bool anyBytes_ = false;
  std::int64_t bytesTotal_ = 0;
  std::int64_t bytesFinished_ = 0;
};

}  // namespace hv::ops
