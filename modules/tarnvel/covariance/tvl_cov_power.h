// Helpers the element and derivative code share: powers of a correlation
// parameter with the sign rule, packed positions, FA loading rows.
#pragma once
#include <cmath>
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;

// A correlation parameter: usable when |rho| is above the tolerance.
struct TvlPower {
  double rho;
  double logAbs;
  bool usable;
  TvlPower(double r, double tol) : rho(r), logAbs(0), usable(std::fabs(r) > tol) {
    if (usable) logAbs = std::log(std::fabs(r));
  }
};

// |rho|^e, 0 when rho is not usable, times cos(pi e) when rho < 0.
inline double tvlSignedPower(const TvlPower& p, double e) {
  if (!p.usable) return 0;
  double v = std::exp(e * p.logAbs);
  if (p.rho < 0 && v != 0) v *= std::cos(M_PI * e);
  return v;
}
// |rho|^e without the sign rule, 0 when rho is not usable.
inline double tvlAbsPower(const TvlPower& p, double e) { return p.usable ? std::exp(e * p.logAbs) : 0; }

// Position of element (r, c), c <= r, of a lower triangle packed by rows.
inline int32_t tvlPacked(int32_t r, int32_t c) { return r * (r + 1) / 2 + c; }
// {a, b}: the packed position of the larger and the smaller index.
inline int32_t tvlPackedPair(int32_t a, int32_t b) { return a > b ? tvlPacked(a, b) : tvlPacked(b, a); }

// Row and column of packed position pos.
inline void tvlUnpack(int32_t pos, int32_t* row, int32_t* col) {
  int32_t r = (int32_t)((std::sqrt(8.0 * pos + 1) - 1) / 2);
  while (r * (r + 1) / 2 > pos) r--;
  while ((r + 1) * (r + 2) / 2 <= pos) r++;
  *row = r;
  *col = pos - r * (r + 1) / 2;
}

// Start of loading row r of a q-factor FA block, after the specific variances.
inline int32_t tvlLoadingStart(int32_t r, int32_t q) { return r < q ? r * (r + 1) / 2 : q * (q + 1) / 2 + (r - q) * q; }

// The exponent of SP(LEAR) at distance d.
double tvlLearExponent(const TvlProcState* s, const TvlRandomEffect* b, double delta, double d);
// The structure code the element code evaluates: CHOL, and FA0 with q = U,
// are evaluated as UN while starting values are computed.
int32_t tvlEffectiveCode(const TvlProcState* s, const TvlRandomEffect* b);
