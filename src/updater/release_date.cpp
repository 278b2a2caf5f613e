/*
 * Parses and prints RFC 3339 date-times using a small forward-only Cursor over the text.
 * parse_release_date reads the date, the time, an optional fraction and the offset in that order.
 * It checks each range as it goes and rejects anything left over. format_release_date writes the
 * fields back in a fixed display form.
 */
#include "updater/release_date.hpp"

#include <cstdio>

namespace quelt {
namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12; February gets 29 days in leap years, such as 2024 but not 1900.
int days_in(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  // Past the end, peek yields '\0', which matches no expected character or digit, so every read
  // stops at the end.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    // On failure, `out` holds the digits read so far and the cursor stays after them.
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  bool digit() const { return peek() >= '0' && peek() <= '9'; }
  void next() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<ReleaseDate> parse_release_date(std::string_view text) {
  Cursor c(text);
  ReleaseDate d;
  if (!c.digits(4, d.year) || !c.take('-') || !c.digits(2, d.month) || !c.take('-') || !c.digits(2, d.day)) {
    return Error{"invalid date: expected YYYY-MM-DD"};
  }
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month)) {
    return Error{"the date is out of range"};
  }
  // The separator between date and time may be 'T', 't' or a space.
  if (!(c.take('T') || c.take('t') || c.take(' '))) return Error{"a time is missing: expected T and HH:MM:SS"};
  if (!c.digits(2, d.hour) || !c.take(':') || !c.digits(2, d.minute) || !c.take(':') || !c.digits(2, d.second)) {
    return Error{"invalid time: expected HH:MM:SS"};
  }
  // Second 60 is a leap second, which the format allows.
  if (d.hour > 23 || d.minute > 59 || d.second > 60) return Error{"the time is out of range"};
  if (c.take('.')) {
    if (!c.digit()) return Error{"invalid fraction of a second"};
    int count = 0;
    std::uint32_t nanos = 0;
    // The format allows any number of digits; past the ninth they are finer than a nanosecond and are cut.
    while (c.digit()) {
      if (count < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
        ++count;
      }
      c.next();
    }
    // Scales the digits read to nanoseconds: ".25" reads 25 with two digits, then seven
    // multiplications by ten give 250000000.
    for (; count < 9; ++count) nanos *= 10;
    d.nanosecond = nanos;
  }
  if (c.take('Z') || c.take('z')) {
    d.offset_seconds = 0;
  } else {
    const char sign = c.peek();
    if (sign != '+' && sign != '-') return Error{"a UTC offset is missing: expected Z or ±HH:MM"};
    c.next();
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om)) return Error{"invalid UTC offset: expected ±HH:MM"};
    if (oh > 23 || om > 59) return Error{"the UTC offset is out of range"};
    // East is positive: "-05:30" gives -(5*3600 + 30*60) = -19800.
    d.offset_seconds = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  if (!c.done()) return Error{"trailing input after the date-time"};
  return d;
}

std::string format_release_date(const ReleaseDate& d) {
  std::string fraction = std::to_string(d.nanosecond);
  // Pads on the left to nine digits before trailing zeros are cut: 250000000 becomes "25" and 0
  // becomes "0".
  fraction.insert(0, 9 - fraction.size(), '0');
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed apart from the magnitude, so -19800 prints as "-05:30:00".
  const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second, fraction.c_str(), d.offset_seconds < 0 ? '-' : '+', offset / 3600,
                offset / 60 % 60, offset % 60);
  return buf;
}

}  // namespace quelt
