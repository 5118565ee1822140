// The service's error answers: every variant's code and message, the engine's code kept through
// the Database variant, the JSON form with `code` first, and the kinds app code branches on.

#include "helvodb_commands/helvodb_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tavlo::helvodb_commands {
namespace {

namespace herr = helvodb::herr;

// Builds errors from both layers, engine errors wrapped whole and the service's own dberr kinds,
// and checks every view a caller can take of them. The first test walks a table of Case rows
// through code(), message(), the application Error from to_error and the CommandError from
// to_command_error. The other two cover what the table leaves out: the OS error number and the
// JSON text. No database is opened, since each error is built in place.
struct Case {
  HelvoDbError error;
  std::string code;
  std::string message;
  ErrorKind kind;
};

TEST(HelvoDbErrorTest, CodesMessagesAndKinds) {
  // An engine error gains the prefix "Database error: [code] " in its message, a dberr one does
  // not. CollectionNotFound{"docs"} stands here in both forms: same code HELVO-002 and same kind,
  // different text.
  const std::vector<Case> cases = {
      {helvodb::HelvoError(herr::DatabaseLocked{"/tmp/db"}), "HELVO-031",
       "Database error: [HELVO-031] Database is already opened by another process: /tmp/db",
       ErrorKind::unavailable},
      {helvodb::HelvoError(herr::IncompatibleSchemaVersion{3, 2}), "HELVO-036",
       "Database error: [HELVO-036] Collection created with newer schema version (v3), current "
       "HelvoDB supports up to v2",
       ErrorKind::other},
      {helvodb::HelvoError(herr::CollectionNotFound{"docs"}), "HELVO-002",
       "Database error: [HELVO-002] Collection 'docs' not found", ErrorKind::not_found},
      {helvodb::HelvoError(herr::GuardRail{"max_collections limit reached (1 / 1)"}), "HELVO-027",
       "Database error: [HELVO-027] Guard-rail violation: max_collections limit reached (1 / 1)",
       ErrorKind::limit_exceeded},
      {helvodb::HelvoError(herr::DimensionMismatch{3, 4}), "HELVO-004",
       "Database error: [HELVO-004] Vector dimension mismatch: expected 3, got 4",
       ErrorKind::invalid_input},
      {helvodb::HelvoError(herr::Config{"bad"}), "HELVO-009",
       "Database error: [HELVO-009] Configuration error: bad", ErrorKind::invalid_input},
      {helvodb::HelvoError(helvodb::IoError::from_errno(EACCES)), "HELVO-011",
       "Database error: [HELVO-011] IO error: Permission denied (os error 13)", ErrorKind::os},
      {dberr::CollectionNotFound{"docs"}, "HELVO-002", "Collection 'docs' not found",
       ErrorKind::not_found},
      {dberr::NotFound{"memory 7"}, "NOT_FOUND", "Not found: memory 7", ErrorKind::not_found},
      {dberr::InvalidDimension{384, 3}, "DIMENSION_MISMATCH",
       "Invalid embedding dimension: expected 384, got 3", ErrorKind::invalid_input},
      {dberr::InvalidConfig{"Snapshot error: gone"}, "INVALID_CONFIG",
       "Invalid configuration: Snapshot error: gone", ErrorKind::invalid_input},
      {dberr::Serialization{"eof"}, "SERIALIZATION_ERROR", "Serialization error: eof",
       ErrorKind::other},
      {dberr::Io{helvodb::IoError::from_errno(ENOSPC)}, "HELVO-011",
       "IO error: No space left on device (os error 28)", ErrorKind::os},
  };
  for (const Case& c : cases) {
    // The message names the failing row because codes repeat: HELVO-002 and HELVO-011 each stand
    // in two rows.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    // Application callers get no code string to compare here, so the kind must sort the error
    // while the message passes through unchanged.
    const Error app = c.error.to_error();
    EXPECT_EQ(app.message, c.message);
    EXPECT_EQ(app.kind, c.kind);
    const CommandError answer = to_command_error(c.error);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
  }
}

// The OS number has to survive both routes: held directly by dberr::Io, and one level deeper
// inside an engine error.
TEST(HelvoDbErrorTest, OsErrorKeepsItsCodeForApplicationCallers) {
  const HelvoDbError error = dberr::Io{helvodb::IoError::from_errno(ENOSPC)};
  EXPECT_EQ(error.to_error().os_code, ENOSPC);
  const HelvoDbError engine = helvodb::HelvoError(helvodb::IoError::from_errno(EACCES));
  EXPECT_EQ(engine.to_error().os_code, EACCES);
}

TEST(HelvoDbErrorTest, JsonAnswerPutsCodeFirstAndEscapesTheMessage) {
  const CommandError locked =
      to_command_error(helvodb::HelvoError(herr::DatabaseLocked{"/data/index/helvodb"}));
  EXPECT_EQ(locked.to_json(),
            R"({"code":"HELVO-031","message":"Database error: [HELVO-031] Database is already )"
            R"(opened by another process: /data/index/helvodb"})");
  // The name is the five characters a"b\c. In the JSON text the quote and the backslash each gain
  // one backslash, so the answer stays parsable.
  const CommandError quoted = to_command_error(dberr::CollectionNotFound{"a\"b\\c"});
  EXPECT_EQ(quoted.to_json(), R"({"code":"HELVO-002","message":"Collection 'a\"b\\c' not found"})");
}

}  // namespace
}  // namespace tavlo::helvodb_commands
