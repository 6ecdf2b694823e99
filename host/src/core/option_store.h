// The host-kernel name/value store: typed values under names, writable, kept for
// the whole session. Names compare without regard to ASCII case.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "qor/hkchar.h"
#include "qor/status.h"

namespace qor::host {

struct OptionValue {
  int type = 0;  // 2 double, 3 int64, 4 string
  double d = 0;
  int64_t i = 0;
  std::u32string s;
};

class OptionStore {
 public:
  bool exists(const std::u32string& name) const;
  QorStatus get(const std::u32string& name, int type, void* value, int64_t* size) const;
  QorStatus set(const std::u32string& name, int type, const void* value, int64_t size);
  // Convenience for the host's own use.
  void setString(const std::string& name, const std::string& value);
  void setInt(const std::string& name, int64_t value);
  bool getString(const std::string& name, std::string* value) const;

 private:
  static std::u32string key(const std::u32string& name);
  mutable std::mutex lock_;
  std::map<std::u32string, OptionValue> values_;
};

// A counted or NUL-terminated (length <= 0) host-character name.
std::u32string hkName(const HKChar* name, int64_t length);

}  // namespace qor::host
