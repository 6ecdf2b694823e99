// Work records and kernels of the two SP families that need more than a
// closed formula per element: the Matern correlation (SP(MATERN), SP(MATHSW))
// with its cache of scaled distances, and the geometrically anisotropic
// exponential, gaussian and spherical correlations (SP(EXPGA), SP(GAUGA),
// SP(SPHGA)) with their quadratic forms.
#pragma once
#include <cstdint>

#include "qor/distributions/bessel_k_matern.h"

struct NrvCovStruct;

struct MaternCache {
  MaternRecord* request;   // request record; after a call it holds the results
  double cacheRange;       // range and smoothness at the last reset
  double cacheSmooth;
  NrvCovStruct* owner;     // structure the cache serves
  double* keys;            // scaled distance per entry; 0 marks an empty slot
  double (*values)[6];     // M, dM/dnu, dM/drho, d2M/dnu2, d2M/drho dnu, d2M/drho2
  int32_t cachedOrder;     // derivative order of the last reset
  int32_t smoothCount;
  int32_t* smoothList;     // 1-based numbers of the smoothness parameters
  int64_t capacity;
  int64_t ringPos;         // slot of the last stored entry
  double capFraction;      // share of the distinct-pair count that sizes the cache
  int16_t cacheOn;
};

struct AnisotropyRec {
  double* parms;           // range, scale ratio, angle of the owner
  NrvCovStruct* owner;     // structure whose forms are current
  double* diffs;           // the two coordinate differences of the current pair
  int32_t derivOrder;      // 0 value, 1 first, 2 second derivative
  int32_t angleCount;
  int32_t* angleList;      // 1-based numbers of the angle parameters
  double forms[18];        // A0 .. A5, packed 2 x 2 (a00, a10, a11) each
  double diffStore[2];     // storage behind diffs
};

// Results are left in cache->request: value, dNu, dX (the range derivative),
// and at order 2 dNuNu, dNuX (range and smoothness), dXX (range twice).
void MaternClass(MaternCache* cache, int32_t order, int16_t* stale, int32_t kind, double d, double rho,
                 double nu);

double GeometricAnisotropy(int32_t k, int32_t l, int32_t v, AnisotropyRec* rec, int16_t* stale, int32_t kind);

// Cache size rule of the set-up: n(n-1)/2 distinct pairs, in use from 101
// pairs, floor(pairs x fraction) entries, at most 500.
int64_t nrvMaternCacheCapacity(int64_t n, double capFraction);
