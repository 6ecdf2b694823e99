// Deletion statistics of one set of a model with covariance parameters, the
// parameters held at their full-data values. The caller gathers, subject by
// subject, the rows of V^-1 at the set's members (GlsAddSubject, and
// GlsAddCrossBlock for every pair of subjects of the set), then asks for the
// statistics of the set.
#pragma once
#include <cstdint>

#include "influence/nrv_influence.h"

struct NrvContext;
struct MemPool;

// What the full-data fit leaves for every set of the group.
struct GlsFullData {
  const double* beta;        // p
  const double* C;           // packed p x p, full scale
  const double* Cinv;        // C swept in all pivots
  const char* fullPivots;    // the pivot pattern of that sweep
  double logDetC;
  double sigma2;             // residual variance, missing when there is none
  double zeroTol, singularTol, cholSingularTol, singResTol;
  int32_t nObsUsed, rankX, profileMode, ml;
};

// The rows of one subject that the set touches.
struct GlsSubjectBlock {
  int32_t rows;              // n_s
  int32_t count;             // c members of the set in this subject
  const double* X;           // n_s x p
  const double* y;           // n_s
  const double* vinvRows;    // c x n_s rows of V^-1 (full scale) at the members
  const int32_t* positions;  // c positions among the subject's rows
  const int32_t* ordinals;   // c set ordinals
};

// Work areas sized for the largest set.
struct GlsWork {
  int32_t mMax, p, m, pad;
  double *yU, *eU, *f, *scratch, *XU, *XtU, *Gm, *PUU, *d, *delta, *betaU, *pvec, *CU, *CUcopy, *sweepWork;
  char* pivots;
};

// 0, or 1 when the pool refuses.
int32_t GlsWorkInit(GlsWork* w, MemPool* pool, int32_t mMax, int32_t p);
// A set of m usable members begins.
void GlsBeginSet(GlsWork* w, int32_t m);
void GlsAddSubject(GlsWork* w, const GlsFullData* full, const GlsSubjectBlock* s);
void GlsAddCrossBlock(GlsWork* w, const GlsFullData* full, const GlsSubjectBlock* a, const GlsSubjectBlock* b);
// The statistics into row (which the caller reset); vii is V's diagonal at a
// single observation. Returns 0, with bit 1 when the set is flagged (deficient
// or a leverage above 0.999999999999: note 991) and bit 2 when the pivots of
// C(U) differ from those of C (note 1001).
int32_t GlsSetStatistics(NrvContext* ctx, const GlsFullData* full, GlsWork* w, int32_t obsDeletion, double vii,
                         InfluenceRow* row);
