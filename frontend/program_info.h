// The program's fixed texts: name, version, platform tag, banner, usage text
// and the self-information lines.
#pragma once

#include <string>

namespace trx {

inline constexpr char kProgramName[] = "trx";

// Three decimal numbers joined by points.
const char* VersionText();
// The product text of the HTTP user agent: "Tarvonix ver<version><platform tag>".
std::string ProductText();
// " (Admin)" when the process runs as root, else "".
const char* AdminSuffix();
// The legal notice line of the banner and the self-information.
const char* LegalNotice();

// The usage text, lines separated by CR LF, without a trailing line end.
const std::string& UsageText();
// Banner plus usage text printed when the program starts without options.
std::string BannerAndUsage();

// The five self-information lines, LF-terminated; xxh3Hex is the digest of the
// program's own file ("00" when it could not be computed).
std::string SelfInfoText(const std::string& xxh3Hex);
// XXH3-128 of the running executable in canonical (big-endian) lower-case hex;
// "00" when the file cannot be read.
std::string SelfDigestHex();

}  // namespace trx
