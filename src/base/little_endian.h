#pragma once
// Little-endian integers in byte buffers, for the stored byte forms (HelvoDB's logs and files,
// Vimo's blocks, tables, snapshots and ids).
// Readers take a pointer to at least the integer's width of bytes, bounds checked by the caller;
// writers append to a std::string or a std::vector<std::uint8_t>.

#include <cstddef>
#include <cstdint>

namespace tavlo::le {

template <class T>
T load(const void* at) {
  const auto* p = static_cast<const unsigned char*>(at);
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

inline std::uint16_t load_u16(const void* at) { return load<std::uint16_t>(at); }
inline std::uint32_t load_u32(const void* at) { return load<std::uint32_t>(at); }
inline std::uint64_t load_u64(const void* at) { return load<std::uint64_t>(at); }

// Writes the sizeof(T) bytes of `v` at `at`, lowest first.
template <class T>
void store(void* at, T v) {
  auto* p = static_cast<unsigned char*>(at);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_u32(void* at, std::uint32_t v) { store<std::uint32_t>(at, v); }

// Appends the low sizeof(T) bytes of `v`, lowest first.
template <class T, class Out>
void append(Out& out, T v) {
  using Byte = typename Out::value_type;
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<Byte>(v >> (8 * i)));
}

template <class Out>
void append_u16(Out& out, std::uint16_t v) {
  append<std::uint16_t>(out, v);
}
template <class Out>
void append_u32(Out& out, std::uint32_t v) {
  append<std::uint32_t>(out, v);
}
template <class Out>
void append_u64(Out& out, std::uint64_t v) {
  append<std::uint64_t>(out, v);
}

}  // namespace tavlo::le
