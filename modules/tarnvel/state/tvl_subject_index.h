// The subject index of a Tarnvel step: how observations group into subjects
// and sub-subjects. One per step, made by the statement checks (the primary
// and secondary subject effects); levelization sets the nesting order and the
// subject key; the data pass fills the counts.
//
// Other names of the fields:
//
//   alias                          field here
//   subjects-by-key flag           byKey
//   single-subject-split flag      singleSubjectSplit
//   primary subject effect         primary
//   secondary subject effect       secondary
//   saved primary subject effect   savedPrimary
#pragma once
#include <cstdint>

struct TvlSubjectIndex {
  int16_t byKey;                  // subjects are formed by a tree keyed by the subject CLASS variables
  int16_t orderInitialised;       // the nesting order is worked out (once per step)
  int16_t singleSubjectSplit;     // one subject split by the secondary effect
  int16_t pad0;
  int32_t secondaryLevelOffset;   // level counts of the subject effects before the secondary one
  int32_t primary;                // subject-model effect processed one subject at a time; -1 none
  int32_t secondary;              // subject-model effect splitting subjects; -1 none
  int32_t savedPrimary;
  int32_t effectCount;            // n: effects of the subject model
  int32_t keyMapCount;            // m: CLASS variables (or effects) the key map indexes
  // [0, n): subject-model effects from outermost to innermost; [n, 2n): the
  // position of each effect in that order.
  int32_t* effectMap;
  // [0, m): per CLASS variable (or effect) its key position or -1;
  // [m, m + keyLength): the variable (or effect) at each position.
  int32_t* keyMap;
  // The data pass's counts.
  int32_t** usedPerPrimaryLevel;
  int32_t** usedOrMissingPerPrimaryLevel;
  double** freqPerPrimaryLevel;
  int64_t secondaryLevels;
  int32_t keyLength;              // components of the subject key
  int32_t levelCells;             // level cells of one UTOBS record
  int64_t* cellScratch;           // 2 x levelCells
  int64_t* dataOrderCounters;     // per subject effect
  int64_t* subjectCounts;         // per subject, then the running start positions
  int64_t* cellMaxima;            // per level cell: used, used or response missing
  double* subjectFreq;
  int32_t* subjectSecondaryLevels;
};
