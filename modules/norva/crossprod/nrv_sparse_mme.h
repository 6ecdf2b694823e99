// The sparse mixed-model equations of the data pass: the non-zero structure
// is reserved from the level counts of the effects before the data are read,
// every used observation adds its weighted products into that structure, and
// after the pass the entries that stayed zero are dropped and the matrix is
// ordered and factored symbolically for the fit.
#pragma once
#include <cstdint>

struct NrvContext;
struct SparseMme;

// Sizes the work arrays and reserves the structure of order nColsMmeY.
void nrvSparseReserve(NrvContext* ctx, SparseMme* s);

// Adds one used observation: its response y, weight w and R subject and R
// group indexes (one per SUBJECT= and GROUP= entry of RANDOM). The effect
// values of the fixed model are those of the observation's last read.
void nrvSparseAccumulate(NrvContext* ctx, SparseMme* s, double y, double w, const int32_t* rSubjects,
                         const int32_t* rGroups);

// Drops the zero entries (in one pass).
void nrvSparseCompact(NrvContext* ctx, SparseMme* s);

// Ordering, symbolic factorization and the work areas of the fit.
void nrvSparseOrder(NrvContext* ctx, SparseMme* s);

// Points the fit's sparse fields (sparseMme, sp*, mmeWork, skipXpxSweep) at the equations.
void nrvSparseBindFit(NrvContext* ctx, SparseMme* s);

// The same on the context's sparseEquations, as the data pass calls them.
int32_t nrvSparseSetUp(NrvContext* ctx);
void nrvSparseAdd(NrvContext* ctx, double y, double w, const int32_t* rSubjects, const int32_t* rGroups);
int32_t nrvSparseFinish(NrvContext* ctx);
