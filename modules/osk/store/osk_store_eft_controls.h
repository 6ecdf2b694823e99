// The control records of polynomial, spline and lag constructed effects in a
// store, and the integer vectors they are written with.
#pragma once
#include <cstdint>

#include "qor/status.h"

struct LevelizeEft;
struct LevelizeModel;
struct OskContext;
struct OskStoreHandle;
struct MemPool;

// n integers as one "%di" write of item; nothing for none.
QorStatus oskWriteInts(OskStoreHandle* h, void* item, const int32_t* v, int64_t n);

// Whether the effect's polynomial control record is stored: a polynomial, or
// the first of its separated terms.
bool oskStoresPolyControl(const LevelizeEft* e);
// Writes "PolyControl" into the effect's directory.
QorStatus oskWritePolyControl(OskStoreHandle* h, void* parent, const LevelizeEft* e);
// Reads the "PolyControl" directory dir into a new record of the pool
// attached to e, whose sizes and variables are read already; 0 or the
// failing status (the item named).
int32_t oskReadPolyControl(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, LevelizeEft* e);
// Gives each separated term after the first of its polynomial the first's
// control record and its own column of the first's buffer; 0, or the
// failing status when the terms do not follow their first.
int32_t oskLinkPolynomialTerms(OskStoreHandle* h, LevelizeModel* m);

// Whether the effect has a spline or lag control record to store.
bool oskStoresSplineControl(const LevelizeEft* e);
bool oskStoresLagControl(const LevelizeEft* e);
// Write "SplineControl" and "LagControl" into the effect's directory.
QorStatus oskWriteSplineControl(OskStoreHandle* h, void* parent, const LevelizeEft* e);
QorStatus oskWriteLagControl(OskStoreHandle* h, void* parent, const LevelizeEft* e);
// Read the control directory dir into a new record of the pool attached to
// e, whose sizes and variables are read already; 0 or the failing status
// (the item named). The lag reader checks its variables against the model.
int32_t oskReadSplineControl(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, LevelizeEft* e);
int32_t oskReadLagControl(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, const LevelizeModel* m,
                          LevelizeEft* e);
// The pieces of each spline statement (one per variable and scale) follow
// their first and agree with it; 0, or the failing status.
int32_t oskCheckSplinePieces(OskStoreHandle* h, const LevelizeModel* m);
