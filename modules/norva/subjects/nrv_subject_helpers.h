// Helpers of the subject and group processing of the data pass: subject and
// group numbers of an observation, removal of SUBJECT= and GROUP= effects from
// a column layout, the random-effect row without them, and the counts that
// size the sparse equations.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_handle.h"
#include "state/subject_effect_list.h"

extern "C" {

// Assigns the subject indexes (at obs * subjects->count + i of subjectIndex)
// and the group indexes (at obs * groups->count + i of groupIndex) of the
// current observation of h's current model. Continuous entries number their
// subjects by changes of value beyond tol, remembered in the key arrays.
// counters1 and counters2 (either may be null; the second is left alone when
// keepSecond is nonzero) are raised at the index in the block of each subject
// entry. *firstObs is nonzero before the first observation and cleared here.
// Returns the subject index at list position `position`, -1 when the position
// is not in the list.
int32_t ParSG(LevelizeHandle* h, const SubjectEffectList* subjects, const SubjectEffectList* groups, int64_t obs,
              int32_t* firstObs, int32_t* subjectIndex, double tol, int32_t* counters1, int32_t* counters2,
              int32_t* groupIndex, double* subjectKeys, double* groupKeys, int32_t position, int32_t keepSecond);

// Takes the listed effects out of the model's column layout.
void RemoveSG(LevelizeModel* model, const SubjectEffectList* list);

// Largest element; 0 for an empty array.
int32_t MaxElt(const int32_t* a, int64_t n);

// 0-based index of the first element exactly 1.0; -1 when none.
int32_t WhichSet(const double* a, int64_t n);

// Writes the design columns of every effect of h's current model that neither
// list holds at row (the current observation's effect values are refreshed
// first without checking a variable). Returns the number of columns written.
int32_t ParEF(LevelizeHandle* h, const SubjectEffectList* skipA, const SubjectEffectList* skipB, double* row);

// The places of row that may hold nonzeros: spans [start, start + length).
struct NrvRowSpans {
  int32_t* start;
  int32_t* length;
  int32_t count, capacity;  // capacity: at least the model's effect count
};

// ParEF that leaves the columns of one-column-per-level effects as they are
// but for the one it sets (the caller keeps row clear there) and lists in
// spans what it wrote: a wide row then costs its nonzeros, not its width.
int32_t ParEFSpans(LevelizeHandle* h, const SubjectEffectList* skipA, const SubjectEffectList* skipB, double* row,
                   NrvRowSpans* spans);
// The effect values of h's current model refreshed from the levels and values
// in hand, as ParEF does first.
void nrvRefreshEffectValues(LevelizeHandle* h);
// ParEFSpans from the effect values in hand (refreshed already).
int32_t ParEFSpansInHand(LevelizeHandle* h, const SubjectEffectList* skipA, const SubjectEffectList* skipB,
                         double* row, NrvRowSpans* spans);

// Columns of effect e of model that can be non-zero together with one column
// of effect a. With a handle and a one-column a, *level (when given) receives
// e's current level; otherwise 0.
int64_t EFNonZero(const LevelizeEffect* a, const LevelizeModel* model, int32_t e, LevelizeHandle* h,
                  int32_t* level);

}  // extern "C"

// The two builds of WhichSet; the entry picks one from the processor.
int32_t nrvWhichSetGeneric(const double* a, int64_t n);
int32_t nrvWhichSetWide(const double* a, int64_t n);
