// What the files of the regression graph object share: allocation from the
// graph's pool, output-layer calls that end the step on failure, texts.
#pragma once
#include <cstdint>

#include "qor/regression_graphics/zreg.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"

// Catalog of the texts of the regression graphics.
enum : int32_t { ZREG_CATALOG = 981 };

// Zero-filled memory from a pool; ends the step when none is left.
inline void* zregAlloc(MemPool* pool, int64_t size) {
  void* p = vmalcp_handler(pool, size < 1 ? 1 : size, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}
template <typename T>
inline T* zregNew(ZregGraph* g, int64_t count = 1) {
  return static_cast<T*>(zregAlloc(g->pool, (int64_t)sizeof(T) * count));
}
inline void zregFree(MemPool* pool, void* block) {
  if (block) vmfree_handler(pool, block, -1, 4);
}

// An output-layer method; a negative status goes to zvepexit, which returns
// only when the user asked the step to stop.
inline int32_t zregCall(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}

inline VepText* zregText(const char* s) { return veptxt(s, -1); }
inline VepText* zregMsg(int32_t number) { return vepmsg(ZREG_CATALOG, number); }
inline bool zregMissing(double d) { return d != d; }

// "%k.%k" of the product prefix and a name.
VepText* zregTemplatePath(ZregGraph* g, VepText* name);
// Appends a name with a text or a double to the dynamic variables.
void zregName(ZregGraph* g, const char* name, VepText* value);
void zregNameDbl(ZregGraph* g, const char* name, double value);
void zregNameStr(ZregGraph* g, const char* name, const char* value);
void zregFactDbl(ZregGraph* g, const char* name, double value);
void zregFact(ZregGraph* g, const char* name, VepText* value);
// Empties the dynamic variables without freeing their array.
inline void zregResetNames(ZregGraph* g) { g->nameCount = 0; }

// The response variable of the model at responseNum (0 when negative).
LevelizeClassVar* zregResponse(ZregGraph* g);
// Label (name when unlabelled) and name of a host variable.
VepText* zregVarLabel(const QorVarDesc* d);
VepText* zregVarName(const QorVarDesc* d);
// The label when it is shorter than the name, else the name.
VepText* zregShortLabel(const QorVarDesc* d);
