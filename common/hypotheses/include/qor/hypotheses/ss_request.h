// The request of the Type II and Type III hypothesis set-up (zlevss).
//
// Type II: matrix is the packed symmetric crossproducts of the p model columns,
// swept in place from call to call; flags mark the columns already swept when
// the set-up call is made. Type III: matrix is p x p, row c the basis row of
// column c, reduced in place; flags mark the active rows (in and out).
#pragma once
#include <cstdint>

#include "qor/hypotheses/lmatrix.h"

struct LevelizeModel;
struct MemPool;

struct SSRequest {
  LevelizeModel* model;
  double* matrix;
  int32_t* flags;     // [p]
  double tolerance;
  double* work;       // Type II: 3p doubles (state, target, sweep work), made by the set-up call
  char* state;        // Type II: p swept-state characters, made by the set-up call
};

enum : int32_t { ZLEV_SS_TYPE2 = 2, ZLEV_SS_TYPE3 = 3 };

extern "C" {
// Type II: (2, -1) sets up, (2, t) tests effect t, (2, E) tears down; Type III: (3, t).
LMatrix* zlevss(int32_t mode, int32_t t, SSRequest* request, MemPool* pool);
}
