#include "foundation/file_time.h"

#include <time.h>

#include <climits>

namespace trx {
namespace {

// Floor division and its non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace

int64_t FileTimeFromUnixNs(int64_t unixNs) { return FloorDiv(unixNs, 100) + kFileTimeUnixEpoch; }

int64_t UnixNsFromFileTime(int64_t fileTime) {
  int64_t ticks;
  int64_t ns;
  if (__builtin_sub_overflow(fileTime, kFileTimeUnixEpoch, &ticks) ||
      __builtin_mul_overflow(ticks, int64_t{100}, &ns)) {
    return fileTime < kFileTimeUnixEpoch ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

int64_t FileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kFileTimeTicksPerSecond + now.tv_nsec / 100 +
         kFileTimeUnixEpoch;
}

int64_t FileTimeToLocal(int64_t fileTime, LocalTime* out) {
  *out = LocalTime{};
  // The epoch is a whole number of seconds, so the remainder is the same from either origin.
  int64_t fraction = FloorMod(fileTime, kFileTimeTicksPerSecond);
  time_t seconds = static_cast<time_t>(FloorDiv(fileTime, kFileTimeTicksPerSecond) -
                                       kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return -1;
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec > 59 ? 59 : local.tm_sec;
  out->millisecond = static_cast<int>(fraction / 10000);
  out->dayOfWeek = local.tm_wday;
  return fraction;
}

bool LocalToFileTime(const LocalTime& local, int64_t* fileTime) {
  if (local.month < 1 || local.month > 12 || local.day < 1 || local.day > 31 || local.hour < 0 ||
      local.hour > 23 || local.minute < 0 || local.minute > 59 || local.second < 0 ||
      local.second > 59 || local.millisecond < 0 || local.millisecond > 999 ||
      local.year < INT_MIN + 1900) {
    return false;
  }
  tm fields{};
  fields.tm_year = local.year - 1900;
  fields.tm_mon = local.month - 1;
  fields.tm_mday = local.day;
  fields.tm_hour = local.hour;
  fields.tm_min = local.minute;
  fields.tm_sec = local.second;
  fields.tm_isdst = -1;
  fields.tm_wday = -1;  // mktime sets it on success; -1 is also a valid result
  time_t seconds = mktime(&fields);
  if (seconds == static_cast<time_t>(-1) && fields.tm_wday == -1) return false;
  // mktime normalises Feb 30 into March: a moved date was impossible. (An hour moved by a
  // daylight-saving gap is accepted as the system places it.)
  if (fields.tm_year != local.year - 1900 || fields.tm_mon != local.month - 1 ||
      fields.tm_mday != local.day) {
    return false;
  }
  int64_t ticks;
  if (__builtin_mul_overflow(static_cast<int64_t>(seconds), kFileTimeTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, kFileTimeUnixEpoch + int64_t{local.millisecond} * 10000,
                             &ticks)) {
    return false;
  }
  *fileTime = ticks;
  return true;
}

LocalTime LocalNow() {
  LocalTime now;
  FileTimeToLocal(FileTimeNow(), &now);
  return now;
}

}  // namespace trx
