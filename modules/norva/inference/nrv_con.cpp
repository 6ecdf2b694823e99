// CONTRAST and ESTIMATE statements of a BY group: the coefficient matrix L
// of each statement over the fixed effects and, with a random part, over the
// random-effect columns of the mixed model equations; its estimability, its
// inference, and one row per statement in the Contrasts or Estimates table.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "data/nrv_data_pass.h"
#include "driver/nrv_stages.h"
#include "inference/nrv_con.h"
#include "inference/nrv_inference.h"
#include "likelihood/nrv_sparse_inverse.h"
#include "output/nrv_coef_table.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/hypotheses/estimability.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"
#include "state/nrv_kept_coef.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

namespace {

// Slots of the parsed CONTRAST and ESTIMATE statements.
enum {
  // The numbers are positions in the parsed statement and must agree with the parser's slot
  // layout. The fixed and the random part each have a matching set of effects, numbers, entry ends
  // and row ends, which lets PartRequest build either one.
  kFixedEffects = 1, kFixedNumbers = 2, kFixedEnds = 3, kLabel = 5, kSingular = 6, kSubjectNumbers = 7,
  kSubjectEnds = 8, kDivisor = 9, kRandomEffects = 11, kRandomNumbers = 12, kRandomEnds = 13, kDf = 15,
  kAlpha = 16, kGroupNumbers = 17, kGroupEnds = 18, kFixedRowEnds = 19, kRandomRowEnds = 20,
};
// Bits.
enum { kBitE = 1, kBitRandom = 2, kBitChiSqOrCl = 3, kBitLower = 4, kBitUpper = 5 };

inline double missing() { return qorMissing(); }

bool isContrast(const ParsedStatement* s) { return qorKeywordIs(s, "CONTRAST"); }
bool isEstimate(const ParsedStatement* s) { return qorKeywordIs(s, "ESTIMATE"); }

std::string labelOf(const ParsedStatement* s) {
  const OptionSlot* o = qorStatementSlot(s, kLabel);
  if (!o || !o->present || !o->items) return std::string();
  return std::string(static_cast<const char*>(o->items));
}

// Returns a copy that the caller may resize or let zlevcon change without touching the statement,
// which is read again for later BY groups.
std::vector<int32_t> codes(const ParsedStatement* s, int slot) {
  const int32_t* c = nrvCodes(s, slot);
  int32_t n = nrvListCount(s, slot);
  return c ? std::vector<int32_t>(c, c + n) : std::vector<int32_t>();
}

// The coefficient rows of a SUBJECT or GROUP option.
NrvConCoefRows coefRows(const ParsedStatement* s, int numbersSlot, int endsSlot) {
  NrvConCoefRows r{nrvNumbers(s, numbersSlot), nrvCodes(s, endsSlot), nrvListCount(s, endsSlot)};
  // Without either array the row count becomes 0, so callers need to test rows alone.
  if (!r.numbers || !r.ends) r.rows = 0;
  return r;
}

int32_t tailsOf(const ParsedStatement* s) {
  bool lower = nrvBit(s, kBitLower), upper = nrvBit(s, kBitUpper);
  // Both bits together mean the same as neither: a two-sided test. Lower alone gives -1, upper
  // alone 1.
  return lower == upper ? 0 : lower ? -1 : 1;
}

// ALPHA= in [0, 1] also asks for the limits.
bool alphaTurnsOnLimits(const ParsedStatement* s) {
  if (!nrvHas(s, kAlpha)) return false;
  double a = nrvNum(s, kAlpha, missing());
  // The ends 0 and 1 count here and turn the limits on, though nrvcon then keeps 0.05 as the level
  // for them.
  return a >= 0.0 && a <= 1.0;
}

// One part (fixed or random) of a statement as a coefficient request. The
// request's arrays are copies: zlevcon consumes the row ends.
struct PartRequest {
  // After build, q points into the vectors of this object. It must therefore not be copied or
  // moved, and must live until zlevcon has returned.
  ContrastRequest q{};
  std::vector<int32_t> ends, rowEnds;
  std::vector<double> noNumbers{0.0};
  const EffectSpec* const* effects = nullptr;

  void build(MemPool* pool, LevelizeModel* model, const ParsedStatement* s, int effectSlot, int numberSlot,
             int endSlot, int rowSlot, int32_t rows, bool fill) {
    ends = codes(s, endSlot);
    rowEnds = codes(s, rowSlot);
    // Rows beyond the given ends repeat the last end and so are empty: ends {2} for three rows
    // become {2, 2, 2}. This gives the random part as many rows as the fixed part even when it
    // names effects in fewer of them.
    rowEnds.resize((size_t)rows, rowEnds.empty() ? 0 : rowEnds.back());
    const OptionSlot* e = qorStatementSlot(s, effectSlot);
    int32_t entries = e && e->present == QOR_LIST_EFFECTS ? e->list.count : 0;
    // Effects without numbers of their own get an empty run in the same way: ends {3} for two
    // effects become {3, 3}.
    if ((int32_t)ends.size() < entries) ends.resize((size_t)entries, ends.empty() ? 0 : ends.back());
    effects = entries ? static_cast<const EffectSpec* const*>(e->items) : nullptr;
    q.pool = pool;
    q.rows = rows;
    q.model = model;
    q.entries = entries;
    q.entryEnds = ends.data();
    q.endCount = entries;
    const double* numbers = nrvNumbers(s, numberSlot);
    // The numbers are not copied; q points at the statement's own array, or at a single 0 when
    // there is none.
    q.numbers = numbers ? const_cast<double*>(numbers) : noNumbers.data();
    q.rowEnds = rowEnds.data();
    q.fill = fill ? 1 : 0;
    if (entries > 0) zlevcnx(&q, effects);
  }
  // Rows of the statement that name no effect of this part.
  bool someRowEmpty() const {
    for (size_t r = 0; r < rowEnds.size(); ++r)
      if (rowEnds[r] == (r ? rowEnds[r - 1] : 0)) return true;
    return false;
  }
};

// A null list holds nothing, so callers need no test of their own.
bool listed(const SubjectEffectList* list, int32_t effect) {
  for (int32_t j = 0; list && j < list->count; ++j)
    if (list->effectIndex[j] == effect) return true;
  return false;
}

bool inRandomStatement(const NrvContext* ctx, int32_t effect) {
  for (int32_t i = 0; i < ctx->nCovStructs; ++i) {
    const NrvCovStruct& cs = ctx->covStructs[i];
    if (cs.residualSide) continue;
    for (int32_t k = 0; k < cs.nEffects; ++k)
      if (cs.effects[k] == effect) return true;
  }
  return false;
}

// The random part's effects mapped to effects of the RANDOM statements: a
// SUBJECT or GROUP effect stands for the random effect of the same name.
bool mapRandomEffects(const NrvContext* ctx, ContrastRequest* q) {
  // Changes q->entryEffects in place and stops at the first entry that has no place in a RANDOM
  // statement. A request without entries passes.
  const LevelizeModel* m = ctx->randomModel;
  for (int32_t k = 0; k < q->entries; ++k) {
    int32_t e = q->entryEffects ? q->entryEffects[k] : -1;
    if (e < 0 || e >= m->effectCount) return false;
    // The model can hold one name twice, once as a SUBJECT or GROUP effect and once as a random
    // effect. Only the latter belongs to a G-side structure, so the entry is redirected to it by
    // name, ignoring case.
    if (listed(ctx->randomSubjects, e) || listed(ctx->randomGroups, e)) {
      const char* name = m->effects[e].name;
      for (int32_t i = 0; i < ctx->nCovStructs && name; ++i) {
        const NrvCovStruct& cs = ctx->covStructs[i];
        if (cs.residualSide) continue;
        for (int32_t j = 0; j < cs.nEffects; ++j) {
          const char* other = m->effects[cs.effects[j]].name;
          if (cs.effects[j] != e && other && strcasecmp(other, name) == 0) {
            q->entryEffects[k] = cs.effects[j];
            break;
          }
        }
        // Leaves the search at the first structure that supplied a replacement.
        if (q->entryEffects[k] != e) break;
      }
      e = q->entryEffects[k];
    }
    // Tested after the redirection: a SUBJECT or GROUP effect for which no random effect of that
    // name was found is refused here, unless it is itself listed in a RANDOM statement.
    if (!inRandomStatement(ctx, e)) return false;
  }
  return true;
}

// SUBJECT= effects of the RANDOM statements are all one effect.
bool sameSubjectEffects(const NrvContext* ctx) {
  const SubjectEffectList* s = ctx->randomSubjects;
  const LevelizeModel* m = ctx->randomModel;
  // Comparing each effect with the first is enough; a zero from zlevefc means equal. Lists of one
  // effect pass, and the caller makes sure the list and the model exist.
  for (int32_t j = 1; j < s->count; ++j)
    if (zlevefc(&m->effects[s->effectIndex[0]], &m->effects[s->effectIndex[j]]) != 0) return false;
  return true;
}

// Clears results only. The request flags stay, because the tables read ordinatesRequested and
// anovaFRequested from their first row.
void setAllMissing(LInferenceRec* r) {
  const double m = missing();
  r->estimate = r->stdErr = r->denDf = r->numDf = r->statValue = r->chiSq = r->probStat = r->probChiSq = m;
  r->alpha = r->lowerLimit = r->upperLimit = r->ordStat = r->ordChiSq = m;
  r->anovaNumDf = r->anovaDenDf = r->anovaFValue = r->anovaProbF = r->anovaProbFInf = m;
}

// One finished statement: its label and the results of its inference.
struct ResultRow {
  std::string label;
  int32_t tails;
  // Only the scalar fields may be read later: the array pointers copied with the record refer to
  // storage of the loop pass that produced it.
  LInferenceRec values;
};

// Entry i of pointers addresses entry i of records, and columns[i] is the width of that matrix.
// The records are one block, not separate allocations.
struct KeptList {
  NrvKeptCoef** pointers = nullptr;
  NrvKeptCoef* records = nullptr;
  int32_t* columns = nullptr;
};

void* workAlloc(NrvContext* ctx, int64_t bytes) {
  // The memory comes zeroed, and a request for no bytes still yields a valid block. Failure ends
  // in qorOutOfMemory, so callers do not test the result.
  void* p = ctx->workPool ? ctx->workPool->ops->allocate(ctx->workPool, bytes > 0 ? bytes : 1, HK_ALLOC_ZERO)
                          : nullptr;
  if (!p) qorOutOfMemory();
  return p;
}

void workFree(NrvContext* ctx, void* p) {
  if (p && ctx->workPool) ctx->workPool->ops->free(ctx->workPool, p);
}

// A block left by the previous BY group goes before the new one is made.
void freeKept(NrvContext* ctx) {
  NrvKeptCoef** lists[2] = {static_cast<NrvKeptCoef**>(ctx->priorContrasts),
                            static_cast<NrvKeptCoef**>(ctx->priorEstimates)};
  int32_t counts[2] = {ctx->priorContrastCount, ctx->priorEstimateCount};
  for (int k = 0; k < 2; ++k) {
    if (!lists[k]) continue;
    // The matrices go first, since their addresses are stored in the records freed next.
    for (int32_t i = 0; i < counts[k]; ++i) workFree(ctx, lists[k][i]->values);
    // The first pointer is the start of the block of records, so this one call releases them all.
    if (counts[k] > 0) workFree(ctx, lists[k][0]);
    workFree(ctx, lists[k]);
  }
  workFree(ctx, ctx->priorContrastCols);
  workFree(ctx, ctx->priorEstimateCols);
  // The counts must return to 0 together with the pointers: keep uses them as the index of the
  // next free entry.
  ctx->priorContrasts = ctx->priorEstimates = nullptr;
  ctx->priorContrastCols = ctx->priorEstimateCols = nullptr;
  ctx->priorContrastCount = ctx->priorEstimateCount = 0;
}

// n is the number of statements, an upper limit: statements skipped with a message leave entries
// at the end unused. The counts in the context tell how many are filled.
KeptList makeKept(NrvContext* ctx, int32_t n) {
  KeptList k;
  k.pointers = static_cast<NrvKeptCoef**>(workAlloc(ctx, (int64_t)sizeof(void*) * n));
  k.records = static_cast<NrvKeptCoef*>(workAlloc(ctx, (int64_t)sizeof(NrvKeptCoef) * n));
  k.columns = static_cast<int32_t*>(workAlloc(ctx, (int64_t)sizeof(int32_t) * n));
  return k;
}

void keep(NrvContext* ctx, const KeptList& list, int32_t* count, const double* L, int32_t rows, int32_t columns) {
  // The product is formed in double because two 32-bit factors can exceed the 32-bit range. Up to
  // 2^53 a double still holds such a count exactly.
  double elements = (double)rows * columns;
  if (elements > 9007199254740992.0 || 8.0 * elements > 18446744073709551616.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
  double* copy = static_cast<double*>(workAlloc(ctx, (int64_t)(8.0 * elements)));
  // A copy is needed because the caller's matrix lives only for the current statement.
  std::memcpy(copy, L, sizeof(double) * (size_t)elements);
  NrvKeptCoef* r = &list.records[*count];
  r->rows = rows;
  r->values = copy;
  list.pointers[*count] = r;
  list.columns[*count] = columns;
  ++*count;
}

// The Estimates table, bound cells in `cell`.
void estimatesTable(NrvContext* ctx, const std::vector<ResultRow>& rows, int32_t labelWidth, bool differentTails,
                    int32_t commonTails, bool cl) {
  // The columns are bound to the addresses of cell, label and tails. Each row is copied into these
  // same places before nrvtput, so none of them may be reallocated between the binding and
  // nrvtcls.
  NrvTableRec* t = ctx->tableRec;
  LInferenceRec cell{};
  std::vector<char> label((size_t)labelWidth + 1, ' ');
  char tails[6] = "Both ";
  bool ordinates = !rows.empty() && rows[0].values.ordinatesRequested;
  nrvtsu(t, nullptr, 26, "Estimates", (int64_t)rows.size() + 1);
  nrvtas(t, labelWidth, label.data(), 27, "Label");
  nrvtad(t, &cell.estimate, 228, "Estimate");
  nrvtad(t, &cell.stdErr, 229, "StdErr");
  nrvtad(t, &cell.denDf, 262, "DF");
  nrvtad(t, &cell.statValue, 257, "tValue");
  if (differentTails) nrvtas(t, 5, tails, 215, "Tails");
  // One heading serves the whole column, so it can name a direction only if all statements share
  // it: 258 for two-sided, 30 for upper, 29 for lower. Mixed directions take heading 28 and the
  // Tails column tells them apart.
  int32_t probLabel = differentTails ? 28 : commonTails == 0 ? 258 : commonTails > 0 ? 30 : 29;
  nrvtad(t, &cell.probStat, probLabel, "Probt");
  if (ordinates) nrvtad(t, &cell.ordStat, 259, "Ordt");
  if (cl) {
    nrvtad(t, &cell.alpha, 233, "Alpha");
    nrvtad(t, &cell.lowerLimit, 234, "Lower");
    nrvtad(t, &cell.upperLimit, 235, "Upper");
  }
  nrvtini(t);
  nrvtout(t, "Anvo.Norva.Estimates");
  for (const ResultRow& r : rows) {
    // Blanks first, so that a short label does not keep the end of the longer one before it.
    std::memset(label.data(), ' ', (size_t)labelWidth);
    std::memcpy(label.data(), r.label.data(), r.label.size() < (size_t)labelWidth ? r.label.size() : labelWidth);
    // Each of the three texts is exactly five characters, the width bound for the column; the
    // blank after Both is part of it.
    std::memcpy(tails, r.tails < 0 ? "Lower" : r.tails > 0 ? "Upper" : "Both ", 5);
    cell = r.values;
    nrvtput(t);
  }
  nrvtcls(t);
}

void contrastsTable(NrvContext* ctx, const std::vector<ResultRow>& rows, int32_t labelWidth, bool chiSq) {
  NrvTableRec* t = ctx->tableRec;
  LInferenceRec cell{};
  std::vector<char> label((size_t)labelWidth + 1, ' ');
  // The optional columns are chosen from the first row and then hold for the whole table.
  bool ordinates = !rows.empty() && rows[0].values.ordinatesRequested;
  bool anova = !rows.empty() && rows[0].values.anovaFRequested;
  nrvtsu(t, nullptr, 25, "Contrasts", (int64_t)rows.size() + 1);
  nrvtas(t, labelWidth, label.data(), 27, "Label");
  nrvtad(t, &cell.numDf, 362, "NumDF");
  nrvtad(t, &cell.denDf, 256, "DenDF");
  if (chiSq) nrvtad(t, &cell.chiSq, 363, "ChiSq");
  nrvtad(t, &cell.statValue, 364, "FValue");
  if (chiSq) nrvtad(t, &cell.probChiSq, 365, "ProbChiSq");
  if (chiSq && ordinates) nrvtad(t, &cell.ordChiSq, 366, "OrdChiSq");
  nrvtad(t, &cell.probStat, 367, "ProbF");
  if (ordinates) nrvtad(t, &cell.ordStat, 368, "OrdF");
  if (anova) {
    nrvtad(t, &cell.anovaNumDf, 780, "ANOVANumDF");
    nrvtad(t, &cell.anovaDenDf, 781, "ANOVADenDF");
    nrvtad(t, &cell.anovaFValue, 782, "ANOVAFValue");
    nrvtad(t, &cell.anovaProbF, 783, "ANOVAProbF");
    nrvtad(t, &cell.anovaProbFInf, 785, "ANOVAProbFInf");
  }
  nrvtini(t);
  nrvtout(t, "Anvo.Norva.Contrasts");
  for (const ResultRow& r : rows) {
    std::memset(label.data(), ' ', (size_t)labelWidth);
    std::memcpy(label.data(), r.label.data(), r.label.size() < (size_t)labelWidth ? r.label.size() : labelWidth);
    cell = r.values;
    nrvtput(t);
  }
  nrvtcls(t);
}

}  // namespace

extern "C" int32_t nrvcon(NrvContext* ctx) {
  // One record serves all statements. Whatever a statement changes in it has to be set again for
  // the next one, which is why the inference block below fills every request field anew.
  LInferenceRec rec;
  nrvlini(ctx, &rec);
  // Set aside because a statement with a random part points the record at the larger system; later
  // statements without one need these back.
  double* const fixedCov = rec.covMatrix;
  double* const fixedEstimates = rec.estimates;

  // First pass: counts, label widths and the options that hold for all.
  int32_t c = 0, e = 0, contrastWidth = 1, estimateWidth = 1, commonTails = 0;
  // A table has one set of columns, so CHISQ on one CONTRAST or limits on one ESTIMATE turn them
  // on for every statement of that kind.
  bool chiSqAll = false, clAll = false, differentTails = false, anySubjectCoefs = false;
  for (ParsedStatement* s = nrvFirstStatement(); s; s = s->next) {
    if (isContrast(s)) {
      ++c;
      contrastWidth = std::max<int32_t>(contrastWidth, (int32_t)labelOf(s).size());
      if (nrvBit(s, kBitChiSqOrCl)) chiSqAll = true;
    } else if (isEstimate(s)) {
      int32_t t = tailsOf(s);
      // Each ESTIMATE is compared with the first one. commonTails describes the table only while
      // differentTails is false.
      if (e > 0 && t != commonTails) differentTails = true;
      if (e == 0) commonTails = t;
      ++e;
      estimateWidth = std::max<int32_t>(estimateWidth, (int32_t)labelOf(s).size());
      if (nrvBit(s, kBitChiSqOrCl) || alphaTurnsOnLimits(s)) clAll = true;
    } else {
      continue;
    }
    if (coefRows(s, kSubjectNumbers, kSubjectEnds).rows > 0) anySubjectCoefs = true;
  }
  // Comes before the early return, so that a BY group never leaves the lists of the previous one
  // in the context.
  freeKept(ctx);
  if (c == 0 && e == 0) return 0;

  KeptList keptContrasts, keptEstimates;
  if (ctx->havePrior) {
    if (c > 0) keptContrasts = makeKept(ctx, c);
    if (e > 0) keptEstimates = makeKept(ctx, e);
    ctx->priorContrasts = keptContrasts.pointers;
    ctx->priorEstimates = keptEstimates.pointers;
    ctx->priorContrastCols = keptContrasts.columns;
    ctx->priorEstimateCols = keptEstimates.columns;
  }

  // The answer is the same for all statements, so the effects are compared once, and only if some
  // statement has SUBJECT coefficients and there are two or more effects to compare.
  bool sameSubjects = true;
  if (anySubjectCoefs && ctx->randomSubjects && ctx->randomSubjects->count >= 2 && ctx->randomModel)
    sameSubjects = sameSubjectEffects(ctx);

  LevelizeModel* fixedModel =
      ctx->fixedLevModel ? static_cast<LevelizeModel*>(ctx->fixedLevModel) : ctx->levelizer.model;
  const int32_t p = ctx->nFixedColumns;
  // Never below p, so the width of the random part cannot become negative.
  const int32_t mmeOrder = ctx->nColsMme > p ? ctx->nColsMme : p;
  // The record of G X'X left by the tests of fixed effects.
  const EstimabilityH* hRecord = static_cast<const EstimabilityH*>(ctx->estimabilityRec);
  std::string caption;
  {
    const char* text = nullptr;
    int64_t n = 0;
    if (wkread(337, 24, &text, &n) == 0 && text) caption.assign(text, (size_t)n);
  }

  // The pool is released after the last statement. The branches that skip a statement can
  // therefore simply continue; L and Lr are not freed one by one.
  MemPool* pool = xmpoolc(0, 4096, 0);
  if (!pool) qorOutOfMemory();
  std::vector<ResultRow> contrastRows, estimateRows;
  // The sparse factor's generalized inverse with the solutions behind it,
  // formed for the first statement with a random part.
  std::vector<double> sparseInverse;
  bool sparseInverseFormed = false;

  for (ParsedStatement* s = nrvFirstStatement(); s; s = s->next) {
    const bool contrast = isContrast(s);
    if (!contrast && !isEstimate(s)) continue;
    const char* kind = contrast ? "CONTRAST" : "ESTIMATE";
    const std::string label = labelOf(s);
    // An ESTIMATE is a single row. A CONTRAST has as many as its fixed part has row ends, and at
    // least one, so that a purely random contrast gets a row too.
    int32_t rows = contrast ? nrvListCount(s, kFixedRowEnds) : 1;
    if (rows < 1) rows = 1;
    if (contrast && ctx->havePrior && rows > ctx->maxContrastRows) ctx->maxContrastRows = rows;

    // Fixed part.
    PartRequest fixedPart;
    fixedPart.build(pool, fixedModel, s, kFixedEffects, kFixedNumbers, kFixedEnds, kFixedRowEnds, rows, true);
    double defaultDf = ctx->residDf;
    if (fixedPart.q.entries > 0 && fixedPart.q.entryEffects) {
      // The last fixed effect named decides the default: with A and then A*B in the statement, the
      // df of A*B are used. Without fixed effects the residual df stay.
      int32_t last = fixedPart.q.entryEffects[fixedPart.q.entries - 1];
      if (last >= 0 && last < fixedModel->effectCount && ctx->effectDenDf) defaultDf = ctx->effectDenDf[last];
    }
    LMatrix* L = zlevcon(&fixedPart.q);
    if (!L) {
      // A statement skipped here or below gives no table row and no kept matrix.
      xpmlog(337, 801, kind);
      continue;
    }
    std::vector<int32_t> flags((size_t)rows, 0);
    int32_t nonEst = 0;
    if (fixedPart.q.entries > 0 && hRecord) {
      double tol = nrvNum(s, kSingular, 1e-4);
      // Estimability is judged on the coefficients as written, before DIVISOR= is applied.
      // Statements without fixed effects skip the check and count as estimable.
      nonEst = zlevcke(L, hRecord, flags.data(), tol);
    }
    // 0 stands for no divisor, so a DIVISOR=0 has no effect either.
    const double divisor = nrvNum(s, kDivisor, 0.0);

    // Random part.
    const bool hasRandom = nrvBit(s, kBitRandom) != 0;
    int32_t columns = p;
    std::vector<double> random;  // rows x (mmeOrder - p)
    const int32_t randomWidth = mmeOrder - p;
    if (hasRandom) {
      if (!ctx->randomModel) {
        xpmlog(337, contrast ? 802 : 803);
        continue;
      }
      PartRequest randomPart;
      randomPart.build(pool, ctx->randomModel, s, kRandomEffects, kRandomNumbers, kRandomEnds, kRandomRowEnds, rows,
                       false);
      // Has to precede zlevcon, so that the matrix is built on the redirected effects.
      if (!mapRandomEffects(ctx, &randomPart.q)) {
        xpmlog(337, contrast ? 802 : 803);
        continue;
      }
      LMatrix* Lr = zlevcon(&randomPart.q);
      if (!Lr) {
        xpmlog(337, 801, kind);
        continue;
      }
      NrvConCoefRows subject = coefRows(s, kSubjectNumbers, kSubjectEnds);
      NrvConCoefRows group = coefRows(s, kGroupNumbers, kGroupEnds);
      const SubjectEffectList* subjects = ctx->randomSubjects;
      if (subject.rows > 0 && subjects) {
        // SUBJECT coefficients are refused where it is unclear whose levels they mean: a single
        // subject effect beside several RANDOM statements, or several subject effects that differ.
        if (subjects->count == 1 && ctx->randomStatementCount > 1) {
          xpmlog(337, 807, kind);
          continue;
        }
        if (subjects->count >= 2 && !sameSubjects) {
          xpmlog(337, 804);
          continue;
        }
      }
      if (group.rows > 0 && ctx->randomGroups && ctx->randomGroups->count > 1) {
        xpmlog(337, 805);
        continue;
      }
      const int32_t lrWidth = ctx->randomModel->columnCount;
      // Both parts are divided by the same number, the fixed one further down: coefficients 1 1 -2
      // with DIVISOR=2 become 0.5 0.5 -1.
      if (divisor != 0.0)
        for (int64_t k = 0; k < (int64_t)rows * lrWidth; ++k) Lr->values[k] /= divisor;
      const int32_t blockWidth = nrvConBlockWidth(ctx);
      std::vector<double> blocks((size_t)rows * (blockWidth > 0 ? blockWidth : 1));
      // The random part is laid out in two steps: the GROUP coefficients spread each row over the
      // columns of one block, then the SUBJECT coefficients spread the blocks over the random
      // columns of the equations.
      nrvConGroupLayout(ctx, Lr->values, rows, lrWidth, &group, blocks.data());
      random.assign((size_t)rows * (randomWidth > 0 ? randomWidth : 1), 0.0);
      nrvConSubjectLayout(ctx, blocks.data(), rows, blockWidth, &subject, random.data(), randomWidth);
      columns = mmeOrder;
    }
    if (divisor != 0.0 && L->values)
      for (int64_t k = 0; k < (int64_t)rows * p; ++k) L->values[k] /= divisor;

    // E option: the coefficients under the statement's label.
    if (nrvBit(s, kBitE) && !caption.empty()) {
      // Wraps the vector without copying it; this record is good for the call below only. The
      // printed coefficients are those after the division.
      LMatrix randomL{ctx->randomModel, rows, random.empty() ? nullptr : random.data()};
      nrvoutl(ctx, L, hasRandom ? &randomL : nullptr, caption.c_str(), label.c_str(), &ctx->coefTableCount);
    }

    // The full rows: fixed part, then random part.
    std::vector<double> full((size_t)rows * columns, 0.0);
    // Rows are stored one after another: with p = 3 and two random columns, row 1 starts at
    // element 5, its fixed part in 5 to 7 and its random part in 8 and 9. An L without values
    // leaves the fixed part at 0.
    for (int32_t r = 0; r < rows; ++r) {
      if (L->values) std::memcpy(&full[(size_t)r * columns], L->values + (size_t)r * p, sizeof(double) * p);
      if (hasRandom && randomWidth > 0)
        std::memcpy(&full[(size_t)r * columns + p], &random[(size_t)r * randomWidth], sizeof(double) * randomWidth);
    }
    // Done before the inference, so the matrix is kept even when the statement proves not
    // estimable and its results are set to missing.
    if (ctx->havePrior) {
      if (contrast) keep(ctx, keptContrasts, &ctx->priorContrastCount, full.data(), rows, columns);
      else keep(ctx, keptEstimates, &ctx->priorEstimateCount, full.data(), rows, columns);
    }

    // Inference.
    std::vector<double> estimateOut((size_t)rows), varianceOut((size_t)rows * (rows + 1) / 2),
        sweepWork((size_t)2 * rows);
    rec.lMatrix = full.data();
    rec.columnCount = columns;
    rec.rowCount = rows;
    rec.numDf = rows;
    rec.denDf = nrvHas(s, kDf) ? nrvNum(s, kDf, defaultDf) : defaultDf;
    rec.tTest = contrast ? 0 : 1;
    rec.statScale = 0.0;
    rec.chiSqRequested = chiSqAll ? 1 : 0;
    rec.clRequested = !contrast && clAll ? 1 : 0;
    // Set again for each statement, since setAllMissing may have left a missing value here.
    rec.alpha = 0.05;
    if (rec.clRequested && nrvHas(s, kAlpha)) {
      double a = nrvNum(s, kAlpha, 0.05);
      if (a != 0.0 && a != 1.0) rec.alpha = a;
    }
    rec.tails = contrast ? 0 : differentTails ? tailsOf(s) : commonTails;
    const double givenDf = nrvNum(s, kDf, 0.0);
    const int32_t ddfm = ctx->ddfMethod;
    // DF= on the statement rules out per-test df. Otherwise ddfMethod 4 and 5 give method 1, 2
    // gives method 2 and the rest 0; a random part can still set it back to 0 below.
    rec.dfMethod = givenDf != 0.0 ? 0 : (ddfm == 4 || ddfm == 5) ? 1 : ddfm == 2 ? 2 : 0;
    if (hasRandom) {
      // The full equations hold the covariance of (b, u) with the solution in their border row.
      double* C = ctx->mmeInverse ? ctx->mmeInverse : ctx->solutionCov;
      // The packed triangle is followed by the solution: with 10 columns the covariance takes
      // elements 0 to 54 and the solution 55 to 64, so 65 are needed.
      int64_t packed = (int64_t)columns * (columns + 1) / 2;
      bool whole = C && (!ctx->mmeInverse || ctx->mmeInverseLen >= packed + columns);
      if (ctx->sparseMme) {
        // An empty vector means not tried yet. A failed attempt leaves it filled and the flag
        // false, so later statements do not repeat it and report missing values as well.
        if (sparseInverse.empty()) {
          sparseInverse.resize((size_t)(packed + columns));
          sparseInverseFormed = nrvSparseInverse(ctx, sparseInverse.data()) == 0;
        }
        C = sparseInverse.data();
        whole = sparseInverseFormed;
      }
      // Both pointers become null together when the full system is not available, which leads to
      // missing results instead of a call to nrvlif.
      rec.covMatrix = whole ? C : nullptr;
      rec.estimates = whole ? nrvReportedSolution(ctx, C + packed, columns) : nullptr;
      // Per-test df need derivative matrices over the same columns.
      if (!ctx->dfRecord || ctx->dfRecord->krOrder != columns) rec.dfMethod = 0;
    } else {
      // Restores the fixed-effects system, which an earlier statement with a random part may have
      // replaced.
      rec.covMatrix = fixedCov;
      rec.estimates = fixedEstimates;
    }
    rec.estimateOut = estimateOut.data();
    rec.varianceOut = varianceOut.data();
    rec.sweepWork = sweepWork.data();
    if (rec.covMatrix && rec.estimates) {
      nrvlif(&rec);
    } else {
      setAllMissing(&rec);
    }
    // Comes after the inference so that it overrides whatever was computed. The whole statement
    // goes missing, even if only one row of a contrast is not estimable.
    if (nonEst > 0) {
      if (contrast) xpmlog(337, 808, (int)label.size(), label.c_str());
      else xpmlog(337, 1423, (int)label.size(), label.c_str());
      setAllMissing(&rec);
    }
    // The label and the scalar results are stored now, because the tables can be written only when
    // all statements are done.
    ResultRow row{label, rec.tails, rec};
    (contrast ? contrastRows : estimateRows).push_back(row);
    if (ctx->inferDetail) nrvlip(&rec);
    // The arrays behind these pointers end with this pass of the loop, so the shared record must
    // not carry them into the next.
    rec.lMatrix = nullptr;
    rec.estimateOut = rec.varianceOut = rec.sweepWork = nullptr;
  }
  xmpoold(pool);

  if (ctx->tableRec) {
    // A table appears only if at least one statement of its kind got as far as a result row.
    if (!estimateRows.empty()) estimatesTable(ctx, estimateRows, estimateWidth, differentTails, commonTails, clAll);
    if (!contrastRows.empty()) contrastsTable(ctx, contrastRows, contrastWidth, chiSqAll);
  }
  return 0;
}
