// The control record of a polynomial constructed effect in a store.
#pragma once
#include <cstdint>

#include "qor/status.h"

struct LevelizeEft;
struct LevelizeModel;
struct OskContext;
struct OskStoreHandle;
struct MemPool;

// Whether the effect's control record is stored: a polynomial, or the first
// of its separated terms.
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
