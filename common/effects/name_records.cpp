// Valid parameter names from naming classes: level names and labels prefixed
// with their class, the VALIDVARNAME rule for numeric-looking level values, and
// the assembly of each design column's name and label.
#include "qor/effects/name_records.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// A length outside 1 to 32 counts as 32, so a cut to this width fits the 32-character name fields.
int32_t nameWidth() {
  int32_t n = zvnamlen();
  return n > 0 && n <= 32 ? n : 32;
}

std::string trimmed(const char* f, int32_t w) { return std::string(f, (size_t)qorNameTrimmed(f, w)); }

// Fields are blank-padded with no terminating zero; text longer than w is cut without notice.
void setField(char* f, int32_t w, const std::string& s) {
  std::memset(f, ' ', (size_t)w);
  std::memcpy(f, s.data(), std::min<size_t>(s.size(), (size_t)w));
}

// e: name characters of the class put in front of each level.
int32_t prefixLength(const NameClass* c) {
  const int32_t n = nameWidth();
  int32_t e = c->cprefix;
  // A negative cprefix sizes the prefix to leave room for nfl level characters, at least 2. With L
  // = 32 and nfl = 5, e is 27; with nfl = 40 nothing is left and e is 0.
  if (e < 0) {
    const int32_t L = c->nameLimit >= 1 && c->nameLimit <= n - 1 ? c->nameLimit : n;
    e = L - std::min(std::max(c->nfl, 2), L);
  }
  // Capping at the trimmed class name keeps padding blanks from landing between prefix and level.
  if (e > 0) e = std::min(e, qorNameTrimmed(c->name, n));
  return e;
}

// Class label prefix, separator and level label within 256 characters.
std::string prefixedLabel(const NameClass* c, const char* levelLabel) {
  std::string cl = trimmed(c->label, 256), ll = trimmed(levelLabel, 256);
  std::string sep = c->sepnvLength > 0 ? std::string(c->sepnv, (size_t)c->sepnvLength) : " ";
  int32_t m = c->lprefix >= 0 && c->lprefix < (int32_t)cl.size() ? c->lprefix : (int32_t)cl.size();
  // Without a class part the label must start with the level text, not with a separator.
  if (m == 0) sep.clear();
  int32_t s = (int32_t)sep.size(), l = (int32_t)ll.size();
  // Only lprefix -1 balances the two parts. With an explicit length, the final cut to 256 takes
  // the excess off the end.
  if (c->lprefix == -1 && m + s + l > 256) {
    // The longer part gives way. With s = 1, m = 100 and l = 200 become 100 and 155; m = 200 and l
    // = 200 become 128 and 127; m = 250 and l = 20 become 235 and 20.
    if (l > 128 - s) {
      if (m <= 128) {
        l = 256 - m - s;
      } else {
        l = 128 - s;
        m = 128;
      }
    } else if (m > 128) {
      m = 256 - s - l;
    }
    while (m + s + l > 256) {
      if (m >= l && m > 8) m--;
      else if (l >= m && l > 8) l--;
      else if (s > 8 && s > m && s > l) s--;
      else break;
    }
  }
  // A separator over 128 characters can drive l below zero, which as a size_t would make substr
  // take the whole level label.
  if (l < 0) l = 0;
  std::string out = cl.substr(0, (size_t)std::max(m, 0)) + sep.substr(0, (size_t)std::max(s, 0)) +
                    ll.substr(0, (size_t)l);
  if (out.size() > 256) out.resize(256);
  return out;
}

void hostName(char* f, int32_t w) { zname(f, w); }

}  // namespace

// Stops at a zero byte or at w, so the field needs no terminator. Leading blanks count; an
// all-blank field gives 0.
int32_t qorNameTrimmed(const char* f, int32_t w) {
  int32_t n = 0;
  while (n < w && f[n] != 0) n++;
  while (n > 0 && f[n - 1] == ' ') n--;
  return n;
}

extern "C" {

NameClass* zmnalcl(int32_t count, MemPool* pool) {
  if (count <= 0) return nullptr;
  NameClass* r = static_cast<NameClass*>(vmalcp_handler(pool, (int64_t)sizeof(NameClass) * count, 0x3006));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof(NameClass) * (size_t)count);
  for (int32_t k = 0; k < count; k++) {
    std::memset(r[k].name, ' ', sizeof r[k].name);
    std::memset(r[k].prefixWork, ' ', sizeof r[k].prefixWork);
    std::memset(r[k].label, ' ', sizeof r[k].label);
    // Zero would mean no prefix at all, so the cleared records need -1 to get the automatic
    // lengths.
    r[k].cprefix = r[k].lprefix = -1;
  }
  return r;
}

void zmzname(void*, char* buffer, int32_t width, int32_t mode) {
  if (mode == 1) {
    hostName(buffer, width);
    return;
  }
  int32_t end = 0;
  while (end < width && buffer[end] != 0) end++;
  int32_t begin = 0;
  while (begin < end && buffer[begin] == ' ') begin++;
  std::string s(buffer + begin, (size_t)(end - begin));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // The left-aligned text is stored before the option is read, so ANY skips only the character
  // replacement below.
  setField(buffer, width, s);
  char option[16];
  xyrcgef("VALIDVARNAME", 12, option, sizeof option);
  if (std::toupper((unsigned char)option[0]) == 'A' && std::toupper((unsigned char)option[1]) == 'N' &&
      std::toupper((unsigned char)option[2]) == 'Y')
    return;
  // Only text made wholly of number characters is rewritten: -1.5 becomes N1D5 and 1E+3 becomes
  // 1EP3. A leading E marks a word, not a number, and stays.
  if (s.empty() || s.find_first_not_of("1234567890.-+E") != std::string::npos || s[0] == 'E') return;
  for (char& c : s) {
    if (std::isalnum((unsigned char)c) || c == '_') continue;
    c = c == '+' ? 'P' : c == '-' ? 'N' : c == '.' ? 'D' : '_';
  }
  setField(buffer, width, s);
}

// Appends s to d in place, with the separator only when both have text. Returns the trimmed length
// of s, not of the result, and does not report a cut at dl.
int32_t zmnlcon(char* d, const char* s, int32_t dl, int32_t sl, const char* sep, int32_t sepl) {
  const int32_t dt = qorNameTrimmed(d, dl), st = qorNameTrimmed(s, sl);
  std::string out(d, (size_t)dt);
  if (dt > 0 && st > 0) out.append(sep, (size_t)sepl);
  out.append(s, (size_t)st);
  setField(d, dl, out);
  return st;
}

// Run once per set of records: labels are overwritten with their prefixed form, so a second run
// would prefix them again.
void zmnprcl(NameClass* records, int32_t count) {
  const int32_t n = nameWidth();
  for (int32_t k = 0; k < count; k++) {
    NameClass* c = &records[k];
    if (c->numeric && c->levels) {
      int32_t shared = 256;
      for (NameLevel* l = c->levels; l; l = l->next) {
        int32_t b = 0;
        while (b < 256 && l->label[b] == ' ') b++;
        // Blank labels don't count towards the shared indent. Indents of 3 and 1 become 2 and 0,
        // so right-aligned numbers stay aligned with each other.
        if (b < 256) shared = std::min(shared, b);
      }
      if (shared < 256 && shared > 0)
        for (NameLevel* l = c->levels; l; l = l->next) {
          std::memmove(l->label, l->label + shared, (size_t)(256 - shared));
          std::memset(l->label + 256 - shared, ' ', (size_t)shared);
        }
    }
    const int32_t e = prefixLength(c);
    for (NameLevel* l = c->levels; l; l = l->next) {
      setField(l->label, 256, prefixedLabel(c, l->label));
      setField(l->label2, 256, prefixedLabel(c, l->label2));
      if (qorNameTrimmed(l->shortName, 32) > 0) zmzname(nullptr, l->shortName, 32, 0);
      // Works on a copy so that the level's own name keeps its original text.
      char copy[32];
      std::memcpy(copy, l->name, 32);
      zmzname(nullptr, copy, 32, 0);
      std::string p = std::string(c->name, (size_t)std::max(e, 0)) + trimmed(copy, 32);
      if ((int32_t)p.size() > n) p.resize((size_t)n);
      setField(l->prefixed, 32, p);
      zmzname(nullptr, l->prefixed, n, 1);
    }
  }
}

// Needs zmnprcl to have run on the classes first, since it reads the prefixed names and labels
// stored there.
void zmname(NameColumn* columns, int32_t count) {
  const int32_t n = nameWidth();
  for (int32_t k = 0; k < count; k++) {
    NameColumn* col = &columns[k];
    const std::string sep = col->sepint && col->sepintLength > 0 ? std::string(col->sepint, (size_t)col->sepintLength)
                                                                  : std::string(" * ");
    std::string name, label;
    for (int32_t i = 0; i < col->nways; i++) {
      const NameLevel* l = col->levels[i];
      if (!l) continue;
      std::string part;
      if (i < col->leading) {
        part = std::string(l->owner->name, (size_t)std::max(prefixLength(l->owner), 0)) + trimmed(l->shortName, 32);
      } else {
        part = trimmed(l->prefixed, 32);
      }
      name += part;
      const std::string lab = trimmed(i < col->leading ? l->label2 : l->label, 256);
      if (!label.empty()) label += sep;
      label += lab;
    }
    if ((int32_t)name.size() > n) name.resize((size_t)n);
    std::string contName, contLabel;
    const int32_t C = col->contCount;
    for (int32_t i = 0; i < C; i++) {
      const NameCont* c = col->conts[i];
      // Holds back one character for each continuous name still to come. With n = 32, a
      // 10-character name and C = 2, the first may take 21 and the second gets at least 1.
      const int32_t room = n + i - C - (int32_t)name.size() - (int32_t)contName.size() + 1;
      std::string nm = trimmed(c->name, 32);
      if (room >= 0 && (int32_t)nm.size() > room) nm.resize((size_t)room);
      if (room < 0) nm.clear();
      contName += nm;
      std::string lab = trimmed(c->label, 256);
      // A lone continuous variable without leading levels stays unlabelled here, and line-up with
      // the class label then adds no dangling separator.
      if (lab.empty() && (C > 1 || col->leading > 0)) lab = trimmed(c->name, 32);
      if (i > 0) contLabel += sep;
      contLabel += lab;
    }
    // contFirst changes the order in the name only; the label keeps the class part in front.
    std::string full = col->contFirst ? contName + name : name + contName;
    if ((int32_t)full.size() > n) full.resize((size_t)n);
    std::string fullLabel = label;
    if (!contLabel.empty() || C > 0) fullLabel = label.empty() ? contLabel : (contLabel.empty() ? label : label + sep + contLabel);
    if (fullLabel.size() > 256) fullLabel.resize(256);
    setField(col->name, 32, full);
    setField(col->label, 256, fullLabel);
  }
}

}  // extern "C"
