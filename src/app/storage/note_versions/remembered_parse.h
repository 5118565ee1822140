#pragma once
// The last text one kind of file was parsed from (or written as), with what it parses to. Files
// that every save reads (a note's version manifest, its editing history) come back with the bytes
// the previous save wrote: the file is still read every time, but bytes equal to the remembered
// ones are not parsed again. Parsing is a function of the text alone, so the same text stands
// for the same value whichever Garden or note it was read from. Only a text that parsed (or a
// value written as that text) is remembered. The lock only keeps the memo itself sound: callers
// hold NoteMutationGate.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavlo::app {

template <class T>
class RememberedParse {
 public:
  std::optional<T> find(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (!value_ || text_ != text) return std::nullopt;
    return value_;
  }
  void remember(std::string text, T value) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::optional<T> value_;
};

}  // namespace tavlo::app
