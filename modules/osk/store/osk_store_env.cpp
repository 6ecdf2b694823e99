// The store environment ("Environment": tolerances, global settings, flags,
// version texts, percentiles), the Dru information and the parameter names.
#include <cstring>

#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// Written by fillVersion as the first "VersionInfo" text, by its length without the terminator.
const char kRelease[] = "qor post-fit service 1";

// Opens a store for writing unless it is; false when that fails.
bool openForWriting(OskStoreHandle* h) {
  // Mode 8 is the writing mode, and a handle already in it is not opened again. A failure is
  // recorded on the handle here, so callers just return 5.
  if (h->openMode == 8) return true;
  const QorStatus s = zoskisOpen(h, 8);
  if (s != 0) oskStoreFailed(h, s);
  return s == 0;
}

// The item is closed even when fill fails. The first failure is the one reported, and a failed
// close counts when the filling went well.
QorStatus writeRecord(void* parent, const char* name, QorStatus (*fill)(void* item, const OskContext* b),
                      const OskContext* b) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(parent, &item, name, 16, 2);
  if (s != 0) return s;
  s = fill(item, b);
  const QorStatus c = xysclos(item, 0);
  return s != 0 ? s : c;
}

// The format's eleven "d" codes must match the arguments, and the tolerances array must hold at
// least eleven values.
QorStatus fillTolerances(void* item, const OskContext* b) {
  const double* t = b->stores->tolerances;
  return xyswrit(item, "ddddddddddd", t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10]);
}

QorStatus fillGlobal(void* item, const OskContext* b) {
  // The seed is widened to 64 bits to match the "l" code; the writer reads its arguments by the
  // format, so codes and types must change together.
  return xyswrit(item, "iiildd", b->ddfMethod, b->distribution, b->link, (int64_t)b->initialSeed, b->linkPower,
                 b->alpha);
}

QorStatus fillFlags(void* item, const OskContext* b) {
  // Twenty consecutive 16-bit flags are taken from graphicsWanted onward, so the order of those
  // members in OskContext is part of the store format. Each is cut to its low byte: -1 is written
  // as 255.
  const int16_t* f = &b->graphicsWanted;
  QorStatus s = xyswrit(item, "ccccccccccccccccccccl", f[0] & 0xFF, f[1] & 0xFF, f[2] & 0xFF, f[3] & 0xFF,
                        f[4] & 0xFF, f[5] & 0xFF, f[6] & 0xFF, f[7] & 0xFF, f[8] & 0xFF, f[9] & 0xFF, f[10] & 0xFF,
                        f[11] & 0xFF, f[12] & 0xFF, f[13] & 0xFF, f[14] & 0xFF, f[15] & 0xFF, f[16] & 0xFF,
                        f[17] & 0xFF, f[18] & 0xFF, f[19] & 0xFF, (int64_t)b->refusedStatements);
  if (s == 0) s = xyswrit(item, "c", (int)b->fTestFlag);
  // The zero-inflation flag came later: a store without it has none.
  if (s == 0) s = xyswrit(item, "c", (int)(b->ziModel & 0xFF));
  return s;
}

QorStatus fillVersion(void* item, const OskContext*) {
  static const char kSystem[] = "Linux";
  QorStatus s = xyswrit(item, "*c", (int32_t)std::strlen(kRelease), kRelease);
  if (s == 0) s = xyswrit(item, "*c", (int32_t)std::strlen(kSystem), kSystem);
  if (s == 0) s = xyswrit(item, "*c", (int32_t)std::strlen(kSystem), kSystem);
  return s;
}

// Neither a count nor an index is written, so position alone ties a text to its parameter. A null
// text is therefore written as an empty one: "a", null, "b" gives lengths 1, 0, 1.
QorStatus writeNames(void* parent, const char* name, char* const* texts, int64_t p) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(parent, &item, name, 16, 2);
  if (s != 0) return s;
  for (int64_t i = 0; i < p && s == 0; i++) {
    const char* t = texts[i] ? texts[i] : "";
    s = xyswrit(item, "*c", (int32_t)std::strlen(t), t);
  }
  const QorStatus c = xysclos(item, 0);
  return s != 0 ? s : c;
}

}  // namespace

extern "C" int32_t zoskisReadWritePercentiles(OskContext* b, double* data, int64_t count, int32_t mode) {
  OskStoreHandle* h = mode == 8 ? oskOutputHandle(b) : oskReadHandle(b);
  // Only mode 8 with an output handle gets past this line. Having no output store is no error when
  // writing and gives 0; any other mode gives 2.
  if (!h || mode != 8) return mode == 8 ? 0 : 2;
  // The count is passed on as 32 bits, so one above 2,147,483,647 is skipped with 0, just as an
  // empty list is.
  if (count <= 0 || !data || count > 0x7FFFFFFF) return 0;
  if (!openForWriting(h)) return 5;
  void* env = nullptr;
  void* item = nullptr;
  // When called from zoskisWriteEnv, the same directory has already been written and closed, and
  // this adds a record to it.
  QorStatus s = oskOpenItem(h->groupItem, &env, "Environment", 4, 8);
  if (s == 0) s = oskOpenItem(env, &item, "Percentiles", 16, 2);
  if (s == 0) s = xyswrit(item, "*d", (int32_t)count, data);
  if (env) xysclos(env, 1);
  if (s != 0) oskStoreFailed(h, s);
  return s == 0 ? 0 : 5;
}

extern "C" int32_t zoskisWriteEnv(OskContext* b) {
  OskStoreHandle* h = oskOutputHandle(b);
  if (!h) return 0;
  // The group item is tested after the opening, not before, so that a handle opened just now is
  // judged by its state after that.
  if (!openForWriting(h) || !h->groupItem) return 5;
  void* env = nullptr;
  QorStatus s = oskOpenItem(h->groupItem, &env, "Environment", 4, 2);
  if (s == 0) s = writeRecord(env, "Tolerances", fillTolerances, b);
  if (s == 0) s = writeRecord(env, "Global", fillGlobal, b);
  if (s == 0) s = writeRecord(env, "Flags", fillFlags, b);
  if (s == 0) s = writeRecord(env, "VersionInfo", fillVersion, b);
  if (env) xysclos(env, 1);
  if (s != 0) {
    oskStoreFailed(h, s);
    oskRaise(b, h->returnCode);
    return 5;
  }
  // This runs only after "Environment" is closed above, because the callee opens that directory
  // itself.
  const int32_t rc = b->stores->percentileCount > 0
                         ? zoskisReadWritePercentiles(b, b->stores->percentiles, b->stores->percentileCount, 8)
                         : 0;
  // Raised after the percentiles, since a failure there also sets the handle's state.
  oskRaise(b, h->returnCode);
  return rc;
}

extern "C" int32_t zoskisWriteParmNames(OskContext* b) {
  OskStoreHandle* h = oskOutputHandle(b);
  LevelizeModel* m = oskLevelizedModel(b);
  if (!h || !m || !(b->useParmNames || b->useParmLabels)) return 0;
  if (!openForWriting(h)) return 5;
  // Names and labels are written one per model column, so each array present must have columnCount
  // entries.
  const int64_t p = m->columnCount;
  QorStatus s = 0;
  if (m->parmNames) s = writeNames(h->groupItem, "ParmNames", m->parmNames, p);
  if (s == 0 && m->parmLabels) s = writeNames(h->groupItem, "ParmLabels", m->parmLabels, p);
  if (s != 0) oskStoreFailed(h, s);
  return s == 0 ? 0 : 5;
}

extern "C" int32_t zoskisWriteDRU(OskContext* b) {
  OskStoreHandle* h = oskOutputHandle(b);
  const OskModelState* ms = static_cast<const OskModelState*>(b->modelState);
  if (!h || !ms) return 0;
  if (!openForWriting(h)) return 5;
  void* item = nullptr;
  QorStatus s = oskOpenItem(h->groupItem, &item, "DRUInfo", 16, 2);
  if (s == 0) {
    s = xyswrit(item, "iii", ms->responseIndex, ms->responseLevels, ms->responseLayout);
    xysclos(item, 0);
  }
  if (s != 0) oskStoreFailed(h, s);
  oskRaise(b, h->returnCode);
  // Parameter names are written only after "DRUInfo" succeeded, and their result then becomes the
  // result of this call.
  if (s != 0) return 5;
  return zoskisWriteParmNames(b);
}
