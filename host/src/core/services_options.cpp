// System options, system values and macro variables.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/host_services.h"
#include "core/session_impl.h"

using namespace qor::host;

namespace {
// Builds the key under which options and macro variables are stored, so lookups and stores must
// both use it. A length of 0 or less means the name ends at its zero byte; "linesize  " gives
// "LINESIZE".
std::string upperName(const char* name, int64_t length) {
  std::string n = length > 0 ? std::string(name, (size_t)length) : std::string(name ? name : "");
  while (!n.empty() && n.back() == ' ') n.pop_back();
  for (auto& c : n) c = (char)std::toupper((unsigned char)c);
  return n;
}
}  // namespace

// The returned text belongs to the session's option table: the caller must not free it, nor keep
// it past a change of that option.
const char* qorh_xoptcgt(const char* name, int64_t* length) {
  Session::Impl* s = currentImpl();
  if (!s || !name) {
    if (length) *length = 0;
    return "";
  }
  auto it = s->systemOptions.find(upperName(name, -1));
  if (it == s->systemOptions.end()) {
    if (length) *length = 0;
    return "";
  }
  if (length) *length = (int64_t)it->second.size();
  return it->second.c_str();
}

// Returns -1 and leaves value untouched if the option is absent or is neither a switch word nor
// starts with a number.
int32_t qorh_xyrngef(const char* name, int64_t length, int64_t, int64_t, int64_t, double* value,
                     int64_t, int64_t) {
  Session::Impl* s = currentImpl();
  if (!s || !name) return -1;
  auto it = s->systemOptions.find(upperName(name, length));
  if (it == s->systemOptions.end()) return -1;
  const std::string& v = it->second;
  double d;
  // The switch words are matched in upper case only, and before strtod, which would find no number
  // in them.
  if (v == "YES" || v == "ON") d = 1;
  else if (v == "NO" || v == "OFF") d = 0;
  else {
    char* end = nullptr;
    d = std::strtod(v.c_str(), &end);
    if (!end || end == v.c_str()) return -1;
  }
  if (value) *value = d;
  return 0;
}

int32_t qorh_wyrn6gf(int64_t number, int64_t, double* value, char*, int64_t) {
  // 4246 is the line size; the grid values (4153, 4401) are absent: no grid.
  if (number == 4246) {
    // Takes the size from the print service, so both report the same one, already held to 64 to
    // 256 or the default 132.
    int64_t n = qorh_xpprnl(0);
    if (value) *value = (double)n;
    return 0;
  }
  return -1;
}

// This is the same address that Session::runStep stores in the task's statementAnchor, so both
// routes reach one slot.
void* qorh_xalanch(void*) {
  Session::Impl* s = currentImpl();
  return s ? &s->macroAnchor : nullptr;
}

int32_t qorh_xjsymgn(void*, const char* name, int64_t length, double* value, int32_t, int64_t) {
  Session::Impl* s = currentImpl();
  if (!s || !name) return -1;
  auto it = s->macros.find(upperName(name, length));
  if (it == s->macros.end()) return -1;
  char* end = nullptr;
  double d = std::strtod(it->second.c_str(), &end);
  // -2 tells a variable without a leading number from a missing one, which gives -1. Text after
  // the number is ignored: "12abc" gives 12.
  if (!end || end == it->second.c_str()) return -2;
  if (value) *value = d;
  return 0;
}

int32_t qorh_xjsympn(void*, const char* name, int64_t length, int32_t, int64_t, double value) {
  Session::Impl* s = currentImpl();
  if (!s || !name) return -1;
  char buf[40];
  // Whole numbers below 1e15 in size are stored without a point or exponent, so 3.0 becomes "3".
  // Others get 17 digits, enough for qorh_xjsymgn to read the same double back.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", value);
  else
    std::snprintf(buf, sizeof buf, "%.17g", value);
  s->macros[upperName(name, length)] = buf;
  return 0;
}

// The caller owns the copy and returns it through qorh_xjsymfr. It comes from malloc because that
// routine uses free.
int32_t qorh_xjsymgc(void*, const char* name, int64_t length, char** text, int64_t* textLength,
                     int32_t, char*) {
  Session::Impl* s = currentImpl();
  if (!s || !name) return -1;
  auto it = s->macros.find(upperName(name, length));
  if (it == s->macros.end()) return -1;
  char* copy = static_cast<char*>(std::malloc(it->second.size() + 1));
  if (!copy) return -3;
  std::memcpy(copy, it->second.c_str(), it->second.size() + 1);
  // A caller that passes no text pointer asks only for the length, so the copy is released here.
  if (text) *text = copy;
  else std::free(copy);
  if (textLength) *textLength = (int64_t)it->second.size();
  return 0;
}

int32_t qorh_xjsympc(void*, const char* name, int64_t length, const char* value, int64_t valueLength,
                     int32_t, int64_t) {
  Session::Impl* s = currentImpl();
  if (!s || !name) return -1;
  // Creates the variable or replaces its value. A negative valueLength means zero-terminated text,
  // 0 stores an empty value, and a null value is stored as empty whatever the length.
  s->macros[upperName(name, length)] =
      valueLength >= 0 ? std::string(value ? value : "", value ? (size_t)valueLength : 0)
                       : std::string(value ? value : "");
  return 0;
}

int32_t qorh_xjsymd(void*, const char* name, int64_t length, int32_t, int32_t, int64_t) {
  Session::Impl* s = currentImpl();
  if (!s || !name) return -1;
  // erase returns the number of entries removed, so deleting a variable that does not exist gives
  // -1.
  return s->macros.erase(upperName(name, length)) ? 0 : -1;
}

void qorh_xjsymfr(char* text) { std::free(text); }
void qorh_xjundls(void*) {}

int32_t qorh_xytngp(void*, int64_t, const char*, int64_t, void*, int64_t) {
  // No remote link: this host runs no grid.
  return -1;
}
