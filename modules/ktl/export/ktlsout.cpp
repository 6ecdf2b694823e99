// The OUTSTAT= data set: one observation per dependent for the error and for
// every source the model output showed, with its degrees of freedom, sum of
// squares, F and p, and, when the dependents are fitted together, the row of
// the source's crossproduct matrix.
#include <algorithm>
#include <cstring>
#include <string>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "export/ktl_outstat.h"
#include "fit/ktl_fit.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

// Gathers the model output's statistics per dependent, then writes them as observations through
// one shared row buffer. A negative-mode ktlsout call must come first: it opens the data set and
// binds the buffer's fields to the variables, and until then ktlSourceRecord drops what it is
// given. Later ktlsout calls replay the gathered records, while ktlOutstatRow writes a single row
// straight away. All of them share ctx->outstatState. Records keep the name and sscp pointers
// without copying, so both must stay valid until they are written.
struct KtlSourceRecord {
  int32_t index;
  int32_t kind;
  const char* name;
  int32_t nameLength;
  double df, fValue, probF;
  const double* sscp;
};

// The writer, its bound buffers and the source records of one call of the
// model output (per dependent, in the order the output showed them).
struct KtlOutstat {
  // Set last when opening, so null means that no output is possible. Nothing here clears it,
  // counts or capacity, so the code relies on ktlStepAlloc returning zeroed memory.
  QorPutGroup* writer;
  int32_t nameWidth, sourceWidth, crossCount;
  char* name;
  char* source;
  char type[9];
  double* cross;
  double df, ss, fValue, probF;
  int32_t dependents;
  int32_t* counts;
  int32_t* capacity;
  KtlSourceRecord** records;
};

namespace {

const OptionSlot* outstatSlot() {
  const OptionSlot* o = qorStatementSlot(ktlFirstStatement(), 15);
  return o && o->present ? o : nullptr;
}

// Pads with blanks and cuts at width, with no terminating null: at width 8, "SS1" gets five blanks
// and "CONTRAST" fills the field.
void putFixed(char* out, int32_t width, const char* text, size_t length) {
  std::memset(out, ' ', (size_t)width);
  std::memcpy(out, text, std::min(length, (size_t)width));
}

// Binds the address in value to the variable, so the buffer must stay where it is while the writer
// lives. A renamed variable is accepted; another nonzero status ends the step.
void define(QorPutGroup* g, const char* name, int32_t type, int32_t length, const void* value) {
  QorVarDesc d;
  xvnamei(&d);
  const size_t n = std::strlen(name);
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, name, std::min<size_t>(n, sizeof d.nameBuffer));
  d.name = name;
  d.nameLength = (int32_t)n;
  d.type = type;
  d.length = length;
  const QorStatus st = xvputd(g, &d, 0, value, 0, 0, 0);
  if (st != 0 && st != QOR_ST_VAR_RENAMED) xexit(QOR_RC_ERROR, 0);
}

// The dependents are fitted together in one pass: each source's observations
// carry its crossproduct matrix.
bool crossproductForm(KtlContext* ctx) {
  const ZktPass* pass = &ctx->pass;
  if (pass->dependentCount < 2 || pass->patternCount != 1 || pass->patternOf[0] <= 0) return false;
  for (int32_t j = 1; j < pass->dependentCount; j++)
    if (pass->patternOf[j] != pass->patternOf[0]) return false;
  return true;
}

// The sign of kind is dropped here, so 3 and -3 both give "SS3"; ktlsout uses the sign to choose
// between a full and a diagonal-only row.
const char* typeText(int32_t kind) {
  static const char* const kTypes[] = {"ERROR", "SS1", "SS2", "SS3", "SS4", "CONTRAST", "ANOVA"};
  const int32_t k = kind < 0 ? -kind : kind;
  return k >= 0 && k <= 6 ? kTypes[k] : "ERROR";
}

void emit(KtlContext* ctx, KtlOutstat* s) {
  const int32_t rc = xyvput(s->writer, 0);
  if (rc != 0) xofprc(xoreadr(ctx->outstat), 4, (QorStatus)rc);
}

}  // namespace

bool ktlOutstatRequested(KtlContext*) { return outstatSlot() != nullptr; }

// Resets the counts but keeps the arrays for reuse. ktlsout does not clear after writing, so
// without this call the same records would be written again.
void ktlSourceRecordsClear(KtlContext* ctx) {
  KtlOutstat* s = ctx->outstatState;
  if (!s || !s->counts) return;
  for (int32_t d = 0; d < s->dependents; d++) s->counts[d] = 0;
}

void ktlSourceRecord(KtlContext* ctx, int32_t d, int32_t index, int32_t kind, const char* name, int32_t nameLength,
                     double df, const double* sscp, double fValue, double probF) {
  KtlOutstat* s = ctx->outstatState;
  if (!s || !s->writer || d < 0) return;
  // The per-dependent arrays grow to cover at least every dependent of the pass: d = 0 with five
  // dependents allocates five entries at once, so later dependents need no further copy.
  if (d >= s->dependents) {
    const int32_t n = std::max(d + 1, ctx->pass.dependentCount);
    int32_t* counts = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)n));
    int32_t* capacity = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)n));
    KtlSourceRecord** records = static_cast<KtlSourceRecord**>(ktlStepAlloc(8 * (int64_t)n));
    for (int32_t k = 0; k < s->dependents; k++) {
      counts[k] = s->counts[k];
      capacity[k] = s->capacity[k];
      records[k] = s->records[k];
    }
    s->counts = counts;
    s->capacity = capacity;
    s->records = records;
    s->dependents = n;
  }
  if (s->counts[d] == s->capacity[d]) {
    // Capacity runs 0, 16, 32, 64; the old block is left to the step's memory.
    const int32_t grown = std::max(16, 2 * s->capacity[d]);
    KtlSourceRecord* r = static_cast<KtlSourceRecord*>(ktlStepAlloc((int64_t)sizeof(KtlSourceRecord) * grown));
    if (s->counts[d]) std::memcpy(r, s->records[d], sizeof(KtlSourceRecord) * (size_t)s->counts[d]);
    s->records[d] = r;
    s->capacity[d] = grown;
  }
  // A negative nameLength means the name is null-terminated and is measured here.
  s->records[d][s->counts[d]++] = KtlSourceRecord{index, kind, name, name && nameLength < 0 ? (int32_t)std::strlen(name) : nameLength, df,
                                                  fValue, probF, sscp};
}

void ktlsout(int32_t mode) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  if (mode < 0) {
    // The state is stored before the open is tried, so a failed open is not repeated.
    if (ctx->outstatState) return;
    KtlOutstat* s = static_cast<KtlOutstat*>(ktlStepAlloc(sizeof(KtlOutstat)));
    ctx->outstatState = s;
    const OptionSlot* slot = outstatSlot();
    QorDataSet* target = slot ? static_cast<QorDataSet*>(slot->ref) : nullptr;
    if (!target) return;
    QorOutputRequest req{};
    req.target = target;
    QorDataSet* h = target;
    if (xoopen(&h, &req) != 0 || !h) return;
    ctx->outstat = h;
    s->crossCount = crossproductForm(ctx) ? pass->dependentCount : 0;
    s->nameWidth = std::max(ctx->depWidth, 1);
    for (int32_t j = 0; j < pass->dependentCount; j++)
      s->nameWidth = std::max<int32_t>(s->nameWidth, (int32_t)std::strlen(pass->dependentNames[j]));
    // At least 8 wide so that "ERROR" always fits: a nameLength of 5 gives 8, and 0 gives 20.
    s->sourceWidth = std::max(ctx->nameLength > 0 ? ctx->nameLength : 20, 8);
    s->name = static_cast<char*>(ktlStepAlloc(s->nameWidth + 1));
    s->source = static_cast<char*>(ktlStepAlloc(s->sourceWidth + 1));
    s->cross = static_cast<double*>(ktlStepAlloc(8 * (int64_t)(s->crossCount + 1)));
    const OptionSlot* by = qorStatementSlot(ktlFirstStatement(), 0);
    const int32_t byCount = by && by->present && by->isList ? by->list.count : 0;
    QorPutGroup* g = nullptr;
    // The 7 counts _NAME_, _SOURCE_, _TYPE_, DF, SS, F and PROB. One BY variable and three
    // crossproduct columns make 11; a new define needs this raised.
    if (xvputi(h, byCount + s->crossCount + 7, 1, &g) != 0 || !g) return;
    if (byCount > 0) xvputcv(g, pass->dataSet, static_cast<const int32_t*>(by->items), byCount, 0);
    define(g, "_NAME_", QOR_VAR_CHARACTER, s->nameWidth, s->name);
    define(g, "_SOURCE_", QOR_VAR_CHARACTER, s->sourceWidth, s->source);
    define(g, "_TYPE_", QOR_VAR_CHARACTER, 8, s->type);
    for (int32_t j = 0; j < s->crossCount; j++) define(g, pass->dependentNames[j], QOR_VAR_NUMERIC, 8, &s->cross[j]);
    define(g, "DF", QOR_VAR_NUMERIC, 8, &s->df);
    define(g, "SS", QOR_VAR_NUMERIC, 8, &s->ss);
    define(g, "F", QOR_VAR_NUMERIC, 8, &s->fValue);
    define(g, "PROB", QOR_VAR_NUMERIC, 8, &s->probF);
    xvpute(g);
    s->writer = g;
    return;
  }

  KtlOutstat* s = ctx->outstatState;
  if (!s || !s->writer) {
    xpmlog(172, 99);
    return;
  }
  int32_t total = 0;
  for (int32_t d = 0; d < s->dependents; d++) total += s->counts[d];
  // Without source records the error rows are not written either, since this returns before the
  // mode 0 branch.
  if (total == 0) {
    xpmlog(172, 100);
    return;
  }
  const double missing = qorMissing();
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  const int32_t n = ctx->n;
  auto row = [&](int32_t i, const double* m, bool diagonalOnly) {
    // With diagonalOnly, three dependents and i = 1, the columns become missing, m(1,1), missing.
    // SS takes the diagonal element in either form.
    for (int32_t j = 0; j < s->crossCount; j++)
      s->cross[j] = !m || (diagonalOnly && j != i) ? missing : m[ktlLower(i, j)];
    s->ss = m ? m[ktlLower(i, i)] : missing;
  };
  auto setName = [&](int32_t i) {
    // i is a position in the current pattern, not a dependent number: with dependents {0, 2}, i =
    // 1 names dependent 2.
    const char* name = pass->dependentNames[pattern.dependents[i]];
    putFixed(s->name, s->nameWidth, name, std::strlen(name));
  };
  auto setType = [&](int32_t kind) { putFixed(s->type, 8, typeText(kind), std::strlen(typeText(kind))); };
  // Only mode 0 writes the error rows; a positive mode goes straight to the sources.
  if (mode == 0) {
    for (int32_t i = 0; i < n; i++) {
      setName(i);
      putFixed(s->source, s->sourceWidth, "ERROR", 5);
      setType(0);
      s->df = ctx->errorDf;
      row(i, ctx->errorSSCP, false);
      s->fValue = s->probF = missing;
      emit(ctx, s);
    }
  }
  // Source-major: each source's observations for every dependent in turn.
  const int32_t sources = n > 0 && n <= s->dependents ? s->counts[0] : 0;
  for (int32_t k = 0; k < sources; k++)
    for (int32_t i = 0; i < n; i++) {
      // Dependent 0 sets how many sources are visited, and a dependent with fewer records is
      // passed over. Counts of 3 and 2 give five rows, the last for dependent 0 alone.
      if (k >= s->counts[i]) continue;
      const KtlSourceRecord& r = s->records[i][k];
      setName(i);
      putFixed(s->source, s->sourceWidth, r.name ? r.name : "", r.name ? (size_t)std::max(r.nameLength, 0) : 0);
      setType(r.kind);
      // Contrast df lose their fraction, so 2.75 is written as 2; other kinds keep it.
      s->df = r.kind == 5 ? (double)(int64_t)r.df : r.df;
      row(i, r.sscp, r.kind < 0);
      s->fValue = r.fValue;
      s->probF = r.probF;
      emit(ctx, s);
    }
}

bool ktlOutstatRow(KtlContext* ctx, const char* type, const char* source, const char* name, const double* values,
                   int32_t count) {
  KtlOutstat* s = ctx->outstatState;
  // Rows are accepted only in the crossproduct form and with one value per column. True means the
  // row was handed to the writer; a write error is reported by emit and does not change the
  // result.
  if (!s || !s->writer || s->crossCount <= 0 || s->crossCount != count) return false;
  const double missing = qorMissing();
  putFixed(s->type, 8, type, std::strlen(type));
  putFixed(s->source, s->sourceWidth, source, std::strlen(source));
  putFixed(s->name, s->nameWidth, name, std::strlen(name));
  for (int32_t j = 0; j < count; j++) s->cross[j] = values[j];
  s->df = s->ss = s->fValue = s->probF = missing;
  emit(ctx, s);
  return true;
}
