// The table of main-section keys behind Settings (private to the settings module and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace trx {

class Settings;

enum class KeyType { kInt, kInt64, kString, kDispModes, kWinPos };

enum class KeyWrite {
  kNever,          // read only: a tuning key that exists only when a user adds it
  kAlways,         // written back on every save
  kUnlessDefault,  // written when it differs from its default, removed from the file otherwise
};

// One key of the main section. Exactly one field pointer matches the type (none for the
// structured kinds, which Settings handles by name).
struct SettingKey {
  const char* name;
  KeyType type;
  KeyWrite write;
  int Settings::*intField = nullptr;
  int64_t Settings::*int64Field = nullptr;
  std::string Settings::*stringField = nullptr;
  size_t maxBytes = 32767;  // strings: longest value taken
};

// Every key in the order Save writes them (ini_version first).
std::span<const SettingKey> MainSectionKeys();

// The comma list the mode list shows when the file has none.
extern const char kDefaultDispModes[];

}  // namespace trx
