// The df-support record of a BY group (DDFM Satterthwaite and the
// Kenward-Roger methods): the derivative matrices of the covariance of the
// fixed effects and the storage block of the Kenward-Roger combination. The
// statement parser allocates it; tvlkrst fills it.
#pragma once
#include <cstdint>

struct TvlKrSatInfo {
  int16_t strategyFlag;     // nonzero: the W-transform producer for G-side models
  int16_t optionFlag;       // a DDFM sub-option
  int32_t pad0;
  int64_t dimension;        // n, fixed-effect columns of the derivative matrices
  int64_t packedSize;       // n(n+1)/2
  int64_t parmCount;        // m
  int64_t blockCapacity;    // doubles available in block
  double blockSize;         // doubles the block needs
  double** first;           // m packed n x n: P_i, then D_i = Phi P_i Phi
  double** second;          // m(m+1)/2 packed n x n, slot (i, j) at i(i+1)/2 + j
  double* denseWork;        // n x n
  double* block;            // m + 3 packed slots; slot 0 ends as Phi
  double* rho;              // m values of the second variant
  void* variantWork;
};
static_assert(sizeof(TvlKrSatInfo) == 96, "TvlKrSatInfo layout");

// The combination of the producers' slots: D_i = Phi P_i Phi in the first
// derivatives and, for the Kenward-Roger codes, Phi_A = Phi + 2 Phi Lambda'
// Phi in adjusted (Phi kept in slot 0 of the block). W packed m x m.
// Returns 0, or 1016 when a work area cannot be had.
int32_t tvlKrCombine(TvlKrSatInfo* info, const double* phi, const double* W, int32_t adjust, double* adjusted);
