#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "domain/note_document.h"

namespace tavlo::domain {
namespace {

// A body of its own keeps its bytes through copies and moves, short ones (held inside the
// string) among them, after the body it came from is gone.
TEST(NoteBody, OwnBytesSurviveCopiesAndMoves) {
  for (const std::string text : {std::string(), std::string("short"), std::string(3000, 'x')}) {
    auto first = std::make_unique<NoteBody>(text);
    NoteBody copy = *first;
    NoteBody moved = std::move(*first);
    first.reset();
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(moved.view(), text);
    EXPECT_FALSE(copy.is_shared());
    EXPECT_EQ(std::move(moved).take(), text);
  }
}

// A body kept behind the head of its text reads as the bytes after the head alone, through
// copies and moves (a short text is held inside the string), and its head never shows: not in
// what take answers nor after an edit; a head longer than the text leaves an empty body.
TEST(NoteBody, ABodyBehindAHeadIsTheBytesAfterIt) {
  for (const std::string body : {std::string(), std::string("b"), std::string(3000, 'x')}) {
    for (const std::string head : {std::string(), std::string("---\nid: a\n---\n\n")}) {
      const NoteBody within = NoteBody::within(head + body, head.size());
      NoteBody copy = within;
      NoteBody moved = std::move(copy);
      EXPECT_EQ(within.view(), body);
      EXPECT_EQ(moved, body);
      EXPECT_EQ(within.size(), body.size());
      EXPECT_FALSE(within.is_shared());
      EXPECT_EQ(NoteBody(within).take(), body);
      NoteBody edited = within;
      edited.edit() += "!";
      EXPECT_EQ(edited, body + "!");
      EXPECT_EQ(within, body) << "an edit changes no other body";
    }
  }
  EXPECT_TRUE(NoteBody::within("head", 9).empty());
}

// A shared body keeps its owner's bytes alive after the owner's other holders let go; a copy
// shares them too; an edit makes a body its own copy and changes no other body.
TEST(NoteBody, SharedBytesOutliveTheirOwnerAndAnEditCopiesThem) {
  auto buffer = std::make_shared<const std::string>("front|the shared body|back");
  const std::string_view inside = std::string_view(*buffer).substr(6, 15);
  NoteBody body = NoteBody::shared(buffer, inside);
  buffer.reset();
  NoteBody copy = body;
  EXPECT_TRUE(copy.is_shared());
  EXPECT_EQ(copy.data(), body.data()) << "a copy shares the bytes";
  EXPECT_EQ(body, "the shared body");
  EXPECT_EQ(body, std::string("the shared body"));
  EXPECT_EQ(body, NoteBody(std::string("the shared body")));

  copy.edit() += "!";
  EXPECT_FALSE(copy.is_shared());
  EXPECT_EQ(copy.view(), "the shared body!");
  EXPECT_EQ(body.view(), "the shared body");
  EXPECT_EQ(NoteBody(body).take(), "the shared body");
  EXPECT_TRUE(body.is_shared()) << "take from a copy leaves the original shared";

  body.clear();
  EXPECT_TRUE(body.empty());
  EXPECT_FALSE(body.is_shared());
}

}  // namespace
}  // namespace tavlo::domain
