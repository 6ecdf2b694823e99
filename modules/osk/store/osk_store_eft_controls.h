// The control records of spline and lag constructed effects in a store.
#pragma once
#include <cstdint>

#include "qor/status.h"

struct LevelizeEft;
struct LevelizeModel;
struct OskContext;
struct OskStoreHandle;
struct MemPool;

// Whether the effect has a control record of its kind to store.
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
// Gives each piece of a split spline its column of its base's buffer and
// the base's knots; 0, or the failing status when a piece has no base.
int32_t oskLinkSplinePieces(OskStoreHandle* h, LevelizeModel* m);
