/*
 * Serializes all console output of a folder transfer behind one mutex. Each public method locks
 * mu_ and then works through the Locked helpers, which expect the lock to be held. Lines and
 * notices first wipe the bottom summary line with spaces; between Hold and Release they queue in
 * held_, each flagged with its stream, and Release replays them in order. Planned, Started,
 * Progress and Finished update counters and per-file slots, which FiguresLocked turns into a
 * TransferFigures snapshot. SummaryLine formats that snapshot and DrawSummaryLocked paints it, at
 * most every kRedrawEvery unless forced; after Close it is never drawn again.
 */
#include "ops/printer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "platform/terminal.h"
#include "util/console.h"
#include "util/utils.h"

namespace hv::ops {
namespace {

// Redraws of the summary line at most this often; a finished file redraws at once.
constexpr auto kRedrawEvery = std::chrono::milliseconds(150);

// Columns a code point takes, erring on the wide side (wide scripts and emoji
// take two), so that a cut line never wraps.
int Columns(char32_t c) { return c < 0x80 ? 1 : c < 0x1100 ? 1 : 2; }

// The longest prefix of text that fits in width columns, cut between code points.
std::string Fit(std::string_view text, int width) {
  int used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Sequence length from the UTF-8 lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
    // gives 4; a stray continuation or invalid byte counts as one byte so the loop still advances.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t c = len == 1 ? b : b & (0x7f >> len);
    // Stops at the end of text for a truncated sequence, so reading never passes the view; the
    // partial value is still measured.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (used + Columns(c) > width) break;
    used += Columns(c);
    i += len;
  }
  // The min is needed because a truncated last sequence can step i past text.size().
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

std::string SummaryLine(const TransferFigures& f, int width) {
  // Example: 3 done of 10 planned while the walk still runs gives "3/10+ files"; the '+' goes once
  // PlanComplete says 10 is final.
  std::string line = "\U0001F69A " + std::to_string(f.done) + "/" + std::to_string(f.planned) +
                     (f.planComplete ? "" : "+") + " files";
  if (f.bytesDone >= 0) {
    line += ", " + util::HumanizeBytes(f.bytesDone) + " of " + util::HumanizeBytes(f.bytesTotal);
    if (f.seconds > 0) {
      line += ", " + util::HumanizeBytes(static_cast<std::int64_t>(static_cast<double>(f.bytesDone) / f.seconds)) + "/s";
    }
  }
  if (!f.inFlight.empty()) {
    line += ", in flight: ";
    for (std::size_t i = 0; i < f.inFlight.size(); ++i) line += (i ? ", " : "") + f.inFlight[i];
  }
  return Fit(line, width);
}

Printer::Printer(std::ostream& out, bool terminal, int width, std::ostream* err)
    : out_(out), err_(err), terminal_(terminal), width_(width > 1 ? width : 80) {}

std::ostream& Printer::Err() const { return err_ ? *err_ : console::Err(); }

Printer Printer::ForConsole() {
  std::ostream& out = console::Out();
  // A redirected console (tests) is never a terminal.
  const bool terminal = &out == &std::cout && platform::StdoutIsTerminal();
  int width = 80;
  if (terminal) {
    if (auto size = platform::GetTerminalSize(); size && size->width > 1) width = size->width;
  }
  return Printer(out, terminal, width);
}

void Printer::WriteLocked(std::string_view text) {
  if (holding_) {
    held_.push_back({std::string(text), false});
    return;
  }
  ClearSummaryLocked();
  out_ << text << "\n" << std::flush;
}

void Printer::ClearSummaryLocked() {
  if (!summaryShown_) return;
  // Spaces rather than an erase sequence: every console understands them.
  out_ << "\r" << std::string(static_cast<std::size_t>(width_ - 1), ' ') << "\r";
  summaryShown_ = false;
}

TransferFigures Printer::FiguresLocked() const {
  TransferFigures f;
  f.done = done_;
  f.planned = planned_;
  f.planComplete = planComplete_;
  if (anyBytes_) {
    f.bytesDone = bytesFinished_;
    f.bytesTotal = bytesTotal_;
  }
  for (const auto& s : slots_) {
    if (!s.active) continue;
    f.inFlight.push_back(s.name);
    // Bytes of files still in flight are added to the finished total so the figure moves during a
    // transfer; a slot with no progress yet adds nothing.
    if (anyBytes_ && s.done > 0) f.bytesDone += s.done;
  }
  if (anyStarted_)
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStart_).count();
  return f;
}

void Printer::DrawSummaryLocked(bool force) {
  if (!terminal_ || holding_ || closed_ || !anyStarted_) return;
  const auto now = std::chrono::steady_clock::now();
  // Unforced redraws from Progress are throttled: a line drawn less than 150 ms ago stays as is,
  // but a line not on screen is always drawn.
  if (!force && summaryShown_ && now - lastDraw_ < kRedrawEvery) return;
  const std::string line = SummaryLine(FiguresLocked(), width_ - 1);
  ClearSummaryLocked();
  out_ << line << std::flush;
  summaryShown_ = true;
  lastDraw_ = now;
}

void Printer::Line(std::string_view text) {
  std::lock_guard lock(mu_);
  // The summary is put back below the new line only if it was on screen before WriteLocked cleared
  // it.
  const bool shown = summaryShown_;
  WriteLocked(text);
  if (shown) DrawSummaryLocked(true);
}

void Printer::Notice(std::string_view text) {
  std::lock_guard lock(mu_);
  if (holding_) {
    held_.push_back({std::string(text), true});
    return;
  }
  const bool shown = summaryShown_;
  ClearSummaryLocked();
  out_ << std::flush;  // the cleared line reaches the screen before the notice
  Err() << std::string(text) + "\n" << std::flush;
  if (shown) DrawSummaryLocked(true);
}

void Printer::Hold() {
  std::lock_guard lock(mu_);
  ClearSummaryLocked();
  holding_ = true;
}

void Printer::Release() {
  std::lock_guard lock(mu_);
  holding_ = false;
  for (const auto& line : held_) {
    if (line.notice) {
      out_ << std::flush;
      Err() << line.text + "\n" << std::flush;
    } else {
      out_ << line.text << "\n";
    }
  }
  held_.clear();
  out_ << std::flush;
  DrawSummaryLocked(true);
}

void Printer::Planned(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  ++planned_;
  if (bytes >= 0) {
    anyBytes_ = true;
    bytesTotal_ += bytes;
  }
}

void Printer::PlanComplete() {
  std::lock_guard lock(mu_);
  planComplete_ = true;
  DrawSummaryLocked(true);
}

int Printer::Started(std::string name, std::int64_t bytes, std::string_view line) {
  std::lock_guard lock(mu_);
  if (!anyStarted_) {
    anyStarted_ = true;
    firstStart_ = std::chrono::steady_clock::now();
  }
  std::size_t slot = 0;
  while (slot < slots_.size() && slots_[slot].active) ++slot;
  if (slot == slots_.size()) slots_.emplace_back();
  slots_[slot] = Slot{std::move(name), bytes, 0, true};
  if (!line.empty()) WriteLocked(line);
  DrawSummaryLocked(true);
  return static_cast<int>(slot);
}

void Printer::Progress(int slot, std::int64_t done) {
  std::lock_guard lock(mu_);
  slots_[static_cast<std::size_t>(slot)].done = done;
  DrawSummaryLocked(false);
}

void Printer::Finished(int slot, bool ok, std::string_view line) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  s.active = false;
  ++done_;
  // A failed file counts only the bytes Progress last reported, with a negative report read as 0.
  // Example: a failed 100-byte file that reported 40 adds 40, and a successful one adds 100.
  if (s.bytes > 0) bytesFinished_ += ok ? s.bytes : std::max<std::int64_t>(s.done, 0);
  if (!line.empty()) WriteLocked(line);
  DrawSummaryLocked(true);
}

void Printer::Close() {
  std::lock_guard lock(mu_);
  ClearSummaryLocked();
  closed_ = true;
  out_ << std::flush;
}

}  // namespace hv::ops
