// The control record of a lag constructed effect in a store ("LagControl"
// in the effect's directory under "EftVars"): its scalars, the positions of
// its within variables, and each subject set the fit built (the subject by
// period design, and the subjects keyed by their within levels), so that a
// restored lag effect finds each observation's lagged level as the fit did.
#include <cstdio>
#include <cstring>

#include "qor/effects/lag_control.h"
#include "qor/effects/lag_designs.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/level_tree.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"
#include "store/osk_store_eft_controls.h"

namespace {

bool readInts(void* item, int32_t* v, int64_t n) {
  if (n <= 0) return true;
  if (n > oskRecordLeft(item) / 4) return false;
  char format[32];
  std::snprintf(format, sizeof format, "%lldi", (long long)n);
  return xysread(item, format, v) == 0;
}

// One subject set: "name" with its count and design, and, when it has a
// tree, "treeName" with its nodes in key order.
QorStatus writeSet(OskStoreHandle* h, void* dir, const char* name, const char* treeName, const SubjectSet* set,
                   const LagControl* L) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(dir, &item, name, 16, 2);
  if (s != 0) return s;
  s = xyswrit(item, "i", set->count);
  if (s == 0 && set->design) s = oskWriteInts(h, item, set->design, (int64_t)set->count * L->periodCount);
  xysclos(item, 0);
  TreNode* root = static_cast<TreNode*>(set->tree);
  if (s != 0 || !root) return s;
  if ((s = oskOpenItem(dir, &item, treeName, 16, 2)) != 0) return s;
  // The walk runs to its end, which puts the root back as it was.
  for (void* p = ztreord(root); p; p = ztreord(root)) {
    const SubjectNode* node = static_cast<const SubjectNode*>(p);
    if (s == 0) s = xyswrit(item, "ii", node->fields.index, node->fields.obsCount);
    if (s == 0) s = oskWriteInts(h, item, node->levels, L->withinCount);
  }
  xysclos(item, 0);
  return s;
}

// A subject set read back; the tree (when stored) holds count nodes whose
// indexes number the subjects in key order and whose levels exist.
int32_t readSet(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, const char* name, const char* treeName,
                const LevelizeModel* m, const LagControl* L, SubjectSet* set) {
  void* item = nullptr;
  if (oskOpenItem(dir, &item, name, 16, 1) != 0) return oskStoreDamaged(h, "LagControl");
  int32_t count = -1;
  bool ok = xysread(item, "i", &count) == 0 && count >= 0 &&
            (int64_t)count * L->periodCount <= oskRecordLeft(item) / 4;
  if (ok) {
    const int64_t cells = (int64_t)count * L->periodCount;
    set->count = count;
    set->design = static_cast<int32_t*>(oskAlloc(b, pool, 4 * (cells > 0 ? cells : 1), 8196));
    ok = readInts(item, set->design, cells);
    // Each cell is 0 (no observation) or 1 + a level of the lagged variable.
    const int32_t levels = m->classVars[L->laggedVar].levelCount;
    for (int64_t k = 0; ok && k < cells; k++) ok = set->design[k] >= 0 && set->design[k] <= levels;
  }
  xysclos(item, 0);
  if (!ok) return oskStoreDamaged(h, "LagControl");
  if (oskOpenItem(dir, &item, treeName, 16, 1) != 0) {
    // Without a tree the subjects are the levels of the one within variable.
    return L->withinCount == 1 && count <= m->classVars[L->withinVars[0]].levelCount
               ? 0
               : oskStoreDamaged(h, "LagControl");
  }
  TreNode* root = nullptr;
  for (int32_t k = 0; ok && k < count; k++) {
    SubjectNode* node =
        static_cast<SubjectNode*>(oskAlloc(b, pool, kSubjectKeyOffset + 4 * (int64_t)L->withinCount, 8198));
    std::memset(node, 0, (size_t)kSubjectKeyOffset);
    ok = xysread(item, "ii", &node->fields.index, &node->fields.obsCount) == 0 && node->fields.index == k &&
         readInts(item, node->levels, L->withinCount);
    for (int32_t i = 0; ok && i < L->withinCount; i++)
      ok = node->levels[i] >= 0 && node->levels[i] < m->classVars[L->withinVars[i]].levelCount;
    // Nodes come in key order, each key new.
    ok = ok && ztrebdf(&root, node, -L->withinCount, kSubjectKeyOffset, ztreint32) == node;
  }
  xysclos(item, 0);
  if (!ok) return oskStoreDamaged(h, "LagControl");
  set->tree = root;
  return 0;
}

}  // namespace

bool oskStoresLagControl(const LevelizeEft* e) { return e->type == QOR_EFT_LAG && e->lag; }

QorStatus oskWriteLagControl(OskStoreHandle* h, void* parent, const LevelizeEft* e) {
  const LagControl* L = e->lag;
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, "LagControl", 4, 2);
  if (s != 0) return s;
  void* item = nullptr;
  if ((s = oskOpenItem(dir, &item, "Scalars", 16, 2)) == 0) {
    s = xyswrit(item, "iiiiiii", L->lag, L->withinCount, L->laggedVar, L->periodVar, L->periodCount, L->roleVar, 0);
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(dir, &item, "Flags", 16, 2)) == 0) {
    s = xyswrit(item, "cc", (int)L->showLevelNumbers, L->roleZeroSubjects ? 1 : 0);
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(dir, &item, "Vectors", 16, 2)) == 0) {
    s = oskWriteInts(h, item, L->withinVars, L->withinCount);
    xysclos(item, 0);
  }
  if (s == 0) s = writeSet(h, dir, "Subjects", "withinTree", &L->subjects, L);
  if (s == 0 && L->roleZeroSubjects) s = writeSet(h, dir, "AltSubjects", "altWithinTree", L->roleZeroSubjects, L);
  xysclos(dir, 0);
  return s;
}

int32_t oskReadLagControl(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, const LevelizeModel* m,
                          LevelizeEft* e) {
  void* item = nullptr;
  int32_t z[7] = {};
  char f[2] = {};
  if (oskOpenItem(dir, &item, "Scalars", 16, 1) != 0) return oskStoreDamaged(h, "LagControl");
  bool ok = xysread(item, "7i", z) == 0;
  xysclos(item, 0);
  if (!ok || oskOpenItem(dir, &item, "Flags", 16, 1) != 0) return oskStoreDamaged(h, "LagControl");
  ok = xysread(item, "2c", f) == 0;
  xysclos(item, 0);
  const int32_t classes = m->classCount;
  // The lagged, period and within variables are CLASS variables of the
  // model; the period count is the period variable's level count.
  ok = ok && z[0] >= 0 && z[1] >= 1 && z[1] <= classes && z[2] >= 0 && z[2] < classes && z[3] >= 0 &&
       z[3] < classes && z[4] == m->classVars[z[3]].levelCount && z[5] >= -1 && z[5] < m->contCount;
  if (!ok) return oskStoreDamaged(h, "LagControl");
  LagControl* L = static_cast<LagControl*>(oskAlloc(b, pool, sizeof(LagControl), 8198));
  std::memset(L, 0, sizeof *L);
  L->lag = z[0];
  L->withinCount = z[1];
  L->laggedVar = z[2];
  L->periodVar = z[3];
  L->periodCount = z[4];
  L->roleVar = z[5];
  L->currentLevel = -1;
  L->showLevelNumbers = (uint8_t)f[0];
  L->withinVars = static_cast<int32_t*>(oskAlloc(b, pool, 4 * (int64_t)L->withinCount, 8196));
  if (oskOpenItem(dir, &item, "Vectors", 16, 1) != 0) return oskStoreDamaged(h, "LagControl");
  ok = readInts(item, L->withinVars, L->withinCount);
  xysclos(item, 0);
  for (int32_t i = 0; ok && i < L->withinCount; i++) ok = L->withinVars[i] >= 0 && L->withinVars[i] < classes;
  if (!ok) return oskStoreDamaged(h, "LagControl");
  int32_t rc = readSet(b, h, dir, pool, "Subjects", "withinTree", m, L, &L->subjects);
  if (rc == 0 && f[1]) {
    L->roleZeroSubjects = static_cast<SubjectSet*>(oskAlloc(b, pool, sizeof(SubjectSet), 8198));
    std::memset(L->roleZeroSubjects, 0, sizeof(SubjectSet));
    rc = readSet(b, h, dir, pool, "AltSubjects", "altWithinTree", m, L, L->roleZeroSubjects);
  }
  if (rc != 0) return rc;
  L->keyNode = oskAlloc(b, pool, kSubjectKeyOffset + 4 * (int64_t)L->withinCount, 8198);
  std::memset(L->keyNode, 0, kSubjectKeyOffset + 4 * (size_t)L->withinCount);
  e->lag = L;
  return 0;
}
