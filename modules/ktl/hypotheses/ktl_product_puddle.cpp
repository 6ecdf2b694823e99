// The threaded hypothesis products. Every row is computed with the
// arithmetic of the serial path, so the output does not depend on the
// number of workers.
#include "hypotheses/ktl_product_puddle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

extern "C" {

void processrows(KtlProductItem* item) {
  const KtlProductShared* s = item->shared;
  const int32_t band = s->c1 - s->c0;
  double* w = item->work;
  for (int32_t i = item->first; i < item->end; i++) {
    const double* li = s->L + (size_t)i * s->r + s->c0;
    for (int32_t a = 0; a < band; a++) {
      const double* g = s->G + (size_t)a * band;
      double t = 0;
      for (int32_t k = 0; k < band; k++) t += li[k] * g[k];
      w[a] = t;
    }
    double* out = s->out + (size_t)i * s->stride;
    for (int32_t j = i; j < s->h; j++) {
      const double* lj = s->L + (size_t)j * s->r + s->c0;
      double t = 0;
      for (int32_t a = 0; a < band; a++) t += w[a] * lj[a];
      out[j] = t;
    }
    for (int32_t d = 0; d < s->n; d++) {
      const double* b = s->B + (size_t)d * band;
      double t = 0;
      for (int32_t a = 0; a < band; a++) t += li[a] * b[a];
      out[s->h + d] = t;
    }
  }
}

void rowcb(void*, void* item) { processrows(static_cast<KtlProductItem*>(item)); }

void ssqpudi(KtlProductPuddle* p, int32_t T, KtlProductShared* shared) {
  const int32_t h = shared->h, band = shared->c1 - shared->c0;
  p->T = T;
  p->items = static_cast<KtlProductItem*>(std::calloc((size_t)T, sizeof(KtlProductItem)));
  p->work = static_cast<double*>(std::calloc((size_t)T * (size_t)std::max(band, 1), sizeof(double)));
  if (!p->items || !p->work) {
    std::free(p->items);
    std::free(p->work);
    qorOutOfMemory();
  }
  // Row costs fall linearly: item k covers [a_k, a_k+1) with
  // a_k+1 = u - sqrt((u - a_k)^2 - w), u = band + h + n, w the work per item.
  const double u = (double)band + h + shared->n;
  const double w = ((double)h + 2.0 * shared->n + 2.0 * band) * h / T;
  int32_t a = 0;
  for (int32_t k = 0; k < T; k++) {
    int32_t b = h;
    if (k < T - 1) {
      const double q = (u - a) * (u - a) - w;
      b = q > 0 ? (int32_t)std::trunc(u - std::sqrt(q)) : h;
      b = std::max(a, std::min(b, h));
    }
    p->items[k] = {a, b, p->work + (size_t)k * std::max(band, 1), shared};
    a = b;
  }
  zpudi(&p->puddle, T, ZPUD_FATAL, &rowcb);
}

void ssqdispatch(KtlProductPuddle* p) {
  for (int32_t k = 0; k < p->T; k++) zpudenq(&p->puddle, &p->items[k]);
  zpudwt(&p->puddle);
}

void ssqpudt(KtlProductPuddle* p) {
  std::free(p->items);
  std::free(p->work);
  p->items = nullptr;
  p->work = nullptr;
  zpudt(&p->puddle);
}

}  // extern "C"
