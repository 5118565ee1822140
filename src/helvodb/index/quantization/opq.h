#pragma once
// The OPQ rotation: the principal axes of the training data, strongest first, found by seeded
// block power iteration over the f64 covariance, then a product quantiser trained on the rotated
// vectors. "rotation.opq" holds the rotation alone (a varint count, then f32 values), at most
// 256 MiB; a missing file is no rotation.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/index/quantization/product_quantizer.h"

namespace helvodb {

// With `use_rotation` false this is ProductQuantizer::train; otherwise the rotation is refined
// by iterations x 20 power steps.
HelvoResult<ProductQuantizer> train_opq(std::span<const std::vector<float>> vectors, std::size_t m,
                                        std::size_t k, bool use_rotation, unsigned iterations);

// Modified Gram-Schmidt over rows of `cols` values, in place; rows of norm at most 1e-12 stay.
void orthonormalize_rows(std::vector<double>& rows, std::size_t cols);

HelvoResult<std::optional<std::vector<float>>> load_opq_rotation(const std::filesystem::path& dir);
HelvoResult<void> save_opq_rotation(const ProductQuantizer& pq, const std::filesystem::path& dir);

}  // namespace helvodb
