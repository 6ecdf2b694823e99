// BLAS runs single-threaded while our own worker threads call it: each threaded
// section brackets itself with these (nesting and several callers allowed).
#pragma once

void zlinalgBlasSerialBegin();
void zlinalgBlasSerialEnd();

// The BLAS's own threads bounded by a step's thread count n (at least 1):
// returns the count they had, which zlinalgBlasThreadsRestore puts back.
int zlinalgBlasThreadsLimit(int n);
void zlinalgBlasThreadsRestore(int saved);
