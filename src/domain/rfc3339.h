#pragma once
// Wall-clock date-times with their UTC offset, as note saves stamp them. UTC forms and the
// RFC 3339 reader are base/time.h's.

#include <cstdlib>
#include <string>

#include "base/time.h"

namespace tavlo::domain {

// A moment together with the UTC offset of the wall clock it is shown on.
struct OffsetTime {
  Timestamp instant;
  int offset_minutes = 0;  // east of UTC
};

// The form of format_rfc3339 with the wall time at the offset and that offset ("+02:00",
// "-05:30", "+00:00" for UTC).
inline std::string format_rfc3339(OffsetTime time) {
  Timestamp wall = time.instant;
  wall.seconds += static_cast<std::int64_t>(time.offset_minutes) * 60;
  std::string text = tavlo::format_rfc3339(wall);  // ends in "+00:00"
  const int magnitude = std::abs(time.offset_minutes);
  text.resize(text.size() - 6);
  text += time.offset_minutes < 0 ? '-' : '+';
  text += static_cast<char>('0' + magnitude / 600 % 10);
  text += static_cast<char>('0' + magnitude / 60 % 10);
  text += ':';
  text += static_cast<char>('0' + magnitude % 60 / 10);
  text += static_cast<char>('0' + magnitude % 10);
  return text;
}

inline bool is_rfc3339(std::string_view text) { return tavlo::parse_rfc3339(text).has_value(); }

}  // namespace tavlo::domain
