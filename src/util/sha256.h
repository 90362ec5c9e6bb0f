#pragma once
// SHA-256 over data fed in pieces, with the digest of what was fed so far
// available at any point (the resumable upload records it after each chunk).
#include <memory>
#include <string>
#include <string_view>

namespace hv::util {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Reset();
  void Update(std::string_view data);
  // Lower-case hex digest of everything fed since the last Reset; feeding may go on.
  std::string HexSoFar() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::util
