// The services the G tables build their matrices with, in a table that the
// tests fill with doubles of their own.
#pragma once
#include <cstdint>

struct TvlProcState;

struct TvlGTableServices {
  // G, its Cholesky factor, the inverse factor and the inverse of every
  // RANDOM statement into the first G storage set (tvlgmat, tvlgc, tvlgic,
  // tvlgi with the set).
  void (*build[4])(TvlProcState* state, int32_t set);
};
extern TvlGTableServices tvlGTableServices;
const TvlGTableServices& tvlDefaultGTableServices();
