#include <gtest/gtest.h>

#include "util/sha256.h"

namespace hv::util {
namespace {

TEST(Sha256Stream, DigestSoFarAndFeedingOn) {
  Sha256Stream s;
  EXPECT_EQ(s.HexSoFar(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  s.Update("a");
  s.Update("bc");
  EXPECT_EQ(s.HexSoFar(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Reading the digest does not end the stream: "abc" + "def" hashes as "abcdef".
  s.Update("def");
  EXPECT_EQ(s.HexSoFar(), "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721");
  s.Reset();
  EXPECT_EQ(s.HexSoFar(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace hv::util
