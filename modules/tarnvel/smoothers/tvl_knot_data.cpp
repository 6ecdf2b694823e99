// Radial smoother knots read from the KNOTMETHOD=DATA data set: the distinct
// points of the BY group (a point with a missing coordinate, or outside the
// KNOTMIN=/KNOTMAX= box, is passed over) in order of first appearance, then
// the penalty as for the other knot methods. The points go through the tree
// extension's tree of double keys; the knots are kept in the scratch member
// until read back.
#include "smoothers/tvl_knot_data.h"

#include <cstddef>
#include <cstring>

#include "state/tvl_utility_files.h"
#include "state/tvl_stages.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize_effect.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smooth_util.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"
#include "subjects/tvl_avl.h"
#include "qor/hk_handle.h"
#include "qor/hkeavl.h"

namespace {

// Binds the d smoother variables of the knot data set on the first BY group.
void bindVariables(TvlProcState* s, TvlRandomEffect* lead) {
  TvlRSmooth* rs = lead->radial;
  const int32_t d = rs->dim;
  if (s->byVarCount && s->inputData && xbylist(s->inputData, rs->knotData) != 0) xpmlog(839, 711, "KNOTMETHOD=");
  rs->point = tvlNew<double>(d);
  int32_t* numbers = tvlNew<int32_t>(d);
  for (int32_t k = 0; k < d; k++) {
    const char* name = lead[k].effect && lead[k].effect->name ? lead[k].effect->name : "";
    if (xvfind(rs->knotData, name, (int64_t)std::strlen(name), &numbers[k], 0) != 0) {
      xpmlog(839, 600, name);
      tvlSmoothExit(s, 1012);
    }
  }
  QorReadGroup* group = nullptr;
  bool ok = xvsele(rs->knotData) == 0 && xvgeti(rs->knotData, d, &group) == 0;
  for (int32_t k = 0; ok && k < d; k++) ok = xvgetd(group, numbers[k], 0, &rs->point[k], 8, 8, 0, 0) == 0;
  if (!ok || xvgete(group) != 0) {
    xpmlog(839, 600, lead->effect && lead->effect->name ? lead->effect->name : "");
    tvlSmoothExit(s, 1012);
  }
  rs->knotDataVars = group;
}

// The table of the double-key trees is the tree extension's table of
// operations on the same control record.
static_assert(sizeof(TvlAvlControl) == sizeof(HkeavlControl) && offsetof(TvlAvlControl, root) == offsetof(HkeavlControl, root) &&
                  offsetof(TvlAvlControl, keyOffset) == offsetof(HkeavlControl, keyOffset) &&
                  offsetof(TvlAvlControl, keyLength) == offsetof(HkeavlControl, keyLength) &&
                  offsetof(TvlAvlControl, lock) == offsetof(HkeavlControl, lock),
              "control records of one layout");
static_assert(sizeof(TvlAvlOps) == sizeof(HkeavlCallerOps) && sizeof(TvlAvlLock) == sizeof(HkeavlLock),
              "tables of one layout");

// "TVL HKEAVL Knot Tree" from the tree extension with the double-key
// operations, or null after the internal error.
HkeavlTree* knotTree(TvlProcState* s, int32_t d) {
  void* word = nullptr;
  HkeavlExtension* x = static_cast<HkeavlExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeavl", 6, 0, &word));
  if (!x) {
    xebug("Unable to load HKEAVL.");
    return nullptr;
  }
  const HkeavlTableDescriptor block = {d, kTvlAvlKeyOffset, HKEAVL_KEY_TABLE, 1,
                                       reinterpret_cast<const HkeavlCallerOps*>(&tvlAvld)};
  HkeavlTree* tree =
      x->ops->create(x, reinterpret_cast<const HkeavlKeyDescriptor*>(&block), 0, "TVL HKEAVL Knot Tree", nullptr);
  if (!tree) {
    xebug("Unable to create HKEAVL tree.");
    x->ops->release(x);
    return nullptr;
  }
  s->smootherTreeService = x;
  s->smootherTree = tree;
  return tree;
}

int32_t readKnots(TvlProcState* s, TvlRandomEffect* lead, MemPool* pool, void* scratch) {
  TvlRSmooth* rs = lead->radial;
  const TvlSmoothInfo* info = s->smoothers;
  const int32_t d = rs->dim;
  if (s->inputData && xbysync(s->inputData, rs->knotData) != 0) {
    xpmlog(839, 92, "KNOTMETHOD=");
    tvlSmoothExit(s, 1012);
  }
  QorDataReader* reader = xoreadr(rs->knotData);
  QorReadGroup* group = static_cast<QorReadGroup*>(rs->knotDataVars);
  const int32_t j = tvlSmoothFirstVariable(s, lead);
  const bool boxed = tvlSmoothBoxed(s, j, d);
  // The knot tree: keys of d doubles, compared component by component (0
  // and -0 are one key); a node is the tree's header, the key's address and
  // the key.
  HkeavlTree* tree = knotTree(s, d);
  if (!tree) return 37;
  const int64_t nodeBytes = kTvlAvlKeyOffset + 8 + 8 * (int64_t)d;
  int64_t K = 0;
  char* node = nullptr;  // kept for the next point while the tree refuses it
  rs->knotCount = 0;
  if (reader) xbyrwnd(rs->knotData, 66);
  while (reader && xybyget(reader) == 0) {
    if (xyvget(group, nullptr) != 0) break;
    bool skip = false;
    for (int32_t k = 0; k < d && !skip; k++) {
      const double x = rs->point[k];
      skip = qorIsMissing(x) || (boxed && (x > info->upper[j + k] || x < info->lower[j + k]));
    }
    if (skip) continue;
    if (!node) node = static_cast<char*>(tvlSmoothBytes(s, pool, nodeBytes));
    double* key = reinterpret_cast<double*>(node + kTvlAvlKeyOffset + 8);
    std::memcpy(key, rs->point, 8 * (size_t)d);
    std::memcpy(node + kTvlAvlKeyOffset, &key, sizeof key);
    if (tree->ops->insert(tree, node) != node) continue;  // a point already seen
    node = nullptr;
    K++;
    if (xcwrite(scratch, key, 8 * (int64_t)d) < 0) return 37;
  }
  tvlSmoothReleaseTree(s);
  if (K == 0) {
    xpmlog(839, 606);
    return 37;
  }
  rs->knotCount = K;
  rs->knots = tvlSmoothDoubles(s, nullptr, K * d);
  if (xcpntd(scratch, 0) < 0 || xcread(scratch, rs->knots, 8 * K * d) < 0) return 37;
  return tvlRadialKnotsDone(s, lead, pool, false);
}

}  // namespace

int32_t tvlKnotsFromData(TvlProcState* s, TvlRandomEffect* lead, TvlRandomEffect*) {
  MemPool* pool = tvlSmoothPool(s);
  if (!lead->radial->knotDataVars) bindVariables(s, lead);
  void* scratch = nullptr;
  int32_t rc = 37;
  const bool opened = tvlutOpenMember(&scratch, "UTSCR") == 0;
  s->smootherScratch = scratch;
  if (opened && xcpntd(scratch, 0) >= 0) rc = readKnots(s, lead, pool, scratch);
  tvlSmoothReleaseTree(s);
  if (scratch) xcclose(scratch, 1);
  s->smootherScratch = nullptr;
  tvlSmoothPoolEnd(s, pool);
  return rc;
}
