// The host module qornnmsr: the naming rules of the scoring programs. Its
// entry fills a naming bridge with the check-name operation (the rule of the
// VALIDVARNAME option) and the make-names operation (output-name stems that
// leave two characters for a prefix such as "P_" within the name length,
// unique among themselves).
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/name_module.h"
#include "core/session_impl.h"
#include "qor/name_bridge.h"

namespace qor::host {

namespace {

constexpr int kNameLength = 32;

// The module's state behind the bridge's request area.
struct NameModuleState {
  NameBridgeRequest request;
  std::vector<std::string> texts;        // backing of the name records
  std::vector<BridgeName> records;
};

bool anyNames() {
  Session::Impl* s = currentImpl();
  if (!s) return false;
  auto it = s->systemOptions.find("VALIDVARNAME");
  return it != s->systemOptions.end() && it->second.size() >= 3 &&
         std::toupper((unsigned char)it->second[0]) == 'A' && std::toupper((unsigned char)it->second[1]) == 'N';
}

// The naming rule: letters, digits and "_", no leading digit; under ANY any
// printable text, but never one that could end a statement, a comment or a
// literal of the program it is written into.
bool nameAccepted(const char* text, int64_t length) {
  if (!text || length <= 0 || length > kNameLength) return false;
  if (anyNames()) {
    for (int64_t i = 0; i < length; i++) {
      const unsigned char c = (unsigned char)text[i];
      if (c < 0x20 || c == 0x7f || c == ';' || c == '\'' || c == '"') return false;
      if (c == '*' && i + 1 < length && text[i + 1] == '/') return false;
      if (c == '/' && i + 1 < length && text[i + 1] == '*') return false;
    }
    return true;
  }
  if (std::isdigit((unsigned char)text[0])) return false;
  for (int64_t i = 0; i < length; i++) {
    const unsigned char c = (unsigned char)text[i];
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// A stem: "P_" followed by the source made a valid name and cut so that the
// stem fits the name length.
std::string stemOf(const char* text, int64_t length) {
  std::string s;
  for (int64_t i = 0; i < length && (int)s.size() < kNameLength - 2; i++) {
    const unsigned char c = (unsigned char)text[i];
    s += std::isalnum(c) || c == '_' ? (char)c : '_';
  }
  while (!s.empty() && s.back() == '_' && length > 0 && text[length - 1] == ' ') s.pop_back();
  if (s.empty()) s = "_";
  return "P_" + s;
}

// Makes stems unique: a clash gets a number in place of its last characters.
void makeUnique(std::vector<std::string>& stems) {
  for (size_t i = 0; i < stems.size(); i++)
    for (int k = 2;; k++) {
      bool clash = false;
      for (size_t j = 0; j < i && !clash; j++) clash = stems[j] == stems[i];
      if (!clash) break;
      const std::string suffix = std::to_string(k);
      std::string base = stems[i].substr(0, (size_t)kNameLength - suffix.size());
      stems[i] = base + suffix;
    }
}

NameModuleState* stateOf(NameBridge* b) { return reinterpret_cast<NameModuleState*>(b->request); }

int32_t terminate(NameBridge* b) {
  delete stateOf(b);
  b->request = nullptr;
  return 0;
}

int32_t checkName(NameBridge*, int64_t, const BridgeName* name) {
  return name && nameAccepted(name->text, name->length) ? 0 : 1;
}

int32_t makeNames(NameBridge* b, int64_t) {
  NameModuleState* st = stateOf(b);
  if (!st) return 1;
  NameBridgeRequest& r = st->request;
  if (!r.source || !r.source->text || r.source->length <= 0) return 1;
  std::vector<std::string> stems, labels;
  const int n = r.levelTexts ? r.levelCount : 0;
  for (int k = 0; k < n; k++) {
    const char* t = r.levelTexts + (size_t)k * (size_t)r.levelWidth;
    int64_t len = r.levelWidth;
    while (len > 0 && t[len - 1] == ' ') len--;
    stems.push_back(stemOf(t, len));
    labels.emplace_back(t, (size_t)len);
  }
  stems.push_back(stemOf(r.source->text, r.source->length));
  labels.emplace_back(r.source->text, (size_t)r.source->length);
  makeUnique(stems);
  st->texts.clear();
  for (size_t i = 0; i < stems.size(); i++) {
    st->texts.push_back(stems[i]);
    st->texts.push_back(labels[i]);
  }
  st->records.assign(st->texts.size(), BridgeName{});
  for (size_t i = 0; i < st->texts.size(); i++) {
    st->records[i].length = (int64_t)st->texts[i].size();
    st->records[i].text = st->texts[i].c_str();
  }
  auto stem = [&](size_t i) { return &st->records[2 * i]; };
  auto label = [&](size_t i) { return &st->records[2 * i + 1]; };
  if (n == 0) {
    if (!r.stems || !r.labels) return 1;
    r.stems[0] = stem(0);
    r.labels[0] = label(0);
    return 0;
  }
  if (!r.stems || !r.levelLabels || !r.responseStem || !r.responseLabel) return 1;
  for (int k = 0; k < n; k++) {
    r.stems[k] = stem((size_t)k);
    r.levelLabels[k] = label((size_t)k);
  }
  *r.responseStem = stem((size_t)n);
  *r.responseLabel = label((size_t)n);
  return 0;
}

int32_t entry(NameBridge* b, int64_t* scratch) {
  if (!b) return 1;
  if (scratch) *scratch = 0;
  NameModuleState* st = new NameModuleState();
  std::memset(&st->request, 0, sizeof st->request);
  b->request = st;
  b->terminate = terminate;
  b->checkName = checkName;
  b->makeNames = makeNames;
  b->makeNamesReady = 1;
  return 0;
}

}  // namespace

void* nameModuleEntry() { return reinterpret_cast<void*>(&entry); }

}  // namespace qor::host
