// The spectral density at frequency zero of a stretch of draws, from a gamma
// GLM with log link fitted to the periodogram ordinates.
#pragma once
#include <cstdint>

struct OptimizerWork;

// The model record handed to the optimizer.
struct SpectrumFit {
  double* periodogram;   // I(1) .. I(L)
  double* frequencies;   // centred frequencies u(1) .. u(L)
  double* parameters;    // intercept a, slope b, gamma shape v
  double objective;
  double* hessian;       // packed: aa; ba, bb; va, vb, vv
  double* gradient;
  double ridge;
  int64_t ordinateCount;  // L
  int32_t calls;          // stop tests so far
  OptimizerWork* work;
};

extern "C" {

// 0 S0 stored; 1 the stretch holds a missing value; 2 n < 8; 4 the fit failed
// (S0 missing on 1, 2 and 4, with messages unless quiet). scratchA and
// scratchB (n doubles; only min(n, 200) used) are overwritten; the stretch is
// not changed unless it is scratchA.
int32_t zmcmsp0(double* stretch, int64_t n, int32_t quiet, double* scratchA, double* scratchB, double* s0);

}  // extern "C"

// The optimizer's callbacks: objective, derivatives, stop test.
double fentry(SpectrumFit* fit);
int32_t gentry(SpectrumFit* fit);
int32_t centry(SpectrumFit* fit);
