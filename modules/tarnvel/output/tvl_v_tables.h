// The services the V tables build their matrices with, in a table that the
// tests fill with doubles of their own.
#pragma once
#include <cstdint>

#include "tables/tvl_table_columns.h"

struct TvlProcState;
struct LevelizeEffect;

struct TvlVTableServices {
  // V, its Cholesky factor, the inverse factor and the inverse of a loaded
  // subject, packed into the matrix cache's storage (tvlvmat, tvlvc, tvlvic,
  // tvlvi).
  void (*build[4])(TvlProcState* state, int32_t subject);
  int32_t (*load)(TvlProcState* state, int64_t subject);
  int32_t (*mem)(TvlProcState* state, int32_t mode);
  // Divides ('r') or multiplies ('m') the first n covariance parameters by the
  // profiled scale (tvlsth).
  void (*profile)(TvlProcState* state, int64_t n, char how, int32_t copy, double scale);
};
extern TvlVTableServices tvlVTableServices;
const TvlVTableServices& tvlDefaultVTableServices();

// The profiled scale phi of a fit whose scale is profiled out of the
// objective, else 0.
double tvlProfiledScale(const TvlProcState* state);
