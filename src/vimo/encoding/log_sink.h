#pragma once
// Where the encodings' diagnostic records go. There is no process-wide logger: an operation that
// reports something takes a sink from its caller, and without one it reports nothing. Records
// carry behaviour for no one; tests capture them to check their texts and order.

#include <string_view>

namespace vimo {

enum class LogLevel : unsigned char { info, warn };

// Diagnostic targets: the module a record comes from.
inline constexpr std::string_view kBlockEncodeTarget = "vimo::encoding::block_encode";
inline constexpr std::string_view kBlockDecodeTarget = "vimo::encoding::block_decode";

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether records of this level and target are wanted; the caller builds none otherwise.
  virtual bool accepts(LogLevel level, std::string_view target) const = 0;
  virtual void record(LogLevel level, std::string_view target, std::string_view message) = 0;
};

}  // namespace vimo
