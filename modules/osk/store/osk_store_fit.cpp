// Fit statistics, the Kenward-Roger and Satterthwaite information, the user
// formats and the posterior sample in the store.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// When the handle is already in the wanted mode, zoskisOpen is skipped, so the current group and
// model items stay as they are. A failed open goes through oskStoreFailed here, and callers only
// return their own failure code.
bool openFor(OskStoreHandle* h, int32_t mode) {
  if (h->openMode == mode) return true;
  const QorStatus s = zoskisOpen(h, mode);
  if (s != 0) oskStoreFailed(h, s);
  return s == 0;
}

// Writes count doubles in one group with a built format.
QorStatus writeDoubles(OskStoreHandle* h, void* item, const double* values, int64_t count) {
  // An empty array writes nothing and succeeds, so a null pointer is accepted for it; a null
  // pointer with a positive count is a request error.
  if (count <= 0) return 0;
  if (!values) return QOR_ST_ITEM_REQUEST;
  // The count becomes part of the format, so 6 values give "6d". The text goes into the handle's
  // shared buffer, which zoskisInit allocates, and overwrites whatever format was there.
  std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldd", (long long)count);
  return xyswrit(item, h->textBuffer, values);
}

// Without a group record the mark is dropped silently.
void markKind(OskContext* b, int32_t kind) {
  if (OskGroupRecord* g = static_cast<OskGroupRecord*>(b->groupRecord)) g->kindMarks[kind] = '1';
}

}  // namespace

// Missing rather than zero marks a statistic that has no value yet. The scale starts at 1.0, the
// value a read also gives when the store has no "SVYFitStats".
extern "C" void zoskisInitFitStat(OskFitStats* stats) {
  if (!stats) return;
  for (double& s : stats->stats) s = qorMissing();
  stats->scale = 1.0;
}

// Mode 8 writes to the output store; other modes read from the current store. Returns 0 on
// success, 5 when writing fails, and 2 when there is nothing to read or reading fails. Writing
// without an output store counts as success.
extern "C" int32_t zoskisReadWriteFitStats(OskContext* b, OskFitStats* stats, int32_t mode) {
  if (!b->stores || !stats) return 0;
  OskStoreHandle* h = mode == 8 ? oskOutputHandle(b) : static_cast<OskStoreHandle*>(b->currentStore);
  const int32_t fail = mode == 8 ? 5 : 2;
  if (!h) return mode == 8 ? 0 : 2;
  if (!openFor(h, mode == 8 ? 8 : 1)) return fail;
  QorStatus s = oskOpenModel(h, mode);
  void* level = nullptr;
  void* pass = nullptr;
  // An item kept from an earlier call is closed before the new one is opened, and the pointer is
  // cleared so that the cleanup at the end cannot close it a second time.
  if (h->fitInfoItem) xysclos(h->fitInfoItem, 1);
  h->fitInfoItem = nullptr;
  if (s == 0) s = (QorStatus)zoskisHandleGroup(h, h->modelItem, &level, mode);
  if (s == 0) s = oskOpenItem(level, &h->fitInfoItem, "FitInfo", 4, mode == 8 ? 8 : 1);
  if (s == 0) s = (QorStatus)zoskisHandlePass(h, h->fitInfoItem, &pass, mode);
  int32_t rc = 0;
  if (s == 0 && mode == 8) {
    void* item = nullptr;
    const double* f = stats->stats;
    s = oskOpenItem(pass, &item, "FitStats", 16, 2, &h->recordIndex);
    if (s == 0) {
      // The 24 conversions must match the 24 arguments and the 24 doubles the read branch expects,
      // so a new statistic changes all of these places.
      s = xyswrit(item, "dddddddddddddddddddddddd", f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10],
                  f[11], f[12], f[13], f[14], f[15], f[16], f[17], f[18], f[19], f[20], f[21], f[22], f[23]);
      xysclos(item, 0);
    }
    if (s == 0 && (s = oskOpenItem(pass, &item, "SVYFitStats", 16, 2, &h->recordIndex)) == 0) {
      s = xyswrit(item, "d", stats->scale);
      xysclos(item, 0);
    }
  } else if (s == 0) {
    void* item = nullptr;
    s = oskOpenItem(pass, &item, "FitStats", 16, 1, &h->recordIndex);
    if (s == 0) {
      // The values land in a local array first, so a failed read leaves the caller's statistics
      // untouched.
      double f[24];
      s = xysread(item, "24d", f);
      if (s == 0) std::memcpy(stats->stats, f, sizeof f);
      xysclos(item, 0);
    }
    // A pass without "FitStats" is an answer, not an error: the result becomes 2 and the status is
    // cleared, so the scale below is still looked up.
    if (s == QOR_ST_ITEM_NOT_FOUND) {
      rc = 2;
      s = 0;
    }
    if (s == 0 && oskOpenItem(pass, &item, "SVYFitStats", 16, 1, &h->recordIndex) == 0) {
      double scale = 1.0;
      s = xysread(item, "d", &scale);
      if (s == 0) stats->scale = scale;
      xysclos(item, 0);
    } else if (s == 0) {
      stats->scale = 1.0;
    }
  }
  // The pass can be the same item as fitInfoItem; the comparison keeps it from being closed twice.
  if (pass && pass != h->fitInfoItem) xysclos(pass, 1);
  if (h->fitInfoItem) xysclos(h->fitInfoItem, 1);
  h->fitInfoItem = nullptr;
  if (s != 0) {
    // On a read, a missing group or directory returns 2 quietly: nothing is logged and no return
    // code is raised.
    if (mode == 1 && s == QOR_ST_ITEM_NOT_FOUND) return 2;
    oskStoreFailed(h, s);
    if (mode == 8 && h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
    rc = fail;
  }
  if (rc == 0) markKind(b, 12);
  oskRaise(b, h->returnCode);
  return rc;
}

// Reads "KRSatInfo" of the current store into a record of the service whose
// arrays lie in the object pool (they live as long as the registry's copies).
// The sizes must match the lengths of the items that hold the arrays, and are
// checked before anything is allocated; a failure leaves no record behind.
int32_t readKRSat(OskContext* b) {
  OskStoreHandle* h = oskReadHandle(b);
  if (!h || !openFor(h, 1)) return 2;
  void* dir = nullptr;
  if (oskOpenItem(h->groupItem, &dir, "KRSatInfo", 4, 1) != 0) return 2;
  MemPool* pool = static_cast<MemPool*>(b->objectPool);
  void* sizes = nullptr;
  void* wij = nullptr;
  void* first = nullptr;
  void* second = nullptr;
  int64_t r = -1, m = -1, q = -1;
  char flag = 0;
  // The conversions follow the order in which zoskisReadWriteKRSAT writes "Sizes": r, m, q, then
  // the flag.
  bool ok = oskOpenItem(dir, &sizes, "Sizes", 16, 1) == 0 && xysread(sizes, "lllc", &r, &m, &q, &flag) == 0;
  if (sizes) xysclos(sizes, 0);
  // Counts a store may declare: each array fits its item exactly.
  const int64_t limit = (int64_t)1 << 40;
  // These bounds are tested before the counts are multiplied, which keeps the products below
  // within 64 bits. With q at most 2^20, for example, the pair count stays near 2^39.
  ok = ok && r >= 0 && m >= 0 && q >= 0 && r <= (int64_t)1 << 20 && m <= limit / 8 && q <= (int64_t)1 << 20;
  const int64_t pairs = ok ? q * (q + 1) / 2 : 0;
  // Dividing the limit by m avoids a product that could overflow. The last test ties r to m: for r
  // = 4 and a positive m it asks for 10 <= m + 4, so m must be at least 6.
  ok = ok && (m == 0 || pairs + 1 <= limit / 8 / m) && r * (r + 1) / 2 <= (m > 0 ? m : 1) + r;
  // The item must hold exactly one double per pair: q = 3 gives 6 pairs and so 48 bytes.
  ok = ok && oskOpenItem(dir, &wij, "Wij", 16, 1) == 0 && oskRecordLeft(wij) == 8 * pairs;
  // Both derivative items are optional. When one cannot be opened its pointer stays null and ok is
  // unchanged; when it is there, its length must fit. "SecondDer" has one row more than there are
  // pairs, for krVector.
  if (ok && oskOpenItem(dir, &first, "FirstDer", 16, 1) == 0) ok = oskRecordLeft(first) == 8 * q * m;
  if (ok && oskOpenItem(dir, &second, "SecondDer", 16, 1) == 0) ok = oskRecordLeft(second) == 8 * (pairs + 1) * m;
  OskKRSatInfo* kr = nullptr;
  if (ok) {
    kr = static_cast<OskKRSatInfo*>(oskAlloc(b, static_cast<MemPool*>(b->servicePool), sizeof(OskKRSatInfo), 8198));
    std::memset(kr, 0, sizeof *kr);
    // The method follows from what the store holds: 5 with second derivatives, 4 without.
    kr->method = second ? 5 : 4;
    kr->flag = (uint8_t)flag;
    kr->bOrder = r;
    kr->derivLength = m;
    kr->covParmCount = q;
    kr->arraysOwned = 1;
    // At least one double is requested, so a count of zero still asks for a block that is not
    // empty.
    auto doubles = [&](int64_t n) { return static_cast<double*>(oskAlloc(b, pool, 8 * (n > 0 ? n : 1), 8198)); };
    kr->bWork = doubles(r * r);
    kr->w = doubles(pairs);
    kr->qWork = doubles(q);
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldd", (long long)pairs);
    ok = pairs == 0 || xysread(wij, h->textBuffer, kr->w) == 0;
    // The same buffer held the format for "Wij", so it may be rewritten only after that read. From
    // here on it serves every row of length m.
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldd", (long long)m);
    if (ok) {
      kr->firstDer = static_cast<double**>(oskAlloc(b, pool, 8 * (q > 0 ? q : 1), 8198));
      for (int64_t i = 0; ok && i < q; i++) {
        kr->firstDer[i] = doubles(m);
        ok = !first || m == 0 || xysread(first, h->textBuffer, kr->firstDer[i]) == 0;
      }
    }
    if (ok && second) {
      kr->secondDer = static_cast<double**>(oskAlloc(b, pool, 8 * (pairs > 0 ? pairs : 1), 8198));
      for (int64_t i = 0; ok && i < pairs; i++) {
        kr->secondDer[i] = doubles(m);
        ok = m == 0 || xysread(second, h->textBuffer, kr->secondDer[i]) == 0;
      }
      // The room is for three vectors of length m, of which the store fills the first.
      kr->krVector = doubles(3 * m);
      ok = ok && (m == 0 || xysread(second, h->textBuffer, kr->krVector) == 0);
    }
  }
  for (void* item : {wij, first, second})
    if (item) xysclos(item, 0);
  xysclos(dir, 1);
  if (!ok) {
    xpmlog(505, 1102, h->nameLength, h->storeName, "KRSatInfo");
    if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
    oskRaise(b, h->returnCode);
    return 2;
  }
  // The record is published last, so a failed read leaves the pointer in the stores as it was.
  b->stores->krSatInfo = kr;
  return 0;
}

// Mode 1 ignores info and reads into a new record, and mode 8 writes info. Writing without an
// output store or without info returns 0, as there is nothing to do.
extern "C" int32_t zoskisReadWriteKRSAT(OskContext* b, OskKRSatInfo* info, int32_t mode) {
  if (mode == 1) return readKRSat(b);
  if (mode != 8) return 2;
  OskStoreHandle* h = oskOutputHandle(b);
  if (!h || !info) return 0;
  if (!openFor(h, 8)) return 2;
  const int64_t r = info->bOrder, m = info->derivLength, q = info->covParmCount;
  void* dir = nullptr;
  void* item = nullptr;
  QorStatus s = oskOpenItem(h->groupItem, &dir, "KRSatInfo", 4, 2);
  if (s == 0 && (s = oskOpenItem(dir, &item, "Sizes", 16, 2)) == 0) {
    s = xyswrit(item, "lllc", (int64_t)r, (int64_t)m, (int64_t)q, (int)info->flag);
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(dir, &item, "Wij", 16, 2)) == 0) {
    s = writeDoubles(h, item, info->w, q * (q + 1) / 2);
    xysclos(item, 0);
  }
  if (s == 0 && info->firstDer && (s = oskOpenItem(dir, &item, "FirstDer", 16, 2)) == 0) {
    for (int64_t i = 0; i < q && s == 0; i++) s = writeDoubles(h, item, info->firstDer[i], m);
    xysclos(item, 0);
  }
  if (s == 0 && info->secondDer && (s = oskOpenItem(dir, &item, "SecondDer", 16, 2)) == 0) {
    for (int64_t i = 0; i < q * (q + 1) / 2 && s == 0; i++) s = writeDoubles(h, item, info->secondDer[i], m);
    // krVector goes last in the item, which gives the pairs + 1 rows that readKRSat checks for.
    if (s == 0) s = writeDoubles(h, item, info->krVector, m);
    xysclos(item, 0);
  }
  // This record lies at the top level of the store, not in the group. The written mark is set only
  // when this last record and all before it succeeded.
  if (s == 0 && (s = oskOpenItem(h->store, &item, "DDFMethod", 16, 2)) == 0) {
    s = xyswrit(item, "ic", info->method, (int)info->flag);
    xysclos(item, 0);
    if (s == 0) info->written = 1;
  }
  if (dir) xysclos(dir, 1);
  if (s != 0) oskStoreFailed(h, s);
  oskRaise(b, h->returnCode);
  return s == 0 ? 0 : 2;
}

// The model's CLASS variables carry no user formats in this system: the
// formats of the host are its own, so nothing goes to "_formats_".
extern "C" int32_t zoskisWriteFormats(OskContext* b) {
  b->formatsWritten = 1;
  return 0;
}

// The sample is fetched twice, because the count of usable rows stands before the rows in the
// record. sampleFetch is called with rising row numbers until it returns zero.
extern "C" int32_t zoskisWriteParmSample(OskContext* b) {
  OskStoreHandle* h = oskOutputHandle(b);
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  OskStores* st = b->stores;
  if (!h || !ms || !ms->levelizedModel || !st->sampleFetch) return 0;
  if (!openFor(h, 8)) return 5;
  const int64_t p = ms->parameterCount;
  const int32_t n = ms->levelizedModel->columnCount;
  // Rows are fetched into a buffer of p doubles and n of them are written, so n may not exceed p.
  if (p <= 0 || n <= 0 || n > p) return 5;
  double* row = static_cast<double*>(oskAlloc(b, static_cast<MemPool*>(b->objectPool), 8 * p, 8196));
  auto complete = [&](int64_t k) {
    for (int64_t j = 0; j < k; j++)
      if (row[j] != row[j]) return false;  // missing values are NaNs
    return true;
  };
  // The counts live in the model state, so once they are known the counting pass is skipped.
  if (ms->sampleRows == 0) {
    for (int64_t i = 0; st->sampleFetch(st->callbackData, i, row); i++) {
      ms->sampleRows++;
      if (complete(p)) ms->usableSampleRows++;
    }
  }
  void* item = nullptr;
  QorStatus s = oskOpenItem(h->groupItem, &item, "ParmSample", 16, 2);
  if (s == 0) s = xyswrit(item, "l", (int64_t)ms->usableSampleRows);
  char format[24];
  std::snprintf(format, sizeof format, "%dd", n);
  int64_t written = 0;
  for (int64_t i = 0; s == 0 && st->sampleFetch(st->callbackData, i, row); i++) {
    if (!complete(n)) continue;
    // More complete rows than the first pass saw in total means that the two passes disagree, and
    // the writing stops.
    if (++written > ms->sampleRows) {
      xprrlog(0, (QorStatus)-1);
      h->returnCode = QOR_RC_ERROR;
      break;
    }
    s = xyswrit(item, format, row);
  }
  if (item) xysclos(item, 0);
  if (s != 0) oskStoreFailed(h, s);
  // The stop inside the loop leaves the status at 0, so the return code has to be tested as well.
  return s == 0 && h->returnCode < QOR_RC_ERROR ? 0 : 5;
}
