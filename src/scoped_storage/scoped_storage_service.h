#pragma once
// The "scoped-storage" service: its twenty commands, each of which reads its argument, runs its
// checks in order and then calls the backend. A failed check or a backend error is answered as
// the error object {code, message}; a missing or unreadable argument as the shell's plain text
// (records/command_texts.h).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "records/json/value.h"
#include "scoped_storage/scoped_storage.h"

namespace tavlo::scoped_storage {

inline constexpr std::string_view kScopedStorageServiceName = "scoped-storage";

// The command names, exactly (case-sensitive).
inline constexpr std::array<std::string_view, 20> kScopedStorageCommands = {"mv",
                                                                            "copy",
                                                                            "rename",
                                                                            "stat",
                                                                            "exists",
                                                                            "mkdir",
                                                                            "read_dir",
                                                                            "truncate",
                                                                            "read_file",
                                                                            "write_file",
                                                                            "remove_dir",
                                                                            "remove_file",
                                                                            "append_file",
                                                                            "write_text_file",
                                                                            "read_text_file",
                                                                            "read_text_file_lines",
                                                                            "get_folder_info",
                                                                            "forget_folder",
                                                                            "list_folders",
                                                                            "pick_folder"};

struct ScopedStorageReply {
  enum class Kind {
    answer,        // `body` is the JSON text of the answer
    error_object,  // `body` is the JSON text of {code, message}; the call fails with that object
    error_text,    // `body` is plain text; the call fails with it as a JSON string
  };
  Kind kind = Kind::answer;
  std::string body;

  bool operator==(const ScopedStorageReply&) const = default;
};

// Handles one invocation. Nothing when `command` is not one of the twenty: the caller (the
// shell) then answers with its own error. "pick_folder" waits for the backend; the shell runs
// it off its invocation thread (scoped_storage_command_is_async).
std::optional<ScopedStorageReply> scoped_storage_invoke_handler(ScopedStorage& backend,
                                                                std::string_view command,
                                                                const records::json::Value& args);

bool scoped_storage_command_is_async(std::string_view command);

}  // namespace tavlo::scoped_storage
