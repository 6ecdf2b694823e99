// The model-object registry: one entry per object kind, registration by
// reference, copy or hand-over, the parameter-block operations, the release
// of single kinds, and the renewal of the registry at each BY group, pass and
// stored group; the commit of the current model to the output store.
#include <cstring>
#include <initializer_list>

#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "show/show_request.h"

namespace {

// Kinds of the registry entries, in their order in OskStores.
const int32_t kEntryKinds[14] = {7, 8, 3, 6, 9, 16, 22, 24, 13, 14, 15, 25, 18, 11};

MemPool* objectPool(OskContext* b) { return static_cast<MemPool*>(b->objectPool); }

OskStoreView* outputStore(OskContext* b) { return static_cast<OskStoreView*>(b->stores->outputStore); }
OskStoreView* inputStore(OskContext* b) { return static_cast<OskStoreView*>(b->stores->inputStore); }

// A null block or a null object pool makes this a no-op, so callers pass optional arrays without
// testing them first.
void freeInto(OskContext* b, void* block) {
  if (block && b->objectPool) vmfree_handler(objectPool(b), block, -1, 4);
}

// The response-mean count: the levels of the response class variable, or 1.
int64_t responseMeanCount(OskContext* b) {
  const OskModelState* ms = static_cast<const OskModelState*>(b->modelState);
  // Without a response class variable responseIndex is -1 and the count is 1. With one that has 3
  // levels the count is 3. A null model state also gives 1.
  return ms && ms->responseIndex >= 0 && ms->responseLevels > 0 ? ms->responseLevels : 1;
}

// Arrays are freed only when arraysOwned is set, which copyKRSat does for its own copies; a record
// linked by reference keeps its arrays. The record itself is not freed here, only unlinked from
// the stores.
void releaseKRSat(OskContext* b) {
  OskKRSatInfo* kr = b->stores->krSatInfo;
  if (!kr) return;
  if (kr->arraysOwned) {
    freeInto(b, kr->w);
    freeInto(b, kr->bWork);
    freeInto(b, kr->qWork);
    // The vectors must go before the pointer array that lists them. The pointer test in the loop
    // condition lets a record without that array pass.
    for (int64_t i = 0; kr->firstDer && i < kr->covParmCount; i++) freeInto(b, kr->firstDer[i]);
    freeInto(b, kr->firstDer);
    if (kr->method == 5) {
      // One second-derivative vector exists per unordered pair of covariance parameters, the
      // diagonal included: 3 parameters give 3 * 4 / 2 = 6. The count must match the one copyKRSat
      // allocates with.
      const int64_t pairs = kr->covParmCount * (kr->covParmCount + 1) / 2;
      for (int64_t i = 0; kr->secondDer && i < pairs; i++) freeInto(b, kr->secondDer[i]);
      freeInto(b, kr->secondDer);
      freeInto(b, kr->krVector);
    }
  }
  b->stores->krSatInfo = nullptr;
}

// Allocates n doubles but fills only the first copied ones from the source. With a null source or
// a zero copied count it just reserves work space, as for bWork and qWork.
double* copyDoubles(OskContext* b, const double* from, int64_t n, int64_t copied) {
  double* to = static_cast<double*>(oskAlloc(b, objectPool(b), 8 * n, 8198));
  if (from && copied > 0) std::memcpy(to, from, 8 * (size_t)copied);
  return to;
}

// The service's own copy of a Kenward-Roger/Satterthwaite record.
void copyKRSat(OskContext* b, const OskKRSatInfo* from) {
  // The current record is reused unless there is none or it is the source itself; then a new one
  // is taken. The record comes from the service pool and its arrays from the object pool, so the
  // arrays go when the object pool is renewed while the record's memory stays.
  OskKRSatInfo* kr = b->stores->krSatInfo;
  if (!kr || kr == from)
    kr = static_cast<OskKRSatInfo*>(oskAlloc(b, static_cast<MemPool*>(b->servicePool), sizeof(OskKRSatInfo), 8198));
  // The source is read into a local first, so the field copies below do not depend on what the
  // clearing of the destination does.
  const OskKRSatInfo src = *from;
  std::memset(kr, 0, sizeof *kr);
  kr->flag = src.flag;
  kr->method = src.method;
  kr->bOrder = src.bOrder;
  kr->derivLength = src.derivLength;
  kr->covParmCount = src.covParmCount;
  const int64_t q = src.covParmCount, m = src.derivLength, r = src.bOrder;
  // Stored as a packed triangle of order q: 4 covariance parameters take 10 values.
  kr->w = copyDoubles(b, src.w, q * (q + 1) / 2, src.w ? q * (q + 1) / 2 : 0);
  // At least one pointer is allocated, so zero covariance parameters do not lead to a request for
  // zero bytes.
  kr->firstDer = static_cast<double**>(oskAlloc(b, objectPool(b), 8 * (q > 0 ? q : 1), 8198));
  for (int64_t i = 0; i < q; i++) kr->firstDer[i] = copyDoubles(b, src.firstDer ? src.firstDer[i] : nullptr, m, m);
  kr->bWork = copyDoubles(b, nullptr, r * r, 0);
  if (src.method == 5) {
    const int64_t pairs = q * (q + 1) / 2;
    kr->secondDer = static_cast<double**>(oskAlloc(b, objectPool(b), 8 * (pairs > 0 ? pairs : 1), 8198));
    for (int64_t i = 0; i < pairs; i++)
      kr->secondDer[i] = copyDoubles(b, src.secondDer ? src.secondDer[i] : nullptr, m, m);
    kr->krVector = copyDoubles(b, src.krVector, 3 * m, src.krVector ? m : 0);
  }
  kr->qWork = copyDoubles(b, nullptr, q, 0);
  // Tells releaseKRSat that these arrays may be given back to the object pool.
  kr->arraysOwned = 1;
  b->stores->krSatInfo = kr;
}

// Makes the model state forget an object: its availability mark, its loaded flag and its direct
// pointer. The pointer must go with the registry entry, or later statements would read a block
// that has been released.
void clearStateMark(OskContext* b, int32_t kind) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  if (!ms) return;
  const int32_t mark = oskMarkOfKind(kind);
  // Kinds without a mark give -1 from oskMarkOfKind, which must not be used as an index.
  if (ms->available && mark >= 0) ms->available[mark] = 0;
  if (kind >= 0 && kind < OSK_KIND_COUNT) ms->loaded[kind] = 0;
  switch (kind) {
    case 3: ms->estimates = nullptr; break;
    case 6: ms->covariance = nullptr; break;
    case 7: ms->xpx = nullptr; break;
    case 8: ms->xpxBordered = nullptr; break;
    case 13: ms->effectMeans = nullptr; break;
    case 14: ms->contMeans = nullptr; break;
    case 15: ms->contMeans2 = nullptr; break;
    case 16: ms->xpxInverse = nullptr; break;
    case 21: ms->krInfo = nullptr; break;
    case 22: ms->hessian = nullptr; break;
    case 24: ms->cholesky = nullptr; break;
    case 25: ms->responseMean = nullptr; break;
    default: break;
  }
}

// Entries are zeroed without freeing their data, so this may run only after the object pool was
// destroyed and created again, as oskReset and NewPass do. Kind 25 is not in either list; both
// callers clear it themselves.
void resetRegistry(OskContext* b) {
  static const int32_t kReset[11] = {11, 18, 13, 14, 15, 3, 22, 7, 8, 16, 6};
  for (int32_t k : kReset) ResetObject(b, k);
  for (int32_t k : {24, 9})
    if (OskObjectEntry* e = oskEntryOf(b, k)) std::memset(e, 0, sizeof *e);
  zoskisInitFitStat(b->stores->fitStats);
  // Its arrays went with the object pool.
  b->stores->krSatInfo = nullptr;
}

}  // namespace

// The position of a kind in kEntryKinds is also its index in the stores' objects array, so both
// must keep the same order: kind 3 is third in the list and uses objects[2]. Kinds kept elsewhere,
// such as 12, 20 and 21, have no slot and give null.
OskObjectEntry** oskEntrySlot(OskContext* b, int32_t kind) {
  for (int32_t i = 0; i < 14; i++)
    if (kEntryKinds[i] == kind) return &b->stores->objects[i];
  return nullptr;
}

// Null means either that the kind has no slot or that nothing was registered in it yet. After a
// reset the entry still exists but is zeroed, so callers that need the data must test its fields
// too.
OskObjectEntry* oskEntryOf(OskContext* b, int32_t kind) {
  OskObjectEntry** slot = oskEntrySlot(b, kind);
  return slot ? *slot : nullptr;
}

int32_t oskMarkOfKind(int32_t kind) {
  switch (kind) {
    case 7: return OSK_MARK_XPX;
    case 3: return OSK_MARK_PARMS;
    case 6: return OSK_MARK_COV;
    case 9: return OSK_MARK_HERMITE;
    case 11: return OSK_MARK_SWEEP;
    case 18: return OSK_MARK_DENDF;
    case 12: return OSK_MARK_FITSTATS;
    case 13: return OSK_MARK_EFFMEANS;
    case 14: return OSK_MARK_CONTMEANS;
    case 15: return OSK_MARK_CONTMEANS_NM;
    case 25: return OSK_MARK_YMEAN;
    // Both kinds share one availability mark, so the mark alone does not tell which of them was
    // supplied.
    case 16: case 27: return OSK_MARK_XPXI;
    case 8: return OSK_MARK_XPX_BORDERED;
    case 22: return OSK_MARK_HESSIAN;
    case 24: return OSK_MARK_CHOL;
    case 21: return OSK_MARK_KRSAT;
    case 26: return OSK_MARK_ZI;
    default: return -1;
  }
}

LevelizeModel* oskLevelizedModel(OskContext* b) {
  const LevelizeHandle* h = b->stores ? static_cast<const LevelizeHandle*>(b->stores->model) : nullptr;
  return h ? h->model : nullptr;
}

// The model state's count wins over the levelized model's column count, so sizes follow the state
// the statements are using. With neither, the result is 0.
int64_t oskParameterCount(OskContext* b) {
  const OskModelState* ms = static_cast<const OskModelState*>(b->modelState);
  if (ms) return ms->parameterCount;
  const LevelizeModel* m = oskLevelizedModel(b);
  return m ? m->columnCount : 0;
}

// Gives the number of elements a kind holds for p parameters, and fills the block's kind, count
// and width if one is passed. With p = 4, kind 6 has 4 * 5 / 2 = 10 values, kind 8 has one more
// row and column and so 5 * 6 / 2 = 15, and the full square of kind 9 has 16. A result of 0 means
// the kind has no size here or the model is missing.
int64_t SetSize(int32_t kind, const LevelizeModel* model, int64_t p, OskParmBlock* block) {
  int64_t n = 0;
  switch (kind) {
    // For kind 25 p is only a starting value; RegisterObject, zoskreg and zoskStore replace the
    // count with responseMeanCount.
    case 3: case 25: n = p; break;
    case 6: case 7: case 16: case 22: case 24: n = p * (p + 1) / 2; break;
    case 8: n = (p + 1) * (p + 2) / 2; break;
    case 9: n = p * p; break;
    case 11: n = p; break;
    case 13: case 18: n = model ? model->effectCount : 0; break;
    case 14: case 15: n = model ? model->contCount : 0; break;
    default: n = 0; break;
  }
  if (block) {
    block->kind = kind;
    block->count = n;
    // Kind 11 is held as one byte per parameter, the other kinds as doubles. This is why kind 11
    // goes through the entry's bytes pointer and the rest through data.
    block->width = kind == 11 ? 1 : 8;
  }
  return n;
}

// Puts a block's data in the registry in one of three ways. With keep set the entry takes over the
// caller's block, with copy set it gets its own copy from the object pool, and otherwise it only
// points to the caller's data, which must then outlive the entry. Keep wins over copy.
void MakeYourOwn(OskContext* b, OskObjectEntry* entry, OskParmBlock* block, int32_t keep, int32_t write) {
  const int32_t kind = block->kind;
  OskObjectEntry** slot = oskEntrySlot(b, kind);
  if (!entry && slot) entry = *slot;
  if (!entry) {
    if (!slot) return;
    entry = static_cast<OskObjectEntry*>(oskAlloc(b, static_cast<MemPool*>(b->servicePool), sizeof(OskObjectEntry), 8198));
    *slot = entry;
  }
  // Alternative data takes precedence, and the count must come from the same pair, so altCount is
  // used with altData further down.
  void* source = block->altData ? block->altData : block->data;
  if (!source) {
    entry->count = 0;
    return;
  }
  // These kinds are packed triangles and get shape 0; kind 9 is a full square and gets shape 1.
  if (kind == 6 || kind == 7 || kind == 8 || kind == 16 || kind == 22 || kind == 24) entry->shape = 0;
  if (kind == 9) entry->shape = 1;
  entry->count = block->altData ? block->altCount : block->count;
  if (entry->owned) {
    freeInto(b, kind == 11 ? static_cast<void*>(entry->bytes) : static_cast<void*>(entry->data));
    entry->data = nullptr;
    entry->bytes = nullptr;
  }
  // New data has not reached the output store yet. Clearing the mark lets zoskStore write it later
  // if it is not written here.
  entry->written = 0;
  if (!keep && block->copy) {
    const int64_t bytes = kind == 11 ? entry->count : 8 * entry->count;
    void* copy = oskAlloc(b, objectPool(b), bytes, 8196);
    std::memcpy(copy, source, (size_t)bytes);
    if (kind == 11) entry->bytes = static_cast<char*>(copy);
    else entry->data = static_cast<double*>(copy);
    entry->owned = 1;
  } else {
    if (kind == 11) entry->bytes = static_cast<char*>(source);
    else entry->data = static_cast<double*>(source);
    // Data held by reference stays unowned, so it is not freed through the entry, and zoskStore
    // passes over it. Such data reaches the output store only through the write below or a direct
    // write.
    entry->owned = keep ? 1 : 0;
  }
  if (write && b->stores->outputStore) {
    block->op = 1;
    // A failed write ends the step here instead of returning a code, so callers of this function
    // have no result to test.
    if (zoskisWrite(b, block) != 0) xexit(QOR_RC_ERROR, 0);
    entry->written = 1;
  }
}

// Registers an object for the current model and fails if there is none. Kinds 12 and 21 live
// outside the registry entries and are handled first, and they go to an open output store whatever
// the write argument says.
int32_t RegisterObject(OskContext* b, int32_t kind, void* data, int32_t mode, const int32_t* keep, int32_t write) {
  LevelizeModel* model = oskLevelizedModel(b);
  if (!model) return OSK_FAILED;
  const int64_t p = oskParameterCount(b);
  if (kind == 12) {
    // Fit statistics are copied by value for every mode. The address test avoids copying the
    // structure onto itself.
    if (data && data != b->stores->fitStats) std::memcpy(b->stores->fitStats, data, sizeof(OskFitStats));
    if (b->stores->outputStore && zoskisReadWriteFitStats(b, b->stores->fitStats, 8) != 0) return OSK_FAILED;
    return 0;
  }
  if (kind == 21) {
    if (!data) return OSK_FAILED;
    // Mode 0 links the caller's record itself, which must then stay valid; another mode makes a
    // copy the service owns.
    if (mode == 0) b->stores->krSatInfo = static_cast<OskKRSatInfo*>(data);
    else copyKRSat(b, static_cast<const OskKRSatInfo*>(data));
    if (b->stores->outputStore && zoskisReadWriteKRSAT(b, b->stores->krSatInfo, 8) != 0) return OSK_FAILED;
    return 0;
  }
  OskParmBlock block;
  std::memset(&block, 0, sizeof block);
  SetSize(kind, model, p, &block);
  if (kind == 25) block.count = responseMeanCount(b);
  // A zero count, as for a model without continuous effects in kinds 14 and 15, is refused rather
  // than registered as an empty object.
  if (block.count == 0 || !oskEntrySlot(b, kind)) return OSK_FAILED;
  block.data = data;
  block.copy = mode == 1 ? 1 : 0;
  MakeYourOwn(b, nullptr, &block, keep ? *keep : 0, write);
  return 0;
}

extern "C" int32_t zoskreg(OskContext* b, int32_t kind, void* data, int32_t mode) {
  if (!b || !b->stores) return OSK_FAILED;
  int32_t rc;
  // Mode 'C' writes straight to the output store and leaves the registry entry untouched, so it
  // needs an open store and a model. Kinds 12 and 21 have no such direct write and are registered
  // by the way.
  if (mode == 'C') {
    LevelizeModel* model = oskLevelizedModel(b);
    if (!b->stores->outputStore || !model) return OSK_FAILED;
    OskParmBlock block;
    std::memset(&block, 0, sizeof block);
    block.op = 1;
    SetSize(kind, model, oskParameterCount(b), &block);
    if (kind == 25) block.count = responseMeanCount(b);
    if (kind == 12 || kind == 21) {
      const int32_t none = 0;
      if (RegisterObject(b, kind, data, 0, &none, 1) != 0) return OSK_FAILED;
      rc = 0;
    } else {
      if (block.count == 0) return OSK_FAILED;
      block.data = data;
      rc = zoskisWrite(b, &block) == 0 ? 0 : OSK_FAILED;
    }
  } else {
    const int32_t keep = mode == 'L' ? 1 : 0;
    // Mode 1 copies and 'L' hands the block over. Other modes register by reference, except that
    // kind 21 is copied for any mode but 0.
    const int32_t m = mode == 1 || mode == 'L' ? mode : (kind == 21 && mode != 0 ? 1 : 0);
    rc = RegisterObject(b, kind, data, m, &keep, 1);
  }
  oskExitOnStoreError(b);
  return rc;
}

// Carries out a block's request: op 0 registers its data, 1 writes it to the output store, 2 reads
// it from the store and registers it, and 3 asks whether it is there. For ops 1 to 3 a result of 0
// means success; op 0 returns 1 whatever it did.
extern "C" int32_t oskDoParmBlock(OskContext* b, void* blockWord) {
  OskParmBlock* block = static_cast<OskParmBlock*>(blockWord);
  if (!b || !b->stores || !block) return 1;
  int32_t rc = 1;
  const int32_t kind = block->kind;
  switch (block->op) {
    case 0:
      switch (kind) {
        case 3: case 6: case 7: case 8: case 9: case 11: case 13: case 14: case 15: case 16: case 18: case 22:
        case 24: case 25:
          MakeYourOwn(b, nullptr, block, 0, 1);
          break;
        case 12:
          if (block->fitStats) zoskreg(b, 12, block->fitStats, 1);
          break;
        case 20: {
          const int32_t n = (int32_t)(block->count & 0xFFFFFFFF);
          b->stores->percentileCount = n;
          double* data = static_cast<double*>(block->data);
          // Without the copy request the stores keep pointing at the caller's array, which must
          // live as long as the percentiles are used.
          if (block->copy && data && n > 0) {
            double* copy = static_cast<double*>(oskAlloc(b, objectPool(b), 8 * (int64_t)n, 12292));
            std::memcpy(copy, data, 8 * (size_t)n);
            data = copy;
          }
          b->stores->percentiles = data;
          break;
        }
        default: break;
      }
      rc = 1;
      break;
    case 1:
      if (!b->stores->outputStore) {
        rc = 1;
      } else if (kind == 21) {
        rc = zoskisReadWriteKRSAT(b, b->stores->krSatInfo, 8);
      } else if (kind == 12) {
        rc = zoskisReadWriteFitStats(b, block->fitStats, 8);
      } else if (kind == 20) {
        rc = zoskisReadWritePercentiles(b, static_cast<double*>(block->data), block->count, 8);
      } else {
        rc = zoskisWrite(b, block);
      }
      break;
    case 2:
      if (kind == 12) {
        OskFitStats* fs = block->fitStats;
        // A caller that gives no structure gets a temporary one from the object pool; its contents
        // are copied into the stores' own statistics once the read succeeds.
        if (!fs) fs = static_cast<OskFitStats*>(oskAlloc(b, objectPool(b), sizeof(OskFitStats), 8198));
        zoskisInitFitStat(fs);
        rc = zoskisReadWriteFitStats(b, fs, 1);
        if (rc == 0 && fs != b->stores->fitStats) zoskreg(b, 12, fs, 0);
      } else if (kind == 20) {
        rc = zoskisReadWritePercentiles(b, static_cast<double*>(block->data), block->count, 1);
      } else if (kind == 21) {
        rc = zoskisReadWriteKRSAT(b, b->stores->krSatInfo, 1);
      } else {
        // Noted before the read, because the reader can fill in the pointer. A block that came in
        // without data is handed to the entry to own; a buffer the caller supplied is copied or
        // referenced as the block asks.
        const bool allocated = block->data == nullptr;
        rc = zoskisRead(b, block);
        if (rc == 0) {
          const int32_t keep = allocated ? 1 : 0;
          // The write argument is 0 because the data has just come from a store.
          RegisterObject(b, kind, block->data, block->copy, &keep, 0);
        }
      }
      break;
    case 3:
      zoskisQuery(b, block);
      rc = block->present ? 0 : 1;
      break;
    default: rc = 1; break;
  }
  oskExitOnStoreError(b);
  return rc;
}

// Releases one kind everywhere it is recorded: the registry entry, the group record's mark and the
// model state. Unlike ResetObject it gives owned data back to the object pool, so that pool must
// still be the one the data came from.
extern "C" int32_t FreeObject(OskContext* b, int32_t kind) {
  if (!b || !b->stores) return 0;
  OskObjectEntry* e = oskEntryOf(b, kind);
  const bool hadEntry = e != nullptr;
  if (e) {
    // X'X may point into the bordered matrix: the object pool takes both back when renewed.
    if (kind != 7 && kind != 8 && e->owned) freeInto(b, kind == 11 ? static_cast<void*>(e->bytes) : e->data);
    std::memset(e, 0, sizeof *e);
  }
  if (kind == 12) zoskisInitFitStat(b->stores->fitStats);
  if (kind == 21) releaseKRSat(b);
  if (OskGroupRecord* g = static_cast<OskGroupRecord*>(b->groupRecord))
    if (kind >= 0 && kind < OSK_KIND_COUNT) g->kindMarks[kind] = '0';
  // Because the two matrices can share storage, releasing either one drops both pointers from the
  // model state. Only the entry of the requested kind is zeroed.
  if ((kind == 7 || kind == 8) && hadEntry) {
    clearStateMark(b, 7);
    clearStateMark(b, 8);
  } else {
    clearStateMark(b, kind);
  }
  return 0;
}

// Zeroes an entry without freeing its data, which suits a pool that was already renewed. Kind 21
// is the exception: its owned arrays are freed.
void ResetObject(OskContext* b, int32_t kind) {
  if (kind == 12) zoskisInitFitStat(b->stores->fitStats);
  if (kind == 21) {
    releaseKRSat(b);
    b->stores->krSatInfo = nullptr;
  }
  if (OskObjectEntry* e = oskEntryOf(b, kind)) std::memset(e, 0, sizeof *e);
}

// Prepares the service for the next BY group: it drops the group record, brings the stores in
// step, releases the model state and renews the pools and the registry. It returns 15 when the
// synchronization reports 7, and OSK_NO_STORED_GROUP when the input store has BY variables but no
// item for this group.
extern "C" int32_t oskReset(OskContext* b) {
  if (!b || !b->stores) return OSK_FAILED;
  b->byWarning = 0;
  b->stores->sampleFetch = nullptr;
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->groupPool));
  b->groupRecord = nullptr;
  int32_t rc = 0;
  if (b->stores->inputStore || b->stores->outputStore) {
    const int32_t sync = zoskisbysync(b);
    if (sync == 7) {
      rc = 15;
    } else if (sync != 0) {
      rc = OSK_FAILED;
    } else {
      OskStoreView* in = inputStore(b);
      // A group missing from the input store is a warning, not a failure: the pools are still
      // renewed below, but the group is not counted.
      if (in && in->byVarCount > 0 && !in->hasGroupItem) {
        if (!in->quiet) xpmlog(505, 431, in->nameLength, in->name ? in->name : "");
        if (!in->quiet) oskRaise(b, QOR_RC_WARNING);
        b->byWarning = 1;
        rc = OSK_NO_STORED_GROUP;
      } else {
        b->byGroupCount++;
      }
      // The coming group's model has not been stored yet, so the mark left by the previous group
      // must go.
      if (OskStoreView* out = outputStore(b)) out->modelCommitted = 0;
    }
  }
  // The model state points at objects in the object pool, so it is released before that pool is
  // destroyed.
  if (b->modelState) zlmfrep(b);
  // After a result of 15 or a failed synchronization the old object pools and registry are left as
  // they are; only the model state and group record are dropped.
  if (rc == 0 || rc == OSK_NO_STORED_GROUP) {
    oskDestroyPool(reinterpret_cast<MemPool**>(&b->objectPool));
    if (oskCreatePool(reinterpret_cast<MemPool**>(&b->objectPool)) != 0) return OSK_NO_POOL;
    oskDestroyPool(reinterpret_cast<MemPool**>(&b->byModelPool));
    if (oskCreatePool(reinterpret_cast<MemPool**>(&b->byModelPool)) != 0) return OSK_NO_POOL;
    resetRegistry(b);
    ResetObject(b, 25);
  }
  b->modelState = nullptr;
  b->groupRecord = nullptr;
  return rc;
}

// Renews the objects for another pass within the same BY group. In contrast to oskReset it does
// not synchronize the stores and leaves the group pool, the BY model pool and the group count
// alone.
extern "C" int32_t NewPass(OskContext* b) {
  if (!b || !b->stores) return 1;
  if (b->modelState) zlmfrep(b);
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->objectPool));
  if (oskCreatePool(reinterpret_cast<MemPool**>(&b->objectPool)) != 0) return 1;
  resetRegistry(b);
  if (OskObjectEntry* e = oskEntryOf(b, 25)) std::memset(e, 0, sizeof *e);
  b->modelState = nullptr;
  return 0;
}

// Frees the objects marked for the previous stored group and starts a new record. A negative count
// only cleans up and leaves no record; 0 gives a record without variable arrays.
extern "C" int32_t NewGroup(OskContext* b, int32_t count) {
  if (OskGroupRecord* g = static_cast<OskGroupRecord*>(b->groupRecord)) {
    for (int32_t k = 0; k < OSK_KIND_COUNT; k++)
      if (g->kindMarks[k] != '0' && b->ops && b->ops->FreeObject) b->ops->FreeObject(b, k);
  }
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->groupPool));
  b->groupRecord = nullptr;
  if (oskCreatePool(reinterpret_cast<MemPool**>(&b->groupPool)) != 0) return 1;
  if (count < 0) return 0;
  MemPool* pool = static_cast<MemPool*>(b->groupPool);
  OskGroupRecord* g = static_cast<OskGroupRecord*>(oskAlloc(b, pool, sizeof(OskGroupRecord), 12294));
  std::memset(g, 0, sizeof *g);
  // The marks are characters. The zero bytes left by the line above differ from '0' and would make
  // the next call free every kind.
  std::memset(g->kindMarks, '0', sizeof g->kindMarks);
  if (count > 0) {
    g->varDescs = static_cast<QorVarDesc**>(oskAlloc(b, pool, 8 * (int64_t)count, 12294));
    g->varValues = static_cast<OskGroupValue**>(oskAlloc(b, pool, 8 * (int64_t)count, 12294));
    std::memset(g->varDescs, 0, 8 * (size_t)count);
    std::memset(g->varValues, 0, 8 * (size_t)count);
    g->varCount = count;
  }
  b->groupRecord = g;
  return 0;
}

// Commits the current model to the output store, opening one if needed. A model restored from an
// input store is not stored again, and without a levelized model only the environment is written.
extern "C" int32_t zoskStore(OskContext* b) {
  if (!b || !b->stores) return OSK_FAILED;
  if (b->stores->inputStore) return 0;
  if (!b->stores->outputStore && (zoskisInit(b, -1, nullptr) != 0 || !b->stores->outputStore)) return OSK_FAILED;
  if (zoskisWriteEnv(b) != 0) return OSK_FAILED;
  LevelizeModel* model = oskLevelizedModel(b);
  if (!model) return 0;
  // The first group stored also stores the model as a whole.
  if (!b->fullModelWritten && zoskStore0(b, model) != 0) {
    if (OskStoreView* out = outputStore(b)) oskRaise(b, out->returnCode);
    oskExitOnStoreError(b);
    return OSK_FAILED;
  }
  // If no model state exists, one is set up just for this commit and released again near the end,
  // so the caller finds the service as it was.
  const bool temporary = b->modelState == nullptr;
  int32_t rc = 0;
  if (temporary) zlmsetp(b, 0);
  const int64_t p = oskParameterCount(b);
  // Only one of the two cross-product matrices is stored, and the bordered one is preferred.
  const int32_t eight = oskEntryOf(b, 8) ? 8 : 7;
  const int32_t order[12] = {18, 13, 15, 14, 3, eight, 16, 22, 6, 9, 24, 25};
  for (int32_t kind : order) {
    OskParmBlock block;
    std::memset(&block, 0, sizeof block);
    block.op = 1;
    SetSize(kind, model, p, &block);
    if (kind == 25) block.count = responseMeanCount(b);
    OskObjectEntry* e = oskEntryOf(b, kind);
    // Passes over kinds that have no entry or no size, data held only by reference, and data
    // already written when it was registered.
    if (!e || block.count == 0 || !e->owned || e->written) continue;
    block.data = e->data;
    if (zoskisWrite(b, &block) != 0) xexit(QOR_RC_ERROR, 0);
    e->written = 1;
  }
  if (b->stores->sampleFetch && zoskisWriteParmSample(b) != 0) rc = OSK_FAILED;
  if (rc == 0 && (zoskisReadWriteFitStats(b, b->stores->fitStats, 8) != 0 || zoskisWriteParmNames(b) != 0 ||
                  (b->stores->krSatInfo && !b->stores->krSatInfo->written &&
                   zoskisReadWriteKRSAT(b, b->stores->krSatInfo, 8) != 0)))
    rc = OSK_FAILED;
  // These blocks carry only a kind, with no data or count. The first failure stops the loop and,
  // through rc, all the writes that follow.
  for (int32_t kind : {2, 10, 1, 17}) {
    if (rc != 0) break;
    OskParmBlock block;
    std::memset(&block, 0, sizeof block);
    block.op = 1;
    block.kind = kind;
    if (zoskisWrite(b, &block) != 0) rc = OSK_FAILED;
  }
  if (rc == 0) {
    // Kind 11 is written apart from the loop above because its data are bytes, with a width of 1
    // and the count taken from the entry.
    if (OskObjectEntry* e = oskEntryOf(b, 11); e && e->bytes) {
      OskParmBlock block;
      std::memset(&block, 0, sizeof block);
      block.op = 1;
      block.kind = 11;
      block.width = 1;
      block.count = e->count;
      block.data = e->bytes;
      if (zoskisWrite(b, &block) != 0) rc = OSK_FAILED;
    }
  }
  if (rc == 0 && !b->formatsWritten && zoskisWriteFormats(b) != 0) rc = OSK_FAILED;
  if (rc == 0 && b->stores->ziRecord && zoskisReadWriteZI(b, 8) != 0) rc = OSK_FAILED;
  if (rc == 0) {
    OskObjectEntry* h = oskEntryOf(b, 9);
    // When no kind 9 matrix is registered, the store is asked for it or for one of kinds 7, 8 and
    // 22. Only if all four are absent is kind 9 loaded now.
    if (!h || !h->data) {
      bool present = false;
      for (int32_t kind : {9, 7, 8, 22}) {
        OskParmBlock q;
        std::memset(&q, 0, sizeof q);
        q.op = 3;
        q.kind = kind;
        zoskisQuery(b, &q);
        if (q.present) present = true;
      }
      const LevelizeHandle* handle = static_cast<const LevelizeHandle*>(b->stores->model);
      // The load is told that data can be used only when data passes are allowed and the model's
      // source names a data set.
      const bool data = !b->noDataPass && handle && handle->source && handle->source->dataSet;
      if (!present) zlmload(b, 9, data ? 1 : 0);
    }
    if (OskStoreView* out = outputStore(b)) out->modelCommitted = out->groupCommitted = 1;
  }
  if (temporary && b->modelState) {
    zlmfrep(b);
    b->modelState = nullptr;
  }
  // The store's return code is raised whether the commit succeeded or failed.
  if (OskStoreView* out = outputStore(b)) oskRaise(b, out->returnCode);
  oskExitOnStoreError(b);
  return rc;
}

// Stores the model as a whole, once. It returns 0 without writing if that was already done or if
// the model came from an input store; a null model is a failure.
extern "C" int32_t zoskStore0(OskContext* b, void* fullModel) {
  if (b->fullModelWritten || b->stores->inputStore) return 0;
  if (!b->stores->outputStore && (zoskisInit(b, -1, nullptr) != 0 || !b->stores->outputStore)) return OSK_FAILED;
  b->stores->fullModel = fullModel;
  if (fullModel && zoskisWriteFullModel(b, fullModel) == 0) return 0;
  return OSK_FAILED;
}

extern "C" int32_t VarInfo(OskContext* b, void* store, void* var, void* level, int32_t mode, int32_t index) {
  return zoskisReadWriteVarInfo(b, store, var, level, mode, index);
}

// Runs a numbered task. The result 2 means the task was refused because its number is outside 1 to
// 18 or a store it needs is absent; OSK_FAILED means a store task ran and failed. Tasks 4 and 13
// return their own function's code unchanged.
extern "C" int32_t oskDoTask(OskContext* b, int32_t task) {
  if (task < 1 || task > 18) return 2;
  const bool needsInput = task == 1 || (task >= 5 && task <= 12) || task == 15 || task == 18;
  if ((needsInput && (!b->stores || !b->stores->inputStore)) || (task == 17 && !b->stores)) return 2;
  switch (task) {
    case 2:
    case 14:
      // Both tasks need an output store and try to open one. If that fails, task 2 is refused,
      // while task 14 counts as done.
      if (!b->stores->outputStore && (zoskisInit(b, -1, nullptr) != 0 || !b->stores->outputStore))
        return task == 2 ? 2 : 0;
      return zoskisTask(b, task) == 0 ? 0 : OSK_FAILED;
    case 4: return zlmmodreset(b);
    case 13: return zlmprg(b, nullptr, nullptr);
    case 17:
      zoskisInitFitStat(b->stores->fitStats);
      return 0;
    default: return zoskisTask(b, task) == 0 ? 0 : OSK_FAILED;
  }
}
