// Local date and time with milliseconds, pattern formatting and differences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/platform.h"
#include "base/thread.h"

namespace larkway {

class xDateTime : public xObject {
 public:
  // The current local time (of the environment, base/environment.h); a year
  // below 1899 becomes 30 December 1899.
  xDateTime();
  explicit xDateTime(const platform::SystemTime& fields) : st_(fields) {}
  // A value from calendar fields, with its day of week computed.
  static xDateTime FromFields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                              int milliseconds = 0);

  // The pattern with yyyy, mm, dd, hh, mi, ss and ms filled in. The first "mm"
  // at or after the first "hh" means minutes; every other "mm" the month.
  std::wstring Format(std::wstring_view pattern) const;
  // "yyyy-mm-dd hh:mm:ss", wide and in the ANSI code page.
  std::wstring ToString() const;
  std::string ToStringNarrow() const;

  // Recomputes the day of week (0 = Sunday) from year, month and day.
  void UpdateDayOfWeek();

  // Whole seconds / days from b to a (positive when a is later), truncated
  // toward zero. A value that is not a valid calendar time counts as 0.
  static int64_t SecondsBetween(const xDateTime& a, const xDateTime& b);
  static int32_t DaysBetween(const xDateTime& a, const xDateTime& b);

  const platform::SystemTime& Fields() const { return st_; }
  platform::SystemTime& Fields() { return st_; }

 private:
  platform::SystemTime st_;
};

}  // namespace larkway
