/*
 * Turns a command name and a JSON argument into one call on a ScopedStorage backend, and the
 * outcome into a reply. The handler compares the name with a chain of literals; a branch that
 * takes an argument reads it, checks folder ids before paths, and stores the checked values back
 * into the request the backend receives. A failed read or check returns its reply at once, so the
 * backend is not called. Backend results pass through answer(), some first wrapped in a one-field
 * record so that the JSON is an object rather than a bare value. No state is kept here between
 * calls.
 */
#include "scoped_storage/scoped_storage_service.h"

#include <utility>

#include "base/error.h"
#include "records/command_texts.h"
#include "records/json/record_json.h"

namespace tavlo::scoped_storage {

namespace json = records::json;

// An exact comparison, so a name that is not a command gives false rather than an error.
bool scoped_storage_command_is_async(std::string_view command) { return command == "pick_folder"; }

namespace {

using Reply = ScopedStorageReply;

Reply error_reply(const ScopedStorageError& e) {
  return {Reply::Kind::error_object, scoped_storage_error_to_json(e)};
}

// A backend result as the command's answer.
template <class T>
Reply answer(const ScopedResult<T>& result) {
  // The error has to be tested first, because dereferencing an expected that holds an error is
  // undefined.
  if (!result) return error_reply(result.error());
  // The choice is made at compile time: a void result has no value to pass to to_json, so that
  // branch must not be instantiated for it. A successful mkdir therefore answers with the JSON
  // text null.
  if constexpr (std::is_void_v<T>) {
    return {Reply::Kind::answer, "null"};
  } else {
    return {Reply::Kind::answer, json::to_json(*result)};
  }
}

// The value under `key` of the argument object read as T, or the shell's text.
template <class T>
std::expected<T, Reply> read_arg(std::string_view command, const json::Value& args,
                                 std::string_view key) {
  // Arguments that are not an object count as a missing key, and find is only called on an object.
  const json::Value* value = args.is_object() ? args.find(key) : nullptr;
  if (value == nullptr) {
    return std::unexpected(
        Reply{Reply::Kind::error_text, records::missing_key_message(command, key)});
  }
  auto read = json::from_value<T>(*value);
  if (!read) {
    // The key comes before the command here, the reverse of missing_key_message. Both are string
    // views, so swapping them would still compile and garble the text.
    return std::unexpected(Reply{Reply::Kind::error_text,
                                 records::invalid_args_message(key, command, read.error().text())});
  }
  return std::move(*read);
}

// Gives a bare bool a named key, so true is answered as {"exists":true}. The string in fields() is
// the key callers see; renaming it changes the reply format.
struct ExistsAnswer {
  bool exists = false;
  static constexpr std::string_view record_name = "ExistsAnswer";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("exists", &ExistsAnswer::exists));
  }
};
struct DataAnswer {
  Bytes data;
  static constexpr std::string_view record_name = "DataAnswer";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("data", &DataAnswer::data));
  }
};
struct ContentsAnswer {
  std::string contents;
  static constexpr std::string_view record_name = "ContentsAnswer";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("contents", &ContentsAnswer::contents));
  }
};
struct LinesAnswer {
  std::vector<std::string> lines;
  static constexpr std::string_view record_name = "LinesAnswer";
  static constexpr auto unknown_keys = records::UnknownKeys::skip;
  static constexpr auto fields() {
    return std::make_tuple(records::required("lines", &LinesAnswer::lines));
  }
};

// Converts a successful value with w and passes an error through unconverted. Callers spell out T
// and U, since U appears only in the return type and cannot be deduced.
template <class T, class U, class Wrap>
ScopedResult<U> wrap(ScopedResult<T> result, Wrap w) {
  return w(TAVLO_TRY(std::move(result)));
}

// Runs the checks on `field`s in place: folder ids trimmed, paths normalised.
#define TAVLO_CHECK_FOLDER(field)                      \
  do {                                                 \
    auto checked = check_folder_id(field);             \
    if (!checked) return error_reply(checked.error()); \
    field = std::move(*checked);                       \
  } while (false)

// The return leaves the enclosing function or lambda, which must therefore return something a
// Reply converts to. The do/while scope lets several checks in one body each declare their own
// `checked`. `field` is expanded twice, so it must be a plain lvalue without side effects.
#define TAVLO_CHECK_PATH(field)                        \
  do {                                                 \
    auto checked = check_scoped_path(field);           \
    if (!checked) return error_reply(checked.error()); \
    field = std::move(*checked);                       \
  } while (false)

// Expands to declarations the following lines use, so it cannot be wrapped in do/while like the
// checks. It expects `command` and `args` in scope. `var` is a mutable reference into `var_read`,
// which lets the checks rewrite its fields and keeps it valid until the enclosing scope ends.
#define TAVLO_READ_REQ(Type, var)                         \
  auto var##_read = read_arg<Type>(command, args, "req"); \
  if (!var##_read) return std::move(var##_read.error());  \
  Type& var = *var##_read

// The commands that read one folder and one path and run exactly those two checks.
template <class Request, class Call>
Reply folder_and_path(std::string_view command, const json::Value& args, Call call) {
  TAVLO_READ_REQ(Request, req);
  // The order decides which error is reported: with both a bad folder id and a bad path, the
  // caller gets the one for the folder id.
  TAVLO_CHECK_FOLDER(req.folder_id);
  TAVLO_CHECK_PATH(req.path);
  return call(req);
}

// Shared by mv and copy, which differ in request type, label and the member function called. Both
// folder ids are checked before either path.
template <class Request>
Reply transfer(std::string_view command, const json::Value& args, std::string_view label,
               ScopedResult<void> (ScopedStorage::*op)(const Request&), ScopedStorage& backend) {
  TAVLO_READ_REQ(Request, req);
  TAVLO_CHECK_FOLDER(req.from_folder_id);
  TAVLO_CHECK_FOLDER(req.to_folder_id);
  TAVLO_CHECK_PATH(req.from_path);
  TAVLO_CHECK_PATH(req.to_path);
  // Must follow the four checks, since it compares the values they wrote back: folder ids "a" and
  // " a " are already equal here once trimmed.
  if (auto distinct = check_distinct_endpoints(label, req.from_folder_id, req.from_path,
                                               req.to_folder_id, req.to_path);
      !distinct) {
    return error_reply(distinct.error());
  }
  return answer((backend.*op)(req));
}

}  // namespace

std::optional<ScopedStorageReply> scoped_storage_invoke_handler(ScopedStorage& backend,
                                                                std::string_view command,
                                                                const json::Value& args) {
  // The label is "move", while messages about an unreadable argument still carry the command name
  // "mv".
  if (command == "mv")
    return transfer<MoveRequest>(command, args, "move", &ScopedStorage::mv, backend);
  if (command == "copy") {
    return transfer<CopyRequest>(command, args, "copy", &ScopedStorage::copy, backend);
  }
  if (command == "rename") {
    // The lambda gives the macros a body to return from; the Reply it yields then fills the
    // optional.
    return [&]() -> Reply {
      TAVLO_READ_REQ(RenameRequest, req);
      TAVLO_CHECK_FOLDER(req.folder_id);
      TAVLO_CHECK_PATH(req.from_path);
      TAVLO_CHECK_PATH(req.to_path);
      // A rename stays in one folder, so the same id is passed for both ends and only the paths
      // can differ.
      if (auto distinct = check_distinct_endpoints("rename", req.folder_id, req.from_path,
                                                   req.folder_id, req.to_path);
          !distinct) {
        return error_reply(distinct.error());
      }
      return answer(backend.rename(req));
    }();
  }
  if (command == "stat") {
    return folder_and_path<StatRequest>(command, args,
                                        [&](const auto& r) { return answer(backend.stat(r)); });
  }
  if (command == "exists") {
    return folder_and_path<ExistsRequest>(command, args, [&](const auto& r) {
      return answer(
          wrap<bool, ExistsAnswer>(backend.exists(r), [](bool e) { return ExistsAnswer{e}; }));
    });
  }
  if (command == "mkdir") {
    return folder_and_path<MkdirRequest>(command, args,
                                         [&](const auto& r) { return answer(backend.mkdir(r)); });
  }
  if (command == "read_dir") {
    return [&]() -> Reply {
      TAVLO_READ_REQ(ReadDirRequest, req);
      TAVLO_CHECK_FOLDER(req.folder_id);
      // The path goes through the optional form of the check, which is why this branch does not
      // use folder_and_path.
      auto path = normalize_optional_scoped_path(req.path);
      if (!path) return error_reply(path.error());
      req.path = std::move(*path);
      return answer(backend.read_dir(req));
    }();
  }
  if (command == "truncate") {
    return folder_and_path<TruncateRequest>(
        command, args, [&](const auto& r) { return answer(backend.truncate(r)); });
  }
  if (command == "read_file") {
    return folder_and_path<ReadFileRequest>(command, args, [&](const auto& r) {
      return answer(wrap<Bytes, DataAnswer>(backend.read_file(r),
                                            [](Bytes b) { return DataAnswer{std::move(b)}; }));
    });
  }
  // Only the folder id and path are checked here; the rest of the request reaches the backend as
  // it was read.
  if (command == "write_file") {
    return folder_and_path<WriteFileRequest>(
        command, args, [&](const auto& r) { return answer(backend.write_file(r)); });
  }
  if (command == "remove_dir") {
    return folder_and_path<RemoveDirRequest>(
        command, args, [&](const auto& r) { return answer(backend.remove_dir(r)); });
  }
  if (command == "remove_file") {
    return folder_and_path<RemoveFileRequest>(
        command, args, [&](const auto& r) { return answer(backend.remove_file(r)); });
  }
  if (command == "append_file") {
    return folder_and_path<AppendFileRequest>(
        command, args, [&](const auto& r) { return answer(backend.append_file(r)); });
  }
  if (command == "write_text_file") {
    return folder_and_path<WriteTextFileRequest>(
        command, args, [&](const auto& r) { return answer(backend.write_text_file(r)); });
  }
  if (command == "read_text_file") {
    return folder_and_path<ReadTextFileRequest>(command, args, [&](const auto& r) {
      return answer(wrap<std::string, ContentsAnswer>(
          backend.read_text_file(r), [](std::string s) { return ContentsAnswer{std::move(s)}; }));
    });
  }
  // Reads the same request type as read_text_file, so a change to that type affects both commands.
  if (command == "read_text_file_lines") {
    return folder_and_path<ReadTextFileRequest>(command, args, [&](const auto& r) {
      return answer(wrap<std::vector<std::string>, LinesAnswer>(
          backend.read_text_file_lines(r),
          [](std::vector<std::string> l) { return LinesAnswer{std::move(l)}; }));
    });
  }
  if (command == "get_folder_info") {
    return [&]() -> Reply {
      TAVLO_READ_REQ(FolderIdRequest, req);
      TAVLO_CHECK_FOLDER(req.folder_id);
      return answer(backend.get_folder_info(req));
    }();
  }
  if (command == "forget_folder") {
    return [&]() -> Reply {
      // The id is a plain string directly under "folderId", not a field of a "req" object as in
      // the other commands that take an argument.
      auto folder_id = read_arg<std::string>(command, args, "folderId");
      if (!folder_id) return std::move(folder_id.error());
      // The checked id is written back into the expected, so the backend receives the trimmed
      // form.
      TAVLO_CHECK_FOLDER(*folder_id);
      return answer(backend.forget_folder(*folder_id));
    }();
  }
  // This command and pick_folder never look at `args`, so no argument error can arise.
  if (command == "list_folders") return answer(backend.list_folders());
  if (command == "pick_folder") return answer(backend.pick_folder());
  return std::nullopt;
}

#undef TAVLO_CHECK_FOLDER
#undef TAVLO_CHECK_PATH
#undef TAVLO_READ_REQ

}  // namespace tavlo::scoped_storage
