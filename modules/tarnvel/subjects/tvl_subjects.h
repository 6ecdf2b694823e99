// The subjects of a BY group: while the data pass reads the observations it
// keeps each one's subject cells (the levels of the subject effects in
// nesting order, or the data-order level of a continuous subject effect);
// after the pass the observations are put in subject order, UTOBS is written
// in that order and the per-subject counts and start positions are filled.
#pragma once
#include <cstdint>

struct TvlProcState;

struct TvlSubjectPass {
  int16_t active;       // subjects are formed (a primary subject effect)
  int16_t dataOrder;    // one continuous subject effect: subjects in reading order
  int32_t effects;      // subject-model effects
  int32_t cells;        // level cells of a UTOBS record
  int32_t primaryCell;  // the cell of the primary subject effect
  int64_t* cellRows;    // per observation read: its cells
  int8_t* keyed;        // per observation read: the cells are stored
  int64_t* records;     // per observation read: its UTDATA record number, or -1
  double* freqs;        // per observation read: its frequency multiplier
  int64_t* counters;    // per subject effect: data-order levels opened
  double* lastValues;
  int64_t* lastLevels;
};

// Prepares the collection for read observations (nothing without subjects).
void tvlSubjectPassBegin(TvlProcState* s, TvlSubjectPass* p, int64_t read);
// Keeps the cells of observation f right after the subject model was
// levelized for it without a fault; sets the status bit of a continuous
// subject value.
void tvlSubjectPassObserve(TvlProcState* s, TvlSubjectPass* p, int64_t f, int32_t* status);
// The subject cells of observation f's record: a continuous subject effect
// stores its data-order level.
void tvlSubjectPassCells(const TvlProcState* s, const TvlSubjectPass* p, int64_t f, double* cells);
// Observation f was written as UTDATA record, with frequency multiplier m.
void tvlSubjectPassUsed(TvlSubjectPass* p, int64_t f, int64_t record, double m);
// After the pass: UTOBS in subject order, the subject counts, the sub-subject
// mode and its tree. 0; 1 when the sub-subject tree cannot be made; 6 when
// a utility-file operation fails.
int32_t tvlSubjectPassForm(TvlProcState* s, TvlSubjectPass* p, int64_t read);
