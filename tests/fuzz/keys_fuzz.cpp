// Terminal input bytes: the decoder must give the same events however the
// bytes are split between reads (the first byte chooses the split point).
#include <variant>

#include "fuzz_check.h"
#include "term/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = FuzzText(data + 1, size - 1);
  const std::size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);

  hv::term::KeyDecoder whole;
  auto a = whole.Feed(text);
  whole.Flush(a);

  hv::term::KeyDecoder pieces;
  auto b = pieces.Feed(text.substr(0, split));
  pieces.Feed(text.substr(split), b);
  pieces.Flush(b);

  HV_FUZZ_CHECK(a == b);
  HV_FUZZ_CHECK(!whole.Pending() && !pieces.Pending());
  for (const auto& e : a) {
    if (const auto* k = std::get_if<hv::term::KeyMsg>(&e)) HV_FUZZ_CHECK(!k->key.empty());
  }
  return 0;
}
