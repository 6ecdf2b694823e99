// Random variates and stream helpers of the post-fit service.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "qor/gcb.h"
#include "qor/posterior/stream_variates.h"
#include "qor/random/variates.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// Draws random variates from a RandStream and creates, clones and frees such streams in pool
// memory. Uniforms come through the stream's own function pointer or from shared generators.
// zrndmt and zrndnor fill output_buffer when one is set and then return 0, so a function that uses
// their return value, such as zrndwald, needs a stream without that buffer. zrand_alloc_vru
// prepares a stream, and zrand_macros publishes its seeds.
const double kTiny = 2.2250738585072018e-307;
const double kCutoff = 0.9999999999999999;

inline double U(RandStream* s) { return s->uniform(s->state); }

MemPool* StepPool() {
  Gcb* g = qorGcb();
  return g && g->task ? g->task->taskPool : nullptr;
}

// The part of a stream that a clone carries.
const size_t kCloneBytes = offsetof(RandStream, requested_method);

}  // namespace

extern "C" {

double zrndmt(RandStream* s) {
  zrand_check(s, 1);
  if (s->output_buffer) {
    for (int64_t i = 0; i < s->buffer_count; i++) s->output_buffer[i] = U(s);
    return 0;
  }
  return U(s);
}

double zrndnor(RandStream* s) {
  zrand_check(s, 1);
  if (s->output_buffer) {
    int64_t i = 0;
    do s->output_buffer[i++] = StreamNormal(s);
    while (i < s->buffer_count);
    return 0;
  }
  return StreamNormal(s);
}

double zrndbet(RandStream* s, double a, double b) { return StreamBeta(s, a, b); }

double zrndcau(RandStream* s) { return StreamCauchy(s); }

double zrndpoi(RandStream* s, double mean) { return StreamPoisson(s, mean); }

double zrndgam(RandStream* s, double shape) { return StreamGamma(s, shape); }

double zrndbin(uint64_t n, RandStream* s, double p) {
  zrand_check(s, 1);
  const double dn = (double)n;
  // Large samples with more than 5 expected in both outcomes use a rounded normal draw, repeated
  // until it lies in 0 to n. For n 400 and p 0.5, mean is 200 and sd 10.
  if (n > 300 && dn * p > 5 && dn * (1 - p) > 5) {
    const double mean = dn * p, sd = std::sqrt(dn * p * (1 - p));
    for (;;) {
      const double u1 = U(s), u2 = U(s);
      const double x = std::floor(0.5 + mean + std::sqrt(-2 * std::log(u1)) * sd * std::cos(6.283185307179586 * u2));
      if (x >= 0 && x <= dn) return x;
    }
  }
  RandBinomialCache* c = &s->binomial_cache;
  if (!(p == c->p && (int64_t)n == c->n)) {
    c->p = p;
    c->n = (int64_t)n;
    // Counts the rarer outcome. The final return mirrors the result for p above 0.5, so with n 10
    // and p 0.7 a draw of 3 returns 7.
    const double q = std::fmin(p, 1 - p);
    c->c[0] = q;
    c->c[1] = std::pow(1 - q, dn);
    c->c[2] = q / (1 - q);
    // Each probability follows from the one before: f(x) = f(x - 1) * (a / x - r). For n 2 and p
    // 0.5, r is 1, a is 3 and f runs 0.25, 0.5, 0.25.
    c->c[3] = (dn + 1) * c->c[2];
  }
  const double f0 = c->c[1], r = c->c[2], a = c->c[3];
  if (f0 < kTiny) {
    if (!c->underflow) {
      zrngmsg(RNG_SEV_ERROR, RNG_MSG_BINOMIAL_UNDERFLOW, (long long)n, p);
      c->underflow = 1;
    }
    return qorMissing();
  }
  const double u = U(s);
  double x = 0, f = f0, F = f0;
  while (u > F && F <= kCutoff && f >= kTiny) {
    x += 1;
    f *= a / x - r;
    F += f;
  }
  return p > 0.5 ? dn - x : x;
}

double zrndwald(RandStream* s, double lambda, double mu) {
  zrand_check(s, 1);
  const double n = zrndnor(s), y = n * n;
  double x;
  // For a tiny ratio the other formula subtracts nearly equal numbers and loses its digits; lambda
  // / y is its limit.
  if (lambda / mu < 1e-6)
    x = lambda / y;
  else
    x = mu + mu / (2 * lambda) * (y * mu - std::sqrt(y * mu * (4 * lambda + y * mu)));
  const double u = zrndmt(s);
  return u <= mu / (mu + x) ? x : mu * mu / x;
}

double zrndtw12(RandStream* s, int32_t* status, double p, double mu, double phi) {
  *status = 0;
  // Compound Poisson-gamma draw for p strictly between 1 and 2; the divisions need both bounds. A
  // sum of count gammas is drawn as one gamma with count times the shape. With p 1.5, mu 4 and phi
  // 1 the Poisson mean is 4, and each gamma has shape 1 and scale 1.
  const double h = 2 - p;
  const double count = zrndpoi(s, std::pow(mu, h) / (phi * h));
  if (count == 0) return 0;
  const double g = zrndgam(s, count * h / (p - 1));
  return g * phi * (p - 1) * std::pow(mu, p - 1);
}

double zrndtbl(int64_t count, const double* probabilities, RandStream* s) {
  zrand_check(s, 1);
  const double u = U(s);
  double sum = 0;
  for (int64_t i = 0; i < count; i++) {
    sum += probabilities[i];
    if (u <= sum) return (double)(i + 1);
  }
  // u lies above the sum: probabilities 0.2 and 0.3 give 2 for u 0.4 and 3 for u 0.9.
  return (double)(count + 1);
}

RandStream* zrand_alloc_vru(uint64_t seed, uint64_t key) {
  MemPool* pool = StepPool();
  if (!pool) return nullptr;
  RandStream* s = (RandStream*)vmalcp_handler(pool, sizeof(RandStream), QOR_ALLOC_ZERO);
  if (!s) return nullptr;
  std::memset(s, 0, sizeof *s);
  // These pointers lead into the block itself, so a byte copy of the struct would still use the
  // original's state.
  s->method = &s->embedded_method;
  s->state = s->state_area;
  s->buffer = (double*)s->state_area;
  s->output_buffer = nullptr;
  s->buffer_count = 1;
  s->seed = seed;
  s->key = key;
  zrand_crude(s);
  return s;
}

void zrand_macros(int32_t mode, RandStream* s) {
  if (!s) return;
  Gcb* g = qorGcb();
  void* anchor = xalanch(g ? static_cast<void*>(g->task) : nullptr);
  const int32_t scope = mode == 0 ? 70 : mode;
  // Width 20 fits the largest 64-bit value, so the text has 20 characters for any seed, the length
  // passed below.
  char text[32];
  // Seeds are unsigned: one above 2^63 prints as itself, not negative.
  std::snprintf(text, sizeof text, "%20llu", (unsigned long long)s->seed);
  xjsympc(anchor, "SYSRANDOM", 9, text, 20, scope, 0);
  std::snprintf(text, sizeof text, "%20llu", (unsigned long long)s->seed_used);
  xjsympc(anchor, "SYSRANEND", 9, text, 20, scope, 0);
}

RandStream* zrndalo(uint64_t seed) {
  RandStream* s = zrand_alloc_vru(seed, 0);
  if (s) zrand_macros(0, s);
  return s;
}

RandStream* zrand_clone_vru(MemPool* pool, uint64_t key, RandStream* source) {
  if (!source) return nullptr;
  if (!pool) pool = StepPool();
  if (!pool) return nullptr;
  // The block of a clone ends before requested_method; that field and later ones must not be
  // touched through it.
  RandStream* c = (RandStream*)vmalcp_handler(pool, (int64_t)kCloneBytes, QOR_ALLOC_ZERO);
  if (!c) return nullptr;
  const int64_t bytes = source->state_size > 0 ? (int64_t)source->state_size : 8;
  void* state = vmalcp_handler(pool, bytes, QOR_ALLOC_ZERO);
  if (!state) {
    vmfree_handler(pool, c, (int64_t)kCloneBytes, 0);
    return nullptr;
  }
  c->state = state;
  zrand_clone(c, key, source);
  return c;
}

// Releases one block of full size, as made by zrand_alloc_vru, whose state lies inside it. A clone
// has a shorter block and a separate state.
void zrndfre(RandStream* s) {
  if (!s) return;
  if (MemPool* pool = StepPool()) vmfree_handler(pool, s, sizeof(RandStream), 0);
}

int32_t zrndsp(void) { return 0; }
int32_t zrndIsMT32(void) { return 0; }

}  // extern "C"
