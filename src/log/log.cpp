// The process logger: key=value text records, one per line, appended to the
// daily file.
#include "log/log.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include "platform/platform.h"

namespace hv::log {
namespace {

// Shared state behind the mutex: out is null (records dropped) until Init points it at file, or
// SetOutputForTest points it at a test stream.
struct Logger {
  std::mutex mu;
  std::ostream* out = nullptr;  // nullptr: discard
  std::ofstream file;
};

// Never destroyed: records logged while static objects are torn down must not
// meet a closed file, and the file is meant to stay open until the process ends.
Logger& TheLogger() {
  static Logger* logger = new Logger;
  return *logger;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (then cp is unset).
std::size_t DecodeOne(std::string_view s, std::size_t i, utf8proc_int32_t& cp) {
  // utf8proc_iterate returns a negative code for bad or truncated bytes; passing only the bytes
  // left keeps a sequence cut off at the end of s from being read past it.
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Letters, marks, numbers, punctuation and symbols count, plus the ASCII space; every other
// category (controls, format characters, separators, surrogates, private use, unassigned) does
// not.
bool IsPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// The three separator categories, plus U+0085, which lies in none of them.
bool IsUnicodeSpace(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return cp == 0x85;
  }
}

// Empty text is quoted so a record shows key="" rather than a bare key=. Examples: C:\tmp stays
// bare, "a b" and "x=1" are quoted, and so is any byte that is not valid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII is safe apart from space, '=' and '"'; a backslash is fine.
      if (b <= ' ' || b == 0x7f || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const std::size_t n = DecodeOne(s, i, cp);
    if (n == 0 || IsUnicodeSpace(cp) || !IsPrintable(cp)) return true;
    i += n;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    utf8proc_int32_t cp = b;
    std::size_t n = 1;
    if (b >= 0x80) {
      n = DecodeOne(s, i, cp);
      if (n == 0) {
        // Not a character at all: show the raw byte.
        out += fmt::format("\\x{:02x}", b);
        ++i;
        continue;
      }
    }
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (IsPrintable(cp)) {
      // Copies the original bytes of the character, all n of them.
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += n;
  }
  out += '"';
  return out;
}

// Strings and numbers come out plain; a list becomes its items joined by single spaces inside
// brackets, so ["a","b"] gives [a b]. Quoting is left to QuoteIfNeeded in FormatRecord.
std::string Render(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
      }
      return out + "]";
    }
    std::string operator()(const hv::Error& e) const { return e.message(); }
  };
  return std::visit(Visitor{}, v);
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  const auto lt = platform::ToLocalTime(when);
  const auto sinceEpoch = when.time_since_epoch();
  // The remainder is negative for times before the epoch; adding 1000 keeps the field within
  // 0..999, e.g. -250 becomes 750.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  if (millis < 0) millis += 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", lt.tm.tm_year + 1900,
                                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min,
                                lt.tm.tm_sec, millis);
  // A zero offset is written as Z; otherwise the sign and hours:minutes, e.g. -19800 seconds gives
  // off 19800, 19800/3600 = 5 and (19800/60)%60 = 30, so "-05:30".
  if (lt.offsetSeconds == 0) return out + "Z";
  const int off = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", lt.offsetSeconds < 0 ? '-' : '+', off / 3600,
                           (off / 60) % 60);
}

// u8string keeps the text UTF-8; path::string() would go through the Windows code page.
std::string PathText(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the three enumerators.
  return "INFO";
}

// The mutex is held while formatting and writing, so records from different threads never
// interleave, and out is read under it, so a concurrent Init or SetOutputForTest is seen whole.
// Each record is flushed before the call returns.
void Write(Level level, std::string_view msg, const Attrs& attrs) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  if (!logger.out) return;
  const std::string record = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  logger.out->write(record.data(), static_cast<std::streamsize>(record.size()));
  logger.out->flush();
  logger.out->clear();  // a failed write is ignored; later records still try
}

}  // namespace

std::string QuoteIfNeeded(std::string_view text) {
  return NeedsQuoting(text) ? Quote(text) : std::string(text);
}

// Fields go time, level, msg, then each attribute in the order given; keys are quoted by the same
// rule as values. Example: a path of C:\a b gives path="C:\\a b".
std::string FormatRecord(std::chrono::system_clock::time_point when, Level level,
                         std::string_view msg, const Attrs& attrs) {
  std::string line = "time=" + FormatTime(when);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += QuoteIfNeeded(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    line += QuoteIfNeeded(Render(a.value));
  }
  line += '\n';
  return line;
}

std::filesystem::path LogDir() { return platform::LocalStateDir() / "hvcli" / "Logs"; }

// The file name takes the local date at the time of this call, so a run past midnight keeps
// writing to the earlier day's file. A second call closes the file opened before.
void Init(bool noLog) {
  if (noLog) return;
  const std::filesystem::path dir = LogDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Returns without touching the logger, so whatever output was set before stays.
  if (ec) {
    std::cerr << "⚠️  Warning: Could not create log directory: mkdir " << PathText(dir)
                   << ": " << ec.message() << "\n";
    return;
  }
  const auto lt = platform::ToLocalTime(std::chrono::system_clock::now());
  const std::filesystem::path file =
      dir / fmt::format("hvcli_{:04}-{:02}-{:02}.log", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                        lt.tm.tm_mday);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  if (logger.file.is_open()) logger.file.close();
  // Cleared so that a leftover errno is not reported; opening a stream need not set it, hence the
  // fallback text.
  errno = 0;
  logger.file.open(file, std::ios::out | std::ios::app | std::ios::binary);
  if (!logger.file.is_open()) {
    const int err = errno;
    std::cerr << "⚠️  Warning: Could not open log file: open " << PathText(file) << ": "
                   << (err ? std::generic_category().message(err) : "cannot open file") << "\n";
    logger.out = nullptr;
    return;
  }
  logger.out = &logger.file;
}

void Info(std::string_view msg, Attrs attrs) { Write(Level::Info, msg, attrs); }
void Warn(std::string_view msg, Attrs attrs) { Write(Level::Warn, msg, attrs); }
void Error(std::string_view msg, Attrs attrs) { Write(Level::Error, msg, attrs); }

void SetOutputForTest(std::ostream* out) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  // The log file goes with the output it was; Windows cannot delete an open file.
  if (logger.file.is_open()) logger.file.close();
  logger.out = out;
}

}  // namespace hv::log
