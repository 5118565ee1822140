#pragma once
// The string of root container names, map keys and style keys. Such texts repeat a great deal,
// so texts of up to 7 bytes live inside the handle (no allocation, no lock) and longer ones are
// shared through one process-wide set that holds each distinct text once. Handles are immutable
// and cheap to copy; equality, ordering and hashing go by the text bytes.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vimo {

class InternalString {
 public:
  static constexpr std::size_t kMaxInlineBytes = 7;

  InternalString() noexcept;
  InternalString(std::string_view text);  // NOLINT: the natural conversion from a text
  InternalString(const char* text) : InternalString(std::string_view(text)) {}
  InternalString(const InternalString& other) noexcept;
  InternalString(InternalString&& other) noexcept;
  InternalString& operator=(const InternalString& other) noexcept;
  InternalString& operator=(InternalString&& other) noexcept;
  ~InternalString() {
    if (record_ != nullptr) release();  // inline texts hold nothing to give back
  }

  std::string_view as_str() const noexcept;
  bool is_inline() const noexcept { return record_ == nullptr; }
  bool empty() const noexcept { return as_str().empty(); }

  friend bool operator==(const InternalString& a, const InternalString& b) noexcept {
    if (a.record_ != nullptr && a.record_ == b.record_) return true;
    return a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const InternalString& a,
                                          const InternalString& b) noexcept {
    return a.as_str() <=> b.as_str();
  }

  // Display form: the text. Debug form: "InternalString(text)".
  std::string to_string() const { return std::string(as_str()); }
  std::string debug_string() const;

  // Observations of the global set, for tests of its sweeping.
  static std::size_t interned_count_for_testing();
  static std::size_t sweep_threshold_for_testing();
  // The shared record's identity (null when inline), to show two handles share one text.
  const void* record_for_testing() const { return record_; }

  struct Record;  // shared string record: atomic strong count and the text

 private:
  void release() noexcept;

  // Inline: header byte (length << 4 | 1) then up to 7 bytes of text, zero padded.
  unsigned char inline_[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  Record* record_ = nullptr;  // the shared form when not null
};

}  // namespace vimo

template <>
struct std::hash<vimo::InternalString> {
  std::size_t operator()(const vimo::InternalString& s) const noexcept {
    return std::hash<std::string_view>()(s.as_str());
  }
};
