/*
 * Handles local times taken from the environment's localTimeNow (when set) or the platform clock,
 * or built from calendar fields. Formats them by substituting pattern tokens. Computes the weekday
 * with a Zeller-style congruence and differences through a 1601-based 100-nanosecond count.
 */
#include "base/date_time.h"

#include "base/environment.h"
#include "base/text.h"
#include "base/thread.h"

namespace larkway {

namespace {

platform::SystemTime Now() {
  const Environment& environment = CurrentEnvironment();
  return environment.localTimeNow ? environment.localTimeNow() : platform::LocalTimeNow();
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days from 1 January 1970 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day falls at a year's end. For 1970-01-01: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 100-nanosecond units since 1 January 1601, as a Windows FILETIME; 0 for a
// value Windows would refuse to convert.
int64_t FileTimeUnits(const platform::SystemTime& st) {
  if (st.year < 1601 || st.year > 30827 || st.month < 1 || st.month > 12 || st.day < 1 ||
      st.day > DaysInMonth(st.year, st.month) || st.hour > 23 || st.minute > 59 || st.second > 59 ||
      st.milliseconds > 999)
    return 0;
  const int64_t days = DaysFromCivil(st.year, st.month, st.day) - DaysFromCivil(1601, 1, 1);
  const int64_t seconds = days * 86400 + st.hour * 3600 + st.minute * 60 + st.second;
  // For example, 1601-01-01 00:00:01.500 gives 10000000 + 500*10000 = 15000000 units.
  return seconds * 10000000 + static_cast<int64_t>(st.milliseconds) * 10000;
}

}  // namespace

xDateTime::xDateTime() : st_(Now()) {
  // The time of day is kept; the weekday is recomputed because the date changed.
  if (st_.year < 1899) {
    st_.year = 1899;
    st_.month = 12;
    st_.day = 30;
    UpdateDayOfWeek();
  }
}

xDateTime xDateTime::FromFields(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  platform::SystemTime st;
  st.year = static_cast<uint16_t>(year);
  st.month = static_cast<uint16_t>(month);
  st.day = static_cast<uint16_t>(day);
  st.hour = static_cast<uint16_t>(hour);
  st.minute = static_cast<uint16_t>(minute);
  st.second = static_cast<uint16_t>(second);
  st.milliseconds = static_cast<uint16_t>(milliseconds);
  xDateTime value(st);
  value.UpdateDayOfWeek();
  return value;
}

std::wstring xDateTime::Format(std::wstring_view pattern) const {
  std::wstring text(pattern);
  // Only the first "mm" after the first "hh" is renamed to "mi", before any substitution. For
  // example, "hh:mm" becomes "hh:mi", and every remaining "mm" means month.
  size_t hh = text.find(L"hh");
  if (hh != std::wstring::npos) {
    size_t mm = text.find(L"mm", hh);
    if (mm != std::wstring::npos) text.replace(mm, 2, L"mi");
  }
  ReplaceAll(text, L"yyyy", StringFormat(L"%04d", st_.year));
  ReplaceAll(text, L"mm", StringFormat(L"%02d", st_.month));
  ReplaceAll(text, L"dd", StringFormat(L"%02d", st_.day));
  ReplaceAll(text, L"hh", StringFormat(L"%02d", st_.hour));
  ReplaceAll(text, L"mi", StringFormat(L"%02d", st_.minute));
  ReplaceAll(text, L"ss", StringFormat(L"%02d", st_.second));
  ReplaceAll(text, L"ms", StringFormat(L"%03d", st_.milliseconds));
  return text;
}

std::wstring xDateTime::ToString() const { return Format(L"yyyy-mm-dd hh:mm:ss"); }

std::string xDateTime::ToStringNarrow() const { return ToAnsi(ToString()); }

void xDateTime::UpdateDayOfWeek() {
  // January and February count as months 13 and 14 of the previous year. For 1970-01-01:
  // 69+17+4-38+36+1-1 = 88, and 88 % 7 = 4, a Thursday.
  int y = st_.year, m = st_.month, d = st_.day;
  if (m == 1 || m == 2) {
    y -= 1;
    m += 12;
  }
  int c = y / 100, k = y % 100;
  int w = k + k / 4 + c / 4 - 2 * c + (13 * (m + 1)) / 5 + d - 1;
  while (w < 0) w += 7;
  st_.dayOfWeek = static_cast<uint16_t>(w % 7);
}

int64_t xDateTime::SecondsBetween(const xDateTime& a, const xDateTime& b) {
  // Truncated toward zero; for example, 86399 seconds give 0 days.
  return (FileTimeUnits(a.st_) - FileTimeUnits(b.st_)) / 10000000;
}

int32_t xDateTime::DaysBetween(const xDateTime& a, const xDateTime& b) {
  return static_cast<int32_t>(SecondsBetween(a, b) / 86400);
}

}  // namespace larkway
