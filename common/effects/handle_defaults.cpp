// Defaults of a levelization handle: the observation callbacks a pass
// installs where the caller gave none (reading the source's data set through
// host variable lists), and small helpers of the pass.
#include <cstdarg>
#include <cstring>

#include "levelize_internal.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

bool HasFormat(const QorVarDesc* d) { return d && (d->formatNameLength != 0 || d->formatLength2 != 0); }
bool InDataSet(const LevelizeClassVar* v) { return v && v->hostVar && v->hostVar->number > 0; }

// The record of one mode, in this order: 8 bytes per continuous variable,
// auxB, 8 per response, auxA, auxC, (formatted mode) each CLASS variable's
// formatted value, 8 per weight variable, the frequency, each CLASS
// variable's raw value. Offsets of the pieces follow.
struct RecordLayout {
  int64_t cont, auxB, responses, auxA, auxC, formatted, weights, freq, raw, size;
};

RecordLayout Layout(const LevelizeHandle* h, bool formatted) {
  const LevelizeModel* m = h->model;
  RecordLayout L{};
  int64_t at = 0;
  L.cont = at;
  at += 8 * (int64_t)m->contCount;
  L.auxB = at;
  at += 8;
  L.responses = at;
  at += 8 * (int64_t)h->responseCount;
  L.auxA = at;
  at += 8;
  L.auxC = at;
  at += 8;
  L.formatted = at;
  if (formatted)
    for (int32_t j = 0; j < m->classCount; j++) at += m->classVars[j].formatWidth;
  at = (at + 7) / 8 * 8;
  L.weights = at;
  at += 8 * (int64_t)h->weightCount;
  L.freq = at;
  at += 8;
  L.raw = at;
  for (int32_t j = 0; j < m->classCount; j++) {
      const QorVarDesc* d = m->classVars[j].hostVar;
      at += d && d->type == QOR_VAR_CHARACTER ? (d->length + 7) / 8 * 8 : 8;
    }
  L.size = at;
  return L;
}

// Builds the mode's variable list and record on its first use.
bool PrepareList(LevelizeHandle* h, bool formatted) {
  LevelizeSource* s = h->source;
  const int mode = formatted ? 0 : 1;
  if (s->lists[mode]) return true;
  QorDataSet* ds = s->dataSet;
  if (!ds) return false;
  LevelizeModel* m = h->model;
  const RecordLayout L = Layout(h, formatted);
  s->buffers[mode] = static_cast<char*>(vmalcp_handler(qorGcb()->sessionPool, L.size > 0 ? L.size : 8, 0x3006));
  QorReadGroup* g = nullptr;
  if (xvgeti(ds, 0, &g) != 0 || !g) return false;
  char* base = s->buffers[mode];
  auto bindNumber = [&](const LevelizeClassVar* v, int64_t offset) {
    if (InDataSet(v)) xvgetd(g, v->hostVar->number, 0, base + offset, 8, 8, 0, 0);
  };
  for (int32_t i = 0; i < m->contCount; i++) bindNumber(&m->contVars[i], L.cont + 8 * i);
  bindNumber(h->auxB, L.auxB);
  for (int32_t i = 0; i < h->responseCount; i++) bindNumber(&h->responses[i], L.responses + 8 * i);
  bindNumber(h->auxA, L.auxA);
  bindNumber(h->auxC, L.auxC);
  int64_t at = L.formatted;
  for (int32_t j = 0; formatted && j < m->classCount; j++) {
    LevelizeClassVar& v = m->classVars[j];
    zlevWarnTruncation(v, false);
    if (InDataSet(&v)) xvgetd(g, v.hostVar->number, 0, base + at, 4, v.formatWidth, 0, 0);
    at += v.formatWidth;
  }
  for (int32_t i = 0; i < h->weightCount; i++) bindNumber(&h->weightVars[i], L.weights + 8 * i);
  bindNumber(h->freqVar ? h->freqVar : m->freqVar, L.freq);
  at = L.raw;
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar& v = m->classVars[j];
    if (!formatted) zlevWarnTruncation(v, true);
    const QorVarDesc* d = v.hostVar;
    const bool character = d && d->type == QOR_VAR_CHARACTER;
    if (InDataSet(&v)) xvgetd(g, d->number, 0, base + at, 8, character ? d->length : 8, 0, 0);
    at += character ? (d->length + 7) / 8 * 8 : 8;
  }
  xvgete(g);
  s->lists[mode] = g;
  s->bufferObs[mode] = 0;
  s->listDataSet[mode] = ds;
  return true;
}

// The place of a GetVals letter in "zcubywf", -1 for another letter.
int32_t OutputSlot(char c) {
  switch (c) {
    case 'z': return 0;
    case 'c': return 1;
    case 'u': return 2;
    case 'b': return 3;
    case 'y': return 4;
    case 'w': return 5;
    case 'f': return 6;
    default: return -1;
  }
}

double Number(const char* base, int64_t offset) {
  double d;
  std::memcpy(&d, base + offset, 8);
  return d;
}

}  // namespace

extern "C" {

// Gives the truncation message once per variable whose formatted width is
// narrower than its own.
void zlevWarnTruncation(LevelizeClassVar& v, bool numericOnly) {
  const QorVarDesc* d = v.hostVar;
  if (v.truncWarned || !d) return;
  if (numericOnly && d->type != QOR_VAR_NUMERIC) return;
  const int32_t own = HasFormat(d) && d->formatWidth > 0 ? d->formatWidth : (d->type == QOR_VAR_NUMERIC ? 12 : (int32_t)d->length);
  if (v.formatWidth >= own) return;
  const int32_t catalog = v.truncMsgCatalog && v.truncMsgNumber ? v.truncMsgCatalog : 172;
  const int32_t number = v.truncMsgCatalog && v.truncMsgNumber ? v.truncMsgNumber : 14;
  xpmlog(catalog, number, d->nameLength, d->name, v.formatWidth);
  v.truncWarned = 1;
}

int32_t GetInit(LevelizeHandle* h) {
  QorDataSet* ds = h->source ? h->source->dataSet : nullptr;
  return ds && xbyrwnd(ds, 66) != 0 ? 1 : 0;
}

int32_t GetInitAcrossBy(LevelizeHandle* h) {
  QorDataSet* ds = h->source ? h->source->dataSet : nullptr;
  QorDataReader* r = ds ? xoreadr(ds) : nullptr;
  if (r) xopnt(r, 0);
  return 0;
}

int32_t GetNext(LevelizeHandle* h) { return zlevDataSetNext(h->source ? h->source->dataSet : nullptr); }

int32_t zlevDataSetNext(QorDataSet* ds) {
  QorDataReader* r = ds ? xoreadr(ds) : nullptr;
  if (!r) return 0;
  if ((r->flags & QOR_READER_USE_BYGET) || !r->nextRow) return xybyget(r) == 0 && r->currentRow ? 1 : 0;
  r->request = QOR_REQ_READ | QOR_REQ_COUNT_ROWS;
  const int32_t rc = r->nextRow(r);
  if (rc != 0 || r->error) {
    if (r->request & QOR_REQ_COUNT_ROWS) xofprc(r, 1, (QorStatus)(rc ? rc : r->error));
    return 0;
  }
  return r->currentRow ? 1 : 0;
}

int32_t GetNextAcrossBy(LevelizeHandle* h) {
  QorDataSet* ds = h->source ? h->source->dataSet : nullptr;
  QorDataReader* r = ds ? xoreadr(ds) : nullptr;
  return r && xoget(r, QOR_REQ_READ) == 0 ? 1 : 0;
}

int32_t GetVals(LevelizeHandle* h, const char* letters, ...) {
  LevelizeModel* m = h->model;
  void* out[8] = {};
  bool formatted = h->fetchFormatted != 0;
  va_list ap;
  va_start(ap, letters);
  for (const char* p = letters; *p; p++) {
    void* o = va_arg(ap, void*);
    const int32_t at = OutputSlot(*p);
    if (at < 0) continue;
    out[at] = o;
    if (*p == 'c') formatted = true;
  }
  va_end(ap);
  h->weightCount = h->weightVars ? (h->weightCount > 0 ? h->weightCount : 1) : 0;
  if (!PrepareList(h, formatted)) return 0;
  LevelizeSource* s = h->source;
  const int mode = formatted ? 0 : 1;
  QorReadGroup* g = s->lists[mode];
  // The data set's rows do not change while it is read: a row read last time
  // is in the buffer still (a row is current exactly while the reader shows
  // one, under its observation number).
  const QorDataReader* reader =
      s->dataSet == s->listDataSet[mode] ? (s->reader ? s->reader : xoreadr(s->dataSet)) : nullptr;
  const int64_t obs = reader && reader->currentRow ? reader->obsNumber : 0;
  if (obs <= 0 || obs != s->bufferObs[mode]) {
    s->bufferObs[mode] = 0;
    if (xyvget(g, nullptr) != 0) return 0;
    s->bufferObs[mode] = obs;
  }
  const char* base = s->buffers[mode];
  const RecordLayout L = Layout(h, formatted);
  if (double* z = static_cast<double*>(out[0]))
    for (int32_t i = 0; i < m->contCount; i++)
      z[i] = InDataSet(&m->contVars[i]) ? Number(base, L.cont + 8 * i) : qorMissing();
  if (h->auxB) qorLevAuxValue(h->auxB) = Number(base, L.auxB);
  if (double* y = static_cast<double*>(out[4]))
    for (int32_t i = 0; i < h->responseCount; i++) y[i] = Number(base, L.responses + 8 * i);
  if (h->auxA) qorLevAuxValue(h->auxA) = Number(base, L.auxA);
  if (h->auxC) qorLevAuxValue(h->auxC) = Number(base, L.auxC);
  if (char** c = static_cast<char**>(out[1])) {
    int64_t at = L.formatted;
    for (int32_t j = 0; j < m->classCount; j++) {
      const int32_t w = m->classVars[j].formatWidth;
      if (formatted) std::memcpy(c[j], base + at, (size_t)w);
      at += w;
    }
  }
  if (double* w = static_cast<double*>(out[5])) {
    if (h->weightCount > 1) {
      double sum = 0;
      bool missing = false;
      for (int32_t i = 0; i < h->weightCount; i++) {
        const double x = Number(base, L.weights + 8 * i);
        if (x != x) missing = true;
        sum += x;
      }
      *w = missing ? qorMissing() : sum / h->weightCount;
    } else {
      *w = h->weightCount == 1 ? Number(base, L.weights) : 1.0;
    }
  }
  if (double* f = static_cast<double*>(out[6])) *f = Number(base, L.freq);
  if (out[2] || out[3]) {
    double* u = static_cast<double*>(out[2]);
    LevelizeCharValue* b = static_cast<LevelizeCharValue*>(out[3]);
    int32_t nu = 0, nb = 0;
    int64_t at = L.raw;
    for (int32_t j = 0; j < m->classCount; j++) {
      const QorVarDesc* d = m->classVars[j].hostVar;
      if (d && d->type == QOR_VAR_CHARACTER) {
        if (b) std::memcpy(b[nb].text, base + at, (size_t)(b[nb].length < d->length ? b[nb].length : d->length));
        nb++;
        at += (d->length + 7) / 8 * 8;
      } else {
        if (u) u[nu] = Number(base, at);
        nu++;
        at += 8;
      }
    }
  }
  return 1;
}

void zlevClearStandardize(StandardizeRecord* s, int32_t contCount) {
  if (s->sumDev) std::memset(s->sumDev, 0, sizeof(double) * (size_t)contCount);
  if (s->sumSqDev) std::memset(s->sumSqDev, 0, sizeof(double) * (size_t)contCount);
}

int32_t zlevHostNameLimit() { return zvnamlen(); }

int32_t zlevPrepareFetch(LevelizeHandle* h, int32_t formatted) { return PrepareList(h, formatted != 0) ? 1 : 0; }

void zlevInstallDefaults(LevelizeHandle* h) {
  const bool acrossBy = h->model && (h->model->flags & QOR_LEV_ACROSS_BY);
  if (!h->iterInit) zlevInstallGate<LevelizeIterFn>(acrossBy ? GetInitAcrossBy : GetInit, &h->iterInit);
  if (!h->iterNext) zlevInstallGate<LevelizeIterFn>(acrossBy ? GetNextAcrossBy : GetNext, &h->iterNext);
  if (!h->fetchValues) zlevInstallGate<LevelizeFetchFn>(GetVals, &h->fetchValues);
}

}  // extern "C"
