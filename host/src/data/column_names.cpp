#include "data/column_names.h"

#include <cctype>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/session_impl.h"
#include "core/utf8.h"
#include "data/table.h"

namespace qor::host {
namespace {

bool nameByte(unsigned char c) { return std::isalnum(c) || c == '_'; }

std::string folded(const std::string& s) {
  std::string f = s;
  for (char& c : f) c = (char)std::tolower((unsigned char)c);
  return f;
}

// Bytes of the character at s[i] (an invalid byte counts as one).
size_t charLength(const std::string& s, size_t i) {
  if ((unsigned char)s[i] < 0x80) return 1;
  size_t n = utf8CharLength((const unsigned char*)s.data() + i, s.size() - i);
  return n ? n : 1;
}

// The longest prefix of at most limit bytes that ends on a character boundary.
std::string cutName(const std::string& s, size_t limit) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = charLength(s, i);
    if (i + n > limit) break;
    i += n;
  }
  return s.substr(0, i);
}

bool wellFormed(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n = utf8CharLength((const unsigned char*)s.data() + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool anyNamesInForce() {
  Session::Impl* s = currentImpl();
  if (!s) return false;
  auto it = s->systemOptions.find("VALIDVARNAME");
  if (it == s->systemOptions.end()) return false;
  const std::string& v = it->second;
  return v.size() >= 3 && std::toupper((unsigned char)v[0]) == 'A' && std::toupper((unsigned char)v[1]) == 'N' &&
         std::toupper((unsigned char)v[2]) == 'Y';
}

std::string validVariableName(const std::string& name) {
  std::string out;
  bool inRun = false;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = (unsigned char)name[i];
    if (c < 0x80 && nameByte(c)) {
      out += (char)c;
      inRun = false;
      i++;
      continue;
    }
    if (!inRun) out += '_';
    inRun = true;
    i += charLength(name, i);
  }
  if (out.empty() || std::isdigit((unsigned char)out[0])) out.insert(out.begin(), '_');
  if (out.size() > kMaxNameLength) out.resize(kMaxNameLength);
  return out;
}

bool isAnyVariableName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameLength && wellFormed(name);
}

bool nameHeaderColumns(std::vector<std::string>* names, bool anyNames, std::vector<ColumnRenaming>* renamed,
                       HeaderNameError* error) {
  std::vector<std::string>& v = *names;
  // Two columns written alike cannot be told apart, whatever the rule.
  std::unordered_map<std::string, size_t> written;
  for (size_t k = 0; k < v.size(); k++) {
    if (v[k].empty()) continue;
    auto seen = written.emplace(folded(v[k]), k);
    if (!seen.second) {
      *error = HeaderNameError{200, (int)k + 1, (int)seen.first->second + 1};
      return false;
    }
  }
  std::vector<std::string> wanted(v.size());
  std::vector<bool> changed(v.size(), false);
  for (size_t k = 0; k < v.size(); k++) {
    const std::string& w = v[k];
    if (w.empty()) {
      wanted[k] = "VAR" + std::to_string(k + 1);
    } else if (anyNames) {
      if (!wellFormed(w)) {
        *error = HeaderNameError{4, (int)k + 1, 0};
        return false;
      }
      wanted[k] = cutName(w, kMaxNameLength);
    } else {
      wanted[k] = isValidName(w) ? w : validVariableName(w);
    }
    changed[k] = wanted[k] != w;
  }
  // Names kept as written are taken first; a changed name that meets one of
  // them, or an earlier changed name, takes the first free suffix.
  std::unordered_set<std::string> taken;
  for (size_t k = 0; k < v.size(); k++)
    if (!changed[k]) taken.insert(folded(wanted[k]));
  for (size_t k = 0; k < v.size(); k++) {
    if (!changed[k]) continue;
    std::string name = wanted[k];
    for (int n = 2; taken.count(folded(name)); n++) {
      std::string suffix = std::to_string(n);
      name = cutName(wanted[k], kMaxNameLength - suffix.size()) + suffix;
    }
    taken.insert(folded(name));
    if (renamed) renamed->push_back(ColumnRenaming{(int)k + 1, v[k], name});
    v[k] = name;
  }
  return true;
}

std::string renamingList(const std::vector<ColumnRenaming>& renamed) {
  std::string s;
  for (const ColumnRenaming& r : renamed) {
    if (!s.empty()) s += ", ";
    if (r.from.empty())
      s += "column " + std::to_string(r.column) + " (no name)";
    else
      s += "\"" + r.from + "\"";
    s += " \xE2\x86\x92 \"" + r.to + "\"";
  }
  return s;
}

}  // namespace qor::host
