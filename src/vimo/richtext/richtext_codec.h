#pragma once
// The rich-text parts of a container record. The value part is the whole text as one portable
// string; the state part says which op typed each run and where the style anchors stand: a peer
// table, then a record of the span rows (peer, counter, lamport - counter, length: n > 0 is a
// run of n characters of the value text, 0 a start anchor, -1 an end anchor), the style keys
// and one mark (key, value, flags) per start anchor. The decoder refuses bytes that do not fit
// with a DecodeError and never hands out a partial state.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/value.h"
#include "vimo/encoding/column_error.h"
#include "vimo/encoding/column_kinds.h"
#include "vimo/encoding/column_table.h"
#include "vimo/encoding/scalar_codec.h"
#include "vimo/richtext/richtext_state.h"

namespace vimo {

// The span rows of the state part: peer index, counter, lamport - counter, length.
using RichtextSpanReader = TableReader<DeltaRle<std::uint64_t>, DeltaRle<std::int32_t>,
                                       DeltaRle<std::int32_t>, DeltaRle<std::int32_t>>;

// One mark row: the style key's index, the value and the TextStyleInfo flags.
struct RichtextMarkRow {
  std::uint64_t key = 0;
  VimoValue value;
  std::uint8_t info = 0;
};
// The style keys and mark rows that follow the span rows; `in` moves past them.
struct RichtextStyleRows {
  std::vector<InternalString> keys;
  std::vector<RichtextMarkRow> marks;
  std::size_t marks_offset = 0;  // where the mark count starts, as an offset of `in`
};
std::expected<RichtextStyleRows, ColumnError> read_richtext_style_rows(ByteCursor& in);
// Writes the mark count and the rows as the state part holds them.
void write_richtext_marks(std::vector<std::uint8_t>& out, std::span<const RichtextMarkRow> marks);

void encode_richtext_value(const RichtextState& state, std::vector<std::uint8_t>& out);
void encode_richtext_state(const RichtextState& state, std::vector<std::uint8_t>& out);
// The same from the elements a state's leaves would hold, in order.
void encode_richtext_value(std::span<const RichtextElement> elements,
                           std::vector<std::uint8_t>& out);
void encode_richtext_state(std::span<const RichtextElement> elements,
                           std::vector<std::uint8_t>& out);

// Rebuilds the state from the decoded value part and the state part; the text is copied into
// a text storage of its own.
// The same, left unbuilt: the elements in order with each mark's range paired up.
VimoResult<RichtextLoader> decode_richtext_loader(const VimoValue& value,
                                                  std::span<const std::uint8_t> state);
VimoResult<RichtextState> decode_richtext_state(const VimoValue& value,
                                                std::span<const std::uint8_t> state);
// Every check of decode_richtext_loader, building nothing: bytes that pass decode.
VimoResult<void> check_richtext_state(const VimoValue& value, std::span<const std::uint8_t> state);
// The two above for a text value read where it is stored, its UTF-8 checked already
// (read_portable_string_view): no copy of it is made, and it is not checked again. Given the
// `keeper` of the text's bytes, the loaded text is those bytes (no copy into a storage of its
// own); they then stay alive as long as the state refers to them.
VimoResult<RichtextLoader> decode_richtext_loader_of_text(
    std::string_view text, std::span<const std::uint8_t> state,
    std::shared_ptr<const void> keeper = nullptr);
VimoResult<void> check_richtext_state_of_text(std::string_view text,
                                              std::span<const std::uint8_t> state);

}  // namespace vimo
