#include "core/system_options.h"

#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "core/host_messages.h"
#include "qor/status.h"

namespace qor::host {
namespace {

enum class ValueKind { Text, Flag, Number, Choice };

struct KnownOption {
  const char* name;
  ValueKind kind;
  long low, high;       // Number: the range
  const char* choices;  // Choice: the words, blank-separated
};

// LINESIZE and PAGESIZE have the listing's limits.
const KnownOption kOptions[] = {
    {"CPUCOUNT", ValueKind::Number, 1, 1024, nullptr},
    {"DEBUG", ValueKind::Text, 0, 0, nullptr},
    {"INTERACTIVE", ValueKind::Flag, 0, 0, nullptr},
    {"LINESIZE", ValueKind::Number, 64, 256, nullptr},
    {"PAGESIZE", ValueKind::Number, 15, 32767, nullptr},
    {"THREADS", ValueKind::Flag, 0, 0, nullptr},
    {"VALIDVARNAME", ValueKind::Choice, 0, 0, "V7 ANY"},
};

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

const KnownOption* findOption(const std::string& upperName) {
  for (const KnownOption& o : kOptions)
    if (upperName == o.name) return &o;
  return nullptr;
}

bool isNameStart(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
bool isNameChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// The stored form of a valid value, or false with the reason.
bool checkValue(const KnownOption& o, const std::string& value, std::string* stored, std::string* reason) {
  std::string v = upper(value);
  switch (o.kind) {
    case ValueKind::Text:
      *stored = v;
      return true;
    case ValueKind::Flag:
      if (v == "1" || v == "YES" || v == "ON") *stored = "1";
      else if (v == "0" || v == "NO" || v == "OFF") *stored = "0";
      else {
        *reason = "YES, NO, ON, OFF, 1 or 0 is expected";
        return false;
      }
      return true;
    case ValueKind::Number: {
      *reason = "a whole number from " + std::to_string(o.low) + " to " + std::to_string(o.high) + " is expected";
      if (v.empty() || v.size() > 9) return false;
      long n = 0;
      for (char c : v) {
        if (!std::isdigit((unsigned char)c)) return false;
        n = n * 10 + (c - '0');
      }
      if (n < o.low || n > o.high) return false;
      *stored = std::to_string(n);
      return true;
    }
    case ValueKind::Choice: {
      std::vector<std::string> words;
      for (const char* c = o.choices; *c;) {
        const char* e = std::strchr(c, ' ');
        size_t len = e ? (size_t)(e - c) : std::strlen(c);
        words.emplace_back(c, len);
        c += len + (e ? 1 : 0);
      }
      for (const std::string& w : words)
        if (v == w) {
          *stored = v;
          return true;
        }
      *reason = "";
      for (size_t k = 0; k < words.size(); k++)
        *reason += (k == 0 ? "" : k + 1 == words.size() ? " or " : ", ") + words[k];
      *reason += " is expected";
      return false;
    }
  }
  return false;
}

}  // namespace

int64_t runOptionsStatement(const std::string& rest, std::map<std::string, std::string>* options) {
  std::vector<std::pair<std::string, std::string>> settings;
  size_t i = 0, n = rest.size();
  auto blanks = [&] {
    while (i < n && std::isspace((unsigned char)rest[i])) i++;
  };
  for (blanks(); i < n; blanks()) {
    if (!isNameStart(rest[i])) {
      size_t j = i;
      while (j < n && !std::isspace((unsigned char)rest[j])) j++;
      logHostMessage(117, rest.substr(i, j - i).c_str());
      return QOR_RC_SYNTAX;
    }
    size_t j = i;
    while (j < n && isNameChar(rest[j])) j++;
    std::string written = rest.substr(i, j - i);
    std::string name = upper(written);
    i = j;
    blanks();
    bool hasValue = i < n && rest[i] == '=';
    const KnownOption* o = findOption(name);
    std::string stored, reason;
    if (!o && !hasValue && name.size() > 2 && name.compare(0, 2, "NO") == 0) {
      // NONAME turns a YES/NO option off.
      const KnownOption* off = findOption(name.substr(2));
      if (off && off->kind == ValueKind::Flag) {
        settings.emplace_back(off->name, "0");
        continue;
      }
    }
    if (!o) {
      logHostMessage(114, name.c_str());
      return QOR_RC_SYNTAX;
    }
    if (!hasValue) {
      if (o->kind != ValueKind::Flag) {
        logHostMessage(116, o->name);
        return QOR_RC_SYNTAX;
      }
      settings.emplace_back(o->name, "1");
      continue;
    }
    i++;
    blanks();
    std::string value;
    bool quoted = i < n && (rest[i] == '\'' || rest[i] == '"');
    if (quoted) {
      // A doubled quote stands for one.
      char q = rest[i++];
      while (i < n) {
        if (rest[i] == q) {
          if (i + 1 < n && rest[i + 1] == q) {
            value += q;
            i += 2;
            continue;
          }
          i++;
          break;
        }
        value += rest[i++];
      }
    } else {
      size_t k = i;
      while (k < n && !std::isspace((unsigned char)rest[k]) && rest[k] != '=') k++;
      value = rest.substr(i, k - i);
      i = k;
    }
    if (!quoted && value.empty()) {
      logHostMessage(116, o->name);
      return QOR_RC_SYNTAX;
    }
    if (!checkValue(*o, value, &stored, &reason)) {
      logHostMessage(115, value.c_str(), o->name, reason.c_str());
      return QOR_RC_SYNTAX;
    }
    settings.emplace_back(o->name, stored);
  }
  for (auto& [name, value] : settings) (*options)[name] = value;
  return 0;
}

}  // namespace qor::host
