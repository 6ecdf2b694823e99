// The fit as the sequential sweep left it: the generalized inverse over the
// swept columns, the estimates bordering it and the general form of the
// estimable functions. The Type II sweeps that follow move the live matrix,
// so the hypotheses read this copy.
#include <cctype>
#include <cstring>

#include "hypotheses/ktl_hypotheses.h"
#include "qor/effects/model_building.h"
#include "qor/effects/parsed_effect.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/ktl_context.h"

void ktlHypothesesReset(KtlContext* ctx) {
  ctx->fitMatrix = nullptr;
  ctx->fitRows = nullptr;
  ctx->type1Rows = ctx->type3Rows = ctx->type4Rows = nullptr;
  ctx->type3Df = ctx->type4Df = ctx->type4Unique = nullptr;
  ctx->type3SS = ctx->type4SS = nullptr;
  ctx->contrastList = nullptr;
  ctx->contrastListCount = ctx->contrastListCapacity = ctx->contrastsShown = 0;
  ctx->estimateList = nullptr;
  ctx->estimateListCount = ctx->estimateListCapacity = ctx->estimatesShown = 0;
  ctx->testList = nullptr;
  ctx->testListCount = ctx->testListCapacity = ctx->testsShown = 0;
  ctx->sweepPuddle = nullptr;
}

void ktlSaveFit(KtlContext* ctx) {
  const int32_t m = ctx->m;
  // Only one triangle is kept, so m = 3 takes 6 doubles. An empty matrix still requests one
  // element, which keeps a null result meaning out of memory.
  const int64_t packed = (int64_t)m * (m + 1) / 2;
  ctx->fitMatrix = static_cast<double*>(vmalcp_handler(ctx->patternPool, 8 * (packed > 0 ? packed : 1), 0));
  ctx->fitRows = static_cast<double**>(vmalcp_handler(ctx->patternPool, 8 * (int64_t)(m > 0 ? m : 1), 0));
  if (!ctx->fitMatrix || !ctx->fitRows) qorOutOfMemory();
  std::memcpy(ctx->fitMatrix, ctx->xpx, sizeof(double) * (size_t)packed);
  // Each row pointer keeps the offset it has from xpx, so fitRows[i][j] takes the same subscripts
  // as rows[i][j].
  for (int32_t i = 0; i < m; i++) ctx->fitRows[i] = ctx->fitMatrix + (ctx->rows[i] - ctx->xpx);
}

namespace {

// Indexed by effect number, so entry 0 stays unused when the model starts at effect 1. An effect
// has room for one row per column, and the writers append at h.rows without setting it first, so
// the records must start cleared.
KtlHypothesis* effectRows(KtlContext* ctx) {
  const int32_t effects = ctx->pass.lastEffect + 1, p = ctx->pass.p;
  KtlHypothesis* h = ktlHypAlloc<KtlHypothesis>(ctx, effects);
  for (int32_t e = ctx->pass.firstEffect; e < effects; e++) {
    const LevelizeEffect& eff = ctx->pass.model->effects[e - ctx->pass.firstEffect];
    h[e].rowOf = ktlHypAlloc<int32_t>(ctx, eff.columnCount);
    h[e].L = ktlHypAlloc<double>(ctx, (int64_t)eff.columnCount * p);
  }
  return h;
}

}  // namespace

void ktlTypeOneStart(KtlContext* ctx) {
  ctx->type1Rows = ctx->type2Rows = nullptr;
  if (ctx->procFlags & KTL_PROC_NOPRINT) return;
  // The intercept's Type II row is its Type I row.
  const bool random = ctx->keepTypeRows != 0;
  if (ktlFlag(ctx->model, 5) || ktlFlag(ctx->model, 6) || random) ctx->type1Rows = effectRows(ctx);
  // Each condition here also holds for type1Rows above. That matters because ktlTypeOneRow returns
  // early without type1Rows and would not copy the intercept's row.
  if (ktlFlag(ctx->model, 6) || (random && (ctx->ssTypeBits & ktlSsBit(2)))) ctx->type2Rows = effectRows(ctx);
}

void ktlTypeOneRow(KtlContext* ctx, int32_t j, double d) {
  if (!ctx->type1Rows) return;
  const int32_t p = ctx->pass.p;
  KtlHypothesis& h = ctx->type1Rows[ctx->colEffect[j]];
  double* row = h.L + (int64_t)h.rows * p;
  // Columns before j keep their cleared zeros. When d is the diagonal the row's own coefficient
  // becomes 1: 4, 2 over d = 4 gives 1, 0.5.
  for (int32_t k = j; k < p; k++) row[k] = ctx->rows[j][k] / d;
  h.rowOf[h.rows++] = j;
  if (ctx->type2Rows && ctx->colEffect[j] == 0 && ctx->pass.firstEffect == 0) {
    KtlHypothesis& t = ctx->type2Rows[0];
    std::memcpy(t.L + (int64_t)t.rows * p, row, sizeof(double) * (size_t)p);
    t.rowOf[t.rows++] = j;
  }
}

void ktlTypeTwoRow(KtlContext* ctx, int32_t M, int32_t l, double d, const int32_t* state) {
  if (!ctx->type2Rows) return;
  const int32_t p = ctx->pass.p;
  KtlHypothesis& h = ctx->type2Rows[M];
  if (M == 0) h.rows = 0;  // the intercept tested here replaces its Type I row
  double* row = h.L + (int64_t)h.rows * p;
  // Clearing is needed because the intercept's slot may already hold the row copied by
  // ktlTypeOneRow.
  std::memset(row, 0, sizeof(double) * (size_t)p);
  // Columns whose state is not 1 stay zero. The matrix holds one triangle, so the smaller
  // subscript must come first.
  for (int32_t k = 0; k < p; k++)
    if (state[k] == 1) row[k] = (k < l ? ctx->rows[k][l] : ctx->rows[l][k]) / d;
  h.rowOf[h.rows++] = l;
}

bool ktlSwept(const KtlContext* ctx, int32_t j) { return ctx->swept[j] != 0; }

void ktlGeneralForm(KtlContext* ctx, double** L, int32_t* active) {
  const int32_t p = ctx->pass.p;
  for (int32_t i = 0; i < p; i++) {
    std::memset(L[i], 0, sizeof(double) * (size_t)p);
    active[i] = ktlSwept(ctx, i) ? 1 : 0;
    if (!active[i]) continue;
    L[i][i] = 1;
    // With columns 0 and 1 swept, column 2 not, and saved values 1 and -1 in column 2, the active
    // rows are (1, 0, 1) and (0, 1, -1). An unswept column before i keeps zero.
    for (int32_t j = i + 1; j < p; j++)
      if (!ktlSwept(ctx, j)) L[i][j] = ctx->fitRows[i][j];
  }
}

bool ktlNamesIntercept(const EffectSpec* parsed) {
  // INTERCEPT, in any case.
  static const char kIntercept[] = "INTERCEPT";
  // The length test comes before the loop, so the name needs no terminator.
  if (!parsed || !parsed->name || parsed->nameLength != 9 || parsed->contVars.count || parsed->crossVars.count) return false;
  for (int32_t i = 0; i < 9; i++)
    if (std::toupper((unsigned char)parsed->name[i]) != kIntercept[i]) return false;
  return true;
}

int32_t ktlEffectOfParsed(KtlContext* ctx, const EffectSpec* parsed) {
  const ZktPass* pass = &ctx->pass;
  if (!parsed) return -1;
  if (ktlNamesIntercept(parsed)) return pass->firstEffect == 0 ? 0 : -1;
  int32_t first = -1, count = 0;
  if (!zlevMatchKTLEfToEf(parsed, pass->model, nullptr, &first, &count)) return -1;
  // The match counts from the model's first effect, the context from firstEffect: match 0 becomes
  // effect 1 without an intercept.
  return first + pass->firstEffect;
}

void* ktlHypAllocBytes(KtlContext* ctx, int64_t bytes) {
  void* p = vmalcp_handler(ctx->patternPool, bytes, 0);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)bytes);
  return p;
}

double** ktlHypRows(KtlContext* ctx, int32_t rows, int32_t p) {
  double** r = ktlHypAlloc<double*>(ctx, rows);
  double* block = ktlHypAlloc<double>(ctx, (int64_t)rows * p);
  // All rows lie in one block, so r[0] addresses the whole matrix; ktlcon relies on this.
  for (int32_t i = 0; i < rows; i++) r[i] = block + (int64_t)i * p;
  return r;
}
