#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace base::time {
namespace {

// Whole seconds (toward the past) and the milliseconds within that second.
void split(std::chrono::system_clock::time_point at, std::time_t& seconds, int& millis) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  auto s = ms / 1000;
  auto rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --s;
  }
  seconds = static_cast<std::time_t>(s);
  millis = static_cast<int>(rest);
}

}  // namespace

std::string local_seconds(std::chrono::system_clock::time_point at) {
  std::time_t seconds;
  int millis;
  split(at, seconds, millis);
  // localtime_r keeps the zone it loaded first; tzset looks again (TZ, or /etc/localtime when
  // its file changed), so a desktop left running follows a change of the system's zone.
  tzset();
  std::tm local{};
  localtime_r(&seconds, &local);
  // glibc's strftime has no "%:z"; the offset is written from tm_gmtoff by hand.
  long offset_minutes = local.tm_gmtoff / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign, offset_minutes / 60,
                offset_minutes % 60);
  return out;
}

std::string utc_millis(std::chrono::system_clock::time_point at) {
  std::time_t seconds;
  int millis;
  split(at, seconds, millis);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return out;
}

}  // namespace base::time
