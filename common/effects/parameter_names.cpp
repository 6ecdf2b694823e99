// Level names of constructed effects and the names and labels of every design
// column: the default style through the naming classes, or the label style
// (effect name and level values) when the model asks for it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "levelize_internal.h"
#include "qor/effects/levelize.h"
#include "qor/effects/name_records.h"
#include "qor/effects/parameter_names.h"
#include "qor/effects/spline_control.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// A refused request ends the step with the insufficient-memory message.
char* poolText(MemPool* pool, const std::string& s) {
  // Asks for one byte beyond the text, because the copy ends in a zero byte that the stored
  // lengths do not count.
  char* p = static_cast<char*>(vmalcp_handler(pool, (int64_t)s.size() + 1, 0x3006));
  if (!p) qorOutOfMemory();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}
// A count of zero or less still yields one zeroed element, so the result is never null. Callers
// rely on this: an effect with an empty name list gets a non-null levelNames and is not built
// again.
template <class T>
T* poolArray(MemPool* pool, int64_t n) {
  T* p = static_cast<T*>(vmalcp_handler(pool, (int64_t)sizeof(T) * (n > 0 ? n : 1), 0x3006));
  if (!p) qorOutOfMemory();
  std::memset(p, 0, sizeof(T) * (size_t)(n > 0 ? n : 1));
  return p;
}

// Names are taken by their stored length, not up to a terminator. Without a host variable or a
// name the result is empty.
std::string varName(const LevelizeClassVar& v) {
  return v.hostVar && v.hostVar->name ? std::string(v.hostVar->name, (size_t)v.hostVar->nameLength) : std::string();
}
std::string varLabel(const LevelizeClassVar& v) {
  return v.hostVar && v.hostVar->label && v.hostVar->labelLength > 0
             ? std::string(v.hostVar->label, (size_t)v.hostVar->labelLength)
             : std::string();
}

// Drops blanks at both ends, while formatted() drops only trailing ones. Right-aligned numeric
// levels therefore lose their padding here but keep it in the class records of ParmName.
std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') b++;
  return s.substr(b);
}
// Reads exactly formatWidth characters, so each level text must be at least that long. A level
// index outside 0 to levelCount - 1 gives an empty string instead of a read past the list.
std::string formatted(const LevelizeClassVar& v, int32_t k) {
  if (!v.levelTexts || k < 0 || k >= v.levelCount) return std::string();
  std::string s(v.levelTexts[k], (size_t)v.formatWidth);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The null result doubles as the test for a parameterization whose levels are named by value, so a
// new coded one must be added here to get numbered names.
const char* codedPrefix(int32_t code) {
  switch (code) {
    case ZLEV_PARAM_ORTH_EFFECT: return "OEFF";
    case ZLEV_PARAM_ORTH_REFERENCE: return "OREF";
    case ZLEV_PARAM_POLYNOMIAL: return "POLY";
    case ZLEV_PARAM_ORTH_POLYNOMIAL: return "OPOLY";
    case ZLEV_PARAM_ORTH_THERMOMETER: return "OORD";
    case ZLEV_PARAM_ORTH_SIGNED_THERMOMETER: return "OBATH";
    default: return nullptr;
  }
}

// Level k (0-based) by its number for the coded parameterizations, else by its value.
std::string levelName(const LevelizeClassVar& v, int32_t k, bool labelForm) {
  // The number shown is one-based: for k = 2 the polynomial prefix gives POLY3, or "POLY 3" in the
  // label form.
  if (const char* p = codedPrefix(v.paramCode)) return std::string(p) + (labelForm ? " " : "") + std::to_string(k + 1);
  return trim(formatted(v, k));
}

// Reserved width of a coded name of level number k: exactly its formatted length.
int32_t codedWidth(int32_t code, int32_t k) {
  // This is the number of digits less one: 9 gives floor(0.98) = 0 and 10 gives floor(1.02) = 1.
  // The added half keeps the logarithm off exact powers of ten, where rounding could lose a digit.
  // With the 5 added below, level number 12 reserves 6 characters, as POLY12 needs.
  const int32_t digits = (int32_t)std::floor(std::log10(k + 0.5));
  if (code == 5 || code == 10) return digits + 6;
  return digits + 5;
}

// Replaces the name lists and recomputes the maximum length. That maximum later sizes the label
// buffers in zlevEfParmLabel, and a maximum of zero tells zlevEfLevelLabel to leave the effect out
// of the label.
void setLevelNames(LevelizeEft* e, MemPool* pool, const std::vector<std::string>& names) {
  e->levelNames = poolArray<char*>(pool, (int64_t)names.size());
  e->levelNameLengths = poolArray<int32_t>(pool, (int64_t)names.size());
  e->maxLevelNameLength = 0;
  for (size_t k = 0; k < names.size(); k++) {
    e->levelNames[k] = poolText(pool, names[k]);
    e->levelNameLengths[k] = (int32_t)names[k].size();
    e->maxLevelNameLength = std::max(e->maxLevelNameLength, e->levelNameLengths[k]);
  }
}

// The positions in eff.efts are looked up in the model returned here, which is the effect's own
// table when it has one and need not be the model passed to the label functions.
const LevelizeModel* componentModel(const LevelizeEffect& eff) { return eff.eftTable ? eff.eftTable : eff.model; }

// Fills a fixed-width field padded with blanks and without a terminator. Text longer than w is
// cut, and an empty text blanks the whole field.
void setField(char* f, int32_t w, const std::string& s) {
  std::memset(f, ' ', (size_t)w);
  std::memcpy(f, s.data(), std::min<size_t>(s.size(), (size_t)w));
}

// A reported width outside 1 to 32 is replaced by 32, so the class name fields are never filled
// beyond 32 characters.
int32_t nameWidth() {
  int32_t n = zvnamlen();
  return n > 0 && n <= 32 ? n : 32;
}

// The buffer is one blank longer than the text and has at least two characters, so even an empty
// name gives zname something to work on. zname edits the buffer in place, and its return value is
// the length kept.
std::string validName(std::string s) {
  std::vector<char> buf((size_t)std::max<size_t>(s.size(), 1) + 1, ' ');
  std::memcpy(buf.data(), s.data(), s.size());
  const int32_t n = zname(buf.data(), (int32_t)buf.size());
  return std::string(buf.data(), (size_t)n);
}

}  // namespace

extern "C" {

// Fills the level name lists of one constructed effect, chosen by its type. Existing lists are
// kept, so repeated calls are cheap, but a later change to the levels does not refresh them.
int32_t zlevEftVarParmLevName(LevelizeHandle* h, LevelizeEft* e) {
  if (e->levelNames) return 0;
  const LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  // With this flag the last level of a CLASS variable gets no name: a variable with three levels
  // contributes two.
  const bool fixed = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
  std::vector<std::string> names;
  switch (e->type) {
    case QOR_EFT_COLLECTION:
      // Continuous members come first under their plain names, then each CLASS member as
      // variable:level. For x and a CLASS variable A with levels 1 and 2 the names are x, A:1,
      // A:2. Code that numbers the levels of a collection depends on this order.
      for (int32_t i = 0; i < e->contCount; i++) names.push_back(varName(m->contVars[e->contVars[i]]));
      for (int32_t j = 0; j < e->classCount; j++) {
        const LevelizeClassVar& v = m->classVars[e->classVars[j]];
        for (int32_t k = 0; k < v.levelCount - (fixed ? 1 : 0); k++)
          names.push_back(varName(v) + ":" + levelName(v, k, false));
      }
      break;
    case QOR_EFT_SPLINE: {
      // A split piece leaves without name lists, so levelNames stays null.
      if (e->isPiece && e->spline && e->spline->split) return 0;
      const int32_t per = e->spline ? e->spline->columnsPerVariable : 0;
      // The variable name is added only where the column number alone would be ambiguous. With x
      // and z and three columns each, the names run x:1, x:2, x:3, z:1 and so on; with x alone
      // they are 1, 2, 3.
      for (int32_t i = 0; i < e->contCount; i++)
        for (int32_t k = 1; k <= per; k++)
          names.push_back((e->contCount > 1 ? varName(m->contVars[e->contVars[i]]) + ":" : std::string()) +
                          std::to_string(k));
      break;
    }
    case QOR_EFT_POLYNOMIAL:
      // Only a piece is handled here. The term names of a whole polynomial are built by
      // zlevPolyLabel.
      if (!e->isPiece) return 0;
      // A piece carries its term in the effect name, so its single level name is empty. The
      // maximum length is then zero, and the level part of the label skips the piece.
      names.push_back(std::string());
      break;
    case QOR_EFT_LAG: {
      if (e->classCount < 1) return 0;
      // Only the first CLASS variable of a lag effect supplies level names; any others do not
      // appear in them.
      const LevelizeClassVar& v = m->classVars[e->classVars[0]];
      for (int32_t k = 0; k < v.levelCount - (fixed ? 1 : 0); k++) names.push_back(levelName(v, k, false));
      break;
    }
    default:
      return 0;  // multimember level texts come with its set-up
  }
  setLevelNames(e, pool, names);
  return 0;
}

// A count of zero or less means every constructed effect and leaves the list unread. Otherwise
// positions outside the model are passed over silently.
int32_t zlevEftVarLevNames(LevelizeHandle* h, int32_t n, const int32_t* list) {
  LevelizeModel* m = h->model;
  if (n <= 0)
    for (int32_t k = 0; k < m->eftCount; k++) zlevEftVarParmLevName(h, &m->efts[k]);
  else
    for (int32_t k = 0; k < n; k++)
      if (list[k] >= 0 && list[k] < m->eftCount) zlevEftVarParmLevName(h, &m->efts[list[k]]);
  return 0;
}

// Appends the level part of one label. The levels array holds one entry per constructed effect,
// followed by one per CLASS variable. The text is written without a terminator and its length is
// returned, so the caller must provide the room, as zlevEfParmLabel does by adding up the widths
// first.
int32_t zlevEfLevelLabel(const LevelizeModel* m, const LevelizeEffect* eff, char* out, const int32_t* levels) {
  std::string s;
  const LevelizeModel* cm = componentModel(*eff);
  for (int32_t k = 0; k < eff->eftCount; k++) {
    const LevelizeEft& x = cm->efts[eff->efts[k]];
    // An effect whose level names are all empty adds nothing, not even the separating blank.
    if (x.maxLevelNameLength == 0) continue;
    s += ' ';
    // An unusable level leaves the blank already added but no text after it.
    const int32_t l = levels[k];
    if (x.levelNames && l >= 0 && l < x.levelCount && x.levelNames[l])
      s.append(x.levelNames[l], (size_t)x.levelNameLengths[l]);
  }
  bool first = true;
  for (int32_t j = 0; j < eff->classCount; j++) {
    const LevelizeClassVar& v = m->classVars[eff->classVars[j]];
    if (v.omitFromLabels) continue;
    // The first CLASS level shown follows a blank and later ones the model's separator, so with *
    // the text is " a*b". Omitted variables do not use up the first position.
    s += first ? ' ' : m->levelSeparator;
    first = false;
    s += levelName(v, levels[eff->eftCount + j], false);
  }
  std::memcpy(out, s.data(), s.size());
  return (int32_t)s.size();
}

// Builds the labels, and from them the names, for all columns of one effect. W is the width of the
// longest effect name in the request and also the least room reserved for the name.
void zlevEfParmLabel(LevelizeModel* m, MemPool* pool, int32_t e, int32_t W) {
  LevelizeEffect& eff = m->effects[e];
  int32_t width = W;
  const LevelizeModel* cm = componentModel(eff);
  // One extra character per component pays for the blank or separator that zlevEfLevelLabel writes
  // before it. This sum must stay in step with that function, or the label buffer becomes too
  // short.
  for (int32_t k = 0; k < eff.eftCount; k++) width += cm->efts[eff.efts[k]].maxLevelNameLength + 1;
  for (int32_t j = 0; j < eff.classCount; j++) {
    const LevelizeClassVar& v = m->classVars[eff.classVars[j]];
    if (v.omitFromLabels) continue;
    int32_t lw = 0;
    if (codedPrefix(v.paramCode)) {
      // Level numbers start at one, so the last level has the longest number and levelCount itself
      // is measured.
      lw = codedWidth(v.paramCode, v.levelCount);
    } else {
      // Measures the trimmed text because levelName writes the trimmed text.
      for (int32_t k = 0; k < v.levelCount; k++) lw = std::max(lw, (int32_t)trim(formatted(v, k)).size());
    }
    width += lw + 1;
  }
  const int32_t nameLength = eff.name ? (int32_t)std::strlen(eff.name) : 0;
  // The stored length counts one character more than is used, so a length of 1 means no prefix and
  // the names fall back to _X1, _X2.
  const int32_t prefixLength = m->namePrefixLength > 0 ? m->namePrefixLength - 1 : 0;
  for (int32_t i = 0; i < eff.columnCount; i++) {
    const int32_t D = eff.firstColumn + i;
    std::vector<char> label((size_t)width + 1 + nameLength, ' ');
    std::memcpy(label.data(), eff.name, (size_t)nameLength);
    // With labelNaming 1 every level part starts in the same position, so labels line up: if W is
    // 6, the name Age is followed by blanks up to position 6. Otherwise the level part follows the
    // name directly.
    const int32_t at = m->labelNaming == 1 ? W : nameLength;
    // Without a column table the label ends here, so under labelNaming 1 a short name keeps its
    // trailing blanks up to W.
    int32_t end = at;
    if (eff.columnTable && eff.columnTableWidth > 0)
      end = at + zlevEfLevelLabel(m, &eff, label.data() + at, eff.columnTable + (int64_t)i * eff.columnTableWidth);
    end = std::max(end, nameLength);
    std::string text(label.data(), (size_t)end);
    m->parmLabels[D] = poolText(pool, text);
    m->parmLabelWidth = std::max(m->parmLabelWidth, (int32_t)text.size());
    std::string name;
    if (m->numberedNames) {
      name = prefixLength > 0 ? std::string(m->namePrefix, (size_t)prefixLength) + std::to_string(i + 1)
                              : "_X" + std::to_string(i + 1);
    } else {
      // The label is cut to 32 characters before validName turns it into a name, while the full
      // text stays as the label.
      name = validName(text.substr(0, std::min<size_t>(text.size(), 32)));
    }
    m->parmNames[D] = poolText(pool, name);
    m->parmNameWidth = std::max(m->parmNameWidth, (int32_t)name.size());
  }
}

// Default naming for the whole model. Class, level and column records are built in a scratch pool
// and linked by pointers, the naming routines work on them, and the final texts are copied to the
// source's pool. Everything the records point at must stay in place until zmname has returned.
int32_t ParmName(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  ZlevPrivatePool scratch{xmpoolc(0, 4096, 0)};
  if (!scratch.pool) qorOutOfMemory();
  MemPool* pool = scratch.pool;
  MemPool* out = h->source->pool;
  const int32_t n = nameWidth();
  const LevelizeModel* cm = m;
  // Class records: constructed effects first, then CLASS variables.
  const int32_t classes = m->eftCount + m->classCount;
  NameClass* rec = zmnalcl(std::max(classes, 1), pool);
  if (!rec) qorOutOfMemory();
  // Mirrors the linked level list of each record by position, so a column can reach level l
  // directly instead of walking the chain.
  std::vector<std::vector<NameLevel*>> levelsOf((size_t)std::max(classes, 1));
  auto addLevel = [&](int32_t r, const std::string& name, const std::string& label, const std::string& shortName,
                      const std::string& label2) {
    NameLevel* l = poolArray<NameLevel>(pool, 1);
    setField(l->name, 32, name);
    setField(l->label, 256, label);
    setField(l->shortName, 32, shortName);
    setField(l->label2, 256, label2);
    setField(l->prefixed, 32, "");
    l->owner = &rec[r];
    // New levels go to the tail, which keeps the chain in level order; only the first one is hung
    // on the record itself.
    if (!levelsOf[(size_t)r].empty()) levelsOf[(size_t)r].back()->next = l;
    else rec[r].levels = l;
    levelsOf[(size_t)r].push_back(l);
  };
  for (int32_t k = 0; k < m->eftCount; k++) {
    const LevelizeEft& x = cm->efts[k];
    const std::string nm = x.name ? std::string(x.name, (size_t)x.nameLength) : std::string();
    setField(rec[k].name, n, nm);
    setField(rec[k].label, 256, nm);
    rec[k].nfl = 0;
    for (int32_t l = 0; l < x.levelCount; l++) {
      std::string t = x.levelNames && x.levelNames[l] ? std::string(x.levelNames[l], (size_t)x.levelNameLengths[l]) : "";
      addLevel(k, t, t, t, t);
    }
  }
  for (int32_t j = 0; j < m->classCount; j++) {
    const LevelizeClassVar& v = m->classVars[j];
    const int32_t r = m->eftCount + j;
    // A variable without levels keeps its blank record. Skipping the slot instead would shift
    // every later variable, since columns find records at eftCount + j.
    if (v.levelCount <= 0) continue;
    setField(rec[r].name, n, varName(v));
    const std::string lab = varLabel(v);
    setField(rec[r].label, 256, lab.empty() ? varName(v) : lab);
    rec[r].nfl = v.hostVar ? v.hostVar->formatNameLength : 0;
    rec[r].cprefix = v.cprefix;
    rec[r].lprefix = v.lprefix;
    rec[r].numeric = v.hostVar && v.hostVar->type == QOR_VAR_NUMERIC ? 1 : 0;
    for (int32_t k = 0; k < v.levelCount; k++) {
      const std::string f = formatted(v, k);
      // The short name and second label start as the formatted value and are replaced by
      // parameterization. For the first level of a polynomial coding they become POLY1 and "POLY
      // 1"; a stored coding leaves both blank. The name and first label always keep the formatted
      // value.
      std::string sn = f, l2 = f;
      if (codedPrefix(v.paramCode)) {
        sn = levelName(v, k, false);
        l2 = levelName(v, k, true);
      } else if (v.paramCode == ZLEV_PARAM_STORED) {
        sn.clear();
        l2.clear();
      }
      addLevel(r, f, f, sn, l2);
    }
  }
  // Sized once before any address is taken, because columns keep pointers to these elements.
  std::vector<NameCont> conts((size_t)std::max(m->contCount, 1));
  for (int32_t c = 0; c < m->contCount; c++) {
    setField(conts[(size_t)c].name, 32, varName(m->contVars[c]));
    setField(conts[(size_t)c].label, 256, varLabel(m->contVars[c]));
  }
  std::vector<NameColumn> cols((size_t)std::max(m->columnCount, 1));
  std::vector<std::vector<NameLevel*>> colLevels((size_t)std::max(m->columnCount, 1));
  std::vector<std::vector<NameCont*>> colConts((size_t)std::max(m->columnCount, 1));
  // Here too the stored length counts one extra character, so a length of 1 is treated as no
  // separator.
  const bool hasSep = m->interactionSeparator && m->interactionSeparatorLength > 1;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& eff = m->effects[e];
    for (int32_t i = 0; i < eff.columnCount; i++) {
      const int32_t D = eff.firstColumn + i;
      if (D < 0 || D >= m->columnCount) continue;
      NameColumn& col = cols[(size_t)D];
      const int32_t* row = eff.columnTable && eff.columnTableWidth > 0
                               ? eff.columnTable + (int64_t)i * eff.columnTableWidth
                               : nullptr;
      for (int32_t k = 0; k < eff.eftCount; k++) {
        // Without a column table, column i stands for level i of each constructed effect, while
        // CLASS variables get no level at all. An index outside the level list becomes a null
        // entry, so the position in the column is still counted.
        const int32_t l = row ? row[k] : i;
        const auto& lv = levelsOf[(size_t)eff.efts[k]];
        colLevels[(size_t)D].push_back(l >= 0 && l < (int32_t)lv.size() ? lv[(size_t)l] : nullptr);
      }
      for (int32_t j = 0; j < eff.classCount; j++) {
        const int32_t l = row ? row[eff.eftCount + j] : -1;
        const auto& lv = levelsOf[(size_t)(m->eftCount + eff.classVars[j])];
        colLevels[(size_t)D].push_back(l >= 0 && l < (int32_t)lv.size() ? lv[(size_t)l] : nullptr);
      }
      for (int32_t c = 0; c < eff.contCount; c++) colConts[(size_t)D].push_back(&conts[(size_t)eff.contVars[c]]);
      // The pointers are taken only after the lists of this column are complete, since a push_back
      // may move their storage.
      col.levels = colLevels[(size_t)D].data();
      col.nways = (int32_t)colLevels[(size_t)D].size();
      col.conts = colConts[(size_t)D].data();
      col.contCount = (int32_t)colConts[(size_t)D].size();
      // Constructed effects come first in the level list, so the leading entries are those plus
      // the crossed CLASS variables.
      col.leading = eff.eftCount + eff.crossedCount;
      col.sepint = hasSep ? m->interactionSeparator : nullptr;
      col.sepintLength = hasSep ? m->interactionSeparatorLength - 1 : 0;
      col.funcNum = e;
      col.effectNum = i;
    }
  }
  // Runs after all levels are linked and before zmname, whose results are read from the name and
  // label fields of cols below.
  zmnprcl(rec, classes);
  zmname(cols.data(), m->columnCount);
  m->parmNames = poolArray<char*>(out, m->columnCount);
  m->parmLabels = poolArray<char*>(out, m->columnCount);
  // Column 0 is the intercept only if the model has not excluded it and the first effect has no
  // variables or constructed effects of its own.
  const bool intercept = !(m->flags & QOR_LEV_NO_INTERCEPT) && m->effectCount > 0 && m->effects[0].classCount == 0 &&
                         m->effects[0].contCount == 0 && m->effects[0].eftCount == 0;
  for (int32_t D = 0; D < m->columnCount; D++) {
    std::string name, label;
    if (D == 0 && intercept) {
      name = label = "Intercept";
    } else {
      name = validName(std::string(cols[(size_t)D].name, (size_t)qorNameTrimmed(cols[(size_t)D].name, 32)));
      label = std::string(cols[(size_t)D].label, (size_t)qorNameTrimmed(cols[(size_t)D].label, 256));
    }
    m->parmNames[D] = poolText(out, name);
    m->parmLabels[D] = poolText(out, label);
    m->parmNameWidth = std::max(m->parmNameWidth, (int32_t)name.size());
    m->parmLabelWidth = std::max(m->parmLabelWidth, (int32_t)label.size());
  }
  return 0;
}

// Entry point for naming the columns. The maximum widths restart at zero because both styles only
// ever raise them. With labelNaming 0 the list is ignored and every column is named.
int32_t zlevParmName(LevelizeHandle* h, int32_t n, const int32_t* list) {
  LevelizeModel* m = h->model;
  m->parmNameWidth = 0;
  m->parmLabelWidth = 0;
  if (m->labelNaming == 0) return ParmName(h);
  MemPool* pool = h->source->pool;
  // The arrays cover all columns and start zeroed, so columns of effects outside the request keep
  // null names and labels.
  m->parmNames = poolArray<char*>(pool, m->columnCount);
  m->parmLabels = poolArray<char*>(pool, m->columnCount);
  auto named = [&](int32_t k) { return n <= 0 ? k : list[k]; };
  const int32_t count = n <= 0 ? m->effectCount : n;
  // W must be known for the whole request before the first label is written, hence two passes over
  // the same list.
  int32_t W = 0;
  for (int32_t k = 0; k < count; k++) {
    const int32_t e = named(k);
    if (e >= 0 && e < m->effectCount && m->effects[e].name) W = std::max(W, (int32_t)std::strlen(m->effects[e].name));
  }
  for (int32_t k = 0; k < count; k++) {
    const int32_t e = named(k);
    if (e >= 0 && e < m->effectCount) zlevEfParmLabel(m, pool, e, W);
  }
  return 0;
}

}  // extern "C"
