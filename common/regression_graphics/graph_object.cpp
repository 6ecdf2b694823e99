// The regression graph object: construction and destruction, output groups,
// the data path, the template, the dynamic-variable and fact lists and the
// factoid.
#include <cstring>

#include "zreg_internal.h"

namespace {

// Appends one name-value pair; the array grows by 20 entries when full.
void appendPair(ZregGraph* g, ObjectMethodArg** list, int32_t* count, VepText* name, const ObjectMethodArg& value) {
  // Pairs take two entries and 20 is even, so a pair never straddles the end. Count 0 allocates 20
  // entries, enough for ten pairs; the eleventh finds count 20 and moves to an array of 40.
  if (*count % 20 == 0) {
    ObjectMethodArg* grown = zregNew<ObjectMethodArg>(g, *count + 20);
    if (*list && *count) std::memcpy(grown, *list, sizeof(ObjectMethodArg) * (size_t)*count);
    // The old array may go only after its entries have been copied.
    zregFree(g->pool, *list);
    *list = grown;
  }
  (*list)[*count] = vepArgText(VEP_A_DYN_NAME, name);
  (*list)[*count + 1] = value;
  *count += 2;
}

// Pointer and count must be reset together. With a leftover count of 6, appendPair would see no
// need to grow and would write through a null list.
void emptyList(ZregGraph* g, ObjectMethodArg** list, int32_t* count) {
  zregFree(g->pool, *list);
  *list = nullptr;
  *count = 0;
}

void* openGroup(ZregGraph* g, VepText* name, VepText* label) {
  ObjectMethodArg a[4] = {vepArgObject(VEP_A_CREATED, nullptr), vepArgText(VEP_A_NAME, name),
                          vepArgText(VEP_A_LABEL, label), vepArgFlag(VEP_A_GROUP_OPTION, 0)};
  if (label) {
    zregCall(g->classManager, VEP_M_OPEN_GROUP, 4, a);
  } else {
    // Without a label the option flag moves into the label's place, so the three arguments passed
    // have no gap.
    a[2] = a[3];
    zregCall(g->classManager, VEP_M_OPEN_GROUP, 3, a);
  }
  return vepArgObjectOut(a[0]);
}

}  // namespace

void zregInstallTables(ZregGraph* g);

VepText* zregTemplatePath(ZregGraph* g, VepText* name) {
  return veptxts("%k.%k", -1, g->productProc, name);
}
void zregName(ZregGraph* g, const char* name, VepText* value) { ZREG_setNames(g, zregText(name), value); }
void zregNameDbl(ZregGraph* g, const char* name, double value) { ZREG_setNamesDbl(g, zregText(name), value); }
void zregNameStr(ZregGraph* g, const char* name, const char* value) {
  ZREG_setNames(g, zregText(name), zregText(value));
}
void zregFactDbl(ZregGraph* g, const char* name, double value) { ZREG_setFactsDbl(g, zregText(name), value); }
void zregFact(ZregGraph* g, const char* name, VepText* value) { ZREG_setFacts(g, zregText(name), value); }

// Returns a pointer into the handle's own array, not a copy. A negative or too large number falls
// back to the first response: with two responses, -1 and 2 both give index 0.
LevelizeClassVar* zregResponse(ZregGraph* g) {
  if (!g->regi || g->regi->responseCount < 1 || !g->regi->responses) return nullptr;
  int32_t r = g->responseNum < 0 ? 0 : g->responseNum;
  if (r >= g->regi->responseCount) r = 0;
  return &g->regi->responses[r];
}
VepText* zregVarName(const QorVarDesc* d) { return d ? veptxt(d->name, d->nameLength) : zregText(""); }
// A missing or zero-length label falls back to the variable's name.
VepText* zregVarLabel(const QorVarDesc* d) {
  if (d && d->label && d->labelLength > 0) return veptxt(d->label, d->labelLength);
  return zregVarName(d);
}
VepText* zregShortLabel(const QorVarDesc* d) {
  // The label must be strictly shorter: 5 characters beat a name of 8, while equal lengths keep
  // the name.
  if (d && d->label && d->labelLength > 0 && d->labelLength < d->nameLength) return veptxt(d->label, d->labelLength);
  return zregVarName(d);
}

extern "C" {

// The graph and its tables all come from one memory pool, so ZREG_exitVepGraph can free them
// together. Null is returned when the pool cannot be made.
ZregGraph* ZREG_registerVepGraph(VepText* productProc) {
  MemPool* pool = nullptr;
  if (wmrpc(&pool, 0, 1024, 6, nullptr) < 0 || !pool) return nullptr;
  ZregGraph* g = static_cast<ZregGraph*>(zregAlloc(pool, sizeof(ZregGraph)));
  g->pool = pool;
  g->renderOps = zregNew<ZregRenderOps>(g);
  g->setterOps = zregNew<ZregSetterOps>(g);
  g->getOps = zregNew<ZregGetOps>(g);
  g->effectsInfo = zregNew<ZregEffectsInfo>(g);
  g->effectsInfo->viewMin = qorMissing();
  g->effectsInfo->viewMax = qorMissing();
  // The fit table code uses level 0 for observations and level 1 for the fit; ZREG_setPath
  // enlarges the array for higher levels.
  g->path = zregNew<void*>(g, 3);
  g->pathCapacity = 3;
  // The setters below are called through setterOps, whose entries must be installed first.
  zregInstallTables(g);
  g->setterOps->setProductProc(g, productProc);
  g->setterOps->setMaxNSlice(g, 10);
  g->setterOps->setMaxNClas(g, 25);
  g->setterOps->setBoxWidth(g, 0.8);
  g->setterOps->setClusterWidth(g, 0.8);
  return g;
}

void ZREG_exitVepGraph(ZregGraph* g) {
  if (!g) return;
  ZREG_exitGroup(g);
  if (g->panelGroup) {
    const int32_t st = vepClassOp(g->panelGroup, VEP_OP_RELEASE, 0, nullptr);
    // Cleared before the status is acted on, so an error exit does not find a released handle.
    g->panelGroup = nullptr;
    if (st < 0) zvepexit((QorStatus)st);
  }
  // The graph itself lives in this pool, so this comes last and the pointer is dead afterwards.
  xmpoold(g->pool);
}

// Does nothing for an empty handle, and empties it before the release, so a repeated call is
// harmless.
void ZREG_exitMyGroup(ZregGraph*, void** group) {
  if (!group || !*group) return;
  void* h = *group;
  *group = nullptr;
  const int32_t st = vepClassOp(h, VEP_OP_RELEASE, 0, nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}

void ZREG_exitGroup(ZregGraph* g) { ZREG_exitMyGroup(g, &g->group); }

int32_t ZREG_setGroup(ZregGraph* g, VepText* name) {
  g->group = openGroup(g, name, nullptr);
  return 0;
}
int32_t ZREG_setGroupAndLabel(ZregGraph* g, VepText* name, VepText* label) {
  g->group = openGroup(g, name, label);
  return 0;
}
int32_t ZREG_setMyGroupAndLabel(ZregGraph* g, void** handle, VepText* name, VepText* label) {
  *handle = openGroup(g, name, label);
  return 0;
}

// A negative level only asks for the current depth. Otherwise the array grows to fit: level 4 with
// capacity 3 makes five slots and copies the first three.
int32_t ZREG_setPath(ZregGraph* g, void* data, int32_t level) {
  if (level < 0) return g->pathDepth;
  if (level >= g->pathCapacity) {
    void** grown = zregNew<void*>(g, level + 1);
    if (g->path && g->pathCapacity) std::memcpy(grown, g->path, sizeof(void*) * (size_t)g->pathCapacity);
    zregFree(g->pool, g->path);
    g->path = grown;
    g->pathCapacity = level + 1;
  }
  g->path[level] = data;
  // Level 0 starts a new path and sets the depth back to 1, while other levels can only raise it.
  // At depth 3, storing at level 1 keeps 3 and storing at level 0 gives 1.
  g->pathDepth = level == 0 ? 1 : (g->pathDepth > level + 1 ? g->pathDepth : level + 1);
  return g->pathDepth;
}

int32_t ZREG_setAppendPath(ZregGraph* g, void** data, int32_t count) {
  // Only the pointer is stored, so the caller's array must last as long as the graph uses it.
  g->appendPath = data;
  g->appendPathCount = count;
  return 0;
}

int32_t ZREG_setTemplate(ZregGraph* g, VepText* name) {
  if (!g->productProc) {
    xpslog("Set ZLEV_SET_PRODUCTPROC First");
    // Without a prefix the template is the name alone.
    g->templateText = name;
    return 0;
  }
  g->templateText = zregTemplatePath(g, name);
  return 0;
}

int32_t ZREG_setNames(ZregGraph* g, VepText* name, VepText* value) {
  appendPair(g, &g->names, &g->nameCount, name, vepArgText(VEP_A_VALUE, value));
  return 0;
}
int32_t ZREG_setNamesDbl(ZregGraph* g, VepText* name, double value) {
  appendPair(g, &g->names, &g->nameCount, name, vepArgDouble(VEP_A_VALUE, value));
  return 0;
}
int32_t ZREG_setFacts(ZregGraph* g, VepText* name, VepText* value) {
  appendPair(g, &g->facts, &g->factCount, name, vepArgText(VEP_A_VALUE, value));
  return 0;
}
int32_t ZREG_setFactsDbl(ZregGraph* g, VepText* name, double value) {
  appendPair(g, &g->facts, &g->factCount, name, vepArgDouble(VEP_A_VALUE, value));
  return 0;
}
void ZREG_killNames(ZregGraph* g) { emptyList(g, &g->names, &g->nameCount); }
void ZREG_killFacts(ZregGraph* g) { emptyList(g, &g->facts, &g->factCount); }

void ZREG_startFactoid(ZregGraph* g) {
  // Zero means no level chosen yet. The current depth is the index just past the last entry, so a
  // path of two tables puts the factoid at level 2, and later factoids reuse that level.
  if (g->factoidLevel == 0) g->factoidLevel = g->pathDepth;
  ObjectMethodArg a[7] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3),
                          vepArgCounted(VEP_A_KIND, "factoid", 7),
                          vepArgObject(VEP_A_CREATED, nullptr),
                          vepArgInt(VEP_A_DEFAULT, -1),
                          vepArgText(VEP_A_NAME, zregText("Phantom.Factoid")),
                          vepArgText(VEP_A_TEMPLATE, zregText("common.factoid")),
                          vepArgFlag(VEP_A_HIDDEN, 1)};
  zregCall(g->classManager, VEP_M_CREATE, 7, a);
  g->factoid = vepArgObjectOut(a[2]);
}

namespace {
void factoidValue(ZregGraph* g, VepText* name, const ObjectMethodArg* value, int32_t count) {
  // The first value opens the factoid on demand. If creation fails, the value is dropped without
  // an error.
  if (!g->factoid) ZREG_startFactoid(g);
  if (!g->factoid) return;
  // Four entries hold the label and at most three value arguments, which is the most
  // ZREG_setFactoidDbl passes.
  ObjectMethodArg a[4] = {vepArgText(VEP_A_LABEL, name)};
  for (int32_t i = 0; i < count; i++) a[1 + i] = value[i];
  zregCall(g->factoid, VEP_M_FACTOID_ROW, 1 + count, a);
  ObjectMethodArg d[2] = {vepArgText(VEP_A_DYN_NAME, name), vepArgText(VEP_A_VALUE, name)};
  zregCall(g->factoid, VEP_M_DYNAMIC, 2, d);
}
}  // namespace

void ZREG_setFactoidStr(ZregGraph* g, VepText* name, VepText* value) {
  ObjectMethodArg v = vepArgText(VEP_A_VALUE, value);
  factoidValue(g, name, &v, 1);
}

void ZREG_setFactoidDbl(ZregGraph* g, VepText* name, VepText* format, int32_t width, int32_t second, double value) {
  ObjectMethodArg v[3] = {vepArgDouble(VEP_A_VALUE, value)};
  int32_t n = 1;
  // A format wins over width and decimals. Those two go only as a pair, so width 8 with second 0
  // sends the bare number.
  if (format) v[n++] = vepArgText(VEP_A_FORMAT, format);
  else if (width && second) {
    v[n++] = vepArgInt(VEP_A_WIDTH, width);
    v[n++] = vepArgInt(VEP_A_DECIMALS, second);
  }
  factoidValue(g, name, v, n);
}

// Closing delivers the output handle, which goes into the path at the level noted when the factoid
// was started. Without an open factoid nothing happens.
void ZREG_finishFactoid(ZregGraph* g) {
  if (!g->factoid) return;
  void* data = nullptr;
  ObjectMethodArg a[1] = {vepArgHandleSlot(VEP_A_OUTPUT_PATH, &data)};
  zregCall(g->factoid, VEP_M_CLOSE, 1, a);
  ZREG_setPath(g, data, g->factoidLevel);
  void* f = g->factoid;
  // Emptied before the release, so the next value starts a new factoid.
  g->factoid = nullptr;
  const int32_t st = vepClassOp(f, VEP_OP_RELEASE, 0, nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}

}  // extern "C"
