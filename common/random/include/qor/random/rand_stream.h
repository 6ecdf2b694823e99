// A random-number stream: a bound generator with its seed, key, thread index,
// state and the caches of the variates drawn from it.
#pragma once
#include <cstdint>

#include "qor/random/rng_method.h"

struct HKPool;

enum : uint64_t { RAND_MARKER_HEAD = 123456789u, RAND_MARKER_TAIL = 987654321u };

// stream_flags bits.
enum : uint64_t {
  RAND_NAME_WIDE = 1,        // requested_method holds host characters
  RAND_CHOICE_REPORTED = 2,  // the choice note has been sent
  RAND_REPORT_CHOICE = 4,    // send the choice note at the next initialisation
};

enum { RAND_STATE_AREA_BYTES = 5016, RAND_LARGEST_BLOB = 2504 };

struct RandBetaCache {
  double a, b;
  double c[8];
};
struct RandGammaCache {
  double shape;
  double c[7];
  int64_t whole;
};
struct RandBinomialCache {
  double p;
  double c[5];
  int64_t n;
  uint8_t underflow;
};
struct RandPoissonCache {
  double lambda;
  double c[6];
  int32_t method;
};

struct RandStream {
  uint64_t marker_head;
  HKChar method_name[16];
  uint64_t seed;
  uint64_t key;
  uint64_t thread_index;
  uint64_t stream_flags;
  double* output_buffer;
  int64_t buffer_count;
  double* buffer;
  uint32_t status;
  uint8_t ready;
  uint64_t state_size;
  void* state;
  RngDoubleFn uniform;
  RngMethod* method;
  RandBetaCache beta_cache;
  RandGammaCache gamma_cache;
  RandBinomialCache binomial_cache;
  RandPoissonCache poisson_cache;
  uint8_t normal_cached;
  double normal_spare;
  uint64_t seed_used;
  uint64_t seed_hash;
  uint64_t marker_tail;
  // Fields below marker_tail are not part of a clone.
  const void* requested_method;
  double requested_seed;
  double requested_key;
  RngMethod embedded_method;
  alignas(16) unsigned char state_area[RAND_STATE_AREA_BYTES];
};

RandStream* zrand_alloc_hk(HKPool* pool);
RandStream* zrand_clone_hk(HKPool* pool, uint64_t key, RandStream* source);
uint32_t zrand_init(RandStream* stream);
uint32_t zrand_seed(uint64_t seed, RandStream* stream);
uint32_t zrand_crude(RandStream* stream);
uint32_t zrand_rewind(RandStream* stream);
uint32_t zrand_clone(RandStream* clone, uint64_t key, RandStream* source);
void zrand_check(RandStream* stream, int level);

// Seed sources.
int32_t zrngi31(void);
uint64_t zrngi64(void);
uint32_t zrngt32(void);
uint64_t zrngt64(void);
uint64_t zrngd2i(uint64_t largest, double x);

// Draws one uniform through the stream's current double routine.
inline double zrand_uniform(RandStream* stream) { return stream->uniform(stream->state); }
