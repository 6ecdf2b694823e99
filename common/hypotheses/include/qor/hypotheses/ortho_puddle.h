// The worker threads of the Type III orthogonalization: a thread puddle plus
// the row being projected out and the blocks of rows each worker takes.
#pragma once
#include <cstdint>

#include "qor/linalg/thread_puddle.h"

struct OrthoShared;

// One worker's share of a dispatch: list positions [start, end).
struct OrthoBlock {
  int32_t start;
  int32_t end;
  OrthoShared* shared;
};

// What every block reads (the fields from tolerance on).
struct OrthoShared {
  double tolerance;
  double norm;        // s.s of the row projected out
  const double* s;
  double** rows;
  int32_t n;          // row length p
  int32_t* list;      // [p] active rows of the current dispatch
  int32_t* active;    // the row flags
};

struct OrthoPuddle {
  ThreadPuddle puddle;   // first: the puddle routines take the record
  int32_t threads;
  int32_t rowThreshold;  // columns from which the workers are used
  uint8_t forced;        // nonzero: use the workers whatever the column count
  OrthoShared shared;
  OrthoBlock* blocks;    // one per worker
};

enum : int32_t { ORTHO_ROW_THRESHOLD = 300 };

extern "C" {
int32_t orthopudi(OrthoPuddle* p, int32_t* flags, int32_t n, double** rows, double tolerance);
void orthodispatch(OrthoPuddle* p);
void orthoblock(OrthoBlock* block);
void orthocb(void* workerContext, void* block);
void orthopudt(OrthoPuddle* p);
}
