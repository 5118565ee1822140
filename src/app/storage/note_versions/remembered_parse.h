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
#include <type_traits>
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
  // The value remembered, when `holds` (given the remembered text) tells that the text at hand
  // is that one: a file is compared where it is instead of being read whole to be compared. With
  // `take` the value is moved out and the text forgotten, for a caller that is about to write a
  // new one: neither is copied.
  template <class Holds>
  std::optional<T> find_held(const Holds& holds, bool take) {
    const std::lock_guard lock(mutex_);
    if (!value_ || !holds(std::string_view(text_))) return std::nullopt;
    if (!take) return value_;
    std::string().swap(text_);
    return std::exchange(value_, std::nullopt);
  }
  // What `look` answers of the value remembered, when `holds` tells as above; none otherwise.
  template <class Holds, class Look>
  std::optional<std::invoke_result_t<const Look&, const T&>> look_held(const Holds& holds,
                                                                       const Look& look) {
    const std::lock_guard lock(mutex_);
    if (!value_ || !holds(std::string_view(text_))) return std::nullopt;
    return look(*value_);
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
