#pragma once
// The error the readers of the block and table forms (block.cpp, sstable.cpp, compression.cpp)
// answer for bytes that do not hold together; their little-endian fields are read and written
// with base/little_endian.h.

#include "vimo/core/errors.h"

namespace vimo::kv_bytes {

inline VimoError invalid_bytes() { return VimoError::decode("Invalid bytes"); }

}  // namespace vimo::kv_bytes
