// The random-effect part of CONTRAST and ESTIMATE rows (after the vertical
// bar): its coefficients spread over the random-effect solutions, and the fit
// the rows are evaluated on, the fixed effects followed by one predicted
// random combination per row.
#pragma once
#include <cstdint>
#include <vector>

#include "postfit/tvl_postfit.h"
#include "qor/hypotheses/contrast_request.h"

struct TvlProcState;
struct ParsedStatement;
struct MemPool;

// The integers of a statement slot.
std::vector<int32_t> tvlSlotInts(const ParsedStatement* st, int slot);

// One part of a CONTRAST or ESTIMATE statement (the fixed effects, or the
// random effects after the bar) as the request of `rows` rows over a model:
// its effects, numbers, per-entry and per-row ends from the slots given.
// The request points into the record, which must outlive its use.
struct TvlConePart {
  std::vector<int32_t> ends, rowEnds, entryEffects;
  std::vector<double> numbers;
  ContrastRequest q;
  int32_t entries = 0;
};
void tvlConePart(const ParsedStatement* st, int effectSlot, int numberSlot, int entryEndSlot, int rowEndSlot,
                 int32_t rows, LevelizeModel* model, MemPool* pool, TvlConePart* part);

struct TvlRandomEffect;

// One position of the random-effect solutions: the subject, the G-side
// statement (its first and last records), the group level, the sub-subject
// level, the effect's record and its column; `at` counts the positions over
// all subjects.
struct TvlRandomPosition {
  int64_t subject = 0, at = 0;
  const TvlRandomEffect* first = nullptr;
  const TvlRandomEffect* last = nullptr;
  const TvlRandomEffect* block = nullptr;
  int32_t group = 0, level = 0, column = 0;
  bool smoother = false;  // column of a radial or P-spline smoother's Z columns (block: its last record)
};
// The positions in the order of the solutions (subject, statement, group
// level, sub-subject level, effect, column), q per subject, a smoother
// statement's positions being its Z columns; false with none (no G-side
// statement).
bool tvlRandomPositions(const TvlProcState* s, std::vector<TvlRandomPosition>* out, int64_t* perSubject);

// The rows over the random-effect solutions, subject after subject in the
// layout of the SolutionR table.
struct TvlRandomPart {
  std::vector<double> L;  // rows x width
  int64_t width = 0;
};

// The statement's random part divided by the rows' divisors. False after a
// message (501, 502/503, 505, 537; 1015 when the solutions cannot be
// spread): the statement is skipped.
bool tvlRandomPart(TvlProcState* s, const ParsedStatement* st, bool estimate, int32_t rows,
                   const std::vector<double>& divisors, MemPool* pool, TvlRandomPart* out);

// The fit over (b, w_1 .. w_k), w_r the predicted random combination of row
// r, with the joint covariance of b and the prediction errors of the w_r:
// per subject P_i (the prediction-error block at given parameters) and D_i
// (the derivative of the solutions in the parameters, C their covariance),
// cov(w_r, w_t) = sum_i l_ri' P_i l_ti + d_r' C d_t, cov(b, w_r) = (C d_r) over
// b, d_r = sum_i D_i l_ri. `rows` gets the k rows of p + k columns (the fixed
// part, then a unit column). False when the fit kept no such material.
bool tvlFitWithRandomPart(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k,
                          const TvlRandomPart& part, TvlFixedFit* out, std::vector<double>* rows);

// The Satterthwaite df of each of the k rows (fixed part fixedRows, random
// part part) under DDFM=SATTERTHWAITE in a pseudo-likelihood fit; false
// when the model is outside what it covers (then the rows keep the default
// df).
bool tvlRandomPartDf(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k,
                     const TvlRandomPart& part, std::vector<double>* df);
// The Satterthwaite df of the joint test of the k rows, V their packed
// covariance; false as above.
bool tvlRandomPartTestDf(TvlProcState* s, const TvlFixedFit& fit, const double* fixedRows, int32_t k,
                         const TvlRandomPart& part, const double* V, double* df);
