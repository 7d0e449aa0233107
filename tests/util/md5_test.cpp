#include "core/util/md5.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Md5, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(ombrel::Md5::Hex(text), digest) << text.substr(0, 40);
  }
}

TEST(Md5, DigestIsEmptyUntilFinalized) {
  ombrel::Md5 md5;
  md5.Update("abc", 3);
  EXPECT_EQ(md5.HexDigest(), "");
  md5.Finalize();
  md5.Finalize();  // a second call changes nothing
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, SplitUpdatesMatchOneUpdate) {
  const std::string text(200, 'q');
  for (size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 200u}) {
    ombrel::Md5 md5;
    md5.Update(text.data(), split);
    md5.Update(text.data() + split, text.size() - split);
    md5.Finalize();
    EXPECT_EQ(md5.HexDigest(), ombrel::Md5::Hex(text)) << split;
  }
}

}  // namespace
