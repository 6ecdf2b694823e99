// The block form of the Hessian H in the random effects of a model without
// a SUBJECT= effect, when one run E of its effects (the leading one of
// crossed random effects) never meets another effect of the run in an
// observation. With R the other effects,
//   H = [ D   C' ]   D diagonal (E), C the rows of R over E (sparse),
//       [ C  H_RR ]
// D is eliminated as a diagonal and the Schur complement
// S = H_RR - C D^-1 C' (nearly dense with crossed effects) is factored
// densely: log det H = log det D + log det S, the solves go through D, C and
// the factor of S, and the elements of H^-1 on the pattern of H are
//   H^-1_RR = S^-1,  H^-1_RE = -S^-1 C D^-1,
//   H^-1_EE = D^-1 + D^-1 C' S^-1 C D^-1.
// The work is that of the nonzeros of C and of S (order |R|), not of q^2.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlLapWork;

struct TvlLapBlockFactor {
  int64_t q;
  int64_t first, count;   // E = [first, first + count)
  int64_t rest;           // |R| = q - count; rest index t is column t, or t + count from first on
  int16_t haveFactor;     // the arrays hold the factor of the last H
  int16_t haveSelected;   // restInverse, cSelected and elimInverse are those of that factor
  int16_t patternFromZ;   // C's pattern is that of the effects the observations load together
  double* diag;           // count: D
  // C by the columns of E: column e's rest indices ascending and values.
  int64_t* cStart;        // count + 1
  int32_t* cRow;
  double* cValue;
  double* cSelected;      // (S^-1 C) at C's pattern
  int64_t cCapacity;
  // C by its rows: row t's columns of E ascending and their slots in cRow.
  int64_t* rStart;        // rest + 1
  int32_t* rCol;
  int64_t* rSlot;
  double* factor;         // rest x rest by rows: the lower L of S = L L'
  double* restInverse;    // rest x rest: S^-1, both triangles
  double* elimInverse;    // count: the diagonal of H^-1_EE
  double* scratch;        // q
  // H itself on the pattern from Z (tvlLapBlockHold), in one area: D, C at
  // C's slots and H_RR packed by rest indices; null when the packed H is
  // summed instead.
  double* heldDiag;
  double* heldC;
  double* heldRest;
  // For each pair of effects an observation loads (x2 < x1 of its loaded
  // effects), in the order of the given observations, the index of its
  // element in that area: the sum over them needs no search (null: none).
  int32_t* heldOrderSlot;
};

// The run E of the effects for the block form, from the effects each
// observation loads: the longest run of columns of which no observation
// loads two. True (with its first column and count) when the block form
// serves: the rest is at most a few thousand effects and its Schur
// complement is not sparse (nested effects keep the sparse factor).
bool tvlLapBlockPlan(const TvlLapWork* w, int64_t* first, int64_t* count);
// The factor record for the run (its arrays from the BY group's pool), or
// null when memory is short.
TvlLapBlockFactor* tvlLapBlockNew(TvlProcState* s, int64_t first, int64_t count);
// Factors the packed H (order q): 0 with -log det H in *negLogDet; 1 when
// H is not positive definite (a pivot at or below tol times its diagonal);
// 2 when H is not of the block form (G couples two effects of E); 3 when
// memory is short. With diagonalG (G diagonal in the coordinates of u) H
// is read on the pattern of the observations alone.
int32_t tvlLapBlockFactorize(TvlProcState* s, TvlLapBlockFactor* b, const double* H, bool diagonalG, double tol,
                             double* negLogDet);
// x = H^-1 r for m right-hand sides of q values each (rows); r and x may
// be the same.
void tvlLapBlockSolve(TvlLapBlockFactor* b, const double* r, double* x, int64_t m);
// tr(H^-1 B) for the packed symmetric B (order q), or NaN when memory is
// short for the selected inverse.
double tvlLapBlockTrace(TvlProcState* s, TvlLapBlockFactor* b, const double* B);
// The same for B given by its elements at the packed positions at
// (ascending, count of them); the other elements are 0.
double tvlLapBlockTracePattern(TvlProcState* s, TvlLapBlockFactor* b, const int64_t* at, const double* value,
                               int64_t count);
// The areas that hold H on the pattern from Z (a diagonal G: no packed H
// of order q is summed), with the slots of the pairs of the observations in
// order (when order is given and memory allows): false when memory is short
// or C's pattern is not that of Z. The held elements are cleared by
// tvlLapBlockHeldClear.
bool tvlLapBlockHold(TvlProcState* s, TvlLapBlockFactor* b, const int64_t* order);
void tvlLapBlockHeldClear(TvlLapBlockFactor* b);
// Element (i, j) of the held H, or null off its pattern (two effects of E).
double* tvlLapBlockHeldAt(TvlLapBlockFactor* b, int64_t i, int64_t j);
// The held H into the packed H (order q, cleared here).
void tvlLapBlockHeldSpread(const TvlLapBlockFactor* b, double* H);
// tvlLapBlockFactorize of the held H (with a diagonal G).
int32_t tvlLapBlockFactorizeHeld(TvlLapBlockFactor* b, double tol, double* negLogDet);
// The selected inverse of the last factor (S^-1, S^-1 C at C's pattern and
// the diagonal of H^-1_EE): false when memory is short or S^-1 fails.
bool tvlLapBlockSelect(TvlProcState* s, TvlLapBlockFactor* b);
// Element (i, j) of H^-1 after tvlLapBlockSelect: a lookup on H's pattern,
// else a sum over the nonzeros of C's columns of E that it involves.
double tvlLapBlockInverseAt(const TvlLapBlockFactor* b, int64_t i, int64_t j);
// The packed H^-1 (order q) into out; false when memory is short.
bool tvlLapBlockInverse(TvlProcState* s, TvlLapBlockFactor* b, double* out);
