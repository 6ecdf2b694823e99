// The fixed-value (AT) list of an EFFECTPLOT statement: each named model
// variable gets its fixed values (numbers, MIN, MAX, MEAN, MIDRANGE for
// continuous variables; level texts, ALL, REF or coded design-column values
// for classification variables).
//
// The grammar leaves the list in option slots 11 (the names, a text list), 8
// (the codes), 9 (per name the cumulative code count), 12 and 13 (number
// groups and their cumulative counts), 14 and 15 (text groups and theirs).
#include <cctype>
#include <cfloat>
#include <cstring>
#include <string>

#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/levelize_model.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"

using efp::fatal;

namespace {

// Returns null with a count of 0 when the slot is absent, is not a list or has no items. The cast
// is unchecked, so T must match the element type the grammar stores in that slot.
template <typename T>
const T* listOf(const ParsedStatement* s, int32_t k, int32_t* n) {
  const OptionSlot* o = efp::slot(s, k);
  *n = o && o->isList && o->items ? o->list.count : 0;
  return *n > 0 ? static_cast<const T*>(o->items) : nullptr;
}

// Never returns null. A request below one byte is raised to one, so an empty group still gets a
// block. The block belongs to the statement's pool and is not freed here.
void* take(EffectPlotVars* v, int64_t bytes) {
  void* p = vmalcp_handler(v->pool, bytes < 1 ? 1 : bytes, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}

std::string trimmed(const char* t, size_t n) {
  while (n > 0 && t[n - 1] == ' ') n--;
  return std::string(t, n);
}

// The caller passes a already trimmed; only the descriptor's blank-padded name is trimmed here.
// The unsigned char casts matter because toupper is undefined for negative values.
bool sameIgnoringCase(const std::string& a, const QorVarDesc* d) {
  if (!d || !d->name) return false;
  const std::string b = trimmed(d->name, (size_t)d->nameLength);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::toupper((unsigned char)a[i]) != std::toupper((unsigned char)b[i])) return false;
  return true;
}

// Builds a new array on each call and leaves the old one to the pool, so pointers taken earlier
// from at->values keep showing the shorter list.
void append(EffectPlotVars* v, EffectPlotAt* at, const double* values, int32_t n) {
  double* grown = static_cast<double*>(take(v, 8 * (int64_t)(at->count + n)));
  if (at->count > 0) std::memcpy(grown, at->values, 8 * (size_t)at->count);
  std::memcpy(grown + at->count, values, 8 * (size_t)n);
  at->values = grown;
  at->count += n;
}

bool usedByEffect(const LevelizeModel* m, int32_t classVar) {
  for (int32_t e = 0; e < m->effectCount; e++)
    for (int32_t k = 0; k < m->effects[e].classCount; k++)
      if (m->effects[e].classVars[k] == classVar) return true;
  return false;
}

}  // namespace

// Walks the names once while three cursors (codes, number groups, text groups) move forward across
// all of them. Each code that carries data must therefore consume exactly one group, or later
// names would read the wrong values. Errors go through fatal, which does not return, so the code
// after a check can rely on it.
void efpParseAtList(OskContext* b, const ParsedStatement* s, EffectPlotVars* v) {
  LevelizeModel* m = v->model;
  EffectPlotRequest* r = v->request;
  int32_t nNames = 0, nCodes = 0, nCodeEnds = 0, nNumbers = 0, nNumberEnds = 0, nTexts = 0, nTextEnds = 0;
  const char* const* names = listOf<const char*>(s, 11, &nNames);
  const int32_t* codes = listOf<int32_t>(s, 8, &nCodes);
  const int32_t* codeEnds = listOf<int32_t>(s, 9, &nCodeEnds);
  const double* numbers = listOf<double>(s, 12, &nNumbers);
  const int32_t* numberEnds = listOf<int32_t>(s, 13, &nNumberEnds);
  const char* const* texts = listOf<const char*>(s, 14, &nTexts);
  const int32_t* textEnds = listOf<int32_t>(s, 15, &nTextEnds);
  int32_t codeAt = 0, numberGroup = 0, textGroup = 0;
  // Turns cumulative counts into a half-open range and steps to the next group. With ends {3, 5},
  // the first call gives 0 to 3 and the second 3 to 5. Without an end entry, the range runs to the
  // last number.
  auto numberGroupRange = [&](int32_t* from, int32_t* to) {
    *from = numberGroup > 0 && numberGroup - 1 < nNumberEnds ? numberEnds[numberGroup - 1] : 0;
    *to = numberGroup < nNumberEnds ? numberEnds[numberGroup] : nNumbers;
    numberGroup++;
  };
  std::string seenClass;
  for (int32_t i = 0; i < nNames; i++) {
    const std::string name = trimmed(names[i], std::strlen(names[i]));
    int32_t var = -1;
    bool isClass = false;
    // Continuous variables are searched first, so they win over a classification variable of the
    // same name.
    for (int32_t j = 0; j < m->contCount && var < 0; j++)
      if (sameIgnoringCase(name, m->contVars[j].hostVar)) var = j;
    for (int32_t j = 0; j < m->classCount && var < 0; j++)
      if (sameIgnoringCase(name, m->classVars[j].hostVar)) {
        var = j;
        isClass = true;
      }
    // A classification variable must also occur in a model effect; a continuous one only has to be
    // in the model.
    if (var < 0 || (isClass && !usedByEffect(m, var))) fatal(b, 3000, 514, (int32_t)name.size(), name.c_str());
    // Continuous entries come first: with 2 continuous variables, classification variable 1 uses
    // entry 3.
    EffectPlotAt* at = &r->atValues[isClass ? m->contCount + var : var];
    // A repeated continuous variable adds to its earlier values, but a classification variable
    // that already has values ends the step.
    if (isClass && at->count > 0) fatal(b, 3000, 515, (int32_t)name.size(), name.c_str());
    const LevelizeClassVar& c = isClass ? m->classVars[var] : m->contVars[var];
    const int32_t end = i < nCodeEnds ? codeEnds[i] : nCodes;
    int32_t previous = 0;
    for (; codeAt < end && codeAt < nCodes; codeAt++) {
      const int32_t code = codes[codeAt];
      // Code -9 holds no data; it only marks the following -1 as coded column values. The continue
      // keeps the mark from being overwritten at the loop's end.
      if (code == -9) {
        previous = -9;
        continue;
      }
      if (code == -1 && previous != -9) {
        if (isClass) fatal(b, 3000, 651, (int32_t)name.size(), name.c_str());
        int32_t from = 0, to = 0;
        numberGroupRange(&from, &to);
        if (to > from) append(v, at, numbers + from, to - from);
      } else if (code == -1) {
        // Coded design-column values of a classification variable.
        const int32_t columns = v->allLevelCoding ? c.levelCount : c.levelCount - 1;
        int32_t from = 0, to = 0;
        numberGroupRange(&from, &to);
        const int32_t count = to - from;
        // Testing columns first avoids a remainder by zero, as for a one-level variable without
        // all-level coding.
        if (columns <= 0 || count % columns != 0) fatal(b, 3000, 606, count, (int32_t)name.size(), name.c_str(), columns);
        const int32_t settings = count / columns;
        const int32_t width = v->allLevelCoding ? columns : columns + 1;
        double* values = static_cast<double*>(take(v, 8 * (int64_t)settings * width));
        const int32_t ref = c.refLevel >= 0 && c.refLevel < c.levelCount ? c.refLevel : c.levelCount - 1;
        for (int32_t k = 0; k < settings; k++)
          for (int32_t j = 0, out = 0; j < columns; j++, out++) {
            // The numbers omit the reference column, so the output index jumps over it. With 3
            // levels and reference 1, the numbers 5 and 6 land in columns 0 and 2.
            if (!v->allLevelCoding && out == ref) out++;
            values[k * width + out] = numbers[from + k * columns + j];
          }
        at->values = values;
        // Counts whole vectors, not numbers: 6 numbers over 2 columns give 3 settings.
        at->count = settings;
        at->coded = 1;
        at->codedWidth = width;
        at->codedRefColumn = v->allLevelCoding ? -1 : ref;
      } else if (code >= -5 && code <= -2) {
        static const char* const kWords[] = {"MAX", "MIN", "MEAN", "MIDRANGE"};
        if (isClass) fatal(b, 3000, 518, kWords[-code - 2]);
        // With center 10 and halfRange 4, MAX gives 14, MIN 6 and MIDRANGE 10. No mean is computed
        // here; MEAN is recorded as -DBL_MAX.
        const double value = code == -2   ? c.center + c.halfRange
                             : code == -3 ? c.center - c.halfRange
                             : code == -4 ? -DBL_MAX
                                          : c.center;
        append(v, at, &value, 1);
      } else if (code == -6) {
        if (!isClass) fatal(b, 3000, 517, (int32_t)name.size(), name.c_str());
        if (previous == -9) fatal(b, 3000, 651, (int32_t)name.size(), name.c_str());
        const int32_t from = textGroup > 0 && textGroup - 1 < nTextEnds ? textEnds[textGroup - 1] : 0;
        const int32_t to = textGroup < nTextEnds ? textEnds[textGroup] : nTexts;
        textGroup++;
        for (int32_t t = from; t < to; t++) {
          const std::string want = trimmed(texts[t], std::strlen(texts[t]));
          int32_t level = -1;
          // The match is case-sensitive and ignores trailing blanks only. The level's index is
          // stored, not its text.
          for (int32_t l = 0; l < c.levelCount && level < 0; l++)
            if (c.levelTexts && trimmed(c.levelTexts[l], (size_t)c.formatWidth) == want) level = l;
          if (level < 0) fatal(b, 3000, 520, (int32_t)want.size(), want.c_str(), (int32_t)name.size(), name.c_str());
          const double value = level;
          append(v, at, &value, 1);
        }
      } else if (code == -7 || code == -8) {
        if (!isClass) fatal(b, 3000, 519, code == -7 ? "ALL" : "REF");
        // ALL and REF replace levels collected so far for this variable instead of adding to them.
        at->count = 0;
        if (code == -7) {
          for (int32_t l = 0; l < c.levelCount; l++) {
            const double value = l;
            append(v, at, &value, 1);
          }
        } else {
          // A reference level out of range falls back to the last level, as for coded values.
          const double value = c.refLevel >= 0 && c.refLevel < c.levelCount ? c.refLevel : c.levelCount - 1;
          append(v, at, &value, 1);
        }
        at->current = 0;
      }
      previous = code;
    }
    at->fromList = 1;
  }
}
