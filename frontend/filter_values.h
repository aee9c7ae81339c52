// Parsers of the date and size bounds of the filters ("/from_date=", "/to_date=",
// "/min_size=", "/max_size=" and the same texts in jobs).
#pragma once

#include <cstdint>
#include <string_view>

namespace trx {

// Which end of a date range a text gives: missing time fields are filled with
// 00:00:00.000 for kFrom and 23:59:59.999 for kTo.
enum class DateBound { kFrom, kTo };

// Parses a date bound into a file time (100 ns units since 1601 UTC).
// Forms: "+nU" / "-nU" with U one of W D h m s, relative to nowFileTime; or
// YYYYMMDD[hh[mm[ss]]] in local time (TZ), digit groups of even length separated
// by " ", "-", "/" or ":".
// Empty text: true with *hasBound false. Returns false on a format error, an
// impossible date or a result outside the 64-bit range (outputs untouched).
[[nodiscard]] bool ParseFilterDate(std::string_view text, DateBound bound, int64_t nowFileTime,
                                   int64_t* fileTime, bool* hasBound);

// Parses a size bound: a C integer with automatic base (decimal, 0x hex, 0 octal;
// clamped to the 32-bit signed range) followed by nothing, a blank, or K M G T in
// either case (times 1024 to the power 1..4).
// Empty or blank-only text: true with *hasBound false. Returns false for a
// negative number, another suffix or any other text (outputs untouched).
[[nodiscard]] bool ParseFilterSize(std::string_view text, int64_t* bytes, bool* hasBound);

// The messages shown for a bad date or size text.
inline constexpr char kIllegalDateText[] =
    "Illegal date format.\r\nYYYYMMDD [HHMMSS] ex) 20090101\r\n-numberW|D|h|m|s     ex) -52W, "
    "-1D";
inline constexpr char kIllegalSizeText[] =
    "Illegal size format.\r\n number[K|M|G|T]  ex) 100, 1K, 100M";

}  // namespace trx
