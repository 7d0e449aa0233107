#include "core/util/md5.h"

#include <cstring>
#include <string>

#include "core/util/hex.h"

namespace ombrel {
namespace {

constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::Update(const char* data, size_t length) {
  if (finalized_) return;
  const unsigned char* input = reinterpret_cast<const unsigned char*>(data);
  size_t index = (count_[0] >> 3) & 0x3f;
  uint64_t bits = (static_cast<uint64_t>(count_[1]) << 32 | count_[0]) + (uint64_t{length} << 3);
  count_[0] = static_cast<uint32_t>(bits);
  count_[1] = static_cast<uint32_t>(bits >> 32);

  size_t first = 64 - index;
  size_t i = 0;
  if (length >= first) {
    memcpy(buffer_ + index, input, first);
    Transform(buffer_);
    for (i = first; i + 63 < length; i += 64) Transform(input + i);
    index = 0;
  }
  if (length > i) memcpy(buffer_ + index, input + i, length - i);
}

void Md5::Finalize() {
  if (finalized_) return;
  unsigned char length_bytes[8];
  for (int i = 0; i < 4; ++i) {
    length_bytes[i] = static_cast<unsigned char>(count_[0] >> (8 * i));
    length_bytes[i + 4] = static_cast<unsigned char>(count_[1] >> (8 * i));
  }
  static const unsigned char kPadding[64] = {0x80};
  size_t index = (count_[0] >> 3) & 0x3f;
  size_t pad = index < 56 ? 56 - index : 120 - index;
  Update(reinterpret_cast<const char*>(kPadding), pad);
  Update(reinterpret_cast<const char*>(length_bytes), 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j)
      digest_[4 * i + j] = static_cast<unsigned char>(state_[i] >> (8 * j));
  }
  memset(buffer_, 0, sizeof(buffer_));
  count_[0] = count_[1] = 0;
  finalized_ = true;
}

std::string Md5::HexDigest() const {
  if (!finalized_) return "";
  return ombrel::Hex(std::string(reinterpret_cast<const char*>(digest_), 16));
}

std::string Md5::Hex(const std::string& text) {
  Md5 md5;
  md5.Update(text.data(), text.size());
  md5.Finalize();
  return md5.HexDigest();
}

void Md5::Transform(const unsigned char block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<uint32_t>(block[4 * i + 3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = d;
    d = c;
    c = b;
    b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

}  // namespace ombrel
