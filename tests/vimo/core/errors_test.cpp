/*
 * Pins the exact texts of the error types, both the display message and the debug form, and the
 * conversions between them. One table holds a sample of each VimoError variant and feeds two
 * tests: one matches its position and message, the other checks that the debug forms differ. The
 * remaining tests cover tree errors, the mapping of general errors to export errors, columnar
 * failures, and the turning of internal faults into an ordinary error result.
 */
#include "vimo/core/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vimo/core/fault.h"

namespace vimo {
namespace {

struct DisplayCase {
  VimoError error;
  std::string text;
};

// Every variant, in declaration order, with its display text.
std::vector<DisplayCase> every_error() {
  // Peer 9, counter 4. The display form puts the counter first, so the texts below show it as 4@9.
  const ID id{9, 4};
  // A row's position must equal its variant's tag, because EveryDisplayText compares the two. A
  // new variant therefore needs its row at the same place here as in the variant's list, not just
  // at the end of the table.
  return {
      {err::UnmatchedContext{.expected = 2, .found = 1},
       "Context's client_id(1) does not match Container's client_id(2)"},
      {err::DecodeVersionVectorError{},
       "Decode error: Version vector error. Please provide correct version."},
      {err::DecodeError{"Invalid bytes"}, "Decode error: (Invalid bytes)"},
      {err::DecodeDataCorruptionError{},
       "Decode error: The data is either corrupted or originates from an older version that is "
       "incompatible due to a breaking change."},
      {err::DecodeChecksumMismatchError{},
       "Decode error: Checksum mismatch. The data is corrupted."},
      {err::IncompatibleFutureEncodingError{7},
       "Decode error: Encoding version \"7\" is incompatible. Vimo's encoding is backward "
       "compatible but not forward compatible. Please upgrade the version of Vimo to support "
       "this version of the exported data."},
      {err::JsError{"x"}, "Js error (x)"},
      {err::LockError{}, "Cannot get lock or the lock is poisoned"},
      {err::DuplicatedTransactionError{}, "Each AppState can only have one transaction at a time"},
      {err::NotFoundError{"k"}, "Cannot find (k)"},
      {err::TransactionError{"t"}, "Transaction error (t)"},
      {err::OutOfBound{10, 3, "x"},
       "Index out of bound. The given pos is 10, but the length is 3. x"},
      {err::UsedOpID{id},
       "Every op id should be unique. ID 4@9 has been used. You should use a new PeerID to edit "
       "the content. "},
      {err::ConcurrentOpsWithSamePeerID{5, 6, -7},
       "Concurrent ops with the same peer id is not allowed. PeerID: 5, LastCounter: 6, "
       "CurrentCounter: -7"},
      {err::TreeError{tree_err::IndexOutOfBound{.len = 2, .index = 5}},
       "Movable Tree Error: The index(5) should be <= the length of children (2)"},
      {err::ArgErr{"a"}, "Invalid argument (a)"},
      {err::AutoCommitNotStarted{},
       "Auto commit has not started. The doc is readonly when detached and detached editing is "
       "not enabled."},
      {err::StyleConfigMissing{InternalString("bold")},
       "Style configuration missing for \"(InternalString(bold))\". Please provide the style "
       "configuration using `configTextStyle` on your Vimo doc."},
      {err::Unknown{"u"}, "Unknown Error (u)"},
      {err::FrontiersNotFound{id}, "The given ID (4@9) is not contained by the doc"},
      {err::ImportWhenInTxn{}, "Cannot import when the doc is in a transaction"},
      {err::MisuseDetachedContainer{"insert"},
       "The given method (insert) is not allowed when the container is detached. You should "
       "insert the container to the doc first."},
      {err::NotImplemented{"that"}, "Not implemented: that"},
      {err::ReattachAttachedContainer{}, "Reattach a container that is already attached"},
      {err::EditWhenDetached{}, "Edit is not allowed when the doc is in the detached mode."},
      {err::UndoInvalidIdSpan{id}, "The given ID (4@9) is not contained by the doc"},
      {err::UndoWithDifferentPeerId{1, 2}, "PeerID cannot be changed. Expected: 1, Actual: 2"},
      {err::UndoGroupAlreadyStarted{},
       "There is already an active undo group, call `group_end` first"},
      {err::InvalidJsonSchema{}, "There is no active undo group, call `group_start` first"},
      {err::UTF8InUnicodeCodePoint{3},
       "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode"},
      {err::UTF16InUnicodeCodePoint{3},
       "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode"},
      {err::EndIndexLessThanStartIndex{5, 2}, "The end index cannot be less than the start index"},
      {err::InvalidRootContainerName{}, "Invalid root container name! Don't include '/' or '\\0'"},
      {err::ImportUpdatesThatDependsOnOutdatedVersion{},
       "Import Failed: The dependencies of the importing updates are not included in the "
       "shallow history of the doc."},
      {err::SwitchToVersionBeforeShallowRoot{},
       "You cannot switch a document to a version before the shallow history's start version."},
      {VimoError::container_deleted(ContainerID::normal(1, 2, ContainerType::text())),
       "The container cid:2@1:Text is deleted. You cannot apply the op on a deleted container."},
      {err::InvalidPeerID{},
       "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value"},
      {VimoError::containers_not_found({ContainerID::new_root("a", ContainerType::map()),
                                        ContainerID::normal(1, 2, ContainerType::list())}),
       "The containers [Root(\"a\" Map), Normal(List 2@1)] are not found in the doc"},
      {err::ImportUnsupportedEncodingMode{}, "Import failed: Deprecated encoding mode"},
  };
}

TEST(VimoError, EveryDisplayText) {
  const auto cases = every_error();
  // Fails as soon as a variant is added without a row. It is an ASSERT because the loop below
  // means little when the table and the variant list differ in length.
  ASSERT_EQ(cases.size(), std::variant_size_v<VimoError::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The tag is the variant's index, so reordering the variants changes the tags and shows up
    // here.
    EXPECT_EQ(cases[i].error.tag(), i);
    EXPECT_EQ(cases[i].error.message(), cases[i].text) << "tag " << i;
  }
}

TEST(VimoError, DebugForms) {
  std::set<std::string> seen;
  for (const auto& c : every_error()) {
    // insert reports false for a text already seen. Display texts may coincide, as they do for
    // FrontiersNotFound and UndoInvalidIdSpan with the same ID, but the debug form carries the
    // variant's name and so has to tell them apart.
    EXPECT_TRUE(seen.insert(c.error.debug_string()).second) << c.error.debug_string();
  }
  EXPECT_EQ(VimoError(err::LockError{}).debug_string(), "LockError");
  // Text payloads are quoted and their inner quotes escaped, so a "b" comes out as "a \"b\""
  // inside the parentheses.
  EXPECT_EQ(VimoError::decode("a \"b\"").debug_string(), "DecodeError(\"a \\\"b\\\"\")");
  EXPECT_EQ(VimoError(err::OutOfBound{5, 3, ""}).debug_string(),
            "OutOfBound { pos: 5, len: 3, info: \"\" }");
  // Both variants hold the same ID and differ in the name alone, which is what keeps their debug
  // forms distinct.
  EXPECT_EQ(VimoError(err::FrontiersNotFound{{9, 4}}).debug_string(), "FrontiersNotFound(4@9)");
  EXPECT_EQ(VimoError(err::UndoInvalidIdSpan{{9, 4}}).debug_string(), "UndoInvalidIdSpan(4@9)");
  // The debug form lists expected before found, while the message names the found id first.
  EXPECT_EQ(VimoError(err::UnmatchedContext{.expected = 2, .found = 1}).debug_string(),
            "UnmatchedContext { expected: 2, found: 1 }");
  // Nested errors print from the outside in: the wrapper, the tree error, then its TreeID with
  // named fields instead of the counter@peer form.
  EXPECT_EQ(VimoError(err::TreeError{tree_err::TreeNodeNotExist{{1, 2}}}).debug_string(),
            "TreeError(TreeNodeNotExist(TreeID { peer: 1, counter: 2 }))");
  // The factory takes the found id first and the expected one second, the reverse of the struct's
  // field order. Swapping the arguments would still compile, so the text is what guards the order.
  EXPECT_EQ(VimoError::unmatched_context(7, 8).message(),
            "Context's client_id(7) does not match Container's client_id(8)");
  // An empty info still leaves the separating space at the end of the message.
  EXPECT_EQ(VimoError(err::OutOfBound{5, 3, ""}).message(),
            "Index out of bound. The given pos is 5, but the length is 3. ");
}

TEST(VimoTreeError, EveryDisplayText) {
  // Peer 1, counter 2. Tree errors print the TreeID in its debug form, which is why some texts
  // read "TreeID TreeID { ... }".
  const TreeID node{1, 2};
  const std::pair<VimoTreeError, std::string> cases[] = {
      {tree_err::CyclicMoveError{}, "`Cycle move` occurs when moving tree nodes."},
      {tree_err::InvalidParent{}, "The provided parent id is invalid"},
      {tree_err::TreeNodeParentNotFound{node},
       "The parent of tree node is not found TreeID { peer: 1, counter: 2 }"},
      {tree_err::TreeNodeNotExist{node}, "TreeID TreeID { peer: 1, counter: 2 } doesn't exist"},
      {tree_err::IndexOutOfBound{.len = 2, .index = 5},
       "The index(5) should be <= the length of children (2)"},
      {tree_err::FractionalIndexNotEnabled{},
       "Fractional index is not enabled, you should enable it first by "
       "`VimoTree::set_enable_fractional_index`"},
      {tree_err::TreeNodeDeletedOrNotExist{node},
       "TreeID TreeID { peer: 1, counter: 2 } is deleted or does not exist"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // As with VimoError, the rows stand in tag order.
    EXPECT_EQ(cases[i].first.tag(), i);
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
  }
}

TEST(VimoEncodeError, DisplayAndConversion) {
  // Two variants turn into the frontiers error, one with its text and one with its ID as 1@3.
  // Unknown passes on its bare text, so "boom" gets no "Unknown Error" around it, and the other
  // rows keep their whole display message after "Export failed: ".
  const std::pair<VimoError, std::string> cases[] = {
      {err::NotFoundError{"frontiers x"}, "The frontiers are not found in this doc: frontiers x"},
      {err::FrontiersNotFound{{3, 1}}, "The frontiers are not found in this doc: 1@3"},
      {err::Unknown{"boom"}, "Export failed: boom"},
      {err::LockError{}, "Export failed: Cannot get lock or the lock is poisoned"},
      {VimoError::decode("d"), "Export failed: Decode error: (d)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(VimoEncodeError::from_vimo_error(error).message(), text);
  }
  EXPECT_EQ(VimoEncodeError(encode_err::ShallowSnapshotIncompatibleWithOldFormat{}).message(),
            "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or "
            "avoid shallow snapshots for storage.");
  EXPECT_EQ(VimoEncodeError(encode_err::UnknownContainer{}).message(),
            "Cannot export shallow snapshot with unknown container type. Please upgrade the Vimo "
            "version.");
  // The debug form shows which variant the conversion chose: a NotFoundError ends up as
  // FrontiersNotFound with its text kept.
  EXPECT_EQ(VimoEncodeError::from_vimo_error(err::NotFoundError{"f"}).debug_string(),
            "FrontiersNotFound(\"f\")");
}

TEST(VimoError, ColumnarFailures) {
  // The failure kind picks the variant: a decoding failure becomes a DecodeError with a fixed
  // lead-in before the detail, and any other failure in this test becomes Unknown with the detail
  // unchanged.
  const VimoError decoding = VimoError::from_columnar(ColumnarFailure::decoding, "overflow error");
  EXPECT_TRUE(decoding.is<err::DecodeError>());
  EXPECT_EQ(decoding.message(), "Decode error: (Failed to decode Columnar: overflow error)");
  const VimoError other =
      VimoError::from_columnar(ColumnarFailure::other, "invalid strategy code `9`");
  EXPECT_EQ(other.message(), "Unknown Error (invalid strategy code `9`)");
}

TEST(InternalFaults, BecomeUnknownAtThePublicOperation) {
  // Stands for a public operation: its body runs inside catch_internal_faults, so a fault raised
  // within comes back as an error value and does not escape as an exception. The body returns a
  // VimoResult itself, which passes through unwrapped when nothing fails.
  const auto operation = [](bool fail) -> VimoResult<int> {
    return catch_internal_faults([&]() -> VimoResult<int> {
      if (fail) internal_fault("missing uncommitted change while committing transaction");
      return 3;
    });
  };
  EXPECT_EQ(operation(false), 3);
  const auto failed = operation(true);
  // Must stop the test here, since error() may be called only on a result that holds an error.
  ASSERT_FALSE(failed);
  const auto* unknown = failed.error().get_if<err::Unknown>();
  ASSERT_NE(unknown, nullptr);
  // Compared by its start alone, because the location after " at " changes whenever lines above
  // are added or removed.
  EXPECT_TRUE(
      unknown->text.starts_with("missing uncommitted change while committing transaction at "))
      << unknown->text;
  // The location names the place that raised the fault, in this source, not the place that caught
  // it.
  EXPECT_NE(unknown->text.find("errors_test.cpp:"), std::string::npos) << unknown->text;
  // The first five characters are the message "m" and the " at " that joins it to the location.
  EXPECT_EQ(message_with_location("m", std::source_location::current()).substr(0, 5), "m at ");
}

}  // namespace
}  // namespace vimo
