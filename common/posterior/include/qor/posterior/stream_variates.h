// Random variates and stream helpers of the post-fit service: variates on a
// stream's current double routine with their set-up cached in the stream, and
// streams allocated from the step's pool.
#pragma once
#include <cstdint>

#include "qor/mempool.h"
#include "qor/random/rand_stream.h"

extern "C" {

// Uniform and standard normal; with an output buffer the stream's count of
// values fills it and 0 is returned.
double zrndmt(RandStream* stream);
double zrndnor(RandStream* stream);
double zrndbet(RandStream* stream, double a, double b);
double zrndbin(uint64_t n, RandStream* stream, double p);
double zrndcau(RandStream* stream);
double zrndpoi(RandStream* stream, double mean);
double zrndgam(RandStream* stream, double shape);
double zrndwald(RandStream* stream, double lambda, double mu);
double zrndtw12(RandStream* stream, int32_t* status, double p, double mu, double phi);
// Index 1 .. count of the first running sum of the probabilities that reaches
// a uniform; count + 1 when none does.
double zrndtbl(int64_t count, const double* probabilities, RandStream* stream);

// A stream with its own descriptor and state area from the step's pool,
// initialised from seed and key; null when memory is short.
RandStream* zrand_alloc_vru(uint64_t seed, uint64_t key);
// SYSRANDOM and SYSRANEND from the stream's seed and derived seed (scope
// mode, or 70 for 0); nothing for a null stream.
void zrand_macros(int32_t mode, RandStream* stream);
RandStream* zrndalo(uint64_t seed);
// An independent copy of source with a new key, from pool (the step's pool
// when null); it shares the source's descriptor.
RandStream* zrand_clone_vru(MemPool* pool, uint64_t key, RandStream* source);
void zrndfre(RandStream* stream);
int32_t zrndsp(void);
int32_t zrndIsMT32(void);

}  // extern "C"
