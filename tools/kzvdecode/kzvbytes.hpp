// kzvbytes.hpp - building KZV byte sequences by hand, for tests, fuzzing seeds
// and benchmarks of the reader. Bits are packed most significant first; byte()
// and the other whole-byte appenders first pad a partial byte with zero bits,
// as the format does before every byte-aligned value.
#ifndef KZVBYTES_HPP
#define KZVBYTES_HPP

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kzv::decode {

class ByteBuilder {
 public:
  // The low n bits of v (n <= 64), most significant first.
  ByteBuilder& bits(uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      cur_ = static_cast<uint8_t>(cur_ | (((v >> i) & 1u) << (7 - nbits_)));
      if (++nbits_ == 8) {
        out_.push_back(cur_);
        cur_ = 0;
        nbits_ = 0;
      }
    }
    return *this;
  }
  ByteBuilder& align() {
    if (nbits_ != 0) bits(0, 8 - nbits_);
    return *this;
  }
  ByteBuilder& byte(uint8_t b) { return align().bits(b, 8); }
  ByteBuilder& bytes(std::initializer_list<uint8_t> bs) {
    align();
    for (const uint8_t b : bs) out_.push_back(b);
    return *this;
  }
  // Hexadecimal digits, spaces ignored: hex("01 80 02 4C 31").
  ByteBuilder& hex(std::string_view h) {
    align();
    int hi = -1;
    for (const char c : h) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c == ' ') continue;
      else throw std::invalid_argument("not a hex digit");
      if (hi < 0) {
        hi = d;
      } else {
        out_.push_back(static_cast<uint8_t>(hi * 16 + d));
        hi = -1;
      }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
    return *this;
  }
  // The header of a file with point size 32 and the default options:
  // resolution 4096 x 4096, box -2048..2048, 100 x 100 mm, white background.
  ByteBuilder& defaultHeader() {
    return hex("4B 5A 56 98 E1 00 00 04 20 20 10 00 10 00 F8 00 F8 00 08 00 08 00 00 64 00 64 FF FF FF");
  }
  // The three closing size records of the main stream at P = 32.
  ByteBuilder& closingSizes() { return hex("5D 06 52 5A"); }
  // The default header and the closing size records: the 33-byte empty drawing.
  ByteBuilder& emptyFile() { return defaultHeader().closingSizes(); }

  std::size_t size() const { return out_.size(); }
  unsigned pendingBits() const { return nbits_; }
  // The bytes so far, a partial byte completed with zero bits.
  std::vector<uint8_t> done() const {
    std::vector<uint8_t> v = out_;
    if (nbits_ != 0) v.push_back(cur_);
    return v;
  }

 private:
  std::vector<uint8_t> out_;
  uint8_t cur_ = 0;
  unsigned nbits_ = 0;
};

}  // namespace kzv::decode

#endif  // KZVBYTES_HPP
