#include "Parlet/core/detail/InternetDateTime.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace parlet::detail {
namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string internetDateTime(system_clock::time_point date) {
  const auto second = floor<seconds>(date);
  const auto day = floor<days>(second);
  const year_month_day calendar{day};
  const hh_mm_ss time{second - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(calendar.year()),
                static_cast<unsigned>(calendar.month()), static_cast<unsigned>(calendar.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::optional<system_clock::time_point> parseInternetDateTime(std::string_view text) {
  int y, m, d, hour, minute, second;
  if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, m) || text[7] != '-' ||
      !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  seconds offset{0};
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    int offsetHours, offsetMinutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !digits(zone, 1, 2, offsetHours) ||
        !digits(zone, 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
      return std::nullopt;
    offset = (hours{offsetHours} + minutes{offsetMinutes}) * (zone[0] == '+' ? 1 : -1);
  }
  const seconds sinceEpoch =
      sys_days{date}.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second} - offset;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261); a date beyond would overflow.
  constexpr seconds limit = duration_cast<seconds>(system_clock::duration::max());
  if (sinceEpoch >= limit || sinceEpoch <= -limit) return std::nullopt;
  return system_clock::time_point(sinceEpoch);
}

}  // namespace parlet::detail
