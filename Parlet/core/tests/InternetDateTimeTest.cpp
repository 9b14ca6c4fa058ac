#include "Parlet/core/detail/InternetDateTime.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

// Expected instants are Python's: int(datetime.fromisoformat(text).timestamp()), and
// datetime.fromtimestamp(seconds, timezone.utc) for the written texts.
namespace parlet::detail {
namespace {

using namespace std::chrono;

TEST(InternetDateTimeTest, WritesUtcWithWholeSecondsRoundedDown) {
  struct Case {
    milliseconds sinceEpoch;
    const char* text;
  };
  const Case cases[] = {
      {milliseconds(0), "1970-01-01T00:00:00Z"},
      {milliseconds(-1000), "1969-12-31T23:59:59Z"},
      {milliseconds(-500), "1969-12-31T23:59:59Z"},  // down, not towards 1970
      {milliseconds(951825600999), "2000-02-29T12:00:00Z"},
      {milliseconds(4102444799000), "2099-12-31T23:59:59Z"},
      {milliseconds(-5364662400000), "1800-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(internetDateTime(system_clock::time_point(c.sinceEpoch)), c.text);
}

TEST(InternetDateTimeTest, ReadsAnyOffsetAndRefusesWhatIsNoDateTheClockCanHold) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // since the epoch; none: refused
  };
  const Case cases[] = {
      {"2024-03-05T15:07:09+01:00", 1709647629},
      {"2000-02-29T12:00:00Z", 951825600},
      {"1999-12-31T23:30:00-00:45", 946685700},
      {"1969-12-31T23:59:59Z", -1},
      {"2261-12-31T23:59:59-05:30", 9214666199},
      {"1678-01-01T00:00:00Z", -9214560000},
      {"2023-02-29T00:00:00Z", std::nullopt},       // no leap year
      {"1900-02-29T00:00:00Z", std::nullopt},       // a century that is not one
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T14:07:60Z", std::nullopt},
      {"2024-03-05T14:07:09.5Z", std::nullopt},     // fractions of a second
      {"2024-03-05T14:07:09z", std::nullopt},
      {"2024-03-05 14:07:09Z", std::nullopt},
      {"2024-03-05T14:07:09", std::nullopt},
      {"2024-03-05T14:07:09+0100", std::nullopt},
      {"2024-03-05T14:07:09+24:00", std::nullopt},
      {"2262-04-12T00:00:00Z", std::nullopt},       // past the clock's 64-bit nanoseconds
      {"1677-09-21T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseInternetDateTime(c.text);
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
    if (parsed) {
      EXPECT_EQ(duration_cast<seconds>(parsed->time_since_epoch()).count(), *c.seconds);
    }
  }
}

}  // namespace
}  // namespace parlet::detail
