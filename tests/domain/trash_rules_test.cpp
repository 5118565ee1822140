#include "domain/trash_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavlo::domain {
namespace {

NoteDocument note(std::string id, NoteKind kind, std::optional<std::string> title,
                  std::optional<std::string> date) {
  NoteDocument n;
  n.id = std::move(id);
  n.kind = kind;
  n.title = std::move(title);
  n.date = std::move(date);
  return n;
}

TEST(TrashEntry, DisplayTitleAndFields) {
  const Uuid uuid = *parse_uuid_text("0190C1A2-1B2C-7D3E-8F40-1234567890AB");
  const Timestamp now{1'714'557'600, 123'000'000};
  struct Case {
    NoteDocument note;
    std::string title;
  };
  const Case cases[] = {
      {note("n1", NoteKind::note, "  Word  ", std::nullopt), "  Word  "},
      {note("2024-05-01", NoteKind::daily, "   ", "2024-05-01"), "2024-05-01"},
      {note("n2", NoteKind::note, "\t", std::nullopt), "n2"},
      {note("n3", NoteKind::note, std::nullopt, std::nullopt), "n3"},
      {note("n4", NoteKind::note, std::nullopt, ""),
       ""},  // a present date is not tested for blankness
  };
  for (const Case& c : cases) {
    const TrashEntry entry = new_trash_entry(c.note, uuid, now);
    EXPECT_EQ(entry.title, c.title) << c.note.id;
    EXPECT_EQ(entry.id, "0190c1a2-1b2c-7d3e-8f40-1234567890ab");
    EXPECT_EQ(entry.note_id, c.note.id);
    EXPECT_EQ(entry.kind, c.note.kind);
    EXPECT_EQ(entry.trashed_at, "2024-05-01T10:00:00.123+00:00");
  }
}

TEST(RevisionCoalescing, WindowAndFlags) {
  auto rev = [](std::int64_t at, bool is_protected = false, bool boundary = false) {
    return RevisionRef{"r", at, is_protected, boundary, std::nullopt};
  };
  const std::int64_t t = 1'700'000'000'000;
  EXPECT_TRUE(revisions_coalesce(rev(t), rev(t)));
  EXPECT_TRUE(revisions_coalesce(rev(t), rev(t + 4999)));
  EXPECT_FALSE(revisions_coalesce(rev(t), rev(t + 5000)));
  EXPECT_FALSE(revisions_coalesce(rev(t), rev(t - 1)));
  EXPECT_FALSE(revisions_coalesce(rev(t, true), rev(t + 1)));
  EXPECT_FALSE(revisions_coalesce(rev(t, false, true), rev(t + 1)));
  EXPECT_FALSE(revisions_coalesce(rev(t), rev(t + 1, true)));
  EXPECT_FALSE(revisions_coalesce(rev(t), rev(t + 1, false, true)));
  // Saturation: a huge difference is never mistaken for a small one.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(revisions_coalesce(rev(lo), rev(hi)));
  EXPECT_FALSE(revisions_coalesce(rev(hi), rev(lo)));
}

}  // namespace
}  // namespace tavlo::domain
