// The per-subject blocks of the inverse of the mixed model equations and the
// random-effect solutions, formed from the subjects' V for the conditional
// predictions after a fit that kept neither them nor the whole inverse.
#pragma once
#include <cstdint>

struct NrvContext;
struct HKPool;

struct NrvSubjectBlocks {
  double* c21;        // per subject q x p, row after row
  double* c22;        // per subject packed q x q (packedLen values)
  double* u;          // per subject q values
  int64_t packedLen;
  void* pool;
};

// C: the packed p x p covariance of the fixed effects on the data scale. The
// context is as before on return.
void nrvFormSubjectBlocks(NrvContext* ctx, const double* C, HKPool* pool, NrvSubjectBlocks* out);
void nrvReleaseSubjectBlocks(NrvSubjectBlocks* blocks);
