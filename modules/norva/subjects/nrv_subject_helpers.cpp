/*
 * Turns the current observation's effect values into subject and group indexes, and into
 * design-matrix rows that leave chosen effects out. ParSG stores the indexes one row per
 * observation and reads its own earlier rows back for continuous effects, so observations must
 * come in order. RemoveSG closes the column gaps of effects taken out of a model. The ParEF
 * functions refresh the effect values and write the columns of the kept effects side by side,
 * while ParEFSpansInHand relies on values already in place.
 */
#include "subjects/nrv_subject_helpers.h"

#include <cmath>
#include <cstring>

#include "qor/effects/levelize.h"
#include "qor/linalg/vector_kernels.h"

namespace {

// Spreads the level number and the value of a continuous effect apart so that
// different levels with equal values still differ.
constexpr double kLevelSpread = 0.98723;

// The index of a continuous entry: a new subject each time the value moves by
// more than tol from the value the last subject began with.
int32_t ContinuousIndex(double value, bool first, int64_t obs, int32_t i, int32_t count, const int32_t* index,
                        double* keys, double tol) {
  // The first observation has no earlier row to look at, so it sets the key and starts at index 0.
  if (first) {
    keys[i] = value;
    return 0;
  }
  int32_t k = 0;
  // Walks back to the latest observation with a valid index; negative ones are passed over.
  for (int64_t o = obs - 1; o >= 0; o--) {
    const int32_t prev = index[o * count + i];
    if (prev >= 0) {
      k = prev;
      break;
    }
  }
  // Compared with the value the subject began with, not with the previous one, so slow drift adds
  // up. With tol 0.5 the values 1.0, 1.4, 1.8 give 0, 0, 1. Going back to 1.0 then starts index 2
  // rather than reusing 0.
  if (std::fabs(value - keys[i]) > tol) {
    keys[i] = value;
    k++;
  }
  return k;
}

// Merge-style look-up: effectIndex must ascend and e must not decrease between calls, because walk
// only moves forward. Each list needs its own walk, starting at 0.
bool Listed(const SubjectEffectList* list, int32_t& walk, int32_t e) {
  if (!list) return false;
  while (walk < list->count && list->effectIndex[walk] < e) walk++;
  return walk < list->count && list->effectIndex[walk] == e;
}

// Two class variables may be different records of one data set variable, so the variable numbers
// are compared as well. The number 0 identifies nothing and never matches.
bool SameVariable(const LevelizeClassVar& x, const LevelizeClassVar& y) {
  if (&x == &y) return true;
  if (!x.hostVar || !y.hostVar) return false;
  return x.hostVar == y.hostVar || (x.hostVar->number == y.hostVar->number && x.hostVar->number != 0);
}

}  // namespace

extern "C" {

// Returns the subject index of the entry at position, or -1 when there are no subjects or position
// is outside them. subjectIndex and groupIndex need room for count entries in row obs, and the
// rows before it must still be there.
int32_t ParSG(LevelizeHandle* h, const SubjectEffectList* subjects, const SubjectEffectList* groups, int64_t obs,
              int32_t* firstObs, int32_t* subjectIndex, double tol, int32_t* counters1, int32_t* counters2,
              int32_t* groupIndex, double* subjectKeys, double* groupKeys, int32_t position, int32_t keepSecond) {
  const LevelizeModel* m = h->model;
  const bool first = firstObs && *firstObs != 0;
  int32_t result = -1;
  if (subjects) {
    const int32_t count = subjects->count;
    // Start of entry i in the counters, which lie end to end. With level counts 3 and 2, index 1
    // of the second entry is counted in element 4.
    int64_t block = 0;
    for (int32_t i = 0; i < count; i++) {
      const int32_t e = subjects->effectIndex[i];
      const LevelizeEffectValue& cur = m->effectValues[e];
      int32_t k;
      if (m->effects[e].contCount > 0) {
        // Value 5 at level 2 becomes 6.97446 and at level 3 becomes 7.96169, so the change of
        // level starts a new subject.
        const double value = (double)cur.level * kLevelSpread + cur.value;
        k = ContinuousIndex(value, first, obs, i, count, subjectIndex, subjectKeys, tol);
      } else {
        k = (int32_t)cur.level;
      }
      subjectIndex[obs * count + i] = k;
      const int32_t levels = subjects->levelCount ? subjects->levelCount[i] : 0;
      // An index outside its block belongs to no counter: counting it would
      // write into the next entry's block.
      if (k >= 0 && k < levels) {
        if (counters1) counters1[block + k]++;
        // keepSecond leaves the second set of counters as it is while the first goes on counting.
        if (counters2 && !keepSecond) counters2[block + k]++;
      }
      block += levels;
      if (i == position) result = k;
    }
  }
  if (groups) {
    const int32_t count = groups->count;
    for (int32_t i = 0; i < count; i++) {
      const int32_t e = groups->effectIndex[i];
      const LevelizeEffectValue& cur = m->effectValues[e];
      int32_t k;
      // Groups compare the plain value without the level spread, and they have no counters.
      if (m->effects[e].contCount > 0) k = ContinuousIndex(cur.value, first, obs, i, count, groupIndex, groupKeys, tol);
      else k = (int32_t)cur.level;
      groupIndex[obs * count + i] = k;
    }
  }
  // Cleared only here, because both the subject and the group loop need to know that this is the
  // first observation.
  if (first) *firstObs = 0;
  return result;
}

// With 1, 3 and 2 columns starting at 0, 1 and 4, removing the middle effect moves the last one to
// column 1. The removed effect gets -1 in both fields, which ParEFSpansInHand skips. List an
// effect only once, as a second pass would take its -1 for a width.
void RemoveSG(LevelizeModel* model, const SubjectEffectList* list) {
  if (!list) return;
  for (int32_t i = 0; i < list->count; i++) {
    LevelizeEffect& eff = model->effects[list->effectIndex[i]];
    const int32_t f = eff.columnCount;
    eff.columnCount = -1;
    eff.firstColumn = -1;
    for (int32_t e = list->effectIndex[i] + 1; e < model->effectCount; e++)
      if (model->effects[e].firstColumn != -1) model->effects[e].firstColumn -= f;
  }
}

// An empty array gives 0, while an array of negative numbers gives its largest negative one.
int32_t MaxElt(const int32_t* a, int64_t n) {
  if (n <= 0) return 0;
  int32_t m = a[0];
  for (int64_t i = 1; i < n; i++)
    if (a[i] > m) m = a[i];
  return m;
}

// Picks the wide kernel when it is in use and the plain loop otherwise; an empty array gives -1.
int32_t WhichSet(const double* a, int64_t n) {
  if (n <= 0) return -1;
  return zvWideInUse() ? nrvWhichSetWide(a, n) : nrvWhichSetGeneric(a, n);
}

int32_t ParEF(LevelizeHandle* h, const SubjectEffectList* skipA, const SubjectEffectList* skipB, double* row) {
  return ParEFSpans(h, skipA, skipB, row, nullptr);
}

void nrvRefreshEffectValues(LevelizeHandle* h) {
  // Without checking any variable.
  LevelizeModel* m = h->model;
  const int32_t classCount = m->classCount, contCount = m->contCount;
  // The counts are set to 0 only for the call, so that zlevrgd finds no variable to go through.
  // They must be restored, as the model is shared with everything else that uses the handle.
  m->classCount = 0;
  m->contCount = 0;
  zlevrgd(h, nullptr, nullptr, nullptr);
  m->classCount = classCount;
  m->contCount = contCount;
}

int32_t ParEFSpans(LevelizeHandle* h, const SubjectEffectList* skipA, const SubjectEffectList* skipB, double* row,
                   NrvRowSpans* spans) {
  nrvRefreshEffectValues(h);
  return ParEFSpansInHand(h, skipA, skipB, row, spans);
}

// Writes the kept effects without gaps and returns the number of columns used. The effect values
// must already belong to the current observation.
int32_t ParEFSpansInHand(LevelizeHandle* h, const SubjectEffectList* skipA, const SubjectEffectList* skipB,
                         double* row, NrvRowSpans* spans) {
  LevelizeModel* m = h->model;
  // Without fixed-level coding or level weights an effect sets the one
  // column of its level (zlevpar).
  const bool oneColumn = spans && !(m->flags & QOR_LEV_FIXED_LEVELS) && !h->levelWeights;
  // To cover the whole row, capacity must allow one span for each kept effect.
  if (spans) spans->count = 0;
  int32_t written = 0, walkA = 0, walkB = 0;
  for (int32_t k = 0; k < m->effectCount; k++) {
    const bool inA = Listed(skipA, walkA, k);
    const bool inB = Listed(skipB, walkB, k);
    if (inA || inB) continue;
    const int32_t columns = m->effects[k].columnCount;
    if (columns <= 0) continue;
    if (oneColumn) {
      // Unlike the general path below, this one does not zero the effect's columns itself.
      zlevpar(h, k, row + written);
      const int64_t l = m->effectValues[k].level;
      if (l >= 0 && l < columns && spans->count < spans->capacity) {
        // An effect placed at column 4 whose level is 2 gets the span start 6, length 1. A level
        // outside the columns gets no span, but its columns still take up room.
        spans->start[spans->count] = written + (int32_t)l;
        spans->length[spans->count++] = 1;
      }
      written += columns;
      continue;
    }
    for (int32_t c = 0; c < columns; c++) row[written + c] = 0.0;
    zlevpar(h, k, row + written);
    if (spans && spans->count < spans->capacity) {
      spans->start[spans->count] = written;
      spans->length[spans->count++] = columns;
    }
    written += columns;
  }
  return written;
}

// Counts the columns of effect e that can be nonzero within one level of a: a one-column effect
// restricts nothing, so all columns count.
int64_t EFNonZero(const LevelizeEffect* a, const LevelizeModel* model, int32_t e, LevelizeHandle* h,
                  int32_t* level) {
  const LevelizeEffect& eff = model->effects[e];
  if (level) *level = 0;
  if (a->columnCount == 1) {
    if (h && level) *level = (int32_t)model->effectValues[e].level;
    return eff.columnCount;
  }
  if (eff.columnCount == 1) return 1;
  const LevelizeModel* am = a->model;
  // Only class variables that a does not fix multiply the count. For A with 3 levels inside A*B,
  // where B has 4, the result is 4.
  int64_t product = 1;
  for (int32_t i = 0; i < eff.classCount; i++) {
    const LevelizeClassVar& v = model->classVars[eff.classVars[i]];
    bool shared = false;
    for (int32_t j = 0; am && j < a->classCount && !shared; j++) shared = SameVariable(v, am->classVars[a->classVars[j]]);
    if (!shared) product *= v.levelCount;
  }
  return product;
}

}  // extern "C"

int32_t nrvWhichSetGeneric(const double* a, int64_t n) {
  // Looks for an exact 1.0 and gives the first position, so it suits indicator rows and not scaled
  // values.
  for (int64_t i = 0; i < n; i++)
    if (a[i] == 1.0) return (int32_t)i;
  return -1;
}
