#pragma once
// The units a text position may be counted in. A small header of its own so that the public text
// handler names them without the rich-text state.

#include <cstdint>

namespace vimo {

// Bytes 0, Unicode 1, UTF-16 2, Event 3, Entity 4: the rich-text state's own unit numbering.
enum class PosUnit : std::uint8_t { bytes = 0, unicode = 1, utf16 = 2, event = 3, entity = 4 };
using PositionUnit = PosUnit;

}  // namespace vimo
