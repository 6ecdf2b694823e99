// Tables that tie each design column of an effect to its levels: the coded
// table of the CLASS part under fixed levels, the column table with the
// constructed-component levels in front, the inverse member maps, and the
// level values and label lengths of a column.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "constructed_internal.h"
#include "qor/effects/effect_columns.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"

namespace {

// Builds, for an effect, a table with one row per design column that names the levels behind that
// column, and reads such rows back as level numbers, level values and label lengths. Under fixed
// levels zlevLevelsAll first spells out the CLASS part as a coded table, then zlevLevelsAllOne
// puts the component levels in front. A row thus holds eftCount component entries followed by
// classCount CLASS entries, and the readers index it that way. A component entry is a column
// number within the component, so finding the members' own levels also takes the inverse maps.
void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

bool Fixed(const LevelizeModel* m) { return (m->flags & QOR_LEV_FIXED_LEVELS) != 0; }

// The level a coded column stands for: the reference level of the effect and
// reference codings has no column.
int32_t CodedLevel(const LevelizeClassVar& v, int32_t t, bool everyLevel) {
  // Without everyLevel, columns from refLevel on move up by one: with three levels and refLevel 1,
  // t = 0 and 1 stand for levels 0 and 2.
  if (everyLevel) return t;
  const int32_t code = v.paramCode;
  if ((code == 0 || code == 2 || code == 7) && t >= v.refLevel) return t + 1;
  return t;
}

// Rows over every nested combination (slowest, last nested fastest) and
// within it every combination of the crossed coded columns (last fastest).
void BuildCodedTable(LevelizeModel* m, LevelizeEffect& eff, int32_t e, MemPool* pool) {
  const int32_t w = eff.classCount;
  // Without an intercept the first variable of effect 0 keeps a column for every level. The radix
  // and CodedLevel both depend on this flag and must agree, or digits would map to wrong levels.
  const bool allFirst = e == 0 && (m->flags & QOR_LEV_NO_INTERCEPT);
  // One block holds both arrays, so releasing radix at the end releases digit too.
  int32_t* radix = static_cast<int32_t*>(Alloc(pool, 8 * (int64_t)w));
  int32_t* digit = radix + w;
  int64_t rows = 1;
  for (int32_t i = 0; i < w; i++) {
    const int32_t n = m->classVars[eff.classVars[i]].levelCount;
    const bool crossed = i < eff.crossedCount;
    // Crossed A with 3 levels and nested B with 2 levels give radices 2 and 2, hence 4 rows. A
    // radix of 0, from a crossed variable with a single level, leaves the table without rows.
    radix[i] = crossed && !(i == 0 && allFirst) ? n - 1 : n;
    rows *= radix[i];
  }
  eff.codedTable = static_cast<int32_t*>(Alloc(pool, 4 * rows * w));
  for (int32_t i = 0; i < w; i++) digit[i] = 0;
  for (int64_t r = 0; r < rows; r++) {
    int32_t* out = eff.codedTable + r * w;
    for (int32_t i = 0; i < w; i++) {
      const LevelizeClassVar& v = m->classVars[eff.classVars[i]];
      const bool crossed = i < eff.crossedCount;
      out[i] = crossed ? CodedLevel(v, digit[i], i == 0 && allFirst) : digit[i];
    }
    // Next combination: the last crossed variable fastest within the crossed
    // part, the crossed part fastest within the nested part.
    int32_t i = eff.crossedCount - 1;
    for (; i >= 0; i--) {
      if (++digit[i] < radix[i]) break;
      digit[i] = 0;
    }
    // The nested digits move only after the crossed digits have wrapped to 0. With one crossed and
    // one nested digit of radix 2, the rows run 00, 10, 01, 11.
    if (i >= 0) continue;
    for (i = w - 1; i >= eff.crossedCount; i--) {
      if (++digit[i] < radix[i]) break;
      digit[i] = 0;
    }
  }
  vmfree_handler(pool, radix, -1, 4);
}

// codedTable is filled by zlevLevelsAll, so under fixed levels it has to exist before
// zlevLevelsAllOne is called directly.
const int32_t* ClassPartTable(const LevelizeModel* m, const LevelizeEffect& eff) {
  return Fixed(m) ? eff.codedTable : eff.levelTable;
}

// The component indexes of an effect refer to eftTable when it has one, otherwise to its own
// model.
const LevelizeModel* ComponentModel(const LevelizeEffect* eff) { return eff->eftTable ? eff->eftTable : eff->model; }

// One less than the number of decimal digits of entry + 1: entry 8 gives 0, entry 9 gives 1. The
// extra half keeps the argument off exact powers of ten, where a rounded logarithm could land on
// the wrong side.
int32_t Digits(int32_t entry) { return (int32_t)std::floor(std::log10(entry + 1.5)); }

}  // namespace

extern "C" {

// scratch needs room for eftCount integers. The level and column counts must be final, because the
// row count and the multipliers are taken from them.
int32_t zlevLevelsAllOne(LevelizeHandle* h, LevelizeEffect* effect, int32_t* scratch, MemPool* pool) {
  LevelizeModel* m = h->model;
  LevelizeEffect& eff = *effect;
  const int32_t c = eff.eftCount;
  const int32_t* classPart = ClassPartTable(m, eff);
  if (c == 0) {
    // Without components the column table is the CLASS table itself, not a copy, so the two
    // pointers must not be released separately.
    eff.columnTable = const_cast<int32_t*>(classPart);
    eff.columnTableWidth = eff.classCount;
    return 0;
  }
  // Radix multipliers: the CLASS part fastest, the first component slowest.
  int32_t* M = scratch;
  // Components with 2 and 3 levels before 4 CLASS columns give M = {12, 4}. Column 17 then has
  // component levels 17 / 12 % 2 = 1 and 17 / 4 % 3 = 1, and CLASS row 17 % 4 = 1.
  M[c - 1] = eff.classColumnCount > 0 ? eff.classColumnCount : 1;
  for (int32_t k = c - 1; k >= 1; k--) M[k - 1] = M[k] * m->efts[eff.efts[k]].levelCount;
  const int32_t w = c + eff.classCount;
  eff.columnTableWidth = w;
  eff.columnTable = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)eff.columnCount * w));
  for (int32_t i = 0; i < eff.columnCount; i++) {
    int32_t* out = eff.columnTable + (int64_t)i * w;
    for (int32_t k = 0; k < c; k++) {
      const int32_t n = m->efts[eff.efts[k]].levelCount;
      out[k] = n > 0 ? (i / M[k]) % n : 0;
    }
    const int32_t r = i % M[c - 1];
    for (int32_t j = 0; j < eff.classCount; j++) out[c + j] = classPart ? classPart[(int64_t)r * eff.classCount + j] : -1;
  }
  return 0;
}

// A count of 0 or a null list means the whole model. Coded tables come first, since the second
// loop reads them; one that exists already is kept.
int32_t zlevLevelsAll(LevelizeHandle* h, int32_t count, const int32_t* list) {
  LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  const int32_t n = count > 0 && list ? count : m->effectCount;
  auto effectAt = [&](int32_t k) { return count > 0 && list ? list[k] : k; };
  int32_t widest = 1;
  for (int32_t k = 0; k < n; k++) {
    const int32_t e = effectAt(k);
    LevelizeEffect& eff = m->effects[e];
    if (Fixed(m) && eff.classCount > 0 && !eff.codedTable) BuildCodedTable(m, eff, e, pool);
    // One scratch array serves the whole run, so it is sized for the effect with the most
    // components.
    if (eff.eftCount > widest) widest = eff.eftCount;
  }
  int32_t* scratch = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)widest));
  for (int32_t k = 0; k < n; k++) zlevLevelsAllOne(h, &m->effects[effectAt(k)], scratch, pool);
  vmfree_handler(pool, scratch, -1, 4);
  return 0;
}

// Needs the member maps and level counts that zlevefti sets. Returns 1 when a needed size or map
// is absent or an allocation fails.
int32_t zlevMapEftLevInverse(MemPool* pool, LevelizeModel* m) {
  if (!pool) {
    Gcb* g = qorGcb();
    pool = g ? g->sessionPool : nullptr;
  }
  for (int32_t k = 0; k < m->eftCount; k++) {
    LevelizeEft& x = m->efts[k];
    if (x.type == QOR_EFT_MULTIMEMBER) {
      if (x.classCount <= 0 || x.levelCount <= 0 || !x.memberMaps) return 1;
      const int64_t size = (int64_t)x.classCount * x.levelCount;
      x.inverseMaps = static_cast<int32_t*>(Alloc(pool, 4 * size));
      if (!x.inverseMaps) return 1;
      for (int64_t i = 0; i < size; i++) x.inverseMaps[i] = -1;
      for (int32_t j = 0; j < x.classCount; j++) {
        const LevelizeClassVar& v = m->classVars[x.classVars[j]];
        if (!x.memberMaps[j]) continue;
        for (int32_t l = 0; l < v.levelCount; l++) {
          const int32_t c = x.memberMaps[j][l];
          // Row j, column c holds member j's own level, and stays -1 where the member lacks that
          // combined level. With 4 combined levels, memberMaps[1][0] = 2 sets entry 1 * 4 + 2 = 6
          // to 0. If two levels of a member share c, the later one stays.
          if (c >= 0 && c < x.levelCount) x.inverseMaps[(int64_t)j * x.levelCount + c] = l;
        }
      }
    } else if (x.type == QOR_EFT_COLLECTION && x.levelCount != x.contCount) {
      // Members with 2 and 3 columns give width 5 and the rows 0 1 -1 -1 -1 and -1 -1 0 1 2.
      const int32_t width = x.levelCount - x.contCount;
      if (x.classCount <= 0 || width <= 0) return 1;
      const int64_t size = (int64_t)x.classCount * width;
      x.columnLevels = static_cast<int32_t*>(Alloc(pool, 4 * size));
      if (!x.columnLevels) return 1;
      for (int64_t i = 0; i < size; i++) x.columnLevels[i] = -1;
      int32_t at = 0;
      for (int32_t j = 0; j < x.classCount; j++) {
        // The block width must match the one zlevefti counted and CollectionColumns fills.
        const int32_t n = m->classVars[x.classVars[j]].levelCount - (Fixed(m) ? 1 : 0);
        for (int32_t l = 0; l < n && at + l < width; l++) x.columnLevels[(int64_t)j * width + at + l] = l;
        at += n;
      }
    }
  }
  return 0;
}

// Needs columnTable from zlevLevelsAllOne. out receives classCount entries per multimember or
// collection component, one per lag and then the effect's own CLASS entries; splines and
// polynomials add nothing.
void zlevGetEfClassLevels(const LevelizeEffect* eff, int32_t i, int32_t* out) {
  const LevelizeModel* m = ComponentModel(eff);
  const int32_t* row = eff->columnTable + (int64_t)i * eff->columnTableWidth;
  int32_t at = 0;
  for (int32_t k = 0; k < eff->eftCount; k++) {
    const LevelizeEft& x = m->efts[eff->efts[k]];
    const int32_t entry = row[k];
    if (x.type == QOR_EFT_MULTIMEMBER) {
      for (int32_t j = 0; j < x.classCount; j++)
        out[at++] = x.inverseMaps ? x.inverseMaps[(int64_t)j * x.levelCount + entry] : -1;
    } else if (x.type == QOR_EFT_COLLECTION) {
      // The column counts the continuous members first; columnLevels covers
      // only the CLASS columns.
      const int32_t width = x.levelCount - x.contCount;
      // Negative for a column of a continuous member, for which each CLASS member gets -1.
      const int32_t c = entry - x.contCount;
      for (int32_t j = 0; j < x.classCount; j++)
        out[at++] = x.columnLevels && c >= 0 && c < width ? x.columnLevels[(int64_t)j * width + c] : -1;
    } else if (x.type == QOR_EFT_LAG) {
      out[at++] = entry;
    }
  }
  for (int32_t j = 0; j < eff->classCount; j++) out[at++] = row[eff->eftCount + j];
}

// texts and values are indexed by the model's CLASS variable number, not by position in the
// effect.
void zlevEfClassLevelTrue(const LevelizeModel* m, const LevelizeEffect* eff, const int32_t* row, char** texts,
                          double* values) {
  static const char* const kPrefix[11] = {nullptr, "OEFF", nullptr, "OREF", "POLY", "OPOLY",
                                          nullptr, nullptr, "OORD", nullptr, "OBATH"};
  for (int32_t j = 0; j < eff->classCount; j++) {
    const int32_t var = eff->classVars[j];
    const LevelizeClassVar& v = m->classVars[var];
    const int32_t entry = row[eff->eftCount + j];
    const int32_t code = v.paramCode;
    if (code >= 0 && code <= 10 && kPrefix[code]) {
      // Such an entry numbers a column, not a level, so it gets a made-up name counted from 1:
      // entry 2 under code 4 gives POLY3.
      if (texts && texts[var]) std::snprintf(texts[var], 32, "%s%d", kPrefix[code], entry + 1);
      continue;
    }
    // An entry outside the levels leaves the caller's text or value as it was.
    if (entry < 0 || entry >= v.levelCount || !v.levelValues) continue;
    if (v.hostVar && v.hostVar->type == QOR_VAR_CHARACTER) {
      if (texts && texts[var]) {
        const int64_t n = v.levelValues[entry].length;
        if (n > 0 && v.levelValues[entry].text) std::memcpy(texts[var], v.levelValues[entry].text, (size_t)n);
        // The buffer must hold the level's full length plus this terminator.
        texts[var][n > 0 ? n : 0] = '\0';
      }
    } else if (values) {
      values[var] = v.levelValues[entry].number;
    }
  }
}

// Component names come from the component model, CLASS variables from the model passed in.
int32_t zlevLenLevelLabel(const LevelizeModel* model, const LevelizeEffect* eff, const int32_t* row) {
  const LevelizeModel* cm = ComponentModel(eff);
  int32_t length = 0;
  for (int32_t k = 0; k < eff->eftCount; k++) {
    const LevelizeEft& x = cm->efts[eff->efts[k]];
    const int32_t entry = row[k];
    length += 1;
    if (x.levelNameLengths && entry >= 0 && entry < x.levelCount) length += x.levelNameLengths[entry];
  }
  for (int32_t j = 0; j < eff->classCount; j++) {
    const LevelizeClassVar& v = model->classVars[eff->classVars[j]];
    if (v.omitFromLabels) continue;
    const int32_t entry = row[eff->eftCount + j];
    const int32_t code = v.paramCode;
    if (code == 1 || code == 3 || code == 4 || code == 8) {
      // A separator, the four-letter prefix and the digits: entry 9 with OEFF takes 1 + 4 + 2 = 7,
      // which is 1 + 6. Five-letter prefixes take one more.
      length += Digits(entry) + 6;
    } else if (code == 5 || code == 10) {
      length += Digits(entry) + 7;
    } else {
      int32_t t = 0;
      if (entry >= 0 && entry < v.levelCount && v.levelTexts) {
        t = v.formatWidth;
        while (t > 0 && v.levelTexts[entry][t - 1] == ' ') t--;
      }
      // Trailing blanks do not count: AB in a width of 8 adds 3. An entry without a text still
      // adds the separator.
      length += 1 + t;
    }
  }
  return length;
}

}  // extern "C"
