/*
 * Builds rich text records from hand-placed text runs and style anchors, stores them in an
 * in-memory store, runs redact_dead_style_values and reads the style values back. A style is dead
 * when no text lies between its start and end anchors; its value is then replaced by null.
 * Redaction works in place on the store it is given, so the tests look at the same wrapper
 * afterwards. The writer and reader helpers must agree on the record's order: header, text value,
 * then style state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vimo/core/str_arena.h"
#include "vimo/core/value_forms.h"
#include "vimo/export/export_support.h"
#include "vimo/kv_store/mem_kv_store.h"
#include "vimo/richtext/richtext_codec.h"
#include "vimo/richtext/richtext_state.h"
#include "vimo/state/record.h"

namespace vimo {
namespace {

// Both expand bits together. An empty style that carries them keeps its value, as the first test
// shows with its link.
constexpr std::uint8_t kExpandBoth = 0x02 | 0x04;

// A rich text written element by element: text runs and style anchors.
class TextBuilder {
 public:
  // `counter` is the id of the run's first character, and runs must not overlap: after "ab" at 0
  // the next run starts at 2. The lamport is simply set to the same number.
  TextBuilder& text(std::string_view s, Counter counter) {
    const ArenaSlice slice = arena_.alloc(s).slice;
    elements_.push_back(TextChunk::make(slice, IdFull{7, counter, static_cast<Lamport>(counter)}));
    return *this;
  }
  // A style whose start anchor is op `counter` (its end is counter + 1).
  StyleOpRef style(std::string key, VimoValue value, Counter counter, std::uint8_t info = 0) {
    // The op is shared and immutable, so both anchors refer to one object, and the same style can
    // be placed in two builders to stand for one style at two versions.
    return std::make_shared<const StyleOp>(StyleOp{static_cast<Lamport>(counter), 7, counter,
                                                   InternalString(key), std::move(value),
                                                   TextStyleInfo{info}});
  }
  // Start and end are separate calls, so a test decides what lies between them, and can also write
  // an end that has no start.
  TextBuilder& start(const StyleOpRef& s) {
    elements_.push_back(StyleAnchor{s, AnchorType::start});
    return *this;
  }
  TextBuilder& end(const StyleOpRef& s) {
    elements_.push_back(StyleAnchor{s, AnchorType::end});
    return *this;
  }
  // Encodes the elements gathered so far without changing them. The text value must come before
  // the state, because `mark_values` reads them back in that order.
  Bytes record() const {
    const RichtextState state = RichtextState::from_elements(elements_);
    std::vector<std::uint8_t> out;
    write_record_header(out, ContainerType::text(), 1, std::nullopt);
    encode_richtext_value(state, out);
    encode_richtext_state(state, out);
    return Bytes(std::move(out));
  }

 private:
  StrArena arena_;
  std::vector<RichtextElement> elements_;
};

const ContainerID kText = ContainerID::new_root("body", ContainerType::text());

// The record goes in under the container's id, the key the tests later read it back with. A const
// wrapper does not freeze the store: entries can still be set through it.
KvWrapper store_with(const Bytes& record) {
  KvWrapper kv(std::make_unique<MemKvStore>());
  kv.set(kText.to_bytes(), record);
  return kv;
}

// The mark values of the record, in order.
std::vector<VimoValue> mark_values(const Bytes& record) {
  // Expects a record whose header can be read; the text value begins at the offset the header
  // gives.
  auto header = read_record_header(record.span());
  std::span<const std::uint8_t> rest = record.span().subspan(header->value_offset);
  auto text = read_portable_string(rest);
  EXPECT_TRUE(text);
  std::vector<VimoValue> values;
  if (!text) return values;
  auto loader = decode_richtext_loader(VimoValue::string(*text), rest);
  EXPECT_TRUE(loader) << loader.error().message();
  if (!loader) return values;
  const RichtextState state = RichtextState::from_loader(*std::move(loader));
  for (const auto& ref : state.tree().leaves()) {
    if (const auto* a = std::get_if<StyleAnchor>(&ref.elem)) {
      // Only start anchors are counted, so each style gives one value, in document order.
      if (a->anchor_type == AnchorType::start) values.push_back(a->style->value);
    }
  }
  return values;
}

TEST(RedactDeadStyles, EmptyStylesLoseTheirValueUnlessTheyExpandBothWays) {
  TextBuilder b;
  const auto bold = b.style("bold", VimoValue::from_bool(true), 10);
  const auto link = b.style("link", VimoValue::string(std::string("u")), 20, kExpandBoth);
  const auto live = b.style("em", VimoValue::from_bool(true), 30);
  // bold and link have nothing between their anchors, while em encloses "c". Of the two empty
  // ones, only bold lacks the expand bits.
  b.text("ab", 0).start(bold).end(bold).start(link).end(link).start(live).text("c", 2).end(live);
  const KvWrapper root = store_with(b.record());
  auto changed = redact_dead_style_values(root, std::nullopt);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  // In order: bold is cleared, link keeps "u", and em keeps true because it covers text.
  EXPECT_EQ(mark_values(*root.get(kText.to_bytes())),
            (std::vector<VimoValue>{VimoValue::null(), VimoValue::string(std::string("u")),
                                    VimoValue::from_bool(true)}));
  // A second pass finds nothing: a null value is not counted again, and the bytes stay.
  const Bytes once = *root.get(kText.to_bytes());
  auto again = redact_dead_style_values(root, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(*root.get(kText.to_bytes()), once);
}

TEST(RedactDeadStyles, LatestStateLosesOnlyStylesDeadAtTheRootAndStillDead) {
  TextBuilder at_root;
  const auto bold = at_root.style("bold", VimoValue::from_bool(true), 10);
  const auto em = at_root.style("em", VimoValue::from_bool(true), 20);
  at_root.text("x", 0).start(bold).end(bold).start(em).end(em);
  TextBuilder latest;
  // bold covers text again at the latest version; em is still dead; a third dead style was never
  // dead at the root.
  const auto other = latest.style("u", VimoValue::from_bool(true), 40);
  // Gives three outcomes: bold covers "y" here, em is empty as it was at the root, and "u" is
  // empty here but absent from the root.
  latest.text("x", 0).start(bold).text("y", 1).end(bold).start(em).end(em).start(other).end(other);
  const KvWrapper root = store_with(at_root.record());
  const std::optional<KvWrapper> later = store_with(latest.record());
  auto changed = redact_dead_style_values(root, later);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  // Only em becomes null. Clearing bold would damage a style that is in use again, and "u" was not
  // dead at the root, so it stays although it covers nothing.
  EXPECT_EQ(mark_values(*later->get(kText.to_bytes())),
            (std::vector<VimoValue>{VimoValue::from_bool(true), VimoValue::null(),
                                    VimoValue::from_bool(true)}));
}

TEST(RedactDeadStyles, StoresWithoutDeadStylesAreUntouched) {
  TextBuilder b;
  const auto bold = b.style("bold", VimoValue::from_bool(true), 10);
  b.start(bold).text("abc", 0).end(bold);
  const Bytes record = b.record();
  const KvWrapper root = store_with(record);
  // This entry is no valid record, but its key names a map. Redaction must pass over it and still
  // succeed, which shows that only text containers matter here.
  root.set(ContainerID::new_root("m", ContainerType::map()).to_bytes(), Bytes::copy_of("junk"));
  auto changed = redact_dead_style_values(root, std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(*root.get(kText.to_bytes()), record);
}

TEST(RedactDeadStyles, BrokenRecordsAreRefusedWithThePrefix) {
  TextBuilder b;
  const auto bold = b.style("bold", VimoValue::from_bool(true), 10);
  b.text("a", 0).start(bold).end(bold);
  const Bytes good = b.record();
  // Cut anywhere after the header: an error with the prefix (or the record decoder's), never a
  // crash.
  for (std::size_t n = 1; n < good.size(); ++n) {
    // The cuts run from one byte to one byte short of the full record. The full record is left out
    // because it is valid.
    const KvWrapper root = store_with(good.slice(0, n));
    auto result = redact_dead_style_values(root, std::nullopt);
    ASSERT_FALSE(result) << n;
    EXPECT_TRUE(result.error().is<err::DecodeError>()) << n;
  }
  // A style end with no start.
  TextBuilder lone;
  const auto orphan = lone.style("bold", VimoValue::from_bool(true), 10);
  // Writes only the end anchor, so the record can be encoded but its anchors do not pair up.
  lone.text("a", 0).end(orphan);
  auto refused = redact_dead_style_values(store_with(lone.record()), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Decode error: (Redact dead style values failed: unmatched style end)");
}

}  // namespace
}  // namespace vimo
