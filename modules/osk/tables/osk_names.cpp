// Display names of effects, parameters and levels: the row slots behind the
// Effect and level columns of every parameter and LS-mean table, the widest
// names and levels that size those columns, and single-string names
// ("A*B a1 2") for line displays and graphs. Nothing here allocates.
#include <algorithm>
#include <cstring>

#include "core/osk_model_state.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "tables/osk_table.h"

namespace {

int32_t textLength(const char* s) { return s ? (int32_t)std::strlen(s) : 0; }

// The length is passed in because these texts are blank-padded to a fixed width. "ab" padded to 5
// gives 2, and an all-blank text gives 0.
int32_t stripped(const char* s, int32_t n) {
  while (n > 0 && s[n - 1] == ' ') n--;
  return n;
}

// The row of an effect's level table for one column: constructed-effect
// components first, then classification components. Null when the table has
// no such row. eftOffset receives where the classification part starts.
const int32_t* levelRow(const LevelizeEffect* e, int32_t column, int32_t* eftOffset) {
  *eftOffset = 0;
  if (column < 0) return nullptr;
  // A column table holds columnTableWidth codes per column, with the classification codes in the
  // last classCount places. With width 5 and classCount 3, column 4 starts at entry 20 and its
  // classification part 2 entries later.
  if (e->columnTable && e->columnTableWidth > 0) {
    if (column >= e->columnCount) return nullptr;
    *eftOffset = e->columnTableWidth > e->classCount ? e->columnTableWidth - e->classCount : 0;
    return e->columnTable + (int64_t)column * e->columnTableWidth;
  }
  // Without a column table the level table holds classification codes only, so eftOffset stays 0
  // and callers find no component codes in the row.
  if (e->levelTable && e->classCount > 0 && column < e->levelCount)
    return e->levelTable + (int64_t)column * e->classCount;
  return nullptr;
}

// Level codes come straight from the tables, so each is tested here before it indexes the texts or
// values of a variable.
bool validLevel(const LevelizeClassVar& v, int32_t level) { return level >= 0 && level < v.levelCount; }

// The formatted text of a level, without trailing blanks.
const char* formattedLevel(const LevelizeClassVar& v, int32_t level, int32_t* length) {
  // The text is measured by formatWidth rather than by a terminator. A variable without texts
  // gives null with length 0, which putSlot and BoundedText::put both accept.
  const char* t = v.levelTexts ? v.levelTexts[level] : nullptr;
  *length = t ? stripped(t, v.formatWidth) : 0;
  return t;
}

// The text shown in a level slot: formatted for a numeric variable, the raw
// text of a character variable (formatted when there are no raw values).
const char* slotLevel(const LevelizeClassVar& v, int32_t level, int32_t* length) {
  // A variable without a host description counts as numeric, so it shows its formatted text.
  const bool numeric = !v.hostVar || v.hostVar->type == QOR_VAR_NUMERIC;
  if (!numeric && v.levelValues && v.levelValues[level].text) {
    *length = stripped(v.levelValues[level].text, (int32_t)v.levelValues[level].length);
    return v.levelValues[level].text;
  }
  return formattedLevel(v, level, length);
}

// Character variables, and numeric ones without stored values, give the missing value.
double rawNumber(const LevelizeClassVar& v, int32_t level) {
  const bool numeric = !v.hostVar || v.hostVar->type == QOR_VAR_NUMERIC;
  return numeric && v.levelValues ? v.levelValues[level].number : qorMissing();
}

// Copies a level text into a slot of the given width; returns the width kept.
int32_t putSlot(char* slot, int32_t slotWidth, const char* text, int32_t length) {
  // The whole slot is blanked first, or a short level would keep the tail of a longer one written
  // before it. With a null text the call just clears the slot.
  std::memset(slot, ' ', (size_t)std::max(slotWidth, 0));
  const int32_t n = std::max(0, std::min(length, slotWidth));
  if (text && n > 0) std::memcpy(slot, text, (size_t)n);
  return n;
}

// Appends texts to a blank buffer of a fixed length; a text that would not
// fit is cut and the text ends in "...".
struct BoundedText {
  // The buffer must be blank over its whole length beforehand, because blank() only steps over a
  // character. The position never passes length, and once full is set further texts are ignored.
  char* buffer;
  int32_t length;
  int32_t at = 0;
  bool full = false;
  bool fits(int32_t n) const { return !full && at + n <= length; }
  void put(const char* s, int32_t n) {
    if (full || n <= 0) return;
    if (at + n <= length) {
      std::memcpy(buffer + at, s, (size_t)n);
      at += n;
      return;
    }
    // With length 10, position 6 and a text of 8, one character is kept, the dots take positions 7
    // to 9 and the position ends at 10.
    const int32_t keep = std::max(0, length - 3 - at);
    std::memcpy(buffer + at, s, (size_t)keep);
    // Near the end the dots move back over text already written: at position 9 of 10 nothing more
    // is kept and they start at 7.
    const int32_t dots = std::max(0, std::min(at + keep, length - 3));
    std::memcpy(buffer + dots, "...", (size_t)std::min(3, length));
    at = std::min(length, dots + 3);
    full = true;
  }
  void blank() {
    if (full) return;
    // Running out of room for a separator only sets full; no dots are added, since no text was
    // cut.
    if (at < length) at++;
    else full = true;
  }
};

}  // namespace

// Buffers given to zlmnameEffectName and zlmnameClassName must be at least this long, because both
// blank that many characters before writing. The names are measured as well, so a
// maxEffectNameLength that is too small cannot shorten the result.
int32_t zlmnameBufferLength(const LevelizeModel* m) {
  int32_t longest = m ? m->maxEffectNameLength : 0;
  for (int32_t e = 0; m && e < m->effectCount; e++) longest = std::max(longest, textLength(m->effects[e].name));
  return std::max(longest, 0) + 1024;
}

// Writes the effect name, padded with blanks and without a terminator, and fills the level slots.
// Slots are indexed by the model's class variable, not by position in the effect, so a variable
// keeps the same column whichever effect is shown. Returns the length of the name.
int32_t zlmnameEffectNam1(OskModelState* s, char* name, char* levels, int32_t* widths, double* values,
                          const LevelizeModel* m, const LevelizeEffect* e, int32_t level, int32_t keep) {
  const int32_t bufferLength = s && s->textBufferSize > 0 ? s->textBufferSize : zlmnameBufferLength(m);
  std::memset(name, ' ', (size_t)bufferLength);
  const int32_t nameLength = std::min(textLength(e->name), bufferLength);
  if (nameLength > 0) std::memcpy(name, e->name, (size_t)nameLength);

  const int32_t slotWidth = s ? s->nameWidth : 0;
  // Only the state's own area has a known total size. For a caller's area, one slot per class
  // variable is cleared.
  const bool ownArea = s && levels == s->levelNames;
  // A nonzero keep leaves the slots of variables outside this effect as they were, so calls can
  // build on each other; level -1 clears them regardless.
  const bool reset = keep == 0 || level == -1;
  if (reset) {
    if (levels) {
      const int64_t n = ownArea ? s->levelNamesSize : (int64_t)slotWidth * m->classCount;
      if (n > 0) std::memset(levels, ' ', (size_t)n);
    }
    for (int32_t k = 0; k < m->classCount; k++) {
      if (widths) widths[k] = 0;
      if (values) values[k] = qorMissing();
    }
  }

  int32_t eftOffset = 0;
  const int32_t* row = levelRow(e, level, &eftOffset);
  if (e->classCount > 0 && row && widths && levels) {
    for (int32_t j = 0; j < e->classCount; j++) {
      const int32_t k = e->classVars[j];
      const LevelizeClassVar& v = m->classVars[k];
      char* slot = levels + (int64_t)k * slotWidth;
      const int32_t lv = row[eftOffset + j];
      if (!validLevel(v, lv)) {
        putSlot(slot, slotWidth, nullptr, 0);
        widths[k] = 0;
        continue;
      }
      int32_t length = 0;
      const char* t = slotLevel(v, lv, &length);
      if (values) values[k] = rawNumber(v, lv);
      widths[k] = putSlot(slot, slotWidth, t, length);
    }
  }

  char* eftSlots = s ? s->eftLevelNames : nullptr;
  const int32_t eftWidth = s ? s->eftSlotWidth : 0;
  const LevelizeModel* cm = e->eftTable ? e->eftTable : m;
  if (eftSlots && eftWidth > 0 && cm->eftCount > 0) {
    // The clear is skipped when the state's whole level area was just blanked, which relies on the
    // component slots lying inside that area.
    if (!(reset && ownArea)) std::memset(eftSlots, ' ', (size_t)eftWidth * cm->eftCount);
    // The bound by eftOffset keeps classification codes from being read as component levels. It is
    // 0 for rows from a plain level table, so the loop does not run for them.
    for (int32_t k = 0; row && k < e->eftCount && k < eftOffset; k++) {
      const int32_t f = e->efts[k];
      const LevelizeEft& x = cm->efts[f];
      const int32_t j = row[k];
      if (j < 0 || j >= x.levelCount || !x.levelNames || !x.levelNameLengths || !x.levelNames[j]) continue;
      putSlot(eftSlots + (int64_t)f * eftWidth, eftWidth, x.levelNames[j], x.levelNameLengths[j]);
    }
  }
  return nameLength;
}

// Steps through the model's parameters one call at a time. The position lives in *effect, *level
// and *levelCount, while index only starts the walk and picks the override, so callers must go up
// from 0 without gaps and pass the same variables back. With effects of 1 and 3 columns, indexes 0
// to 3 give effect 0 level 0, then effect 1 levels 0, 1 and 2; index 4 returns 0.
int32_t zlmnameParName(OskModelState* s, int32_t index, const LevelizeModel** model, const LevelizeEffect** effect,
                       int32_t* level, int32_t* levelCount) {
  if (index == 0) {
    *model = s->levelizedModel;
    const LevelizeModel* m = *model;
    *effect = m && m->effectCount > 0 ? &m->effects[0] : nullptr;
    *level = -1;
    *levelCount = m && m->columnCount > 0 && *effect ? (*effect)->columnCount : 0;
  }
  const LevelizeModel* m = *model;
  if (!m || !*effect) return 0;
  // The start level of -1 makes the first call land on level 0. A first effect without columns
  // fails this test and is passed over at once.
  if (*level < *levelCount - 1) {
    ++*level;
  } else {
    const int64_t next = (*effect - m->effects) + 1;
    if (next >= m->effectCount) return 0;  // past the last parameter
    *effect = &m->effects[next];
    *level = 0;
    *levelCount = (*effect)->columnCount;
  }
  int32_t length = zlmnameEffectNam1(s, s->textBuffer, s->levelNames, s->levelWidths, s->levelValues, m, *effect,
                                     *level, 0);
  // Labels win over names when both are switched on, and a null entry keeps the built effect name.
  char* const* list = s->showLabels ? m->parmLabels : s->showNames ? m->parmNames : nullptr;
  if (!list || index < 0 || index >= m->columnCount || !list[index]) return length;
  const char* override = list[index];
  const int32_t n = std::min(textLength(override), s->textBufferSize);
  if (n > 0) {
    std::memset(s->textBuffer, ' ', (size_t)s->textBufferSize);
    std::memcpy(s->textBuffer, override, (size_t)n);
  }
  return n;
}

// Walks all parameters once to find the widths of the name and level columns. widestName is set
// anew, while widestLevelWidths and widestOverrideName only grow from the values they already
// hold.
int32_t zlmnameMaxName(OskContext* ctx) {
  OskModelState* s = ctx ? static_cast<OskModelState*>(ctx->modelState) : nullptr;
  const LevelizeModel* m = s ? s->levelizedModel : nullptr;
  if (!m) return 0;
  int32_t widest = 0;
  const bool labels = s->showLabels && m->parmLabels;
  const bool names = s->showNames && m->parmNames;
  // Switched off so that zlmnameParName returns the length of the built name instead of the
  // override's; both kinds of width are wanted below.
  s->showLabels = s->showNames = 0;
  const LevelizeEffect* first = m->effectCount > 0 ? &m->effects[0] : nullptr;
  // The first effect counts as the intercept only if the model has one and the effect contains no
  // variables or components at all.
  const bool hideFirst = ctx->hideIntercept && !(m->flags & QOR_LEV_NO_INTERCEPT) && first &&
                         first->contCount == 0 && first->classCount == 0 && first->eftCount == 0;
  const LevelizeModel* cm = nullptr;
  const LevelizeEffect* e = nullptr;
  int32_t level = 0, levelCount = 0;
  for (int32_t p = 0; p < m->columnCount; p++) {
    const int32_t length = zlmnameParName(s, p, &cm, &e, &level, &levelCount);
    // The call above must still happen for a hidden intercept, since it starts the walk; only its
    // widths are left out.
    if (p == 0 && hideFirst) continue;
    widest = std::max(widest, length);
    if (s->widestLevelWidths && s->levelWidths)
      for (int32_t k = 0; k < m->classCount; k++)
        s->widestLevelWidths[k] = std::max(s->widestLevelWidths[k], s->levelWidths[k]);
    int32_t overrideLength = 0;
    char* const* list = labels ? m->parmLabels : names ? m->parmNames : nullptr;
    // A parameter without an override falls back to the length of its built name.
    if (list) overrideLength = list[p] ? textLength(list[p]) : length;
    s->widestOverrideName = std::max(s->widestOverrideName, overrideLength);
  }
  const int32_t r = s->responseIndex;
  // The response variable is measured level by level, whether or not an effect contains it.
  if (r >= 0 && r < m->classCount && s->widestLevelWidths) {
    for (int32_t j = 0; j < m->classVars[r].levelCount; j++)
      s->widestLevelWidths[r] = std::max(s->widestLevelWidths[r], zlmnameClassval(s, r, j));
  }
  // The switches are restored from the tests made before the walk, so one that was on without a
  // list behind it ends up off.
  s->showLabels = labels ? 1 : 0;
  s->showNames = names ? 1 : 0;
  s->widestName = widest;
  return widest;
}

// Fills the slot, width and value of class variable k alone and leaves the other slots untouched.
// A level out of range gives a blank slot, a missing value and width 0.
int32_t zlmnameClassval(OskModelState* s, int32_t k, int32_t level) {
  const LevelizeModel* m = s ? s->levelizedModel : nullptr;
  if (!m || k < 0 || k >= m->classCount || !s->levelValues || !s->levelWidths || !s->levelNames) return 0;
  const LevelizeClassVar& v = m->classVars[k];
  char* slot = s->levelNames + (int64_t)k * s->nameWidth;
  putSlot(slot, s->nameWidth, nullptr, 0);
  s->levelWidths[k] = 0;
  if (!validLevel(v, level)) {
    s->levelValues[k] = qorMissing();
    return 0;
  }
  int32_t length = 0;
  const char* t = slotLevel(v, level, &length);
  s->levelValues[k] = rawNumber(v, level);
  s->levelWidths[k] = putSlot(slot, s->nameWidth, t, length);
  return s->levelWidths[k];
}

int32_t zlmnameEffectName(char* buffer, const LevelizeModel* m, const LevelizeEffect* e, int32_t column,
                          int32_t omitName) {
  BoundedText out{buffer, zlmnameBufferLength(m)};
  std::memset(buffer, ' ', (size_t)out.length);
  const int32_t nameLength = textLength(e->name);
  // With omitName the room of the name is left blank, so the levels stand where they would with
  // it: for "A*B a1 2" the text a1 starts at position 4 either way.
  if (omitName) out.at = std::min(nameLength, out.length);
  else out.put(e->name, nameLength);
  out.blank();
  int32_t eftOffset = 0;
  const int32_t* row = levelRow(e, column, &eftOffset);
  const LevelizeModel* cm = e->eftTable ? e->eftTable : m;
  for (int32_t k = 0; k < e->eftCount; k++) {
    const LevelizeEft& x = cm->efts[e->efts[k]];
    const int32_t j = row && k < eftOffset ? row[k] : -1;
    const bool have = j >= 0 && j < x.levelCount && x.levelNames && x.levelNames[j];
    const int32_t n = have && x.levelNameLengths ? x.levelNameLengths[j] : 0;
    if (have) out.put(x.levelNames[j], n);
    // The separator is added even when the component has no level to show, so such a component
    // leaves an extra blank.
    out.blank();
  }
  if (row && e->classCount > 0) {
    for (int32_t j = 0; j < e->classCount && !out.full; j++) {
      const LevelizeClassVar& v = m->classVars[e->classVars[j]];
      const int32_t lv = row[eftOffset + j];
      if (!validLevel(v, lv)) continue;
      int32_t n = 0;
      const char* t = formattedLevel(v, lv, &n);
      // A classification level that does not fit ends the list as a whole, whereas the effect name
      // and component levels are cut with dots.
      if (!out.fits(n)) break;
      out.put(t, n);
      out.blank();
    }
  }
  if (out.full) return out.at;
  // Drops the separator after the last text: "A*B a1 2" stops at position 9 and returns 8.
  return out.at > 0 && buffer[out.at - 1] == ' ' ? out.at - 1 : out.at;
}

// Builds pairs of variable name and level, such as "A a1 B 2". A null selected takes every
// classification variable; otherwise selected is indexed by position in the effect and only
// positive entries are used.
int32_t zlmnameClassName(char* buffer, const LevelizeModel* m, const LevelizeEffect* e, const int32_t* selected,
                         int32_t column) {
  const int32_t length = zlmnameBufferLength(m);
  std::memset(buffer, ' ', (size_t)length);
  int32_t eftOffset = 0;
  const int32_t* row = levelRow(e, column, &eftOffset);
  if (e->classCount > 0 && !row) return 0;
  int32_t at = 0;
  for (int32_t j = 0; j < e->classCount; j++) {
    if (selected && selected[j] <= 0) continue;
    const LevelizeClassVar& v = m->classVars[e->classVars[j]];
    const int32_t lv = row[eftOffset + j];
    if (!validLevel(v, lv) || !v.hostVar) continue;
    int32_t n = 0;
    const char* t = formattedLevel(v, lv, &n);
    const int32_t nameLength = v.hostVar->nameLength;
    // A pair goes in whole or not at all, counting the blank after the name and the one after the
    // level. "A" with "a1" needs 5 characters and returns 4.
    if (at + nameLength + 1 + n + 1 > length) break;
    std::memcpy(buffer + at, v.hostVar->name, (size_t)nameLength);
    at += nameLength + 1;
    if (n > 0) std::memcpy(buffer + at, t, (size_t)n);
    at += n + 1;
  }
  return at - 1;
}
