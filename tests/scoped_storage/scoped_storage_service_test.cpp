/*
 * Drives the scoped storage commands through their JSON entry point and compares whole replies,
 * kind and payload text together. Requests go in as JSON text, pass the handler's argument and
 * value checks, and only then reach a backend. With the unsupported backend, a request that passes
 * the checks shows itself by the UNSUPPORTED answer, so the checks can be tested without any
 * storage. The in-memory backend then shows that the checked values are the ones acted on. The
 * request reader is also called directly where the decoded struct itself matters.
 */
#include "scoped_storage/scoped_storage_service.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json/record_json.h"
#include "support/json_text.h"

namespace tavlo::scoped_storage {
namespace {

using tavlo::testing::parse_json;

namespace json = records::json;
using Kind = ScopedStorageReply::Kind;

// The payload is compared as text, so key order and the absence of spaces matter here.
constexpr std::string_view kUnsupported =
    R"({"code":"UNSUPPORTED","message":"unsupported on this platform"})";

// An empty reply means the command name was not recognised, so this helper is for known names
// only. The expectation doesn't stop the test; falling back to a default reply avoids reading an
// empty optional and lets the caller's comparison run. `args` must be parseable JSON, which is why
// a call without arguments passes "null" or "{}".
ScopedStorageReply invoke(ScopedStorage& backend, std::string_view command, std::string_view args) {
  auto reply = scoped_storage_invoke_handler(backend, command, parse_json(args));
  EXPECT_TRUE(reply.has_value()) << command;
  return reply.value_or(ScopedStorageReply{});
}

// Code and message are pasted in without escaping, so a caller must pass them already escaped for
// JSON. A message ending in one backslash and x is therefore given with two backslashes, which
// takes four in an ordinary C++ literal.
ScopedStorageReply error_object(std::string code, std::string message) {
  return {Kind::error_object, R"({"code":")" + code + R"(","message":")" + message + "\"}"};
}

// Plain text, not JSON: quotes and backticks in the message stand unescaped.
ScopedStorageReply text(std::string message) { return {Kind::error_text, std::move(message)}; }

// `args` is the complete argument object, including the "req" wrapper where the command takes one.
// The views point at string literals, which outlive the table.
struct CommandCase {
  std::string_view command;
  std::string_view args;
  ScopedStorageReply expected;
};

// Holds no expected reply, because the unsupported backend gives the same one for these requests.
struct ValidRequest {
  std::string_view command;
  std::string_view args;
};

// A valid request for each of the twenty commands.
const ValidRequest kValidRequests[] = {
    {"mv", R"({"req":{"fromFolderId":"f","fromPath":"a","toFolderId":"f","toPath":"b"}})"},
    {"copy", R"({"req":{"fromFolderId":"f","fromPath":"a","toFolderId":"g","toPath":"a"}})"},
    {"rename", R"({"req":{"folderId":"f","fromPath":"a","toPath":"b"}})"},
    {"stat", R"({"req":{"folderId":"f","path":"a"}})"},
    {"exists", R"({"req":{"folderId":"f","path":"a"}})"},
    {"mkdir", R"({"req":{"folderId":"f","path":"a","recursive":true}})"},
    {"read_dir", R"({"req":{"folderId":"f"}})"},
    {"truncate", R"({"req":{"folderId":"f","path":"a","len":3}})"},
    {"read_file", R"({"req":{"folderId":"f","path":"a"}})"},
    {"write_file", R"({"req":{"folderId":"f","path":"a","data":[0,255],"mimeType":"x/y"}})"},
    {"remove_dir", R"({"req":{"folderId":"f","path":"a"}})"},
    {"remove_file", R"({"req":{"folderId":"f","path":"a"}})"},
    {"append_file", R"({"req":{"folderId":"f","path":"a","data":[1],"create":false}})"},
    {"write_text_file", R"({"req":{"folderId":"f","path":"a","contents":"hi"}})"},
    {"read_text_file", R"({"req":{"folderId":"f","path":"a"}})"},
    {"read_text_file_lines", R"({"req":{"folderId":"f","path":"a"}})"},
    {"get_folder_info", R"({"req":{"folderId":"f"}})"},
    {"forget_folder", R"({"folderId":"f"})"},
    {"list_folders", R"({"ignored":1})"},
    {"pick_folder", "null"},
};

TEST(ScopedStorageService, EveryValidRequestIsUnsupportedOnTheDesktop) {
  UnsupportedScopedStorage backend;
  // Ties the table to the command list: adding a command without a row here changes one count and
  // stops the test before the loop.
  ASSERT_EQ(std::size(kValidRequests), kScopedStorageCommands.size());
  for (const ValidRequest& c : kValidRequests) {
    SCOPED_TRACE(c.command);
    // UNSUPPORTED, rather than an argument or path error, proves that the request got through the
    // checks.
    EXPECT_EQ(invoke(backend, c.command, c.args),
              (ScopedStorageReply{Kind::error_object, std::string(kUnsupported)}));
  }
}

TEST(ScopedStorageService, UnknownNamesAreNotHandled) {
  UnsupportedScopedStorage backend;
  // Near misses of real names: matching is exact, so neither "readdir" for "read_dir" nor "Mv" for
  // "mv" is accepted.
  for (std::string_view name : {"move", "ping", "readdir", "Mv", ""}) {
    // Calls the handler directly, since `invoke` would report the empty reply as a failure. The
    // null arguments raise no complaint, because an unknown name gets no reply at all.
    EXPECT_FALSE(scoped_storage_invoke_handler(backend, name, json::Value()).has_value()) << name;
  }
  EXPECT_TRUE(scoped_storage_command_is_async("pick_folder"));
  EXPECT_FALSE(scoped_storage_command_is_async("mv"));
}

// Several rows carry two faults at once, and the expected reply tells which check comes first. In
// the second row both the empty folder identifier and "../x" are wrong, and the identifier is
// answered.
TEST(ScopedStorageService, ChecksRunInOrderAndTheFirstFailureIsAnswered) {
  UnsupportedScopedStorage backend;
  // In the first row " f " becomes "f" and "a//b" becomes "a/b", so source and destination are
  // equal and the move is refused. The read_dir rows show that null, "" and "." are accepted as
  // its path, while stat refuses "." as empty. A refused path is quoted as it was sent, leading
  // space and backslash included.
  const CommandCase cases[] = {
      // Identifiers trimmed and paths normalised before the comparison.
      {"mv", R"({"req":{"fromFolderId":"f","fromPath":"a/b","toFolderId":" f ","toPath":"a//b"}})",
       error_object("INVALID_ARGUMENT",
                    "invalid argument: move source and destination must differ")},
      // Folder identifiers before paths, and the second identifier before the first path.
      {"mv", R"({"req":{"fromFolderId":"","fromPath":"../x","toFolderId":"g","toPath":"b"}})",
       error_object("INVALID_ARGUMENT", "invalid argument: folder_id must not be empty")},
      {"copy", R"({"req":{"fromFolderId":"f","fromPath":"../x","toFolderId":" ","toPath":"b"}})",
       error_object("INVALID_ARGUMENT", "invalid argument: folder_id must not be empty")},
      {"copy", R"({"req":{"fromFolderId":"f","fromPath":"a/b","toFolderId":"f","toPath":"a/./b"}})",
       error_object("INVALID_ARGUMENT",
                    "invalid argument: copy source and destination must differ")},
      {"copy", R"({"req":{"fromFolderId":"f","fromPath":"../x","toFolderId":"g","toPath":"b"}})",
       error_object("INVALID_PATH", "invalid path: ../x")},
      {"rename", R"({"req":{"folderId":"f","fromPath":"a","toPath":"./a"}})",
       error_object("INVALID_ARGUMENT",
                    "invalid argument: rename source and destination must differ")},
      {"read_dir", R"({"req":{"folderId":"f","path":null}})",
       error_object("UNSUPPORTED", "unsupported on this platform")},
      {"read_dir", R"({"req":{"folderId":"f","path":""}})",
       error_object("UNSUPPORTED", "unsupported on this platform")},
      {"read_dir", R"({"req":{"folderId":"f","path":"."}})",
       error_object("UNSUPPORTED", "unsupported on this platform")},
      {"read_dir", R"({"req":{"folderId":"f","path":"/x"}})",
       error_object("INVALID_PATH", "invalid path: /x")},
      {"stat", R"({"req":{"folderId":"f","path":"."}})",
       error_object("INVALID_PATH", "invalid path: path must not be empty")},
      {"write_text_file", R"({"req":{"folderId":"f","path":" \\x","contents":""}})",
       error_object("INVALID_PATH", "invalid path:  \\\\x")},
      {"forget_folder", R"({"folderId":" "})",
       error_object("INVALID_ARGUMENT", "invalid argument: folder_id must not be empty")},
      // Argument faults are the shell's plain texts.
      {"forget_folder", R"({"req":{"folderId":"f"}})",
       text("command forget_folder missing required key folderId")},
      {"get_folder_info", R"({"folderId":"f"})",
       text("command get_folder_info missing required key req")},
      {"stat", "null", text("command stat missing required key req")},
      {"mv", R"({"req":{"fromFolderId":"f","toFolderId":"g","toPath":"b"}})",
       text("invalid args `req` for command `mv`: missing field `fromPath`")},
      {"stat", R"({"req":{}})",
       text("invalid args `req` for command `stat`: missing field `folderId`")},
      {"forget_folder", R"({"folderId":5})",
       text("invalid args `folderId` for command `forget_folder`: invalid type: integer `5`, "
            "expected a string")},
  };
  for (const CommandCase& c : cases) {
    // The arguments are part of the trace because one command has several rows.
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    EXPECT_EQ(invoke(backend, c.command, c.args), c.expected);
  }
}

TEST(ScopedRequests, ReaderRefusesWrongShapesWithTheReaderMessages) {
  // `req` is only the value under "req", and `message` only the reader's part of the reply; the
  // loop adds the wrapper and the prefix.
  struct Case {
    std::string_view command;
    std::string_view req;
    std::string_view message;
  };
  // A request may also be an array, read by position in field order. A null still counts as an
  // element: the append_file row has five of six, so its length is refused. Too many elements get
  // a different message from too few, as the mv row with five values for four fields shows.
  const Case cases[] = {
      {"truncate", R"({"folderId":"f","path":"a","len":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"truncate", R"({"folderId":"f","path":"a","len":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"write_file", R"({"folderId":"f","path":"a","data":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {"write_file", R"({"folderId":"f","path":"a","data":"AAE="})",
       "invalid type: string \"AAE=\", expected a sequence"},
      {"remove_dir", R"(["id","a"])",
       "invalid length 2, expected struct RemoveDirRequest with 3 elements"},
      {"get_folder_info", R"([])",
       "invalid length 0, expected struct FolderIdRequest with 1 element"},
      {"mv", R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
      {"append_file", R"(["f","a",[1],null,null])",
       "invalid length 5, expected struct AppendFileRequest with 6 elements"},
      {"mv", R"("f")", "invalid type: string \"f\", expected struct MoveRequest"},
      {"mkdir", R"({"folderId":"f","path":"a","recursive":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  UnsupportedScopedStorage backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req);
    const std::string args = "{\"req\":" + std::string(c.req) + "}";
    // For the first row the full text is: invalid args `req` for command `truncate`: invalid
    // value: integer `-1`, expected u64.
    EXPECT_EQ(invoke(backend, c.command, args),
              text("invalid args `req` for command `" + std::string(c.command) +
                   "`: " + std::string(c.message)));
  }
  // The array form with null for an optional value, and undeclared keys, are accepted.
  auto dir = json::read_json<RemoveDirRequest>(R"(["id","a",null])");
  // Must stop the test on failure, as the next line dereferences the result.
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (RemoveDirRequest{"id", "a", std::nullopt}));
  auto both = json::read_json<ReadFileRequest>(R"({"extra":[1],"path":"p","folderId":"f"})");
  ASSERT_TRUE(both);
  // The JSON gives the path before the folder, so equality here shows that object members are
  // matched by name and not by position.
  EXPECT_EQ(*both, (ReadFileRequest{"f", "p"}));
  // Both required keys absent: the first in field order is named.
  EXPECT_EQ(json::from_value<ReadFileRequest>(parse_json("{}")).error().message,
            "missing field `folderId`");
}

// The in-memory backend carries out what the checks let through, with the checked values.
TEST(ScopedStorageService, InMemoryBackendAnswersTheSuccessRecords) {
  // One backend serves the whole test, and later steps depend on what earlier ones stored, so the
  // calls can't be reordered.
  InMemoryScopedStorage backend;
  // Only "f" is granted; the later request for "g" relies on that to get FOLDER_NOT_FOUND.
  backend.grant_folder("f", "Folder");
  EXPECT_EQ(
      invoke(
          backend, "write_text_file",
          R"({"req":{"folderId":" f ","path":"notes\\a.md","contents":"one\r\ntwo\n","recursive":true}})"),
      (ScopedStorageReply{Kind::answer, "null"}));
  // Reads back with the trimmed identifier and a forward slash, which finds the file only if the
  // write used the normalised values. The CR LF pair comes back unchanged.
  EXPECT_EQ(invoke(backend, "read_text_file", R"({"req":{"folderId":"f","path":"notes/a.md"}})"),
            (ScopedStorageReply{Kind::answer, R"({"contents":"one\r\ntwo\n"})"}));
  // Both CR LF and LF end a line and are dropped, and the final line end doesn't produce an empty
  // third line.
  EXPECT_EQ(
      invoke(backend, "read_text_file_lines", R"({"req":{"folderId":"f","path":"notes/a.md"}})"),
      (ScopedStorageReply{Kind::answer, R"({"lines":["one","two"]})"}));
  EXPECT_EQ(invoke(backend, "exists", R"({"req":{"folderId":"f","path":"notes//a.md"}})"),
            (ScopedStorageReply{Kind::answer, R"({"exists":true})"}));
  EXPECT_EQ(
      invoke(
          backend, "mv",
          R"({"req":{"fromFolderId":"f","fromPath":"notes/a.md","toFolderId":"f","toPath":"notes/b.md"}})"),
      (ScopedStorageReply{Kind::answer, "null"}));
  // Nine bytes: three for "one", 13 and 10 for the CR LF, three for "two", and a last 10. The
  // listing below reports the same size.
  EXPECT_EQ(invoke(backend, "read_file", R"({"req":{"folderId":"f","path":"notes/b.md"}})"),
            (ScopedStorageReply{Kind::answer, R"({"data":[111,110,101,13,10,116,119,111,10]})"}));
  // The entry's path is relative to the granted folder, not to the directory listed.
  EXPECT_EQ(
      invoke(backend, "read_dir", R"({"req":{"folderId":"f","path":"notes"}})"),
      (ScopedStorageReply{
          Kind::answer,
          R"([{"name":"b.md","path":"notes/b.md","isFile":true,"isDir":false,"size":9,"mimeType":null,"lastModified":null}])"}));
  // The move left nothing under the old name.
  EXPECT_EQ(invoke(backend, "read_file", R"({"req":{"folderId":"f","path":"notes/a.md"}})"),
            error_object("NOT_FOUND", "not found: notes/a.md"));
  // The request doesn't ask for recursion, and b.md is still inside, so the directory is refused.
  EXPECT_EQ(invoke(backend, "remove_dir", R"({"req":{"folderId":"f","path":"notes"}})"),
            error_object("IO_ERROR", "io error: directory not empty"));
  EXPECT_EQ(invoke(backend, "list_folders", "{}"),
            (ScopedStorageReply{Kind::answer, R"([{"id":"f","name":"Folder","uri":null}])"}));
  EXPECT_EQ(invoke(backend, "read_file", R"({"req":{"folderId":"g","path":"a"}})"),
            error_object("FOLDER_NOT_FOUND", "folder not found: g"));
  EXPECT_EQ(invoke(backend, "pick_folder", "{}"), error_object("CANCELLED", "cancelled"));
}

}  // namespace
}  // namespace tavlo::scoped_storage
