// BLAS runs single-threaded while our own worker threads call it: each threaded
// section brackets itself with these (nesting and several callers allowed).
#pragma once

void zlinalgBlasSerialBegin();
void zlinalgBlasSerialEnd();
