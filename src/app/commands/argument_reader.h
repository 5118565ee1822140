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
#include <utility>

#include "app/commands/command_call.h"
#include "records/command_texts.h"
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
};

// The refusal texts every command surface shares (records/command_texts.h).
using records::bytes_payload_message;
using records::invalid_args_message;
using records::missing_key_message;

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
  auto read = read_argument_value<T>(**value);
  if (!read) return std::unexpected(invalid_args_message(key, request.command, read.error()));
  return read;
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
