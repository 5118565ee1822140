// Attached handlers: edits become operations and hints of the document's open transaction, the
// checks run before anything changes, whole-text updates record only what changed, and maps skip
// unchanged writes and hand out child containers.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/vimo_placeholder.h"
#include "vimo/core/mergeable.h"
#include "vimo/core/utf8.h"
#include "vimo/handler/map_handler.h"
#include "vimo/handler/text_handler.h"
#include "vimo/txn/doc_inner.h"
#include "vimo/txn/transaction.h"

namespace vimo {
namespace {

using U = PositionUnit;

// A document with shortcuts to its handlers and its open transaction. The methods are const
// although some lead to edits, because the changes go to the shared DocInner and not to this
// struct.
struct TestDoc {
  std::shared_ptr<DocInner> inner = DocInner::create();

  // With auto_commit false no transaction exists until the first real edit opens one.
  explicit TestDoc(bool auto_commit = true) {
    if (auto_commit) inner->start_auto_commit();
  }
  TextHandler text(std::string_view name = "text") const {
    return TextHandler::attach(inner, ContainerID::new_root(name, ContainerType::text()));
  }
  MapHandler map(std::string_view name = "map") const {
    return MapHandler::attach(inner, ContainerID::new_root(name, ContainerType::map()));
  }
  bool txn_open() const { return static_cast<bool>(*inner->txn.lock()); }
  // Gives -1 when no transaction is open. Each inserted or deleted character and each recorded map
  // write takes one counter, so the difference of two readings tells how many op atoms were
  // recorded.
  Counter next_counter() const {
    auto slot = inner->txn.lock();
    return *slot ? (*slot)->next_counter() : -1;
  }
  std::vector<Op> ops() const {
    auto slot = inner->txn.lock();
    return *slot ? (*slot)->local_ops() : std::vector<Op>{};
  }
  std::vector<EventHint> hints(const TextHandler& h) const {
    const ContainerIdx idx = *inner->arena.id_to_idx(*h.id());
    auto slot = inner->txn.lock();
    if (!*slot) return {};
    return (*slot)->event_hints(idx);
  }
  // A new transaction follows at once, so ops() and hints() then start from nothing while the text
  // and the counters carry on.
  void commit() const { inner->commit_then_renew(); }
  // Read-only: detached without detached editing, and no transaction open.
  void make_read_only() const {
    inner->detached.store(true);
    inner->commit_then_stop();
  }
};

bool is_out_of_bound(const VimoError& e, std::size_t pos, std::size_t len) {
  const auto* o = e.get_if<err::OutOfBound>();
  return o != nullptr && o->pos == pos && o->len == len;
}

TEST(AttachedText, TypingMergesIntoOneOpAndOneHint) {
  const TestDoc doc;
  const TextHandler h = doc.text();
  EXPECT_TRUE(h.is_attached());
  EXPECT_EQ(h.debug_string(), "TextHandler(" + h.id()->to_string() + ")");
  ASSERT_TRUE(h.insert(0, "a", U::unicode));
  ASSERT_TRUE(h.insert(1, "b", U::unicode));
  ASSERT_TRUE(h.insert(2, "c", U::unicode));
  EXPECT_EQ(h.to_string(), "abc");
  const std::vector<Op> ops = doc.ops();
  ASSERT_EQ(ops.size(), 1u);
  // Each insertion starts where the previous one ended, at 1 and then at 2, so the op grows to
  // position 0, length 3.
  const auto* ins = ops[0].content.as_list_kind<list_op::InsertText>();
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->unicode_len, 3u);
  EXPECT_EQ(ins->pos, 0u);
  const auto hints = doc.hints(h);
  ASSERT_EQ(hints.size(), 1u);
  const auto& hint = std::get<InsertTextHint>(hints[0].v);
  EXPECT_EQ(hint.pos, 0u);
  EXPECT_EQ(hint.unicode_len, 3u);
  EXPECT_EQ(hint.event_len, 3u);
}

TEST(AttachedText, BackspacesGiveOneBackwardHint) {
  const TestDoc doc;
  const TextHandler h = doc.text();
  ASSERT_TRUE(h.insert(0, "abcdef", U::unicode));
  // Ends the transaction with the insertion in it, so that the deletions below are the only ops
  // and hints counted.
  doc.commit();
  ASSERT_TRUE(h.remove(5, 1, U::unicode));
  ASSERT_TRUE(h.remove(4, 1, U::unicode));
  EXPECT_EQ(h.to_string(), "abcd");
  const auto hints = doc.hints(h);
  ASSERT_EQ(hints.size(), 1u);
  const auto& hint = std::get<DeleteTextHint>(hints[0].v);
  EXPECT_EQ(hint.unicode_len, 2u);
  // A negative length runs backwards from the start: {5, -2} covers 5 and then 4. Deleting at 5
  // and then at 4 is what repeated backspace does.
  EXPECT_EQ(hint.span, (DeleteSpan{5, -2}));
  const std::vector<Op> ops = doc.ops();
  ASSERT_EQ(ops.size(), 1u);
  const auto* del = ops[0].content.as_list_kind<list_op::Delete>();
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->span.span, (DeleteSpan{5, -2}));
  // The deleted characters are e and f, inserted with counters 4 and 5. The start ID is that of
  // the leftmost one, even though the span runs backwards.
  EXPECT_EQ(del->span.id_start.counter, 4);
}

TEST(AttachedText, UnitsOfAnAttachedText) {
  const TestDoc doc;
  const TextHandler h = doc.text();
  // One character each of 1, 2 and 4 bytes: 3 characters, 7 bytes, and 1 + 1 + 2 = 4 UTF-16 units.
  // The é takes bytes 1 and 2, and the last character UTF-16 units 2 and 3, so byte 2 and unit 3
  // are inside a character and have to be refused.
  ASSERT_TRUE(h.insert(0, "a\xC3\xA9\xF0\x9F\x98\x80", U::unicode));
  EXPECT_EQ(h.unicode_len(), 3u);
  EXPECT_EQ(h.utf8_len(), 7u);
  EXPECT_EQ(h.utf16_len(), 4u);
  EXPECT_EQ(h.len_in(U::entity), 3u);
  EXPECT_EQ(h.convert_position(3, U::unicode, U::bytes), 7u);
  EXPECT_EQ(h.convert_position(4, U::utf16, U::unicode), 3u);
  EXPECT_EQ(h.check_char_boundary(2, U::bytes), std::unexpected(err::UTF8InUnicodeCodePoint{2}));
  EXPECT_EQ(h.insert(3, "x", U::utf16), std::unexpected(err::UTF16InUnicodeCodePoint{3}));
  EXPECT_EQ(h.remove(0, 2, U::bytes), std::unexpected(err::UTF8InUnicodeCodePoint{2}));
  ASSERT_TRUE(h.insert(3, "x", U::bytes));  // after "é"
  // The text is now a, é, x and the astral character, which takes units 3 and 4; removing two
  // units there removes one character.
  ASSERT_TRUE(h.remove(3, 2, U::utf16));    // the astral character
  ASSERT_TRUE(h.insert(3, "\xE2\x82\xAC", U::utf16));
  EXPECT_EQ(h.to_string(), "a\xC3\xA9x\xE2\x82\xAC");
  // Hints count event (Unicode) positions whatever unit the edit used.
  const auto hints = doc.hints(h);
  ASSERT_GE(hints.size(), 3u);
  // Byte 3 was character 2 at the time of that insertion. The removal of two UTF-16 units is a
  // span of length 1 at character 3.
  EXPECT_EQ(std::get<InsertTextHint>(hints[1].v).pos, 2u);
  EXPECT_EQ(std::get<DeleteTextHint>(hints[2].v).span, (DeleteSpan{3, 1}));
}

TEST(AttachedText, RefusedEditsChangeNothing) {
  const TestDoc doc(false);
  const TextHandler h = doc.text();
  // The empty insertion checks its position but opens no transaction.
  EXPECT_TRUE(is_out_of_bound(h.insert(1, "", U::unicode).error(), 1, 0));
  EXPECT_TRUE(h.insert(0, "", U::unicode));
  // A removal of nothing succeeds even at a position past the end, while an empty insertion has
  // its position checked.
  EXPECT_TRUE(h.remove(7, 0, U::unicode));
  EXPECT_FALSE(doc.txn_open());
  ASSERT_TRUE(h.insert(0, "abcd", U::unicode));  // opens one by auto-commit
  EXPECT_TRUE(doc.txn_open());
  const Counter before = doc.next_counter();
  EXPECT_TRUE(is_out_of_bound(h.insert(5, "", U::unicode).error(), 5, 4));
  EXPECT_TRUE(is_out_of_bound(h.insert(5, "x", U::unicode).error(), 5, 4));
  // A removal is checked by its end: 3 + 2 = 5 is reported as the position against a length of 4.
  EXPECT_TRUE(is_out_of_bound(h.remove(3, 2, U::unicode).error(), 5, 4));
  EXPECT_TRUE(h.insert(4, "", U::unicode));
  EXPECT_EQ(doc.next_counter(), before);
  EXPECT_EQ(h.to_string(), "abcd");

  const TextHandler detached = TextHandler::new_detached();
  // The transaction stays locked to the end of the test, so the calls below are handed it rather
  // than going through insert and remove.
  auto slot = doc.inner->txn.lock();
  EXPECT_EQ(detached.insert_with_txn(**slot, 0, "x", U::unicode),
            std::unexpected(err::MisuseDetachedContainer{"inner_state"}));
  // A zero length returns before the check for an attached container, so this succeeds where the
  // insertion above fails.
  EXPECT_EQ(detached.remove_with_txn(**slot, 0, 0, U::unicode), VimoResult<>());
}

TEST(AttachedText, ReadOnlyDocumentRefusesEditsAndUpdates) {
  const TestDoc doc;
  const TextHandler h = doc.text();
  ASSERT_TRUE(h.insert(0, "keep", U::unicode));
  doc.make_read_only();
  EXPECT_EQ(h.insert(0, "x", U::unicode), std::unexpected(err::AutoCommitNotStarted{}));
  EXPECT_EQ(h.remove(0, 1, U::unicode), std::unexpected(err::AutoCommitNotStarted{}));
  // Checks that need no transaction answer first.
  EXPECT_TRUE(is_out_of_bound(h.remove(3, 2, U::unicode).error(), 5, 4));
  EXPECT_TRUE(is_out_of_bound(h.insert(5, "", U::unicode).error(), 5, 4));
  // An update is refused before its first edit: nothing changes.
  for (const bool by_line : {false, true}) {
    const auto refused = by_line ? h.update_by_line("kept\nmore\n", {}) : h.update("kXep", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<VimoError>(refused.error()), VimoError(err::AutoCommitNotStarted{}));
  }
  EXPECT_EQ(h.to_string(), "keep");
  EXPECT_TRUE(h.update("keep", {}));  // nothing to change: no transaction needed
  EXPECT_FALSE(doc.txn_open());
  // The document is still detached; allowing detached editing is enough for the next insertion to
  // go through.
  doc.inner->config.detached_editing->store(true);
  EXPECT_TRUE(h.insert(4, "!", U::unicode));
  EXPECT_EQ(h.to_string(), "keep!");
}

// A text known only by its stored record (as after a snapshot import) answers lengths,
// positions and its content from the record's value without decoding its state; the first edit
// decodes it.
TEST(AttachedText, StoredTextIsReadWithoutDecoding) {
  const TestDoc source;
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  ASSERT_TRUE(source.text().insert(0, text, U::unicode));
  // Nothing was committed, yet the exported store has the text, since an edit reaches the state at
  // once and not at commit.
  const Bytes stored = source.inner->state.lock()->store().export_bytes();

  const TestDoc doc;
  const TextHandler h = doc.text();
  ASSERT_TRUE(doc.inner->state.lock()->store().decode(stored.span()));
  const ContainerIdx idx = *doc.inner->arena.id_to_idx(*h.id());
  const auto decoded = [&] {
    auto state = doc.inner->state.lock();
    const ContainerWrapper* w = state->store().peek(idx);
    return w != nullptr && w->is_decoded();
  };
  EXPECT_EQ(h.to_string(), text);
  EXPECT_EQ(h.unicode_len(), 3u);
  EXPECT_EQ(h.utf8_len(), 7u);
  EXPECT_EQ(h.utf16_len(), 4u);
  // Byte 3 is behind a and é, which are one UTF-16 unit each, so it maps to 2. Byte 2 is inside é
  // and has no counterpart.
  EXPECT_EQ(h.convert_position(3, U::bytes, U::utf16), 2u);
  EXPECT_EQ(h.convert_position(2, U::bytes, U::utf16), std::nullopt);
  EXPECT_EQ(h.check_char_boundary(3, U::utf16), std::unexpected(err::UTF16InUnicodeCodePoint{3}));
  EXPECT_FALSE(decoded());
  ASSERT_TRUE(h.insert(1, "x", U::unicode));
  EXPECT_TRUE(decoded());
  EXPECT_EQ(h.to_string(), "ax\xC3\xA9\xF0\x9F\x98\x80");
}

// Edits a plain string as the diff reports them, counting the characters they touch.
class RecordingTarget final : public TextEditTarget {
 public:
  explicit RecordingTarget(std::string text) : text_(std::move(text)) {}
  // Positions arrive in characters while std::string counts bytes, so each one is converted first.
  // In the text aé, character 2 is byte 3.
  VimoResult<> insert(std::size_t pos, std::string_view text) override {
    text_.insert(*utf8::unicode_to_byte(text_, pos), text);
    touched += utf8::measure(text).unicode;
    return {};
  }
  VimoResult<> remove(std::size_t pos, std::size_t len) override {
    const std::size_t from = *utf8::unicode_to_byte(text_, pos);
    // Both ends are converted before the erase, as the byte offsets hold for the old text only.
    const std::size_t to = *utf8::unicode_to_byte(text_, pos + len);
    text_.erase(from, to - from);
    touched += len;
    return {};
  }
  std::size_t touched = 0;

 private:
  std::string text_;
};

std::string random_text(std::mt19937& rng, std::size_t max_len) {
  // Characters of one to four bytes, two of them astral, and a line break so that the update by
  // line has lines to compare.
  static const std::vector<std::string> alphabet = {
      "a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF0\x90\x8D\x88", "\n"};
  std::string out;
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
  for (std::size_t i = 0; i < n; ++i) {
    out += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
  }
  return out;
}

TEST(AttachedText, UpdatesRecordOnlyWhatChanged) {
  std::mt19937 rng(11);
  const TestDoc doc;
  const TextHandler h = doc.text();
  std::string current;
  for (int round = 0; round < 200; ++round) {
    // Four rounds go through the combinations: by character and by line with grouping, then both
    // without it.
    const bool by_line = round % 2 == 1;
    const std::string next = random_text(rng, 60);
    const TextUpdateOptions options{.time_limit_ms = std::nullopt,
                                    .prefer_grouped_edits = round % 4 < 2};
    // The same diff is run on a plain string first. Its count of touched characters is what the
    // handler's ops are measured against; without a time limit neither run can be cut short.
    RecordingTarget expected(current);
    ASSERT_TRUE(by_line ? update_text_by_line(expected, current, next, options)
                        : update_text(expected, current, next, options));
    const Counter before = doc.next_counter();
    ASSERT_TRUE(by_line ? h.update_by_line(next, options) : h.update(next, options)) << round;
    ASSERT_EQ(h.to_string(), next) << round;
    // Every op atom is one inserted or deleted character of the diff.
    EXPECT_EQ(static_cast<std::size_t>(doc.next_counter() - before), expected.touched) << round;
    current = next;
    // Commits after rounds 9, 19 and so on, so updates meet both an open transaction with earlier
    // ops and a fresh one. The counter runs on across a commit.
    if (round % 10 == 9) doc.commit();
  }
}

TEST(AttachedText, UpdateEdgeCases) {
  const TestDoc doc;
  const TextHandler h = doc.text();
  ASSERT_TRUE(h.update("abc", {}));
  doc.commit();
  const Counter start = doc.next_counter();
  ASSERT_TRUE(h.update("abc", {}));
  EXPECT_EQ(doc.next_counter(), start);
  ASSERT_TRUE(h.update("abXc", {}));  // one insertion at 2
  const std::vector<Op> ops = doc.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].content.as_list_kind<list_op::InsertText>()->pos, 2u);
  // One astral character for another: one deletion of 1 and one insertion of 1.
  ASSERT_TRUE(h.update("\xF0\x9F\x98\x80", {}));
  doc.commit();
  const Counter before = doc.next_counter();
  ASSERT_TRUE(h.update("\xF0\x90\x8D\x88", {}));
  // The two characters share their first UTF-8 byte. A diff by bytes could keep it and split a
  // character; by characters it is one out and one in.
  EXPECT_EQ(doc.next_counter() - before, 2);
  EXPECT_EQ(h.to_string(), "\xF0\x90\x8D\x88");
  // A passed time limit stops the update: the edits before it stay, the text is not the new one.
  ASSERT_TRUE(h.update("abcdefghij", {}));
  // A negative limit is over from the outset, so the test does not depend on timing.
  const auto late = h.update("aXcdeYghiZ", {.time_limit_ms = -1.0, .prefer_grouped_edits = false});
  ASSERT_FALSE(late);
  EXPECT_TRUE(std::holds_alternative<TextUpdateTimeout>(late.error()));
  EXPECT_NE(h.to_string(), "aXcdeYghiZ");
}

// Two answers alike, but for the text that locates a failed bound check.
::testing::AssertionResult same_answer(const VimoResult<>& a, const VimoResult<>& b) {
  // Reduces an answer to what is compared: nothing for success, a bound error without its location
  // text, and any other error as it is. A success and a failure thus never compare equal.
  const auto plain = [](const VimoResult<>& r) -> std::optional<VimoError> {
    if (r) return std::nullopt;
    if (const auto* o = r.error().get_if<err::OutOfBound>()) {
      return VimoError(err::OutOfBound{o->pos, o->len, ""});
    }
    return r.error();
  };
  if (plain(a) == plain(b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (a ? "ok" : a.error().debug_string()) << " vs "
                                       << (b ? "ok" : b.error().debug_string());
}

// Random edits in every unit, at positions that are often inside a character, applied to an
// attached text and to a detached copy: both answer alike (the same refusals included) and end
// holding the same text, measured the same in every unit.
TEST(AttachedText, AttachedAndDetachedAgreeInEveryUnit) {
  const TestDoc doc;
  const TextHandler attached = doc.text();
  const TextHandler detached = TextHandler::new_detached();
  static const std::vector<std::string> pieces = {"a", "\xC3\xA9", "\xE2\x82\xAC",
                                                  "\xF0\x9F\x98\x80", "bc\xF0\x90\x8D\x88"};
  std::mt19937 rng(3);
  // The upper bound is included: pick(3) below has four outcomes for four units, and
  // pick(pieces.size() - 1) stays inside the list.
  const auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n)(rng);
  };
  for (int step = 0; step < 600; ++step) {
    const U unit = std::array{U::bytes, U::unicode, U::utf16, U::event}[pick(3)];
    const std::uint64_t n = detached.len_in(unit);
    ASSERT_EQ(attached.len_in(unit), n);
    // Goes up to n + 1, one past the last valid position, so refusals for being out of bounds
    // occur as well.
    const std::uint64_t pos = pick(n + 1);
    // One outcome in three is a removal, with a length of 1 to 7 that may reach past the end; an
    // empty text is only inserted into.
    if (n > 0 && pick(2) == 0) {
      const std::uint64_t len = 1 + pick(std::min<std::uint64_t>(n, 6));
      ASSERT_TRUE(same_answer(attached.remove(pos, len, unit), detached.remove(pos, len, unit)))
          << step;
    } else {
      const std::string& piece = pieces[pick(pieces.size() - 1)];
      ASSERT_TRUE(same_answer(attached.insert(pos, piece, unit), detached.insert(pos, piece, unit)))
          << step;
    }
    ASSERT_EQ(attached.to_string(), detached.to_string()) << step;
    for (const U from : {U::bytes, U::utf16}) {
      const std::uint64_t i = pick(detached.len_in(from) + 1);
      ASSERT_EQ(attached.convert_position(i, from, U::unicode),
                detached.convert_position(i, from, U::unicode));
      ASSERT_EQ(attached.check_char_boundary(i, from), detached.check_char_boundary(i, from));
    }
    if (step % 100 == 99) doc.commit();
  }
  // Measures the final string from scratch, as two handlers with the same counting error would
  // still agree with each other.
  const utf8::Lengths l = utf8::measure(attached.to_string());
  EXPECT_EQ(attached.utf8_len(), l.bytes);
  EXPECT_EQ(attached.utf16_len(), l.utf16);
  EXPECT_EQ(attached.unicode_len(), l.unicode);
}

// Handlers of one document used from several threads, with commits in between: every edit
// lands, in the lock order the handlers and the transaction share.
TEST(AttachedText, ThreadsEditOneDocument) {
  const TestDoc doc;
  constexpr int kEdits = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the document is
    // captured by reference and outlives the threads, which are joined before the test returns.
    threads.emplace_back([&doc, t] {
      const TextHandler h = doc.text("text" + std::to_string(t));
      const MapHandler m = doc.map();
      for (int i = 0; i < kEdits; ++i) {
        // The length and the insertion are two separate calls. The position stays valid because no
        // other thread edits this text; the map is shared, with one key for each thread.
        ASSERT_TRUE(h.insert(h.unicode_len() / 2, "\xC3\xA9", U::unicode));
        if (i % 3 == 0) {
          ASSERT_TRUE(h.remove(0, 1, U::unicode));
        }
        ASSERT_TRUE(m.insert("k" + std::to_string(t), VimoValue::from_i64(i)));
        if (i % 50 == 0) doc.commit();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 3; ++t) {
    // The removals happen at i = 0, 3, ... 297, which is 100 of the 300 rounds, so 200 characters
    // remain. The length is in characters; each is two bytes.
    EXPECT_EQ(doc.text("text" + std::to_string(t)).unicode_len(), kEdits - kEdits / 3);
    EXPECT_EQ(doc.map().get_value("k" + std::to_string(t)), VimoValue::from_i64(kEdits - 1));
  }
}

TEST(AttachedMap, WritesReadsAndSkipsUnchangedValues) {
  const TestDoc doc;
  const MapHandler m = doc.map();
  EXPECT_TRUE(m.is_attached());
  EXPECT_EQ(m.debug_string(), "MapHandler " + m.id()->to_string());
  EXPECT_EQ(m.get("missing"), std::nullopt);
  const VimoValue v = VimoValue::string(std::string("v"));
  ASSERT_TRUE(m.insert("key", v));
  const Counter after_first = doc.next_counter();
  ASSERT_TRUE(m.insert("key", v));  // unchanged: no op, no counter
  EXPECT_EQ(doc.next_counter(), after_first);
  EXPECT_EQ(m.get_value("key"), v);
  ASSERT_TRUE(m.insert("key", VimoValue::from_i64(3)));
  EXPECT_EQ(doc.next_counter(), after_first + 1);
  EXPECT_EQ(std::get<VimoValue>(*m.get("key")), VimoValue::from_i64(3));
  EXPECT_EQ(doc.ops().size(), 2u);  // map sets never merge

  // A list that holds a container is not accepted as a map value; the refusal comes without a
  // counter being taken.
  const auto refused = m.insert("key", VimoValue::list({VimoValue::container(*doc.text().id())}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<err::ArgErr>());
  EXPECT_EQ(doc.next_counter(), after_first + 1);

  const MapHandler detached = MapHandler::new_detached();
  ASSERT_TRUE(detached.insert("key", VimoValue::from_i64(3)));
  auto slot = doc.inner->txn.lock();
  // The unchanged value is noticed before the check for an attached container, so this write
  // succeeds; the new value 4 does reach that check.
  EXPECT_TRUE(detached.insert_with_txn(**slot, "key", VimoValue::from_i64(3)));
  EXPECT_EQ(detached.insert_with_txn(**slot, "key", VimoValue::from_i64(4)),
            std::unexpected(err::MisuseDetachedContainer{"inner_state"}));
}

TEST(AttachedMap, MergeableChildrenReadAsHandlers) {
  const TestDoc doc;
  const MapHandler m = doc.map("notes");
  const ContainerID notes = *m.id();
  // The stored value stands for a child: the last argument picks its type, here 2 for text, 0 for
  // map and 1 for list. The value is tied to its parent and key.
  ASSERT_TRUE(m.insert("body", testing::mergeable_placeholder(notes, "body", 2)));
  ASSERT_TRUE(m.insert("meta", testing::mergeable_placeholder(notes, "meta", 0)));
  ASSERT_TRUE(m.insert("list", testing::mergeable_placeholder(notes, "list", 1)));
  ASSERT_TRUE(
      m.insert("wrong", testing::mergeable_placeholder(notes, "body", 2)));  // made for another key

  // The child's ID follows from parent, key and type, so it can be computed here and compared with
  // what the map returns.
  const ContainerID body = new_mergeable_child(notes, "body", ContainerType::text());
  EXPECT_EQ(m.get_value("body"), VimoValue::container(body));
  const auto text = m.get("body");
  ASSERT_TRUE(text && std::holds_alternative<TextHandler>(*text));
  const TextHandler& child = std::get<TextHandler>(*text);
  EXPECT_EQ(child.id(), body);
  EXPECT_TRUE(doc.inner->arena.id_to_idx(body));
  ASSERT_TRUE(child.insert(0, "hello", U::unicode));
  EXPECT_EQ(child.to_string(), "hello");

  const auto meta = m.get("meta");
  ASSERT_TRUE(meta && std::holds_alternative<MapHandler>(*meta));
  ASSERT_TRUE(std::get<MapHandler>(*meta).insert("k", VimoValue::from_bool(true)));
  EXPECT_EQ(std::get<MapHandler>(*meta).get_value("k"), VimoValue::from_bool(true));

  const auto list = m.get("list");
  ASSERT_TRUE(list && std::holds_alternative<OtherChild>(*list));
  EXPECT_EQ(std::get<OtherChild>(*list).id.container_type(), ContainerType::list());

  // The placeholder was made for the key body but is stored under wrong, so it is read as an
  // ordinary value and not as a child.
  EXPECT_TRUE(std::holds_alternative<VimoValue>(*m.get("wrong")));
}

TEST(AttachedMap, ADeletedChildRefusesEditsAndUpdates) {
  const TestDoc doc;
  const MapHandler m = doc.map("notes");
  ASSERT_TRUE(m.insert("body", testing::mergeable_placeholder(*m.id(), "body", 2)));
  const TextHandler body = std::get<TextHandler>(*m.get("body"));
  ASSERT_TRUE(m.insert("body", VimoValue::null()));  // the map no longer holds the child
  const Counter before = doc.next_counter();
  const auto refused = body.update("new\n", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::get<VimoError>(refused.error()).is<err::ContainerDeleted>());
  // Refused before the diff: not even an empty state was made for the child.
  const ContainerIdx idx = *doc.inner->arena.id_to_idx(*body.id());
  EXPECT_EQ(doc.inner->state.lock()->store().peek(idx), nullptr);
  EXPECT_TRUE(body.insert(0, "x", U::unicode).error().is<err::ContainerDeleted>());
  // Reads of a deleted child still answer, with an empty text, while edits and updates are
  // refused.
  EXPECT_EQ(body.to_string(), "");
  EXPECT_EQ(doc.next_counter(), before);
}

TEST(AttachedMap, ReadOnlyDocumentRefusesWritesButAnswersReads) {
  const TestDoc doc;
  const MapHandler m = doc.map();
  ASSERT_TRUE(m.insert("k", VimoValue::from_i64(1)));
  doc.make_read_only();
  EXPECT_EQ(m.insert("k", VimoValue::from_i64(2)), std::unexpected(err::AutoCommitNotStarted{}));
  EXPECT_EQ(m.get_value("k"), VimoValue::from_i64(1));
  EXPECT_FALSE(doc.txn_open());
}

}  // namespace
}  // namespace vimo
