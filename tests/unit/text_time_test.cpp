/*
 * Checks how points in time are written as local and UTC text, and how text is counted and quoted.
 * The local cases run under a Zone, which changes the TZ variable of the whole process and puts
 * the earlier state back when it leaves scope, so other tests are not affected. TZ strings count
 * the other way round from the written offset: "KST-9" gives +09:00.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/time.h"
#include "text.h"

namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// Sets TZ for the life of the value.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset TZ stays nullopt, so the destructor unsets it again.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeStamps, LocalTimeCarriesTheZoneOffsetAndWholeSeconds) {
  // 2026-03-05T03:35:03.999Z
  const auto at = sys_days{year{2026} / 3 / 5} + hours{3} + minutes{35} + seconds{3} + milliseconds{999};
  struct Case {
    const char* tz;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"UTC0", "2026-03-05T03:35:03+00:00"},  {"IST-5:30", "2026-03-05T09:05:03+05:30"},
      {"KST-9", "2026-03-05T12:35:03+09:00"}, {"NST3:30", "2026-03-05T00:05:03-03:30"},
      {"PST8", "2026-03-04T19:35:03-08:00"},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(base::time::local_seconds(at), c.expected) << c.tz;
  }
}

TEST(TimeStamps, LocalTimeFollowsAZoneChangedWhileRunning) {
  // A desktop left running across a change of zone: nothing calls tzset in between, as
  // nothing does when the system's zone changes under a running process.
  const auto at = sys_days{year{2026} / 3 / 5} + hours{3};
  Zone zone("KST-9");
  EXPECT_EQ(base::time::local_seconds(at), "2026-03-05T12:00:00+09:00");
  // Passes only if local_seconds picks up the changed TZ by itself.
  setenv("TZ", "PST8", 1);
  EXPECT_EQ(base::time::local_seconds(at), "2026-03-04T19:00:00-08:00");
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(base::time::local_seconds(at), "2026-03-05T03:00:00+00:00");
}

TEST(TimeStamps, UtcHasThreeFractionalDigitsAndZ) {
  Zone zone("KST-9");
  const auto at =
      sys_days{year{2026} / 3 / 5} + hours{5} + minutes{7} + seconds{9} + milliseconds{42} + microseconds{999};
  EXPECT_EQ(base::time::utc_millis(at), "2026-03-05T05:07:09.042Z");
  // Before 1970 the count is negative, here -995 ms. It has to round down to the second before,
  // leaving 5 ms; rounding toward zero would give the wrong second.
  EXPECT_EQ(
      base::time::utc_millis(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{5}),
      "1969-12-31T23:59:59.005Z");
}

TEST(Text, CountAndQuote) {
  namespace t = qor_shared::text;
  EXPECT_EQ(t::char_count("한글"), 2u);
  EXPECT_EQ(t::char_count("a\xFF\xC3"), 3u);
  EXPECT_EQ(t::char_count("\xE2\x82"), 2u);  // an invalid byte counts as one, each
  // The sv suffix keeps the text beyond the embedded zero byte.
  EXPECT_EQ(t::debug_quote("a\"b\\c\td\r\n\0e"sv), R"("a\"b\\c\td\r\n\0e")");
  EXPECT_EQ(t::debug_quote("#ff\x01\u00a0e\u0301 한'"), "\"#ff\\u{1}\\u{a0}e\\u{301} 한'\"");
  EXPECT_EQ(t::debug_quote("\xFF"), R"("\u{fffd}")");
}

}  // namespace
