// File times: the engine's own 64-bit count of 100 ns intervals since 1601-01-01 UTC, and the
// conversions to Unix time and to local calendar time (local time comes from TZ through
// localtime_r / mktime; the locale plays no part).
#pragma once

#include <cstdint>

namespace trx {

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;  // 1970-01-01 as a file time
constexpr int64_t kFileTimeTicksPerSecond = 10000000;

// floor(unixNs / 100) + kFileTimeUnixEpoch (floor division, so times before 1970 round down).
int64_t FileTimeFromUnixNs(int64_t unixNs);
// (fileTime - kFileTimeUnixEpoch) * 100, saturated at the int64 limits (about 1678 and 2262).
int64_t UnixNsFromFileTime(int64_t fileTime);
// The current time.
int64_t FileTimeNow();

// Local calendar time: month 1-12, day 1-31, dayOfWeek 0 = Sunday.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond, dayOfWeek;
};

// Converts fileTime to local time. Returns fileTime mod 10,000,000 (the sub-second part in
// 100 ns units, 0..9,999,999 also before 1970), or -1 with *out zeroed when the time cannot be
// represented.
int64_t FileTimeToLocal(int64_t fileTime, LocalTime* out);

// Converts a local calendar time (TZ, daylight saving decided by the system) to a file time;
// dayOfWeek is ignored. Returns false for an impossible date or time (Feb 30, hour 24, ...);
// a time inside a daylight-saving gap is taken as the system places it.
[[nodiscard]] bool LocalToFileTime(const LocalTime& local, int64_t* fileTime);

// The current local time.
LocalTime LocalNow();

}  // namespace trx
