// Valid variable names and the character host options they depend on.
#include <cctype>
#include <cstring>
#include <string>

#include "core/host_services.h"
#include "core/session_impl.h"

using namespace qor::host;

// Returns the full length of the value even when the copy was cut to capacity - 1 characters, so a
// result of capacity or more tells of a cut; -1 means there is no such option.
int32_t qorh_xyrcgef(const char* name, int64_t length, char* value, int64_t capacity) {
  std::string n = length > 0 ? std::string(name, (size_t)length) : std::string(name ? name : "");
  int64_t valueLength = 0;
  const char* v = qorh_xoptcgt(n.c_str(), &valueLength);
  Session::Impl* s = currentImpl();
  std::string upper = n;
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  for (auto& c : upper) c = (char)std::toupper((unsigned char)c);
  // qorh_xoptcgt returns "" both for an absent option and for an empty one. This second lookup,
  // with the name folded the same way, tells them apart: DEBUG, set to "", gives 0 and not -1.
  if (!s || s->systemOptions.find(upper) == s->systemOptions.end()) {
    if (value && capacity > 0) value[0] = 0;
    return -1;
  }
  if (value && capacity > 0) {
    const int64_t n2 = valueLength < capacity - 1 ? valueLength : capacity - 1;
    std::memcpy(value, v, (size_t)n2);
    value[n2] = 0;
  }
  return (int32_t)valueLength;
}

// Rewrites the name in place, blank-filled to length and without a terminating zero. Unless
// VALIDVARNAME starts with ANY, " 2 my-var" becomes "_2_my_var".
int32_t qorh_zname(char* text, int32_t length) {
  if (!text || length <= 0) return 0;
  int32_t end = 0;
  while (end < length && text[end] != 0) end++;
  int32_t begin = 0;
  while (begin < end && text[begin] == ' ') begin++;
  while (end > begin && text[end - 1] == ' ') end--;
  std::string name(text + begin, (size_t)(end - begin));
  char option[16];
  qorh_xyrcgef("VALIDVARNAME", 12, option, sizeof option);
  const bool any = std::toupper((unsigned char)option[0]) == 'A' && std::toupper((unsigned char)option[1]) == 'N' &&
                   std::toupper((unsigned char)option[2]) == 'Y';
  if (!any) {
    for (auto& c : name)
      if (!std::isalnum((unsigned char)c) && c != '_') c = '_';
    // An empty name becomes "_". The underscore can lengthen the name, so both limits are applied
    // after it.
    if (name.empty() || std::isdigit((unsigned char)name[0])) name.insert(name.begin(), '_');
    const size_t limit = (size_t)qorh_zvnamlen();
    if (name.size() > limit) name.resize(limit);
  }
  if ((int32_t)name.size() > length) name.resize((size_t)length);
  std::memset(text, ' ', (size_t)length);
  std::memcpy(text, name.data(), name.size());
  return (int32_t)name.size();
}
