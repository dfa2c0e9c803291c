// Time stamp texts used across the notes store. Pure functions of the instant they are given
// (and, for local time, of the time zone as it is at the call); thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace base::time {

// Local wall-clock time in whole seconds with the zone's offset, "2026-03-05T14:07:09+09:00".
// A zone at UTC writes "+00:00", never "Z". Sub-second digits are dropped.
std::string local_seconds(std::chrono::system_clock::time_point at);

// UTC with exactly three fractional digits and "Z", "2026-03-05T05:07:09.042Z".
std::string utc_millis(std::chrono::system_clock::time_point at);

}  // namespace base::time
