// Decoding speed of terminal input: 1 MB of typical key traffic (text, UTF-8,
// cursor and function keys, mouse wheel reports) fed in the chunks the input
// reader uses.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "term/keys.h"

namespace {

std::string MakeInput(std::size_t size) {
  static const char* const kPieces[] = {
      "hello world ", "\x1b[A", "\x1b[B", "\x1b[6~", "\x1bOP", "\x1b[15~", "\x1b[1;2S", "\r", "\x7f",
      "日本語", "é", "\x1b[<64;40;12M", "\x1b[<65;40;12M", "\t", "\x1b[H", "\x1b" "b", "\x03",
  };
  std::string out;
  std::size_t i = 0;
  while (out.size() < size) out += kPieces[i++ % (sizeof kPieces / sizeof kPieces[0])];
  return out;
}

void BM_DecodeOneMegabyte(benchmark::State& state) {
  const std::string input = MakeInput(1 << 20);
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::vector<hv::term::InputEvent> events;
  events.reserve(1 << 18);
  std::size_t count = 0;
  for (auto _ : state) {
    hv::term::KeyDecoder decoder;
    events.clear();
    for (std::size_t off = 0; off < input.size(); off += chunk) {
      decoder.Feed(std::string_view(input).substr(off, chunk), events);
    }
    decoder.Flush(events);
    count = events.size();
    benchmark::DoNotOptimize(events.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.counters["events"] = static_cast<double>(count);
}
BENCHMARK(BM_DecodeOneMegabyte)->Arg(4096)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
