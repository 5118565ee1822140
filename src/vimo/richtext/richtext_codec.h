#pragma once
// The rich-text parts of a container record. The value part is the whole text as one portable
// string; the state part says which op typed each run and where the style anchors stand: a peer
// table, then a record of the span rows (peer, counter, lamport - counter, length: n > 0 is a
// run of n characters of the value text, 0 a start anchor, -1 an end anchor), the style keys
// and one mark (key, value, flags) per start anchor. The decoder refuses bytes that do not fit
// with a DecodeError and never hands out a partial state.

#include <cstdint>
#include <span>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/value.h"
#include "vimo/richtext/richtext_state.h"

namespace vimo {

void encode_richtext_value(const RichtextState& state, std::vector<std::uint8_t>& out);
void encode_richtext_state(const RichtextState& state, std::vector<std::uint8_t>& out);

// Rebuilds the state from the decoded value part and the state part; the text is copied into
// a text storage of its own.
// The same, left unbuilt: the elements in order with each mark's range paired up.
VimoResult<RichtextLoader> decode_richtext_loader(const VimoValue& value,
                                                  std::span<const std::uint8_t> state);
VimoResult<RichtextState> decode_richtext_state(const VimoValue& value,
                                                std::span<const std::uint8_t> state);

}  // namespace vimo
