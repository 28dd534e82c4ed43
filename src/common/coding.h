// The compact little-endian record encoding used by every binary file:
// fixed-width integers and IEEE floats, one byte for booleans and option tags
// (0 absent / 1 present), and a u64 count before every string or sequence.
//
// Writers append to a std::string. Readers consume a view and, on short input,
// fail without moving on. A count read from a file is checked against the bytes
// that remain before anything is allocated for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

// ---- writing ----------------------------------------------------------------

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_bool(std::string& out, bool v) { put_u8(out, v ? 1 : 0); }

template <class U>
inline void put_le(std::string& out, U v) {
  char buf[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(buf, sizeof(U));
}
inline void put_u16(std::string& out, uint16_t v) { put_le(out, v); }
inline void put_u32(std::string& out, uint32_t v) { put_le(out, v); }
inline void put_u64(std::string& out, uint64_t v) { put_le(out, v); }
inline void put_i64(std::string& out, int64_t v) { put_le(out, static_cast<uint64_t>(v)); }
inline void put_f32(std::string& out, float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  put_u32(out, b);
}
inline void put_f64(std::string& out, double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  put_u64(out, b);
}
// u64 length, then the bytes.
inline void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes.data(), bytes.size());
}
inline void put_string(std::string& out, std::string_view s) { put_bytes(out, s); }
inline void put_f32_seq(std::string& out, const float* v, size_t n) {
  put_u64(out, n);
  for (size_t i = 0; i < n; ++i) put_f32(out, v[i]);
}
inline void put_f32_seq(std::string& out, const std::vector<float>& v) {
  put_f32_seq(out, v.data(), v.size());
}
inline void put_u32_seq(std::string& out, const std::vector<uint32_t>& v) {
  put_u64(out, v.size());
  for (uint32_t x : v) put_u32(out, x);
}

// Fixed-width stores into a buffer (for in-place records).
inline void store_u32(void* p, uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_u64(void* p, uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_f32(void* p, float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  store_u32(p, b);
}
inline uint16_t load_u16(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t load_u32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline uint64_t load_u64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}
inline float load_f32(const void* p) {
  const uint32_t b = load_u32(p);
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}
inline double load_f64(const void* p) {
  const uint64_t b = load_u64(p);
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}

// ---- reading ----------------------------------------------------------------

// Reads fields from the front of a byte view. Every getter returns false and
// leaves the view unchanged when the input is too short or a tag is invalid.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in), start_(in.size()) {}

  size_t remaining() const { return in_.size(); }
  size_t position() const { return start_ - in_.size(); }
  bool empty() const { return in_.empty(); }
  std::string_view rest() const { return in_; }

  bool get_u8(uint8_t& v) {
    if (in_.size() < 1) return false;
    v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  // A boolean or option tag: exactly 0 or 1.
  bool get_bool(bool& v) {
    if (in_.empty()) return false;
    const auto b = static_cast<uint8_t>(in_[0]);
    if (b > 1) return false;
    v = b == 1;
    in_.remove_prefix(1);
    return true;
  }
  bool get_u16(uint16_t& v) { return get_fixed(v); }
  bool get_u32(uint32_t& v) { return get_fixed(v); }
  bool get_u64(uint64_t& v) { return get_fixed(v); }
  bool get_i64(int64_t& v) {
    uint64_t u;
    if (!get_fixed(u)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool get_f32(float& v) {
    uint32_t b;
    if (!get_fixed(b)) return false;
    std::memcpy(&v, &b, 4);
    return true;
  }
  bool get_f64(double& v) {
    uint64_t b;
    if (!get_fixed(b)) return false;
    std::memcpy(&v, &b, 8);
    return true;
  }
  // Exactly n raw bytes.
  bool get_raw(size_t n, std::string_view& v) {
    if (in_.size() < n) return false;
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // A u64 element count whose elements (of elem_size bytes each) must still
  // fit in the input. Call this before allocating for the elements.
  bool get_count(size_t elem_size, uint64_t& count) {
    std::string_view save = in_;
    uint64_t c;
    if (!get_u64(c)) return false;
    if (elem_size != 0 && c > in_.size() / elem_size) {
      in_ = save;
      return false;
    }
    count = c;
    return true;
  }
  bool get_bytes(std::string_view& v) {
    std::string_view save = in_;
    uint64_t n;
    if (!get_count(1, n)) return false;
    if (!get_raw(static_cast<size_t>(n), v)) {
      in_ = save;
      return false;
    }
    return true;
  }
  bool get_string(std::string& v) {
    std::string_view s;
    if (!get_bytes(s)) return false;
    v.assign(s);
    return true;
  }
  bool get_f32_seq(std::vector<float>& v) {
    std::string_view save = in_;
    uint64_t n;
    if (!get_count(4, n)) return false;
    v.resize(n);
    for (auto& x : v) {
      if (!get_f32(x)) {
        in_ = save;
        return false;
      }
    }
    return true;
  }
  bool get_u32_seq(std::vector<uint32_t>& v) {
    std::string_view save = in_;
    uint64_t n;
    if (!get_count(4, n)) return false;
    v.resize(n);
    for (auto& x : v) {
      if (!get_u32(x)) {
        in_ = save;
        return false;
      }
    }
    return true;
  }

 private:
  template <class U>
  bool get_fixed(U& v) {
    if (in_.size() < sizeof(U)) return false;
    U r = 0;
    for (size_t i = 0; i < sizeof(U); ++i) r |= U(static_cast<uint8_t>(in_[i])) << (8 * i);
    v = r;
    in_.remove_prefix(sizeof(U));
    return true;
  }
  std::string_view in_;
  size_t start_;
};

}  // namespace mivo
