// The products L G L' and L b of a hypothesis, split by rows of L among the
// workers of a host thread puddle; each item has its own work vector and
// writes only its own rows of the output.
#pragma once
#include <cstdint>

#include "qor/linalg/thread_puddle.h"

// What every item reads, and the output: G and the estimates over the band
// [c0, c1) of the columns where L has coefficients, dense.
struct KtlProductShared {
  const double* G;          // band x band
  const double* B;          // n rows of band
  const double* L;          // h rows of r (the rank)
  double* out;              // h rows of stride: (L G L')(i, j) for j >= i, then (L b)(i, 0 .. n-1)
  int32_t h, n, r, c0, c1;
  int32_t stride;           // h + n
};

struct KtlProductItem {
  int32_t first;
  int32_t end;              // exclusive
  double* work;             // band doubles
  KtlProductShared* shared;
};

struct KtlProductPuddle {
  ThreadPuddle puddle;      // first: the puddle routines take the record
  int32_t T;
  KtlProductItem* items;
  double* work;             // T x band
};

extern "C" {
// Makes T items of about equal work over the rows and the puddle.
void ssqpudi(KtlProductPuddle* p, int32_t T, KtlProductShared* shared);
void ssqdispatch(KtlProductPuddle* p);
void rowcb(void* workerContext, void* item);
void processrows(KtlProductItem* item);
void ssqpudt(KtlProductPuddle* p);
}
