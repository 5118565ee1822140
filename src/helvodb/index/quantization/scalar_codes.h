#pragma once
// Per-vector codes that need no training: binary sign codes (one bit per value, set for values
// >= 0.0, least significant bit first) and SQ8 codes (one byte per value over the vector's own
// non-NaN range).

#include <cstdint>
#include <span>
#include <vector>

namespace helvodb {

struct BinaryQuantizedVector {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> bits;  // ceil(dimension / 8) bytes; bits past the dimension are 0
  std::uint64_t dimension = 0;
  bool operator==(const BinaryQuantizedVector&) const = default;
};

struct PointVector {
  std::uint64_t id = 0;
  std::span<const float> vector;
};

// The sign bits of one vector.
std::vector<std::uint8_t> binary_sign_bits(std::span<const float> vector);
// One code per point, in input order, converted in contiguous pieces on the thread pool.
std::vector<BinaryQuantizedVector> quantize_binary_batch(std::span<const PointVector> points);

struct Sq8Vector {
  std::vector<std::uint8_t> codes;
  float min = 0.0f;  // +inf when no value is a number
  float max = 0.0f;  // -inf when no value is a number
};

// Codes round((v - min) * 255 / (max - min)) half away from zero, clamped to 0..255; all 128 when
// the range is below f32 epsilon; NaN values 0.
Sq8Vector sq8_quantize(std::span<const float> vector);

}  // namespace helvodb
