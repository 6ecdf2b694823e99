// The zero-inflation part of a zero-inflated count model in the store
// ("ZIInfo" beside "Model" in the group item): its own levelized model
// ("ZIModel": sizes, effect names, effects and variable lists), its link,
// its estimates and its rows of the joint covariance. A restore attaches the
// part only when every record of it was read and checked.
#include <cstdio>
#include <cstring>

#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "store/osk_store.h"
#include "store/osk_zi_record.h"

namespace {

// Upper bound for the counts that readModel takes from the store, 1,048,576. It is applied before
// a count sizes an allocation, so a damaged record is refused instead of requesting a huge block.
constexpr int32_t kMaxCount = 1 << 20;
// Inclusive bound: a restored link code of 0 through 14 passes.
constexpr int32_t kLinkCodes = 14;

MemPool* servicePool(OskContext* b) { return static_cast<MemPool*>(b->servicePool); }

// Size of "ZICov": the z by p cross terms, then the packed triangle of the z by z block. With z =
// 2 and p = 3 that is 6 + 3 = 9 doubles. Both directions use this one formula, so the record
// length checked on restore matches what was written.
int64_t covarianceCount(int64_t z, int64_t p) { return z * p + z * (z + 1) / 2; }

// Gives p of the covariance layout. The -1 for an absent main model stays distinct from a model
// with zero columns. As p is not stored in "ZIInfo", the main model must be in place before this
// part is saved or restored.
int64_t mainColumns(OskContext* b) {
  const LevelizeModel* m = oskLevelizedModel(b);
  return m ? m->columnCount : -1;
}

// The item is opened even for a count of zero, because readDoubles treats a missing item as damage
// but accepts an empty one.
QorStatus writeDoubles(OskStoreHandle* h, void* parent, const char* name, const double* values, int64_t count) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(parent, &item, name, 16, 2);
  if (s != 0) return s;
  if (count > 0 && values) {
    // The write format carries the repeat count, so 9 values give "9d". The text is built in the
    // handle's shared buffer and must be used before anything else writes there.
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldd", (long long)count);
    s = xyswrit(item, h->textBuffer, values);
  }
  xysclos(item, 0);
  return s;
}

// Writes the header record first, then the names, the effects and the variable lists. The lists
// are written only when their counts are positive, and readModel skips them by the same counts.
// The first failing status stops the later steps, yet the open items are still closed.
QorStatus writeModel(OskContext* b, OskStoreHandle* h, void* info, LevelizeModel* m) {
  void* model = nullptr;
  QorStatus s = oskOpenItem(info, &model, "ZIModel", 4, 2);
  if (s != 0) return s;
  void* item = nullptr;
  if ((s = oskOpenItem(model, &item, "ZLEVMOD", 16, 2)) == 0) {
    // The order of these 17 integers is a contract with readModel, which picks them by position:
    // effectCount is v[1], eftCount v[13], columnCount v[14], contCount v[15] and classCount
    // v[16]. A field moved here must move there too.
    s = xyswrit(item, "iiiiiiiiiiiiiiiii", m->effectSpecCount, m->effectCount, m->defaultOrder, m->defaultParam,
                m->defaultRef, m->defaultDescending, m->formatWidthOption, m->maxFormatWidth, m->totalFormatWidth,
                m->defaultMissingIsLevel, m->parmNameWidth, m->parmLabelWidth, m->maxEffectNameLength, m->eftCount,
                m->columnCount, m->contCount, m->classCount);
    // Only the first two of the nine bytes carry flags, but all nine are written because the
    // reader asks for nine before the two characters.
    uint8_t options[9] = {m->flags, m->flags2, 0, 0, 0, 0, 0, 0, 0};
    if (s == 0) s = xyswrit(item, "9ccc", options, (int)m->labelNaming, (int)m->numberedNames);
    xysclos(item, 0);
  }
  // The names without a leading count: one per effect record.
  if (s == 0 && (s = oskOpenItem(model, &item, "Names", 16, 2)) == 0) {
    for (int32_t i = 0; s == 0 && i < m->effectCount; i++) {
      // A null name is written as a text of length zero, which keeps the records in step with the
      // effect index.
      const char* name = m->effects[i].name ? m->effects[i].name : "";
      s = xyswrit(item, "*c", (int32_t)std::strlen(name), name);
    }
    xysclos(item, 0);
  }
  if (s == 0 && m->effectCount > 0) s = oskWriteEffects(h, model, m);
  // These two helpers report failure as a plain nonzero code, so it is turned into a store status
  // here. Mode 8 is the writing direction, as in zoskisReadWriteZI.
  if (s == 0 && m->contCount > 0 && ReadWriteContVars(b, h, model, m, 8) != 0) s = QOR_ST_STORE_WRITE;
  if (s == 0 && m->classCount > 0 && ReadWriteClassVars(b, h, model, m, 8) != 0) s = QOR_ST_STORE_WRITE;
  xysclos(model, 0);
  return s;
}

// One variable list of "ZIModel" into new records of the pool.
int32_t readVarList(OskContext* b, OskStoreHandle* h, void* model, bool classes, int32_t count, LevelizeClassVar** out) {
  *out = nullptr;
  // A list with no variables has no directory in the store, so opening one here would report
  // damage for a valid model.
  if (count == 0) return 0;
  MemPool* pool = servicePool(b);
  LevelizeClassVar* vars =
      static_cast<LevelizeClassVar*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeClassVar) * count, 8198));
  std::memset(vars, 0, sizeof(LevelizeClassVar) * (size_t)count);
  void* dir = nullptr;
  const char* name = classes ? "Classvars" : "Contvars";
  // On this or any later failure *out stays null, so the model never points at a half-read list.
  if (oskOpenItem(model, &dir, name, 4, 1) != 0) return oskStoreDamaged(h, name);
  const int32_t rc = oskLoadVarList(b, h, dir, classes, vars, count, pool);
  xysclos(dir, 0);
  if (rc == 0) *out = vars;
  return rc;
}

// Reads in dependency order: header, variable lists, effect names, effects, then the level and
// column checks. *out is set only when all of it succeeded.
int32_t readModel(OskContext* b, OskStoreHandle* h, void* info, LevelizeModel** out) {
  void* model = nullptr;
  if (oskOpenItem(info, &model, "ZIModel", 4, 1) != 0) return oskStoreDamaged(h, "ZIModel");
  MemPool* pool = servicePool(b);
  int32_t v[17] = {};
  uint8_t options[9] = {};
  char naming = 0, numbered = 0;
  void* item = nullptr;
  int32_t rc = 0;
  if (oskOpenItem(model, &item, "ZLEVMOD", 16, 1) != 0 || xysread(item, "17i", v) != 0 ||
      xysread(item, "9ccc", options, &naming, &numbered) != 0)
    rc = oskStoreDamaged(h, "ZLEVMOD");
  if (item) xysclos(item, 0);
  // Negative counts are refused along with oversized ones, since they would turn into enormous
  // sizes in the allocations and clears below.
  if (rc == 0 && (v[1] < 0 || v[1] > kMaxCount || v[0] < 0 || v[13] < 0 || v[14] < 0 || v[14] > kMaxCount ||
                  v[15] < 0 || v[15] > kMaxCount || v[16] < 0 || v[16] > kMaxCount))
    rc = oskStoreDamaged(h, "ZLEVMOD");
  // The zero-inflation part has no constructed effects of its own.
  if (rc == 0 && v[13] > 0) rc = oskStoreDamaged(h, "ZLEVMOD");
  LevelizeModel* m = nullptr;
  if (rc == 0) {
    m = static_cast<LevelizeModel*>(oskAlloc(b, pool, sizeof(LevelizeModel), 8198));
    std::memset(m, 0, sizeof *m);
    oskApplyZlevmod(m, v, options, naming, numbered);
    m->contCount = v[15];
    m->classCount = v[16];
    // The variable lists come before the effects because effects refer to classification variables
    // by their index in this list.
    rc = readVarList(b, h, model, false, m->contCount, &m->contVars);
    if (rc == 0) rc = readVarList(b, h, model, true, m->classCount, &m->classVars);
  }
  if (rc == 0 && m->effectCount > 0) {
    m->effects = static_cast<LevelizeEffect*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeEffect) * m->effectCount, 8198));
    std::memset(m->effects, 0, sizeof(LevelizeEffect) * (size_t)m->effectCount);
    rc = oskReadEffectNames(b, h, model, m, pool, false, true);
    void* specs = nullptr;
    if (rc == 0) rc = oskLoadEffects(b, h, model, m, pool, &specs);
    // The handle keeps the specs from here on, so zoskisReadWriteZI has to clear them again if a
    // later record fails.
    if (rc == 0) h->ziEffectSpecs = specs;
    if (rc == 0) rc = oskCheckEffectLevels(h, m);
  }
  // The design columns of the effects are the part's z.
  if (rc == 0 && m->columnCount != v[14]) rc = oskStoreDamaged(h, "ZLEVMOD");
  xysclos(model, 0);
  if (rc == 0) *out = m;
  return rc;
}

// A record of exactly count doubles into a new array of the pool.
int32_t readDoubles(OskContext* b, OskStoreHandle* h, void* info, const char* name, int64_t count, double** out) {
  *out = nullptr;
  void* item = nullptr;
  if (oskOpenItem(info, &item, name, 16, 1) != 0) return oskStoreDamaged(h, name);
  // The length must match exactly, and it is tested before memory is taken: 9 expected doubles
  // need 72 bytes, and both 64 and 80 are refused.
  int32_t rc = oskRecordLeft(item) == 8 * count ? 0 : oskStoreDamaged(h, name);
  double* values = nullptr;
  if (rc == 0 && count > 0) {
    values = static_cast<double*>(oskAlloc(b, servicePool(b), 8 * count, 8196));
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldd", (long long)count);
    if (xysread(item, h->textBuffer, values) != 0) rc = oskStoreDamaged(h, name);
  }
  xysclos(item, 0);
  if (rc == 0) *out = values;
  return rc;
}

}  // namespace

// Mode 8 saves; any other mode restores. Returns 0 on success or when there is nothing to do, and
// 2 on failure.
extern "C" int32_t zoskisReadWriteZI(OskContext* b, int32_t mode) {
  if (!b->stores) return 0;
  if (mode == 8) {
    OskStoreHandle* h = oskOutputHandle(b);
    OskZiRecord* zi = static_cast<OskZiRecord*>(b->stores->ziRecord);
    // A model without a zero-inflation part is no error: nothing is written and the save goes on.
    if (!h || !zi || !zi->levelizedModel) return 0;
    const int64_t p = mainColumns(b), z = zi->levelizedModel->columnCount;
    if (p < 0) return 2;
    void* info = nullptr;
    QorStatus s = oskOpenItem(h->groupItem, &info, "ZIInfo", 4, 2);
    if (s == 0) s = writeModel(b, h, info, zi->levelizedModel);
    void* item = nullptr;
    if (s == 0 && (s = oskOpenItem(info, &item, "ZILink", 16, 2)) == 0) {
      s = xyswrit(item, "i", zi->linkCode);
      xysclos(item, 0);
    }
    if (s == 0) s = writeDoubles(h, info, "ZIGamma", zi->estimates, z);
    if (s == 0) s = writeDoubles(h, info, "ZICov", zi->covarianceRows, covarianceCount(z, p));
    if (info) xysclos(info, 1);
    if (s != 0) {
      oskStoreFailed(h, s);
      oskRaise(b, h->returnCode);
      return 2;
    }
    return 0;
  }
  // A restore prefers the input store. Without one it reads back from the output store, which is
  // reopened for reading below if it is open in another mode.
  OskStoreHandle* h = oskInputHandle(b) ? oskInputHandle(b) : oskOutputHandle(b);
  if (!h) return 0;
  if (h->openMode != 1) {
    const QorStatus s = zoskisOpen(h, 1);
    if (s != 0) {
      oskStoreFailed(h, s);
      oskRaise(b, h->returnCode);
      return 2;
    }
  }
  void* info = nullptr;
  const QorStatus s = oskOpenItem(h->groupItem, &info, "ZIInfo", 4, 1);
  if (s != 0) {
    oskStoreFailed(h, s);
    oskRaise(b, h->returnCode);
    return 2;
  }
  // Everything is read into a record of its own, attached only when whole.
  LevelizeModel* m = nullptr;
  int32_t link = -1;
  double* estimates = nullptr;
  double* rows = nullptr;
  int32_t rc = readModel(b, h, info, &m);
  // Taken from the main model in the context, not from "ZIInfo", so the main model has to be
  // restored before this call.
  const int64_t p = mainColumns(b);
  if (rc == 0 && p < 0) rc = oskStoreDamaged(h, "ZICov");
  void* item = nullptr;
  if (rc == 0 && (oskOpenItem(info, &item, "ZILink", 16, 1) != 0 || xysread(item, "i", &link) != 0 || link < 0 ||
                  link > kLinkCodes))
    rc = oskStoreDamaged(h, "ZILink");
  if (item) xysclos(item, 0);
  if (rc == 0) rc = readDoubles(b, h, info, "ZIGamma", m->columnCount, &estimates);
  if (rc == 0) rc = readDoubles(b, h, info, "ZICov", covarianceCount(m->columnCount, p), &rows);
  xysclos(info, 1);
  oskRaise(b, h->returnCode);
  if (rc != 0) {
    // readModel may have set this before a later record failed; left in place, the handle would
    // refer to effects of a part that was never attached.
    h->ziEffectSpecs = nullptr;
    return 2;
  }
  // All four fields are assigned below, so the record needs no clearing first.
  OskZiRecord* zi = static_cast<OskZiRecord*>(oskAlloc(b, servicePool(b), sizeof(OskZiRecord), 8198));
  zi->levelizedModel = m;
  zi->estimates = estimates;
  zi->covarianceRows = rows;
  zi->linkCode = link;
  b->stores->ziRecord = zi;
  return 0;
}
