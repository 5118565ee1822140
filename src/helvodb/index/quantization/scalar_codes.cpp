/*
 * Turns float vectors into compact codes in two independent ways, one bit or one byte per value.
 * The batch function runs the single-vector sign coder over many points in parallel, while the
 * byte coder scans a vector for its range and then scales the values in a second pass.
 */
#include "helvodb/index/quantization/scalar_codes.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace helvodb {

std::vector<std::uint8_t> binary_sign_bits(std::span<const float> vector) {
  std::vector<std::uint8_t> bits((vector.size() + 7) / 8, 0);
  for (std::size_t j = 0; j < vector.size(); ++j) {
    // Value 9 lands in byte 1, bit 1. Negative zero sets its bit; NaN does not.
    if (vector[j] >= 0.0f) bits[j / 8] = static_cast<std::uint8_t>(bits[j / 8] | (1u << (j % 8)));
  }
  return bits;
}

std::vector<BinaryQuantizedVector> quantize_binary_batch(std::span<const PointVector> points) {
  // Sized up front so that tasks write separate elements and need no lock.
  std::vector<BinaryQuantizedVector> out(points.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, points.size(), 256),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          out[i] = {points[i].id, binary_sign_bits(points[i].vector), points[i].vector.size()};
        }
      });
  return out;
}

Sq8Vector sq8_quantize(std::span<const float> vector) {
  Sq8Vector out;
  out.min = std::numeric_limits<float>::infinity();
  out.max = -std::numeric_limits<float>::infinity();
  out.codes.resize(vector.size());
  for (float v : vector) {
    if (std::isnan(v)) continue;
    if (v < out.min) out.min = v;
    if (v > out.max) out.max = v;
  }
  if (vector.empty()) return out;
  const float range = out.max - out.min;
  // Negated so that a NaN range (all values +inf) also lands here, as does the -inf range of an
  // all-NaN vector.
  if (!(range >= 1.1920929e-7f)) {
    std::fill(out.codes.begin(), out.codes.end(), std::uint8_t{128});
    return out;
  }
  const float scale = 255.0f / range;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float v = vector[i];
    if (std::isnan(v)) {
      out.codes[i] = 0;
      continue;
    }
    // For values from 0 to 2 the scale is 127.5, so 1 becomes 127.5 and rounds to 128.
    const float code = std::round((v - out.min) * scale);
    // An infinite bound makes the product NaN; such a value gets the code of NaN.
    if (std::isnan(code)) {
      out.codes[i] = 0;
      continue;
    }
    out.codes[i] = static_cast<std::uint8_t>(std::clamp(code, 0.0f, 255.0f));
  }
  return out;
}

}  // namespace helvodb
