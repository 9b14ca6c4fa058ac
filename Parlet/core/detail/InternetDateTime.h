// The archive's dates as text: RFC 3339 internet date-times with whole seconds, written in UTC and read
// with any offset, on the proleptic Gregorian calendar. Pure functions; thread-safe; none throws.
//   internetDateTime(sys_days{2024y / 3 / 5} + 14h + 7min + 9s + 800ms) == "2024-03-05T14:07:09Z"
//   parseInternetDateTime("2024-03-05T15:07:09+01:00") == sys_days{2024y / 3 / 5} + 14h + 7min + 9s
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace parlet::detail {

// "YYYY-MM-DDTHH:MM:SSZ"; a fraction of a second is dropped (rounding down, also before 1970).
std::string internetDateTime(std::chrono::system_clock::time_point date);

// Reads YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM / -HH:MM. Nothing for any other text (fractions of
// a second included), a date or time that does not exist (February 30, 24:00), or an instant the
// clock cannot hold (its nanoseconds in 64 bits reach from 1678 to 2261).
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text);

}  // namespace parlet::detail
