// Sets the time zone (TZ) for one test and puts the old value back: local-time texts depend on it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace trx {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    hadOld = old != nullptr;
    if (hadOld) oldValue = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (hadOld) {
      setenv("TZ", oldValue.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool hadOld = false;
  std::string oldValue;
};

}  // namespace trx
