/*
 * Keeps typed values in a map under upper-cased names, with one mutex around the lookups and the
 * update. Values go in through set(), which copies the caller's bytes by type code, and come out
 * through get(), which copies them back only for the same type code. The host's own helpers
 * convert UTF-8 names and text to wide characters and use the same map.
 */
#include "core/option_store.h"

#include <cstring>

#include "core/utf8.h"

namespace qor::host {

std::u32string hkName(const HKChar* name, int64_t length) {
  if (!name) return {};
  if (length <= 0) return std::u32string(name);
  return std::u32string(name, (size_t)length);
}

std::u32string OptionStore::key(const std::u32string& name) {
  std::u32string k = name;
  for (auto& c : k)
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  return k;
}

bool OptionStore::exists(const std::u32string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  return values_.count(key(name)) != 0;
}

QorStatus OptionStore::get(const std::u32string& name, int type, void* value, int64_t* size) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = values_.find(key(name));
  if (it == values_.end()) return QOR_ST_NAME_ABSENT;
  const OptionValue& v = it->second;
  if (v.type != type) return QOR_ST_OTHER_TYPE;
  switch (type) {
    case 2:
      if (value) std::memcpy(value, &v.d, 8);
      if (size) *size = 8;
      return 0;
    case 3:
      if (value) std::memcpy(value, &v.i, 8);
      if (size) *size = 8;
      return 0;
    case 4: {
      // In: capacity in bytes; out: bytes of the value. A NUL follows when it fits.
      int64_t capacity = size ? *size : 0;
      int64_t need = (int64_t)(v.s.size() * sizeof(HKChar));
      // Only whole characters are copied. With 4-byte characters, a value of 5 needs 20 bytes; a
      // capacity of 10 gives copy = 8, two characters, no NUL since bytes 8 to 11 do not fit, and
      // the truncated status.
      int64_t copy = need <= capacity ? need : capacity - capacity % (int64_t)sizeof(HKChar);
      if (value && copy > 0) std::memcpy(value, v.s.data(), (size_t)copy);
      if (value && copy + (int64_t)sizeof(HKChar) <= capacity)
        static_cast<HKChar*>(value)[copy / sizeof(HKChar)] = 0;
      if (size) *size = copy;
      return copy < need ? (QorStatus)QOR_ST_TRUNCATED : 0u;
    }
    default:
      return QOR_ST_INVALID_ARG;
  }
}

QorStatus OptionStore::set(const std::u32string& name, int type, const void* value, int64_t size) {
  if (name.empty() || !value) return QOR_ST_INVALID_ARG;
  OptionValue v;
  v.type = type;
  switch (type) {
    case 2: std::memcpy(&v.d, value, 8); break;
    case 3: std::memcpy(&v.i, value, 8); break;
    case 4: {
      const HKChar* s = static_cast<const HKChar*>(value);
      // A negative size means NUL-terminated text. Otherwise size is in bytes, and a partial last
      // character is dropped: 10 bytes store 2 characters.
      if (size < 0) v.s = s;
      else v.s.assign(s, (size_t)(size / (int64_t)sizeof(HKChar)));
      break;
    }
    default: return QOR_ST_INVALID_ARG;
  }
  std::lock_guard<std::mutex> g(lock_);
  // A new value replaces the old one whatever its type, so a later get() with the former type
  // returns QOR_ST_OTHER_TYPE.
  values_[key(name)] = v;
  return 0;
}

void OptionStore::setString(const std::string& name, const std::string& value) {
  // No lock is taken here: set() takes lock_ itself, and a std::mutex locked twice by one thread
  // is undefined behaviour.
  std::u32string w = wideFromUtf8(value);
  set(wideFromUtf8(name), 4, w.c_str(), (int64_t)(w.size() * sizeof(HKChar)));
}

void OptionStore::setInt(const std::string& name, int64_t value) {
  set(wideFromUtf8(name), 3, &value, 8);
}

bool OptionStore::getString(const std::string& name, std::string* value) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = values_.find(key(wideFromUtf8(name)));
  if (it == values_.end() || it->second.type != 4) return false;
  *value = utf8FromWide(it->second.s.c_str());
  return true;
}

}  // namespace qor::host
