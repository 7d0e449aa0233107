#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrel {

// MD5 message digest (RFC 1321), given as lower-case hexadecimal text.
class Md5 {
 public:
  Md5();

  void Update(const char* data, size_t length);
  // Pads and stores the digest; a second call does nothing.
  void Finalize();
  // 32 lower-case hex characters; "" before Finalize.
  std::string HexDigest() const;

  // Digest of one whole text.
  static std::string Hex(const std::string& text);

 private:
  void Transform(const unsigned char block[64]);

  bool finalized_ = false;
  unsigned char buffer_[64] = {};
  uint32_t count_[2] = {0, 0};  // bits so far, low word first
  uint32_t state_[4];
  unsigned char digest_[16] = {};
};

}  // namespace ombrel
