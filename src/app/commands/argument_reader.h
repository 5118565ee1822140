#pragma once
// The argument reader shared by every command: one value per declared key of the argument
// object, read as the parameter's type. Every fault is answered as
//   invalid args `{key}` for command `{command}`: {message}
// and the command's body does not run.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/commands/command_call.h"
#include "records/json/record_json.h"
#include "records/record.h"

namespace tavlo::app {

// What a body sees of its call.
struct CommandRequest {
  std::string_view command;
  const CommandPayload& payload;
  std::span<const std::string_view> keys;  // the entry's argument keys, in reading order
  AppHandle& app;
  // Address of the document in the sending web view's main frame (the boot step reads it).
  std::string_view main_frame_uri = {};
  // `payload` itself when the call lets its body take values out of it (the dispatcher's calls,
  // whose payload nothing reads after the body's arguments); null where the payload is shared.
  CommandPayload* takeable_payload = nullptr;
};

// An argument moved out of the call's payload when the call lets it go (takeable_payload),
// copied otherwise: for a body whose argument holds a note's text, which a copy would double.
struct TakenValue {
  json::Value value;
};

// The refusal texts every command surface shares (records/command_texts.h, which these call).
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_message(std::string_view command, std::string_view key);

// The value under `key`, or the reader's message (not yet wrapped in the invalid-args text).
// A payload that is not an object (no argument object at all, for one) reads as an empty object.
std::expected<const json::Value*, std::string> argument_value(const CommandPayload& payload,
                                                              std::string_view command,
                                                              std::string_view key);

// One value read as a parameter type (a request record, bool, an integer, text, a free
// json::Value); the error is the JSON reader's message.
template <class T>
std::expected<T, std::string> read_argument_value(const json::Value& v) {
  auto read = records::json::from_value<T>(v);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// The argument `key` of `request` as T, or the whole invalid-args text.
template <class T>
std::expected<T, std::string> read_argument(const CommandRequest& request, std::string_view key) {
  auto value = argument_value(request.payload, request.command, key);
  if (!value) return std::unexpected(invalid_args_message(key, request.command, value.error()));
  if constexpr (std::is_same_v<T, TakenValue>) {
    if (request.takeable_payload == nullptr) return TakenValue{**value};
    // argument_value found the key: the payload is an object holding it.
    json::Value& own = std::get<json::Value>(*request.takeable_payload);
    return TakenValue{std::exchange(*own.as_object().find(key), json::Value())};
  } else {
    auto read = read_argument_value<T>(**value);
    if (!read) return std::unexpected(invalid_args_message(key, request.command, read.error()));
    return read;
  }
}

// Reads Args... under request.keys in order, stopping at the first fault, then calls fn.
template <class... Args, class Fn, std::size_t... I>
CommandAnswer read_and_call(const CommandRequest& request, const Fn& fn,
                            std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> args;
  std::string fault;
  const bool ok = ([&] {
    auto read = read_argument<Args>(request, request.keys[I]);
    if (!read) {
      fault = std::move(read.error());
      return false;
    }
    std::get<I>(args).emplace(std::move(*read));
    return true;
  }() && ...);
  if (!ok) return std::unexpected(std::move(fault));
  return fn(request, std::move(*std::get<I>(args))...);
}

}  // namespace tavlo::app
