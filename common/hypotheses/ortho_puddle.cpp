// Worker threads of the Type III orthogonalization. Each dispatch hands the
// workers disjoint blocks of the active rows and waits for all of them, so
// the rows come out exactly as the single-threaded loop makes them.
#include "qor/hypotheses/ortho_puddle.h"

#include <cmath>

#include "qor/linalg/vector_kernels.h"
#include "step_pool.h"

extern "C" {

int32_t orthopudi(OrthoPuddle* p, int32_t* flags, int32_t n, double** rows, double tolerance) {
  MemPool* pool = qorHypStepPool();
  const int32_t threads = p->threads > 0 ? p->threads : 1;
  p->blocks = qorHypAlloc<OrthoBlock>(pool, threads);
  p->shared.list = qorHypAlloc<int32_t>(pool, n > 0 ? n : 1);
  p->shared.active = flags;
  p->shared.n = n;
  p->shared.rows = rows;
  p->shared.tolerance = tolerance;
  int32_t rc = zpudi(&p->puddle, threads, 0, &orthocb);
  if (rc != 0) {
    // Nothing runs on workers: release what the start had and go on alone.
    zpudt(&p->puddle);
    qorHypFree(pool, p->blocks, threads);
    qorHypFree(pool, p->shared.list, n > 0 ? n : 1);
    p->blocks = nullptr;
    p->shared.list = nullptr;
    return rc;
  }
  for (int32_t k = 0; k < threads; k++) p->blocks[k].shared = &p->shared;
  return 0;
}

void orthoblock(OrthoBlock* block) {
  OrthoShared* s = block->shared;
  for (int32_t i = block->start; i < block->end; i++) {
    double* r = s->rows[s->list[i]];
    const double g = hzinner(s->s, r, s->n) / s->norm;
    if (std::fabs(g) > s->tolerance) hzvaxpy(r, r, s->s, s->n, -g);
  }
}

void orthocb(void*, void* block) { orthoblock(static_cast<OrthoBlock*>(block)); }

void orthodispatch(OrthoPuddle* p) {
  OrthoShared* s = &p->shared;
  int32_t b = 0;
  for (int32_t l = 0; l < s->n; l++)
    if (s->active[l]) s->list[b++] = l;
  const int32_t threads = p->threads > 0 ? p->threads : 1;
  if (b >= ORTHO_ROW_THRESHOLD) {
    const int32_t d = b / threads;
    for (int32_t k = 0; k < threads; k++) {
      p->blocks[k].start = k * d;
      p->blocks[k].end = k == threads - 1 ? b : (k + 1) * d;
      zpudenq(&p->puddle, &p->blocks[k]);
    }
    zpudwt(&p->puddle);
  } else {
    OrthoBlock one = {0, b, s};
    orthoblock(&one);
  }
}

void orthopudt(OrthoPuddle* p) {
  MemPool* pool = qorHypStepPool();
  const int32_t threads = p->threads > 0 ? p->threads : 1;
  qorHypFree(pool, p->blocks, threads);
  qorHypFree(pool, p->shared.list, p->shared.n > 0 ? p->shared.n : 1);
  p->blocks = nullptr;
  p->shared.list = nullptr;
  zpudt(&p->puddle);
}

}  // extern "C"
