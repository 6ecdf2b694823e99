// The coefficient rows of a CONTRAST or ESTIMATE statement: the values given
// per effect, the coefficients the model's hierarchy implies for the effects
// that contain the listed ones, DIVISOR=, the ContrastCoef table of the E
// option and the estimability of every row.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/ktl_stages.h"
#include "hypotheses/ktl_hypotheses.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/hypotheses/estimability.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"
#include "tables/ktlname.h"

namespace {

// Statement slots and flags shared by CONTRAST and ESTIMATE.
enum : int {
  // Both end lists are cumulative. For the rows "A 1 -1 B 1 0" and "A 0 1" the entries are A, B,
  // A, the entry ends 2, 4, 6 index the numbers, and the row ends 2, 3 index the entries.
  kEffects = 1, kNumbers = 2, kEntryEnds = 3, kRowEnds = 4, kLabel = 5, kSingular = 6, kErrorType = 7,
  kErrorEffect = 8, kDivisor = 9,
};
enum : int { kFlagE = 2, kFlagErrorEffect = 3 };

// Checking the kind here is what lets callers cast items to the element type they asked for.
const OptionSlot* listSlot(const ParsedStatement* s, int k, uint8_t kind) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->isList && o->present == kind ? o : nullptr;
}

double numberSlot(const ParsedStatement* s, int k, double absent) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList ? o->value : absent;
}

// Returns a copy, so ktlcon can pad or cut the list without changing the statement.
std::vector<int32_t> codes(const ParsedStatement* s, int k) {
  const OptionSlot* o = listSlot(s, k, QOR_LIST_CODES);
  if (!o) return {};
  const int32_t* v = static_cast<const int32_t*>(o->items);
  return std::vector<int32_t>(v, v + o->list.count);
}

// Never null. The text still belongs to the statement, and the stored results keep this pointer,
// so the statement must outlive them.
const char* labelOf(const ParsedStatement* s) {
  const OptionSlot* o = qorStatementSlot(s, kLabel);
  return o && o->present && o->items ? static_cast<const char*>(o->items) : "";
}

template <typename T>
void append(KtlContext* ctx, T*** list, int32_t* count, int32_t* capacity, T* item) {
  if (*count == *capacity) {
    // Capacity goes 10, 20, 40 and so on. The old array is left to the pool, and the items
    // themselves do not move, so pointers to them stay valid.
    const int32_t grown = *capacity ? 2 * *capacity : 10;
    T** bigger = ktlHypAlloc<T*>(ctx, grown);
    if (*count) std::memcpy(bigger, *list, sizeof(T*) * (size_t)*count);
    *list = bigger;
    *capacity = grown;
  }
  (*list)[(*count)++] = item;
}

// Prints L transposed: one table line per model column, with one cell for each coefficient row.
void coefficientTable(KtlContext* ctx, bool contrast, const char* label, const double* L, int32_t rows) {
  KtlTableRec* rec = ctx->tables;
  const ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p;
  const int32_t labelWidth = std::max<int32_t>(1, (int32_t)std::strlen(label));
  int32_t longest = 0;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const char* n = pass->model->effects[e - pass->firstEffect].name;
    longest = std::max<int32_t>(longest, n ? (int32_t)std::strlen(n) : 0);
  }
  const int32_t effectWidth = std::max(1, longest + ktlLevelTextWidth(ctx));
  std::vector<char> labelCell((size_t)labelWidth + 1, ' '), effectCell((size_t)effectWidth + 1, ' ');
  char control[2] = " ";
  // Sized once before the table takes the address of each cell; growing it later would leave those
  // addresses dangling. The names are kept in a vector so that their text outlives the loop.
  std::vector<double> cells((size_t)std::max(rows, 1));
  std::vector<std::string> names((size_t)std::max(rows, 1));
  ktltsus(rec, "ContrastCoef", contrast ? 322 : 323, label);
  ktltdynm(rec, "conname", contrast ? 196 : 197, label);
  ktltas(rec, labelWidth, labelCell.data(), "Contrast");
  ktltas(rec, effectWidth, effectCell.data(), "Effect");
  ktltas(rec, 1, control, "Control");
  for (int32_t k = 0; k < rows; k++) {
    char name[24];
    std::snprintf(name, sizeof name, "Row%d", k + 1);
    names[(size_t)k] = name;
    ktltad(rec, &cells[(size_t)k], names[(size_t)k].c_str());
  }
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.ContrastCoef");
  std::memset(labelCell.data(), ' ', (size_t)labelWidth);
  std::memcpy(labelCell.data(), label, std::strlen(label));
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = pass->model->effects[e - pass->firstEffect];
    for (int32_t c = 0; c < eff.columnCount; c++) {
      const std::string name = ktlParmName(ctx, e, c);
      std::memset(effectCell.data(), ' ', (size_t)effectWidth);
      std::memcpy(effectCell.data(), name.data(), std::min<size_t>(name.size(), (size_t)effectWidth));
      // Marks the first column of every effect but the first. With effects of 1 and 3 columns,
      // only the second line carries '1'.
      control[0] = c == 0 && e != pass->firstEffect ? '1' : ' ';
      for (int32_t k = 0; k < rows; k++) cells[(size_t)k] = L[(int64_t)k * p + eff.firstColumn + c];
      ktltput(rec);
    }
  }
  ktltcls(rec);
}

}  // namespace

// Needs the copy made by ktlSaveFit. Returns 0 once the statement is stored in its list, and -1
// when it is turned down, in which case neither list has changed.
int32_t ktlcon(ParsedStatement* s) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  // A statement the parser rejected has no usable lists.
  if (!ctx->fitRows || !pass->model || s->failed) return -1;
  const bool contrast = std::strncmp(s->keyword, "CONT", 4) == 0;
  const int32_t p = pass->p;
  const char* label = labelOf(s);
  const OptionSlot* effects = listSlot(s, kEffects, QOR_LIST_EFFECTS);
  const int32_t entries = effects ? effects->list.count : 0;
  // Every row names an effect; a statement without one was not read whole.
  if (entries == 0) return -1;
  std::vector<int32_t> entryEnds = codes(s, kEntryEnds), rowEnds = codes(s, kRowEnds);
  // A CONTRAST has as many rows as its row ends, while an ESTIMATE has one.
  const int32_t rows = contrast ? (int32_t)rowEnds.size() : (entries > 0 ? 1 : 0);
  if (!contrast && rowEnds.empty()) rowEnds.push_back(entries);
  // Entries without an end repeat the last one and so get no values: three entries with ends 2, 4
  // become 2, 4, 4. Surplus ends are cut off.
  entryEnds.resize((size_t)entries, entryEnds.empty() ? 0 : entryEnds.back());
  const OptionSlot* numbers = listSlot(s, kNumbers, QOR_LIST_NUMBERS);

  // Each entry's effect: one of the model, with columns. Values for the
  // intercept of a model without one are left out.
  std::vector<int32_t> entryEffects, keptEnds, keptRowEnds;
  std::vector<double> keptNumbers;
  const EffectSpec* const* specs = static_cast<const EffectSpec* const*>(effects->items);
  const double* given = numbers ? static_cast<const double*>(numbers->items) : nullptr;
  // Row ends are recounted against the kept entries, because skipping an intercept shifts them.
  // INTERCEPT and A in one row have row end 2, which becomes 1 when the intercept is left out.
  size_t row = 0;
  for (int32_t k = 0; k < entries; k++) {
    const int32_t from = k ? entryEnds[(size_t)k - 1] : 0, count = entryEnds[(size_t)k] - from;
    while (row < rowEnds.size() && rowEnds[row] <= k) keptRowEnds.push_back((int32_t)entryEffects.size()), row++;
    // Must come before the lookup, which answers -1 for this intercept and would reject the whole
    // statement.
    if (pass->firstEffect == 1 && ktlNamesIntercept(specs[k])) continue;
    const int32_t e = ktlEffectOfParsed(ctx, specs[k]);
    if (e < 0) return -1;
    // An effect without columns is accepted as long as no values were given for it.
    if (pass->model->effects[e - pass->firstEffect].columnCount < 1 && count > 0) return -1;
    entryEffects.push_back(e - pass->firstEffect);
    for (int32_t v = 0; v < count && given; v++) keptNumbers.push_back(given[from + v]);
    keptEnds.push_back((int32_t)keptNumbers.size());
  }
  while (row < rowEnds.size()) keptRowEnds.push_back((int32_t)entryEffects.size()), row++;
  const int32_t kept = (int32_t)entryEffects.size();
  // Gives data() a real element to point at when no entry has values.
  if (keptNumbers.empty()) keptNumbers.push_back(0);
  double* L = ktlHypAlloc<double>(ctx, (int64_t)std::max(rows, 1) * p);
  if (kept > 0 && rows > 0) {
    ContrastRequest q{};
    q.pool = ctx->patternPool;
    q.rows = rows;
    q.model = pass->model;
    q.entries = kept;
    q.entryEffects = entryEffects.data();
    q.entryEnds = keptEnds.data();
    q.endCount = kept;
    q.numbers = keptNumbers.data();
    q.rowEnds = keptRowEnds.data();
    q.fill = 1;
    LMatrix* M = zlevcon(&q);
    if (!M) return -1;
    // L comes from the pattern's pool and goes into the stored result, so the matrix from zlevcon
    // can be released at once.
    if (M->values) std::memcpy(L, M->values, sizeof(double) * (size_t)rows * (size_t)p);
    zlevLMatrixFree(ctx->patternPool, M);
  }
  if (!contrast) {
    // DIVISOR=0 divides by nothing: the estimate the statement asks for is
    // not defined.
    const OptionSlot* given = qorStatementSlot(s, kDivisor);
    if (given && given->present && !given->isList && given->value == 0) {
      xpmlog(172, 168, label);
      return -1;
    }
    const double divisor = numberSlot(s, kDivisor, 0);
    // An absent DIVISOR= reads as 0 and leaves L alone, and the self-comparison skips a NaN. With
    // a divisor of 4, a coefficient 1 becomes 0.25.
    if (divisor != 0 && divisor == divisor)
      for (int32_t j = 0; j < p; j++) L[j] /= divisor;
  }
  // Comes after the division, so an ESTIMATE shows its divided coefficients, and before the
  // estimability check, so a statement rejected there has already printed its table.
  if (ktlFlag(s, kFlagE) && !(ctx->procFlags & KTL_PROC_NOPRINT)) coefficientTable(ctx, contrast, label, L, rows);

  // Estimability: every row must be a combination of the general form.
  if (rows > 0) {
    double** H = ktlHypRows(ctx, p, p);
    std::vector<int32_t> active((size_t)std::max(p, 1)), flags((size_t)rows);
    ktlGeneralForm(ctx, H, active.data());
    EstimabilityH hRecord{nullptr, p > 0 ? H[0] : nullptr};
    LMatrix view{pass->model, rows, L};
    double tolerance = numberSlot(s, kSingular, 0);
    // Written as a negation so that a NaN also takes the default, along with zero and negative
    // values.
    if (!(tolerance > 0)) tolerance = 1e-4;
    // One row that fails is enough to reject the whole statement.
    if (zlevcke(&view, &hRecord, flags.data(), tolerance) > 0) return -1;
  }
  // Rows whose coefficients are all below ZETA are not stored.
  for (int32_t i = 0; i < rows; i++) {
    double* row = L + (int64_t)i * p;
    bool any = false;
    for (int32_t j = 0; j < p && !any; j++) any = std::fabs(row[j]) >= ctx->zeta;
    if (!any) std::fill(row, row + p, 0.0);
  }
  if (contrast) {
    KtlContrastResult* c = ktlHypAlloc<KtlContrastResult>(ctx, 1);
    c->statement = s;
    c->label = label;
    c->rows = rows;
    c->L = L;
    double kind = numberSlot(s, kErrorType, 0);
    chktyp(ctx, &kind);
    c->errorKind = (int32_t)kind;
    // Stays -1 when the statement names no error effect; a named one that cannot be resolved
    // rejects the contrast before it is appended.
    c->errorEffect = -1;
    const OptionSlot* error = listSlot(s, kErrorEffect, QOR_LIST_EFFECTS);
    if (ktlFlag(s, kFlagErrorEffect) && error && error->list.count > 0)
      c->errorEffect = ktlEffectOfParsed(ctx, static_cast<const EffectSpec* const*>(error->items)[0]);
    if (ktlFlag(s, kFlagErrorEffect) && c->errorEffect < 0) return -1;
    append(ctx, &ctx->contrastList, &ctx->contrastListCount, &ctx->contrastListCapacity, c);
    // Read after the append, so numbering starts at 1.
    c->number = ctx->contrastListCount;
  } else {
    KtlEstimateResult* r = ktlHypAlloc<KtlEstimateResult>(ctx, 1);
    r->statement = s;
    r->label = label;
    r->L = L;
    append(ctx, &ctx->estimateList, &ctx->estimateListCount, &ctx->estimateListCapacity, r);
  }
  return 0;
}

// Records a request for later and returns no status. The slots differ from those above: 1 holds
// the tested effects, 2 the error effect, 3 and 4 their types.
void ktlAddTest(KtlContext* ctx, const ParsedStatement* s) {
  if (!ctx->rows || s->failed) return;
  KtlTestRequest* t = ktlHypAlloc<KtlTestRequest>(ctx, 1);
  double h = numberSlot(s, 3, 0), e = numberSlot(s, 4, 0);
  chktyp(ctx, &h);
  chktyp(ctx, &e);
  t->hypothesisKind = (int32_t)h;
  t->errorKind = (int32_t)e;
  const OptionSlot* hs = listSlot(s, 1, QOR_LIST_EFFECTS);
  const OptionSlot* es = listSlot(s, 2, QOR_LIST_EFFECTS);
  t->effectCount = 0;
  t->effects = ktlHypAlloc<int32_t>(ctx, hs ? hs->list.count : 1);
  bool missing = false;
  for (int32_t k = 0; hs && k < hs->list.count; k++) {
    const int32_t x = ktlEffectOfParsed(ctx, static_cast<const EffectSpec* const*>(hs->items)[k]);
    if (x >= 0) t->effects[t->effectCount++] = x;
    missing = missing || x < 0;
  }
  // Only the first effect of the error list is used.
  t->errorEffect = es && es->list.count > 0 ? ktlEffectOfParsed(ctx, static_cast<const EffectSpec* const*>(es->items)[0]) : -1;
  // One unknown effect drops the whole request, even if others were found, and an error effect is
  // required.
  if (missing || t->effectCount == 0 || t->errorEffect < 0) {
    xpmlog(172, 362);
    return;
  }
  append(ctx, &ctx->testList, &ctx->testListCount, &ctx->testListCapacity, t);
}
