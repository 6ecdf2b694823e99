/*
 * Turns a variable-list shorthand into names, or into variable numbers of a data set looked up
 * through the caller's hooks. A numbered range goes by name: numberedNames spells out its members
 * and each of them must exist. The other kinds walk the variable numbers upward and filter them by
 * type or prefix. Output is cleared first, and after a failed lookup it may hold the part found so
 * far.
 */
#include "parser/variable_lists.h"

#include <cctype>
#include <cstdlib>

namespace qor::host::parser {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}
// "x12" -> ("x", 12).
bool splitNumbered(const std::string& s, std::string* stem, long* n) {
  size_t i = s.size();
  while (i > 0 && isdigit((unsigned char)s[i - 1])) i--;
  // Refuses a name without trailing digits, a name of digits alone and more than nine digits, so
  // that the number fits even a 32-bit long.
  if (i == s.size() || i == 0 || s.size() - i > 9) return false;
  *stem = s.substr(0, i);
  *n = std::atol(s.c_str() + i);
  return true;
}
const long kMaxRange = 1000000;

}  // namespace

ListError numberedNames(const std::string& first, const std::string& last,
                        std::vector<std::string>* out) {
  out->clear();
  std::string s1, s2;
  long n1, n2;
  if (!splitNumbered(first, &s1, &n1) || !splitNumbered(last, &s2, &n2) || upper(s1) != upper(s2))
    return ListError::BadRange;
  // x1-x1000000 differs by 999999 and still passes; one name more is too long.
  if (std::labs(n2 - n1) >= kMaxRange) return ListError::TooLong;
  long step = n2 >= n1 ? 1 : -1;
  // The end test follows the push, so both ends are included: x3-x1 gives x3, x2, x1.
  for (long n = n1;; n += step) {
    out->push_back(s1 + std::to_string(n));
    if (n == n2) break;
  }
  return ListError::None;
}

ListError expandVariableList(const ParserDataHooks& h, void* ds, int kind, const std::string& first,
                             const std::string& last, std::vector<int32_t>* out, std::string* missing) {
  out->clear();
  if (!ds || !h.findVariable) return ListError::NoDataSet;
  auto find = [&](const std::string& n, int32_t* v) {
    *v = h.findVariable(ds, n.data(), (int32_t)n.size());
    if (*v <= 0) *missing = n;
    return *v > 0;
  };
  if (kind == LIST_NUMBERED) {
    std::vector<std::string> names;
    ListError e = numberedNames(first, last, &names);
    if (e != ListError::None) return e;
    for (const std::string& n : names) {
      int32_t v;
      if (!find(n, &v)) return ListError::NotFound;
      out->push_back(v);
    }
    return ListError::None;
  }
  if (!h.variableCount || !h.variableName || !h.variableType) return ListError::NoDataSet;
  int32_t count = h.variableCount(ds), from = 1, to = count;
  if (kind >= LIST_POSITIONAL && kind <= LIST_CHARACTER_RANGE) {
    if (!find(first, &from) || !find(last, &to)) return ListError::NotFound;
    // The ends may come in either order: d--a lists the same variables as a--d, in data set order.
    if (from > to) std::swap(from, to);
  }
  std::string prefix = upper(first);
  for (int32_t v = from; v <= to; v++) {
    int32_t type = h.variableType(ds, v);
    if ((kind == LIST_NUMERIC_RANGE || kind == LIST_NUMERIC) && type != 1) continue;
    if ((kind == LIST_CHARACTER_RANGE || kind == LIST_CHARACTER) && type != 2) continue;
    if (kind == LIST_PREFIX) {
      int32_t len = 0;
      const char* nm = h.variableName(ds, v, &len);
      // The length test comes first, as the prefix comparison reads prefix.size() bytes of the
      // name.
      if (!nm || (size_t)len < prefix.size() || upper(std::string(nm, prefix.size())) != prefix) continue;
    }
    out->push_back(v);
  }
  return out->empty() ? ListError::Empty : ListError::None;
}

}  // namespace qor::host::parser
