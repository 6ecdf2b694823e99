// The numeric value of a CSV field.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "data/csv_reader.h"
#include "qor/status.h"

namespace qor::host {

bool parseCsvNumber(const char* s, size_t n, double* value) {
  while (n > 0 && (*s == ' ' || *s == '\t')) s++, n--;
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) n--;
  if (n == 0) {
    *value = qorMissing();
    return true;
  }
  if (s[0] == '.' && n <= 2) {
    if (n == 1) {
      *value = qorMissing();
      return true;
    }
    char c = s[1];
    if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      *value = qorMissingOf(c);
      return true;
    }
  }
  // Plain decimal syntax only: no "inf", "nan", hex or digit separators.
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') i++;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') i++, digits++;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++, digits++;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t ed = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') i++, ed++;
    if (ed == 0) return false;
  }
  if (i != n) return false;
  const char* b = s[0] == '+' ? s + 1 : s;
  double v = 0;
  auto r = std::from_chars(b, s + n, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow gives zero or a subnormal; overflow is not a number we can hold.
    std::string copy(b, (size_t)(s + n - b));
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
  } else if (r.ec != std::errc() || r.ptr != s + n) {
    return false;
  }
  *value = v;
  return true;
}

}  // namespace qor::host
