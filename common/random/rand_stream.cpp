// Stream allocation, initialisation, rewinding and cloning.
#include "qor/random/rand_stream.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "generator_common.h"
#include "qor/hk_handle.h"

using namespace qor_rng;

static_assert(offsetof(RandStream, requested_method) > offsetof(RandStream, marker_tail),
              "clones end at marker_tail");

// A clone holds the fields up to marker_tail only.
static const size_t kCloneBytes = offsetof(RandStream, requested_method);

static bool isClone(const RandStream* s) { return s->method && s->method != &s->embedded_method; }

// The name messages use: the description when the generator has one.
static const char* displayName(const RngMethod* m) {
  return ((m->flags & RNG_HAS_DESCRIPTION) && m->description[0]) ? m->description : m->name;
}

static void setStatus(RandStream* s, uint32_t status) {
  if (s->status == 0) s->status = status;
}

RandStream* zrand_alloc_hk(HKPool* pool) {
  if (!pool) return nullptr;
  RandStream* s = static_cast<RandStream*>(pool->ops->allocate(pool, (int64_t)sizeof(RandStream), HK_ALLOC_ZERO));
  if (!s) return nullptr;
  s->status = RNG_ST_NOT_INITIALISED;
  s->ready = 0;
  s->method = &s->embedded_method;
  s->state = s->state_area;
  s->output_buffer = nullptr;
  return s;
}

RandStream* zrand_clone_hk(HKPool* pool, uint64_t key, RandStream* source) {
  if (!pool || !source) return nullptr;
  RandStream* c = static_cast<RandStream*>(pool->ops->allocate(pool, (int64_t)kCloneBytes, HK_ALLOC_ZERO));
  if (!c) return nullptr;
  int64_t bytes = source->state_size > 0 ? (int64_t)source->state_size : 8;
  void* state = pool->ops->allocate(pool, bytes, HK_ALLOC_ZERO);
  if (!state) {
    pool->ops->free(pool, c);
    return nullptr;
  }
  c->state = state;
  zrand_clone(c, key, source);
  return c;
}

uint32_t zrand_clone(RandStream* clone, uint64_t key, RandStream* source) {
  if (!clone || !source) return RNG_ST_NULL;
  std::memcpy(clone->method_name, source->method_name, sizeof clone->method_name);
  clone->seed = source->seed;
  clone->thread_index = source->thread_index;
  clone->method = source->method;
  clone->state_size = source->state_size;
  clone->uniform = source->uniform;
  clone->marker_head = source->marker_head;
  clone->marker_tail = source->marker_tail;
  clone->key = key;
  clone->status = zrand_rewind(clone);
  return clone->status;
}

uint32_t zrand_rewind(RandStream* s) {
  if (!s) return RNG_ST_NULL;
  RngMethod* m = s->method;
  if (!m || !m->blob_size) return RNG_ST_NOT_INITIALISED;  // never bound
  const bool wide = m->output_bits > 32;
  const uint32_t f = m->flags;
  if (f & (RNG_SEED_32 | RNG_SEED_64)) {
    if (wide)
      m->seed_64(s->state, s->seed);
    else
      m->seed_32(s->state, (uint32_t)s->seed);
  }
  const bool takesKey = (f & (RNG_KEY_32 | RNG_KEY_64)) != 0;
  if (!(f & (RNG_THREAD_32 | RNG_THREAD_64))) {
    if (takesKey) {
      // Key and thread index share one key word.
      uint64_t limit = wide ? 1048575u : 1023u;
      if (s->key > limit) {
        setStatus(s, RNG_ST_BAD_KEY);
        zrngmsg(RNG_SEV_ERROR, RNG_MSG_KEY_TOO_LARGE, (unsigned long long)s->key, (unsigned long long)limit,
                m->name);
      }
      if (wide)
        m->key_64(s->state, (s->key << 43) | s->thread_index);
      else
        m->key_32(s->state, (uint32_t)((s->key << 21) | s->thread_index));
    }
  } else {
    if (wide)
      m->thread_64(s->state, s->thread_index);
    else
      m->thread_32(s->state, (uint32_t)s->thread_index);
    if (takesKey) {
      if (wide)
        m->key_64(s->state, s->key);
      else
        m->key_32(s->state, (uint32_t)s->key);
    }
  }
  // Values no valid parameter takes, so every prepared constant is rebuilt.
  s->binomial_cache.n = -9007199254740992ll;
  s->binomial_cache.p = -M_PI;
  s->binomial_cache.underflow = 0;
  s->gamma_cache.shape = -M_PI;
  s->poisson_cache.lambda = -M_PI;
  s->normal_cached = 0;
  s->ready = 1;
  return s->status;
}

uint32_t zrand_init(RandStream* s) {
  if (!s) return RNG_ST_NULL;
  if (isClone(s)) return QOR_ST_INVALID_ARG;  // a clone has no fields beyond marker_tail
  const uint32_t widthBefore = s->method ? s->method->output_bits : 0;
  s->marker_head = RAND_MARKER_HEAD;
  s->marker_tail = RAND_MARKER_TAIL;
  s->status = 0;
  zrand_method(s->requested_method, -1, s);
  RngMethod* m = s->method;

  if (s->requested_seed != s->requested_seed) s->requested_seed = 0;
  if (m->flags & (RNG_SEED_32 | RNG_SEED_64)) {
    if (s->requested_seed != 0) s->seed = zrngd2i(m->max_seed, s->requested_seed);
    if (s->seed == 0)
      s->seed = widthBefore <= 32 ? (uint64_t)(uint32_t)zrngi31() : zrngi64();
    else if (s->requested_seed != 0 && s->requested_seed != (double)s->seed)
      zrngmsg(RNG_SEV_WARNING, RNG_MSG_SEED_CONVERTED, (unsigned long long)m->max_seed, m->name,
              (unsigned long long)s->seed, (unsigned long long)s->seed, s->requested_seed);
  } else if (s->requested_seed != 0 || s->seed != 0) {
    setStatus(s, RNG_ST_SEED_IGNORED);
    zrngmsg(RNG_SEV_WARNING, RNG_MSG_SEED_IGNORED, m->name,
            s->requested_seed != 0 ? s->requested_seed : (double)s->seed);
  }

  if (s->requested_key != s->requested_key) s->requested_key = 0;
  if (m->flags & (RNG_KEY_32 | RNG_KEY_64)) {
    double rk = s->requested_key;
    if (rk < 0 || rk > (double)m->max_key || rk != std::floor(rk)) {
      setStatus(s, RNG_ST_BAD_KEY);
      zrngmsg(RNG_SEV_ERROR, RNG_MSG_KEY_INVALID, (unsigned long long)m->max_key, m->name, rk);
    } else if (s->key > m->max_key) {
      setStatus(s, RNG_ST_BAD_KEY);
      zrngmsg(RNG_SEV_ERROR, RNG_MSG_KEY_TOO_LARGE, (unsigned long long)s->key, (unsigned long long)m->max_key,
              m->name);
    }
  } else if (s->requested_key != 0 || s->key != 0) {
    setStatus(s, RNG_ST_KEY_IGNORED);
    zrngmsg(RNG_SEV_WARNING, RNG_MSG_KEY_IGNORED, m->name,
            s->requested_key != 0 ? s->requested_key : (double)s->key);
  }

  if ((s->stream_flags & RAND_REPORT_CHOICE) && !(s->stream_flags & RAND_CHOICE_REPORTED)) {
    s->stream_flags |= RAND_CHOICE_REPORTED;
    typedef unsigned long long ull;
    if (s->key)
      zrngmsg(RNG_SEV_NOTE, RNG_MSG_CHOICE_SEED_KEY, displayName(m), (ull)s->seed, (ull)s->seed, (ull)s->key,
              (ull)s->key);
    else if (s->seed)
      zrngmsg(RNG_SEV_NOTE, RNG_MSG_CHOICE_SEED, displayName(m), (ull)s->seed, (ull)s->seed);
    else
      zrngmsg(RNG_SEV_NOTE, RNG_MSG_CHOICE, displayName(m));
  }

  zrand_rewind(s);
  s->seed_used = s->seed;
  s->seed_hash = m->output_bits > 32 ? fmix64(s->seed_used) : (uint64_t)fmix32((uint32_t)s->seed_used);
  return s->status;
}

uint32_t zrand_seed(uint64_t seed, RandStream* s) {
  if (!s) return RNG_ST_NULL;
  if (isClone(s)) return QOR_ST_INVALID_ARG;
  s->seed = seed;
  s->requested_seed = 0;
  s->requested_key = 0;
  s->key = 0;
  return zrand_init(s);
}

uint32_t zrand_crude(RandStream* s) {
  if (!s) return RNG_ST_NULL;
  uint32_t st = zrand_init(s);
  if (s->method && s->method->double_crude && !isClone(s)) s->uniform = s->method->double_crude;
  return st;
}

void zrand_check(RandStream*, int) {}
