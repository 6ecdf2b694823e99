// Lag designs: the subjects of lag effects, keyed by their within-subject
// levels, and per subject and period the level of the lagged variable seen
// there, so that each observation can be given the level its subject had a
// fixed number of periods earlier.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "qor/effects/lag_designs.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/level_tree.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {


// An empty request still gets 8 bytes, so zero counts need no special case in the callers.
void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

// Only a NaN differs from itself.
bool Missing(double d) { return d != d; }

// SubjectNode declares a single level, so the size is taken from the key offset plus 4 bytes for
// each within variable.
SubjectNode* NewNode(MemPool* pool, int32_t withinCount) {
  return static_cast<SubjectNode*>(Alloc(pool, kSubjectKeyOffset + 4 * (int64_t)withinCount));
}

// Drops the pointers without freeing anything; what they pointed to stays with its pool.
void EmptySet(SubjectSet* s) {
  s->count = 0;
  s->design = nullptr;
  s->tree = nullptr;
}

// The within levels of the observation in hand into a node; false when one is missing.
bool CopyWithinLevels(const LevelizeHandle* h, const LagControl* L, SubjectNode* node) {
  for (int32_t i = 0; i < L->withinCount; i++) {
    const int32_t level = h->levels[L->withinVars[i]];
    if (level < 0) return false;
    node->levels[i] = level;
  }
  return true;
}

// Numbers the subjects 0, 1, ... in ascending key order.
void NumberSubjects(SubjectSet* s) {
  TreNode* root = static_cast<TreNode*>(s->tree);
  // Replaces the order-of-arrival index given at insertion. The index is the row of the design
  // matrix, so this has to happen before a design is filled.
  int32_t index = 0;
  for (void* p = ztreord(root); p; p = ztreord(root)) static_cast<SubjectNode*>(p)->fields.index = index++;
}

const LevelizeClassVar& RoleVariable(const LevelizeModel* m, const LagControl* L) { return m->contVars[L->roleVar]; }

// A variable without a host variable is reported in messages with an empty name.
int32_t NameLength(const LevelizeClassVar& v) { return v.hostVar ? v.hostVar->nameLength : 0; }
const char* Name(const LevelizeClassVar& v) { return v.hostVar ? v.hostVar->name : ""; }

QorInfoText DataSetName(QorDataSet* ds) {
  QorInfoText t{"", 0};
  if (ds && xoinfo(ds, QOR_INFO_MESSAGE_NAME, &t) != 0) t = QorInfoText{"", 0};
  return t;
}

}  // namespace

extern "C" {

// Reads the data once and builds the subject sets of all groups together. It leaves each set with
// its count and numbered tree but no design; zlevLagDesignCreate fills that in a second reading,
// and zlevLagRow then looks rows up in it.
void zlevLevelizeLagWithin(LevelizeHandle* h, int32_t groupCount, LagControl** groups) {
  if (groupCount <= 0) return;
  LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  // Per group: root and spare node of the main set, and of the role-zero set.
  TreNode** roots = static_cast<TreNode**>(Alloc(pool, sizeof(TreNode*) * (int64_t)groupCount));
  // The reading loop tests the spares for null before storing any, and the roots start as empty
  // trees, so these arrays rely on Alloc handing back zeroed memory.
  SubjectNode** spares = static_cast<SubjectNode**>(Alloc(pool, sizeof(SubjectNode*) * (int64_t)groupCount));
  TreNode** zeroRoots = static_cast<TreNode**>(Alloc(pool, sizeof(TreNode*) * (int64_t)groupCount));
  SubjectNode** zeroSpares = static_cast<SubjectNode**>(Alloc(pool, sizeof(SubjectNode*) * (int64_t)groupCount));
  for (int32_t g = 0; g < groupCount; g++) {
    LagControl* L = groups[g];
    // This node is never inserted in a tree; it is the scratch key for the later lookups.
    L->keyNode = NewNode(pool, L->withinCount);
    if (L->scoreSubjects) {
      EmptySet(L->scoreSubjects);
    } else {
      EmptySet(&L->subjects);
      if (L->roleZeroSubjects) EmptySet(L->roleZeroSubjects);
    }
  }
  // The role values must reach the sets as read.
  for (int32_t g = 0; g < groupCount; g++) {
    LagControl* L = groups[g];
    if (!L->roleZeroSubjects || L->roleVar < 0) continue;
    // The test for role == 0 below sorts rows into two sets, so a shifted or scaled value would
    // send rows to the wrong one.
    m->contVars[L->roleVar].center = 0;
    m->contVars[L->roleVar].halfRange = 1;
  }
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    zlevrgd(h, nullptr, nullptr, nullptr);
    for (int32_t g = 0; g < groupCount; g++) {
      LagControl* L = groups[g];
      SubjectSet* set = &L->subjects;
      TreNode** root = &roots[g];
      SubjectNode** spare = &spares[g];
      if (L->scoreSubjects) {
        set = L->scoreSubjects;
      } else if (L->roleZeroSubjects && L->roleVar >= 0) {
        const double role = h->contValues[L->roleVar];
        // Without a role value the row belongs to neither set, so it creates no subject.
        if (Missing(role)) continue;
        if (role == 0) {
          set = L->roleZeroSubjects;
          root = &zeroRoots[g];
          spare = &zeroSpares[g];
        }
      }
      if (!*spare) {
        *spare = NewNode(pool, L->withinCount);
        (*spare)->fields.obsCount = 1;
      }
      SubjectNode* node = *spare;
      // A row with a missing within level is passed over, and the spare node stays for the next
      // row to overwrite.
      if (!CopyWithinLevels(h, L, node)) continue;
      node->fields.index = set->count;
      // Gives back the node itself when its key is new, otherwise the node already held. Keys
      // (2,1), (1,3), (2,1) make two subjects: the third row raises the first node's obsCount to 2
      // and its spare is used again. NumberSubjects later gives (1,3) index 0 and (2,1) index 1.
      SubjectNode* found = static_cast<SubjectNode*>(ztrebdf(root, node, -L->withinCount, kSubjectKeyOffset, ztreint32));
      if (found == node) {
        set->count++;
        *spare = nullptr;
      } else {
        found->fields.obsCount++;
      }
    }
  }
  for (int32_t g = 0; g < groupCount; g++) {
    LagControl* L = groups[g];
    SubjectSet* set = L->scoreSubjects ? L->scoreSubjects : &L->subjects;
    // Each insertion gets the root by address and may change it, so the set takes it only after
    // the last row.
    set->tree = roots[g];
    NumberSubjects(set);
    if (!L->scoreSubjects && L->roleZeroSubjects) {
      L->roleZeroSubjects->tree = zeroRoots[g];
      NumberSubjects(L->roleZeroSubjects);
    }
  }
  // Only spares that never entered a tree are freed; the inserted nodes belong to the sets now.
  for (int32_t g = 0; g < groupCount; g++)
    for (SubjectNode* s : {spares[g], zeroSpares[g]})
      if (s) vmfree_handler(pool, s, -1, 4);
  vmfree_handler(pool, roots, -1, 4);
  vmfree_handler(pool, spares, -1, 4);
  vmfree_handler(pool, zeroRoots, -1, 4);
  vmfree_handler(pool, zeroSpares, -1, 4);
}

// Fills the subject by period matrix in a reading of its own. Returns 0, or 5 after a message when
// there are no subjects, when a subject has two observations in one period, or when a role-zero
// row has all its responses.
int32_t zlevLagDesignCreate(LevelizeHandle* h, LagControl* L, LevelizeEft* eft, QorDataSet* dataIn,
                            QorDataSet* dataOut) {
  LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  SubjectSet* main = L->scoreSubjects ? L->scoreSubjects : &L->subjects;
  SubjectSet* role = L->scoreSubjects ? nullptr : L->roleZeroSubjects;
  const bool scoring = dataIn || dataOut;
  // With one within variable and no role or scoring set, the variable's level number already
  // identifies the subject, so the tree is dropped and lookups index by level directly.
  if (main == &L->subjects && L->withinCount == 1 && !role) {
    main->count = m->classVars[L->withinVars[0]].levelCount;
    main->tree = nullptr;
  }
  L->currentLevel = -1;
  const QorInfoText in = DataSetName(dataIn), out = DataSetName(dataOut);
  if (main->count == 0) {
    if (scoring)
      xpmlog(174, 84, eft->primaryNameLength, eft->primaryName, (int32_t)in.length, in.text, (int32_t)out.length,
             out.text);
    else if (role)
      xpmlog(174, 83, eft->primaryNameLength, eft->primaryName, NameLength(RoleVariable(m, L)),
             Name(RoleVariable(m, L)));
    else
      xpmlog(174, 82, eft->primaryNameLength, eft->primaryName);
    return 5;
  }
  const int64_t periods = L->periodCount;
  main->design = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)main->count * periods));
  // Zero means no observation, which both the duplicate test below and zlevLagRow depend on.
  std::memset(main->design, 0, 4 * (size_t)main->count * (size_t)periods);
  if (role) {
    role->design = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)role->count * periods));
    std::memset(role->design, 0, 4 * (size_t)role->count * (size_t)periods);
  }
  if (!L->keyNode) L->keyNode = NewNode(pool, L->withinCount);
  SubjectNode* key = static_cast<SubjectNode*>(L->keyNode);
  double* responses = static_cast<double*>(Alloc(pool, 8 * (int64_t)h->responseCount));
  int32_t result = 0;
  if (h->iterInit) h->iterInit(h);
  while (result == 0 && h->iterNext && h->iterNext(h)) {
    zlevrgd(h, responses, nullptr, nullptr);
    const int32_t p = h->levels[L->periodVar];
    if (p < 0) continue;
    SubjectSet* set = main;
    bool roleZero = false;
    int32_t s;
    if (!main->tree) {
      s = h->levels[L->withinVars[0]];
    } else {
      if (!CopyWithinLevels(h, L, key)) continue;
      if (role && L->roleVar >= 0) {
        const double value = h->contValues[L->roleVar];
        if (Missing(value)) continue;
        if (value == 0) {
          roleZero = true;
          set = role;
          bool anyMissing = false;
          // One missing response is enough to accept a role-zero row. With no responses at all the
          // flag stays false and the row is rejected.
          for (int32_t i = 0; i < h->responseCount; i++) anyMissing = anyMissing || Missing(responses[i]);
          if (!anyMissing) {
            xpmlog(174, 92, eft->primaryNameLength, eft->primaryName, NameLength(RoleVariable(m, L)),
                   Name(RoleVariable(m, L)));
            result = 5;
            // The nonzero result ends the loop at its next test, so the responses buffer is still
            // freed below.
            continue;
          }
        }
      }
      TreNode* root = static_cast<TreNode*>(set->tree);
      const SubjectNode* found =
          root ? static_cast<const SubjectNode*>(ztrefdf(&root, key, -L->withinCount, kSubjectKeyOffset, ztreint32)) : nullptr;
      s = found ? found->fields.index : -1;
    }
    // A subject that is not in the set is skipped here without a message.
    if (s < 0 || s >= set->count) continue;
    // Rows are subjects and columns periods: with 4 periods, subject 2 in period 1 is cell 9.
    int32_t& cell = set->design[(int64_t)s * periods + p];
    if (cell != 0) {
      if (scoring)
        xpmlog(174, 80, eft->primaryNameLength, eft->primaryName, (int32_t)in.length, in.text, (int32_t)out.length,
               out.text);
      else if (role)
        xpmlog(174, roleZero ? 79 : 78, eft->primaryNameLength, eft->primaryName, NameLength(RoleVariable(m, L)),
               Name(RoleVariable(m, L)));
      else
        xpmlog(174, 77, eft->primaryNameLength, eft->primaryName);
      result = 5;
      continue;
    }
    const int32_t lagged = h->levels[L->laggedVar];
    // Level 0 is stored as 1 to keep it apart from an empty cell. A missing lagged level leaves 0,
    // so the cell still counts as unobserved and a later row may fill it.
    cell = lagged >= 0 ? lagged + 1 : 0;
  }
  vmfree_handler(pool, responses, -1, 4);
  return result;
}

// Sets currentLevel for the row in hand: a level from 0 up, -1 when none is known, -2 when the lag
// reaches before the first period. It writes to the control and its key node, so two threads
// cannot share one LagControl.
uint32_t zlevLagRow(LevelizeHandle* h, LagControl* L) {
  L->currentLevel = -1;
  SubjectSet* set = L->scoreSubjects ? L->scoreSubjects : &L->subjects;
  SubjectSet* role = L->scoreSubjects ? nullptr : L->roleZeroSubjects;
  if (!set->design) return 0;  // no design: the row stays unknown
  int32_t s;
  if (!set->tree) {
    s = h->levels[L->withinVars[0]];
  } else {
    SubjectNode* key = static_cast<SubjectNode*>(L->keyNode);
    if (!key || !CopyWithinLevels(h, L, key)) return ZLEV_OBS_UNUSABLE;
    if (role && L->roleVar >= 0) {
      const double value = h->contValues[L->roleVar];
      if (Missing(value)) return ZLEV_OBS_UNUSABLE;
      // The subject number is valid only within the set it was found in, so the design read below
      // must come from this same set.
      if (value == 0) set = role;
    }
    TreNode* root = static_cast<TreNode*>(set->tree);
    const SubjectNode* found =
        root && set->design ? static_cast<const SubjectNode*>(ztrefdf(&root, key, -L->withinCount, kSubjectKeyOffset, ztreint32))
                            : nullptr;
    s = found ? found->fields.index : -1;
  }
  const int32_t p = h->levels[L->periodVar];
  // Checked before the lag, so an unknown subject is unusable even in the earliest periods rather
  // than getting -2.
  if (s < 0 || s >= set->count || p < 0 || p >= L->periodCount) return ZLEV_OBS_UNUSABLE;
  if (p < L->lag) {
    L->currentLevel = -2;
    return 0;
  }
  // In period 3 with lag 1 this reads column 2; a cell of 5 gives level 4, and an empty cell gives
  // -1, the same as unknown.
  L->currentLevel = set->design[(int64_t)s * L->periodCount + (p - L->lag)] - 1;
  return 0;
}

}  // extern "C"
