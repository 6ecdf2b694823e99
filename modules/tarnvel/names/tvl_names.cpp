// Names of effects, effect levels and parameters. A whole output table binds
// its columns once to the state's buffers and these routines refill them row
// by row.
#include "names/tvl_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "state/tvl_exit.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/services/compiler_types.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

// Fills text buffers with effect names, CLASS level texts and raw level values, and sizes those
// buffers. tvlAllocNameBuffers must run before tvlnamp and tvlnamx, which write to the buffers and
// use the widths it leaves in the state. tvlnam1 and tvlnam2 share levelNames, which spreads a
// level over one slot per CLASS variable, while tvlname joins it into one string. tvlnamp walks
// the fixed-effect columns through tvlnam1, and tvlnamx generates the names once to measure them.
// tvlsynm stands apart and turns a compiler symbol into a variable descriptor.
extern "C" const double tvlMissingValue = qorMissing();

namespace {

// This is both the number of blanks written before a name and the limit for a joined name, so a
// caller's name buffer needs at least this many bytes: 232 when the longest effect name has 32.
int32_t nameWidth(const LevelizeModel* m) { return m->maxEffectNameLength + 200; }

// Length of text without trailing blanks (and NULs).
int32_t stripped(const char* text, int32_t n) {
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == 0)) n--;
  return n;
}

// The state the model's callbacks reach (set before its levelization pass).
TvlProcState* stateOf(const LevelizeModel* m) {
  // The pointer travels as an integer in the context field; a zero field gives null, which the
  // users of this result test.
  return reinterpret_cast<TvlProcState*>((intptr_t)m->levelFilterContext);
}

// Row of the effect's level table for a level: the level indexes of its
// constructed parts, then of its CLASS variables.
const int32_t* levelRow(const LevelizeEffect& e, int32_t level, int32_t* eftOffset) {
  // With one constructed part and two CLASS variables, row[0] is the part's level and row[1] and
  // row[2] are the variables' levels, so the offset is 1. Without a column table the row holds
  // CLASS levels alone and the offset is 0.
  if (e.columnTable && e.columnTableWidth > 0) {
    *eftOffset = e.eftCount;
    return e.columnTable + (int64_t)level * e.columnTableWidth;
  }
  *eftOffset = 0;
  return e.levelTable ? e.levelTable + (int64_t)level * e.classCount : nullptr;
}

// The indexes in e.efts count within this model's efts array, so they must not be applied to
// another model.
const LevelizeModel* componentModel(const LevelizeEffect& e) { return e.eftTable ? e.eftTable : e.model; }

// The constructed parts' level texts into the state's slots.
void constructedTexts(LevelizeModel* m, const LevelizeEffect& e, const int32_t* row, bool blank) {
  TvlProcState* s = stateOf(m);
  const LevelizeModel* cm = componentModel(e);
  if (!s || !s->eftLevelText || !cm || !row) return;
  if (blank) std::memset(s->eftLevelText, ' ', (size_t)s->eftSlotWidth * (size_t)cm->eftCount);
  for (int32_t k = 0; k < e.eftCount; k++) {
    const LevelizeEft& x = cm->efts[e.efts[k]];
    const int32_t l = row[k];
    char* slot = s->eftLevelText + (int64_t)e.efts[k] * s->eftSlotWidth;
    // The slot is blanked even when the buffer as a whole is kept, since a shorter text would
    // otherwise leave the tail of the one before it. A level out of range leaves the slot blank.
    std::memset(slot, ' ', (size_t)s->eftSlotWidth);
    if (x.levelNames && l >= 0 && l < x.levelCount && x.levelNames[l])
      std::memcpy(slot, x.levelNames[l], (size_t)std::min(x.levelNameLengths[l], s->eftSlotWidth));
  }
}

// Writes the effect name padded with blanks, without a terminating NUL, and returns its length.
// The slots are indexed by the CLASS variable's position in the model, not in the effect, so a
// bound output column stays with one variable across effects. levelText, lengths and raw may be
// null, name may not. A negative level or an effect without a level table gives the name alone.
int32_t levelNames(char* name, char* levelText, int32_t* lengths, const double** raw, LevelizeModel* m,
                   int32_t effect, int32_t level, int32_t slotWidth, int32_t keep, bool allFormatted) {
  const LevelizeEffect& e = m->effects[effect];
  const int32_t width = nameWidth(m);
  std::memset(name, ' ', (size_t)width);
  const int32_t nameLength = e.name ? std::min((int32_t)std::strlen(e.name), width) : 0;
  if (nameLength > 0) std::memcpy(name, e.name, (size_t)nameLength);
  // With keep set, the slots of variables outside this effect retain what earlier calls put there;
  // the effect's own slots are blanked one by one further down. Level -1 blanks everything
  // regardless of keep.
  const bool blank = !(keep && level != -1);
  if (blank) {
    if (levelText) std::memset(levelText, ' ', (size_t)slotWidth * (size_t)m->classCount);
    for (int32_t j = 0; j < m->classCount; j++) {
      if (lengths) lengths[j] = 0;
      if (raw) raw[j] = &tvlMissingValue;
    }
  }
  if (level < 0) return nameLength;
  int32_t eftOffset = 0;
  const int32_t* row = levelRow(e, level, &eftOffset);
  if (!row) return nameLength;
  for (int32_t j = 0; j < e.classCount; j++) {
    const int32_t var = e.classVars[j];
    LevelizeClassVar& v = m->classVars[var];
    const int32_t l = row[eftOffset + j];
    char* slot = levelText ? levelText + (int64_t)var * slotWidth : nullptr;
    if (slot) std::memset(slot, ' ', (size_t)slotWidth);
    if (l < 0 || l >= v.levelCount) continue;
    const bool character = v.hostVar && v.hostVar->type == QOR_VAR_CHARACTER;
    const char* text;
    int32_t n;
    // Here tvlnam1 and tvlnam2 part: the first takes a character variable's stored value, the
    // second its formatted text. Numeric variables use the formatted text in both.
    if (character && !allFormatted && v.levelValues) {
      text = v.levelValues[l].text;
      n = text ? stripped(text, (int32_t)v.levelValues[l].length) : 0;
    } else {
      text = v.levelTexts ? v.levelTexts[l] : nullptr;
      n = text ? stripped(text, v.formatWidth) : 0;
    }
    n = std::min(n, slotWidth);
    if (slot && n > 0) std::memcpy(slot, text, (size_t)n);
    if (lengths) lengths[var] = n;
    // The pointer leads into the model's own level values, so it holds only as long as they do.
    // Character variables get the missing value, as they have no number to show.
    if (raw) raw[var] = !character && v.levelValues ? &v.levelValues[l].number : &tvlMissingValue;
  }
  const TvlProcState* st = stateOf(m);
  // The constructed slots of other effects are blanked too, unless keep is set and the caller
  // passed the state's constructed-text buffer itself as levelText.
  constructedTexts(m, e, row, !(keep && st && levelText == st->eftLevelText));
  return nameLength;
}

LevelizeModel* sideModel(const TvlProcState* s, const TvlRandomEffect& r) {
  return r.side == 0 ? s->gSideModel : s->rSideModel;
}

}  // namespace

extern "C" {

int32_t tvlnam1(char* name, char* levelText, int32_t* lengths, const double** raw, LevelizeModel* m, int32_t effect,
                int32_t level, int32_t slotWidth, int32_t keep) {
  return levelNames(name, levelText, lengths, raw, m, effect, level, slotWidth, keep, false);
}

int32_t tvlnam2(char* name, char* levelText, int32_t* lengths, const double** raw, LevelizeModel* m, int32_t effect,
                int32_t level, int32_t slotWidth, int32_t keep) {
  return levelNames(name, levelText, lengths, raw, m, effect, level, slotWidth, keep, true);
}

// Joins the name, the constructed parts' texts and the CLASS level texts with single blanks: name
// A*B with levels 1 and 2 gives "A*B 1 2" and returns 7. The buffer is padded with blanks, not
// terminated, so callers must use the returned length.
int32_t tvlname(char* buffer, LevelizeModel* m, int32_t effect, int32_t level, int32_t suppressName) {
  const LevelizeEffect& e = m->effects[effect];
  const int32_t width = nameWidth(m);
  std::memset(buffer, ' ', (size_t)width);
  int32_t at = 0;
  auto put = [&](const char* text, int32_t n) {
    // A text that does not fit is left out whole rather than cut.
    if (n <= 0 || at + n > width) return false;
    std::memcpy(buffer + at, text, (size_t)n);
    at += n;
    if (at < width) at++;  // the separating blank
    return true;
  };
  if (!suppressName && e.name) put(e.name, (int32_t)std::strlen(e.name));
  int32_t eftOffset = 0;
  const int32_t* row = level >= 0 ? levelRow(e, level, &eftOffset) : nullptr;
  const LevelizeModel* cm = componentModel(e);
  bool room = true;
  for (int32_t k = 0; row && cm && room && k < eftOffset; k++) {
    const LevelizeEft& x = cm->efts[e.efts[k]];
    const int32_t l = row[k];
    if (x.levelNames && l >= 0 && l < x.levelCount && x.levelNames[l]) room = put(x.levelNames[l], x.levelNameLengths[l]);
  }
  for (int32_t j = 0; row && room && j < e.classCount; j++) {
    const LevelizeClassVar& v = m->classVars[e.classVars[j]];
    const int32_t l = row[eftOffset + j];
    if (l < 0 || l >= v.levelCount || !v.levelTexts) continue;
    room = put(v.levelTexts[l], stripped(v.levelTexts[l], v.formatWidth));
  }
  // The position already stands past the separating blank after the last text, so that blank is
  // taken off the length.
  return stripped(buffer, at);
}

// The output arguments are a cursor the caller keeps between calls: start with column 0, which
// sets them, then pass each column in turn. With effects of 1 and 3 columns, column 0 is level 0
// of the first, column 1 moves to level 0 of the second, and column 3 is its level 2. The column
// after the last one gives the scale row.
int32_t tvlnamp(TvlProcState* s, int64_t column, LevelizeModel** model, int32_t* effect, int32_t* start,
                int32_t* level, int32_t* levels) {
  LevelizeModel* m = s->levelizer.model;
  if (column == 0) {
    *model = m;
    *effect = 0;
    *start = 0;
    *level = -1;
    *levels = m && m->effectCount > 0 && s->xColumns > 0 ? m->effects[0].columnCount : 0;
  }
  if (column < s->xColumns && m) {
    ++*level;
    // Past the effect's last column: the next effect with columns.
    while (*level >= *levels && *effect + 1 < m->effectCount) {
      ++*effect;
      *level = 0;
      *levels = m->effects[*effect].columnCount;
    }
    *start = m->effects[*effect].firstColumn;
    // More columns than the effects hold: the name alone, never a level past the table.
    if (*level >= *levels)
      return tvlnam1(s->nameText, s->levelText, s->levelTextLength, s->rawValues, m, *effect, -1, s->slotWidth, 0);
    return tvlnam1(s->nameText, s->levelText, s->levelTextLength, s->rawValues, m, *effect, *level, s->slotWidth, 0);
  }
  // The scale row.
  const int32_t width = m ? nameWidth(m) : 200;
  // The negative width left-justifies the word and pads it with blanks like the other names. The
  // extra byte is for the terminator, which the name buffer has room for; the 5 returned below is
  // the word's length.
  std::snprintf(s->nameText, (size_t)width + 1, "%*s", -width, "Scale");
  if (s->levelText) std::memset(s->levelText, ' ', (size_t)s->slotWidth * (size_t)s->classVarCount);
  for (int32_t j = 0; j < s->classVarCount; j++) {
    if (s->levelTextLength) s->levelTextLength[j] = 0;
    if (s->rawValues) s->rawValues[j] = &tvlMissingValue;
  }
  return 5;
}

// Measures by generating the names into the shared buffers, so it overwrites whatever row they
// held. Of the three width arrays, the first receives the widths to use, the second those of the
// fixed effects and the third those of the random effects.
int32_t tvlnamx(TvlProcState* s) {
  const int32_t n = s->classVarCount;
  int32_t* result = s->widths[0];
  int32_t* fixed = s->widths[1];
  int32_t* random = s->widths[2];
  s->fixedNameWidth = s->randomNameWidth = s->nameWidth = 0;
  for (int32_t j = 0; j < n; j++) fixed[j] = random[j] = 0;
  LevelizeModel* model = nullptr;
  int32_t effect = 0, start = 0, level = 0, levels = 0;
  for (int64_t c = 0; c < s->xColumns; c++) {
    const int32_t len = tvlnamp(s, c, &model, &effect, &start, &level, &levels);
    s->fixedNameWidth = std::max(s->fixedNameWidth, len);
    for (int32_t j = 0; j < n; j++) fixed[j] = std::max(fixed[j], s->levelTextLength[j]);
  }
  for (int32_t j = 0; j < n; j++) result[j] = fixed[j];
  if (s->randomRecordCount > 0 && s->randomRecords) {
    const LevelizeEffect* previous = nullptr;
    for (int32_t b = 0; b < s->randomRecordCount; b++) {
      const TvlRandomEffect& r = s->randomRecords[b];
      // Neighbouring records that share an effect are measured once, and radial smoothers are not
      // measured at all.
      if (r.effect == previous || r.structure == TVL_COV_RSMOOTH) {
        previous = r.effect;
        continue;
      }
      previous = r.effect;
      LevelizeModel* m = sideModel(s, r);
      if (!m || !r.effect) continue;
      // tvlnam1 takes an index, which is the effect's distance from the start of its side's
      // effects array.
      const int32_t e = (int32_t)(r.effect - m->effects);
      if (e < 0 || e >= m->effectCount) continue;
      for (int32_t l = 0; l < r.effect->levelCount; l++) {
        const int32_t len =
            tvlnam1(s->nameText, s->levelText, s->levelTextLength, s->rawValues, m, e, l, s->slotWidth, 0);
        s->randomNameWidth = std::max(s->randomNameWidth, len);
        for (int32_t j = 0; j < n; j++) random[j] = std::max(random[j], s->levelTextLength[j]);
      }
    }
    // A variable 4 wide in the fixed effects and 7 wide in the random ones gets 7.
    for (int32_t j = 0; j < n; j++) result[j] = std::max(fixed[j], random[j]);
  }
  s->nameWidth = std::max(s->fixedNameWidth, s->randomNameWidth);
  if (const TvlResponseDesc* r = s->response)
    if (const LevelizeClassVar* v = r->classVar) {
      const bool character = v->hostVar && v->hostVar->type == QOR_VAR_CHARACTER;
      int32_t widest = 0;
      for (int32_t l = 0; l < v->levelCount; l++) {
        // The same choice between stored value and formatted text as in tvlnam1, so the measured
        // width matches what that routine would print.
        const int32_t w = character && v->levelValues
                              ? stripped(v->levelValues[l].text, (int32_t)v->levelValues[l].length)
                              : v->levelTexts ? stripped(v->levelTexts[l], v->formatWidth) : 0;
        widest = std::max(widest, w);
      }
      if (r->classPosition >= 0 && r->classPosition < n) result[r->classPosition] = std::max(result[r->classPosition], widest);
    }
  s->namesMeasured = 1;
  return s->nameWidth;
}

// Null is returned both when the name cannot be allocated and when the symbol has no attributes.
// In the second case the descriptor already has its name, type and length, so d->name tells the
// two apart. Name and label are allocated from the pool and last only as long as it does.
const CmpSymbolAttributes* tvlsynm(const CmpSymbol* sym, QorVarDesc* d, MemPool* pool) {
  std::memset(d, 0, sizeof *d);
  char* name = static_cast<char*>(vmalcp_handler(pool, sym->length + 1, 0x3006));
  if (!name) return nullptr;
  std::memcpy(name, sym->name, (size_t)sym->length);
  name[sym->length] = 0;
  d->name = name;
  d->nameLength = sym->length;
  std::memset(d->nameBuffer, ' ', sizeof d->nameBuffer);
  // The fixed buffer is padded with blanks and cut at its size, while d->name keeps the full name.
  std::memcpy(d->nameBuffer, name, (size_t)std::min<int32_t>(sym->length, (int32_t)sizeof d->nameBuffer));
  d->number = sym->variable;
  const CmpSymbolAttributes* a = sym->attributes;
  if (sym->type == 'c') {
    d->type = QOR_VAR_CHARACTER;
    d->length = a && a->declaredLength > 0 ? a->declaredLength : sym->size;
  } else {
    d->type = QOR_VAR_NUMERIC;
    d->length = 8;
  }
  d->displayLength = d->length;
  if (!a) return nullptr;
  if (a->labelLength > 0 && a->label) {
    char* label = static_cast<char*>(vmalcp_handler(pool, a->labelLength + 1, 0x3006));
    if (label) {
      std::memcpy(label, a->label, (size_t)a->labelLength);
      d->label = label;
      d->labelLength = a->labelLength;
    }
  }
  if (a->formatName && a->formatNameLength > 0) {
    // The width and decimals the name carries go; the first character stays.
    int32_t n = a->formatNameLength;
    while (n > 1 && ((a->formatName[n - 1] >= '0' && a->formatName[n - 1] <= '9') || a->formatName[n - 1] == '.')) n--;
    // Taken before the name is cut to its buffer, as a long name would otherwise look as if it had
    // carried a width.
    const bool digitsRemoved = n < a->formatNameLength;
    n = std::min<int32_t>(n, (int32_t)sizeof d->formatName);
    std::memcpy(d->formatName, a->formatName, (size_t)n);
    d->formatNameLength = (int16_t)n;
    // An explicit width wins. Otherwise COMMA12.2 is stored as COMMA, and the digits up to the
    // period give 12.
    int32_t width = a->formatWidth;
    if (width <= 0 && digitsRemoved) {
      // The width written in the name: its digits before the period.
      for (int32_t k = n; k < a->formatNameLength && a->formatName[k] >= '0' && a->formatName[k] <= '9'; k++)
        width = width * 10 + (a->formatName[k] - '0');
    }
    d->formatWidth = width;
    if (digitsRemoved && width > 0) d->formattedWidth = width;
  }
  d->formatDecimals = a->formatDecimals;
  return a;
}

}  // extern "C"

// Needs the models to be complete, since one set of buffers serves all five and is sized by the
// largest of them. The buffers belong to the BY-group pool, and the pointers in the state are good
// only while it lasts.
void tvlAllocNameBuffers(TvlProcState* s) {
  LevelizeModel* models[] = {s->levelizer.model, s->gSideModel, s->rSideModel, s->subjectModel, s->groupModel};
  int32_t classes = 0, names = 0, slot = 0, efts = 0, eftWidth = 0;
  for (LevelizeModel* m : models) {
    if (!m) continue;
    classes = std::max(classes, m->classCount);
    names = std::max(names, nameWidth(m));
    for (int32_t j = 0; j < m->classCount; j++) {
      const LevelizeClassVar& v = m->classVars[j];
      slot = std::max(slot, v.formatWidth);
      // The stored value of a character variable can be longer than its formatted text, and
      // tvlnam1 copies the stored value.
      if (v.hostVar && v.hostVar->type == QOR_VAR_CHARACTER) slot = std::max(slot, (int32_t)v.hostVar->length);
    }
    efts = std::max(efts, m->eftCount);
    for (int32_t k = 0; k < m->eftCount; k++) eftWidth = std::max(eftWidth, m->efts[k].maxLevelNameLength);
  }
  int64_t lengths = 0;
  if (LevelizeModel* m = s->levelizer.model)
    for (int32_t j = 0; j < m->classCount; j++)
      if (const QorVarDesc* d = m->classVars[j].hostVar) lengths += d->length;
  s->classVarCount = classes;
  s->slotWidth = std::max(slot, 1);
  // Host variable lengths of 8 and 20 ask for 228 bytes; if the widest name area is 232, that is
  // taken instead.
  s->scratchLength = (int32_t)std::max<int64_t>(lengths + 200, names);
  MemPool* pool = s->byGroupPool;
  auto alloc = [&](int64_t bytes) {
    void* p = vmalcp_handler(pool, bytes > 0 ? bytes : 8, 0x3006);
    if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    return p;
  };
  s->nameText = static_cast<char*>(alloc(s->scratchLength + 1));
  s->levelText = static_cast<char*>(alloc((int64_t)s->slotWidth * classes));
  // One block serves four integer arrays of one entry per variable: the text lengths, then the
  // three width arrays. With 3 variables it has 12 entries, and the width arrays start at 3, 6 and
  // 9.
  int32_t* words = static_cast<int32_t*>(alloc(16 * (int64_t)classes));
  s->levelTextLength = words;
  for (int k = 0; k < 3; k++) s->widths[k] = words + (int64_t)(k + 1) * classes;
  s->rawValues = static_cast<const double**>(alloc((int64_t)sizeof(double*) * classes));
  for (int32_t j = 0; j < classes; j++) s->rawValues[j] = &tvlMissingValue;
  s->eftSlotWidth = eftWidth;
  // Stays null when no model has constructed parts with level names, which constructedTexts takes
  // as nothing to write.
  s->eftLevelText = efts > 0 && eftWidth > 0 ? static_cast<char*>(alloc((int64_t)eftWidth * efts)) : nullptr;
  s->namesMeasured = 0;
}
