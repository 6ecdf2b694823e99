// The SUBGRADIENT= data set: the contributions to the gradient of the fit's
// objective at the final estimates. Without random effects there is one row
// per input observation: the gradient of minus its log likelihood over the
// non-aliased fixed-effect columns and an estimated scale, computed here in
// a pass over the input.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "composite/tvl_composite.h"
#include "families/tvl_exec.h"
#include "state/tvl_data_records.h"
#include "state/tvl_utility_files.h"
#include "state/tvl_stages.h"
#include "laplace/tvl_lap_pl_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_loader.h"
#include "outdata/tvl_outdata.h"
#include "outdata/tvl_outdata_run.h"
#include "outdata/tvl_output_symbols.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

bool missing(double v) { return qorIsMissing(v); }

double firstItem(const TvlDerivative* d, int32_t k) {
  if (!d || !d->record.list || d->record.list->count <= k) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[k]->value);
}

// The gradient values: the optimization parameters of the fit.
int32_t gradientCount(const TvlProcState* s) {
  if (s->parmBlock && s->parmBlock->parmCount > 0) return s->parmBlock->parmCount;
  return s->rank;
}

// The position of the observation's scale in the gradient, -1 when its
// distribution has none that the fit estimated.
int32_t scalePosition(const TvlProcState* s) {
  const TvlDistTable* t = s->distTable;
  const int32_t code = s->distCode == 15 ? s->obsDistCode : s->distCode;
  if (!t || code < 1 || code > TVL_DIST_CODES) return -1;
  const int32_t r = t->summaryOf[code - 1];
  const TvlDistSummary* rec = r >= 0 ? &t->summaries[r] : &t->summaries[0];
  const int32_t k = t->scaleParameterOf[code - 1];
  if (k < 0 || !rec->scaleFlag || !s->scaleOptimized || rec->scaleHeld) return -1;
  return s->rank + k;
}

// Gradient1 .. Gradientn, and the end of the definition. 0, or 6.
int32_t putGradients(QorPutGroup* group, TvlOutdataRun* R, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    char name[32];
    const int len = std::snprintf(name, sizeof name, "Gradient%d", k + 1);
    const uint32_t st = tvlOutPutNumeric(group, name, (size_t)len, &R->gradient[k], nullptr, 0, nullptr);
    if (st != 0 && st != QOR_ST_VAR_RENAMED) return 6;
  }
  xvpute(group);
  R->gradGroup = group;
  return 0;
}

// The variables: every input variable, then Gradient1 .. Gradientn. 0, or 6
// when the data set cannot be opened or a variable not be defined.
int32_t defineVariables(TvlProcState* s, TvlSubGradientRequest* g, TvlOutdataRun* R) {
  QorDataSet* h = tvlOutOpen(g->data);
  if (!h) return 6;
  R->gradData = h;
  const int32_t n = gradientCount(s);
  R->gradCount = n;
  R->gradient = tvlNew<double>(n > 0 ? n : 1);
  for (int32_t k = 0; k < n; k++) R->gradient[k] = qorMissing();
  // With an ID statement its input variables, then its symbols; else every
  // input variable.
  const std::vector<TvlOutIdEntry> ids = tvlOutIdEntries(s);
  std::vector<int32_t> numbers;
  std::vector<TvlOutSymbol> symbols;
  for (const TvlOutIdEntry& e : ids) {
    if (e.symbol) symbols.push_back({e.symbol, e.modified, 0});
    else numbers.push_back(e.number);
  }
  int64_t copied = (int64_t)numbers.size();
  const bool listed = !ids.empty() || tvlIdStatementGiven(s);
  if (!listed && s->inputData) xoinfo(s->inputData, 95, &copied);
  QorPutGroup* group = nullptr;
  if (xvputi(h, copied + (int64_t)symbols.size() + n, 0x1021, &group) != 0 || !group) return 6;
  if (s->inputData && copied > 0)
    xvputcv(group, s->inputData, listed ? numbers.data() : nullptr, listed ? (int32_t)copied : 0, 0);
  for (const TvlOutSymbol& e : symbols) {
    const uint32_t st = tvlOutPutSymbol(group, e);
    if (st != 0 && st != QOR_ST_VAR_RENAMED) return 6;
  }
  R->gradSymbols = (int32_t)symbols.size();
  return putGradients(group, R, n);
}

// The ID symbols of an observation the fit did not use: the programming
// statements on its own values, with no linear predictor, scale, variance
// or log likelihood.
void symbolsUnused(TvlProcState* s) {
  for (double* cell : {s->cellLinp, s->cellPhi, s->cellVariance, s->cellLogl})
    if (cell) *cell = qorMissing();
  tvlLoadPassEnd(s);
  tvlexec(s);
  tvlLoadPassBegin(s);
}

// The loaded observation's gradient of minus its log likelihood.
void observationGradient(TvlProcState* s, double* gradient, int32_t n) {
  const double d = -firstItem(s->dLogl[0], 0);
  if (missing(d)) {
    for (int32_t k = 0; k < n; k++) gradient[k] = qorMissing();
    return;
  }
  for (int32_t k = 0; k < n; k++) gradient[k] = 0;
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  int32_t at = 0;
  for (int64_t j = 0; j < s->xColumns && at < n; j++) {
    if (mask && mask[j] == '0') continue;
    const double x = s->subjX[j];
    gradient[at++] = x == 0 ? 0.0 : x * d;
  }
  const int32_t k = scalePosition(s);
  if (k >= 0 && k < n) {
    const double ds = firstItem(s->dLogl[0], 1);
    if (!missing(ds)) gradient[k] = -ds * s->scaleUnit;
  }
}

// One row per input observation; the used ones with their gradient after a
// successful fit. 0, or 2 when an observation cannot be loaded.
int32_t writeObservations(TvlProcState* s, TvlOutdataRun* R, int32_t status) {
  QorDataReader* reader = xoreadr(s->inputData);
  if (!reader) return 0;
  QorDataReader* outReader = R->gradData ? xoreadr(R->gradData) : nullptr;
  TvlOutLoad saved;
  tvlOutLoadBegin(s, &saved);
  int32_t rc = 0;
  int64_t used = 0;
  const int32_t n = R->gradCount;
  for (int64_t f = 0; xybyget(reader) == 0; f++) {
    if (s->nObsRead > 0 && f >= s->nObsRead) break;
    for (int32_t k = 0; k < n; k++) R->gradient[k] = qorMissing();
    const int32_t word = s->obsStatus && f < s->nObsRead ? s->obsStatus[f] : 0;
    if ((word & TVL_OBS_USED) && status == 0) {
      s->obsIndex = used++;
      if (tvlObsLoad(s, 0) != 0) {
        rc = 2;
        break;
      }
      observationGradient(s, R->gradient, n);
    } else if (R->gradSymbols > 0 && !(word & TVL_OBS_USED)) {
      symbolsUnused(s);
    }
    const int32_t w = xyvput(R->gradGroup, 0);
    if (w != 0 && outReader) xofprc(outReader, 4, (QorStatus)w);
  }
  tvlOutLoadEnd(s, &saved);
  return rc;
}

// The variables of a model with subjects: the subject effect's CLASS
// variables, then the gradient values.
int32_t defineSubjectVariables(TvlProcState* s, TvlSubGradientRequest* g, TvlOutdataRun* R, int32_t n) {
  QorDataSet* h = tvlOutOpen(g->data);
  if (!h) return 6;
  R->gradData = h;
  R->gradCount = n;
  R->gradient = tvlNew<double>(n > 0 ? n : 1);
  // The CLASS variables of the subject effects, each once.
  const LevelizeModel* m = s->subjectModel;
  int32_t numbers[64];
  int32_t copied = 0;
  for (int32_t e = 0; m && e < m->effectCount; e++)
    for (int32_t c = 0; c < m->effects[e].classCount && copied < 64; c++) {
      const int32_t k = m->effects[e].classVars[c];
      const QorVarDesc* v = k >= 0 && k < m->classCount ? m->classVars[k].hostVar : nullptr;
      if (!v || v->number <= 0) continue;
      bool seen = false;
      for (int32_t j = 0; j < copied; j++) seen = seen || numbers[j] == v->number;
      if (!seen) numbers[copied++] = v->number;
    }
  QorPutGroup* group = nullptr;
  if (xvputi(h, copied + n, 0x1021, &group) != 0 || !group) return 6;
  if (copied > 0 && s->inputData) xvputcv(group, s->inputData, numbers, copied, 0);
  return putGradients(group, R, n);
}

// The subjects' records through UTSUBG: written from all (N x n), read
// back into it. 0, or 6 after 839/798 when the member cannot be made or
// placed (the step then ends with 1020 and this does not return).
int32_t throughMember(TvlOutdataRun* R, double* all, int64_t N, int32_t n) {
  R->utsubgCount = 0;
  if (tvlutOpenMember(&R->utsubg, "UTSUBG") != 0 || xcpntd(R->utsubg, 0.0) < 0) {
    xpmlog(839, 798);
    xexit(1020, 0);
  }
  const int64_t bytes = 8 * ((int64_t)n + 1);
  std::vector<double> record((size_t)n + 1);
  for (int64_t i = 0; i < N; i++) {
    std::copy(all + i * n, all + (i + 1) * n, record.begin());
    record[(size_t)n] = (double)i;
    if (xcwrite(R->utsubg, record.data(), bytes) < 0) return 6;
    R->utsubgCount++;
  }
  if (xcpntd(R->utsubg, 0.0) < 0) {
    xpmlog(839, 798);
    xexit(1020, 0);
  }
  for (int64_t k = 0; k < N * n; k++) all[k] = qorMissing();
  for (int64_t r = 0; r < R->utsubgCount; r++) {
    if (xcread(R->utsubg, record.data(), bytes) < 0) return 6;
    const int64_t i = (int64_t)record[(size_t)n];
    if (i >= 0 && i < N) std::copy(record.begin(), record.begin() + n, all + i * n);
  }
  return 0;
}

// A mixed model: one row per subject, at its first observation in the
// input (whose subject variables the row copies), with the subject's share
// of the gradient of the objective over the optimization parameters: from
// the Laplace or quadrature fit's final gradient pass, or for a linearized
// or pairwise composite fit formed here at the estimates; the subjects'
// records pass through UTSUBG. 0; 6 when the data set cannot be defined or
// UTSUBG not be written or read; 2 when those shares cannot be formed.
int32_t subjectGradients(TvlProcState* s, TvlSubGradientRequest* g, int32_t status) {
  TvlOutdataRun* R = tvlOutdataRun(s);
  TvlLapWork* w = s->lapWork;
  const bool laplace = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
  const bool composite = s->method == TVL_METHOD_COMPOSITE;
  // A multinomial pseudo-likelihood fit's shares are over its covariance
  // parameters (its fixed effects are profiled), on the Laplace subjects.
  const bool multinomialPl = s->method == TVL_METHOD_PL && s->distCode == 14;
  const int32_t n = laplace && w ? w->parmCount : multinomialPl && w ? w->covCount : gradientCount(s);
  if (!R->gradDefined) {
    R->gradDefined = 1;
    if (defineSubjectVariables(s, g, R, n) != 0) return 6;
  }
  if (status != 0 || !R->gradGroup || !s->inputData) return 0;
  TvlOutPass P;
  std::memset(&P, 0, sizeof P);
  P.s = s;
  int64_t N = 0;
  const double* all = nullptr;
  std::vector<double> shares;
  if (multinomialPl) {
    if (!w || n <= 0 || !tvlOutLaplaceMap(&P)) return 0;
    N = w->subjects;
    shares.assign((size_t)(N * n), qorMissing());
    if (tvlMultinomialPlSubjectGradients(s, shares.data()) != 0) return 2;
    all = shares.data();
  } else if (composite) {
    // The pairwise fit's subjects are those of its observation cache.
    if (!w || !s->compositeWork || n <= 0 || !tvlOutLaplaceMap(&P)) return 0;
    N = w->subjects;
    shares.assign((size_t)(N * n), qorMissing());
    if (tvlCompositeSubjectGradients(s, n, shares.data()) != 0) return 2;
    all = shares.data();
  } else if (laplace) {
    if (!w || !w->afterFitDone) return 0;
    N = w->subjects;
    all = R->lapGradients;
    if (!all || R->lapGradientSubjects != N || R->lapGradientCount != n) return 0;
    if (!tvlOutLaplaceMap(&P)) return 0;
  } else {
    N = s->subjectCount;
    if (N <= 0 || n <= 0 || !tvlOutSubjectMap(&P)) return 0;
    shares.assign((size_t)(N * n), qorMissing());
    if (tvlMixedSubjectGradients(s, n, shares.data()) != 0) return 2;
    all = shares.data();
  }
  if (laplace) shares.assign(all, all + N * n);
  if (throughMember(R, shares.data(), N, n) != 0) return 6;
  all = shares.data();
  std::vector<bool> written((size_t)N, false);
  QorDataReader* reader = xoreadr(s->inputData);
  QorDataReader* outReader = R->gradData ? xoreadr(R->gradData) : nullptr;
  if (!reader) return 0;
  xbyrwnd(s->inputData, 66);
  int64_t used = 0;
  for (int64_t f = 0; xybyget(reader) == 0; f++) {
    if (s->nObsRead > 0 && f >= s->nObsRead) break;
    const int32_t word = s->obsStatus && f < s->nObsRead ? s->obsStatus[f] : 0;
    if (!(word & TVL_OBS_USED)) continue;
    const int64_t i = tvlOutSubjectOf(&P, used++);
    if (i < 0 || i >= N || written[(size_t)i]) continue;
    written[(size_t)i] = true;
    for (int32_t k = 0; k < n; k++) R->gradient[k] = all[i * n + k];
    const int32_t wr = xyvput(R->gradGroup, 0);
    if (wr != 0 && outReader) xofprc(outReader, 4, (QorStatus)wr);
  }
  return 0;
}

}  // namespace

double* tvlOutSubjectGradient(TvlProcState* s, int64_t subject, int64_t m, int64_t subjects) {
  if (!s->subjectGradient || subject < 0 || subject >= subjects) return nullptr;
  TvlOutdataRun* R = tvlOutdataRun(s);
  if (R->lapGradientCapacity < subjects * m) {
    R->lapGradientCapacity = subjects * m;
    R->lapGradients = tvlNew<double>(R->lapGradientCapacity);
  }
  R->lapGradientSubjects = subjects;
  R->lapGradientCount = m;
  return R->lapGradients + subject * m;
}

extern "C" int32_t tvlsubg(TvlProcState* s, int32_t open, int32_t status) {
  TvlSubGradientRequest* g = static_cast<TvlSubGradientRequest*>(s->subjectGradient);
  if (!g || !g->data) return 0;
  if (s->method != TVL_METHOD_NONE) return open ? 0 : subjectGradients(s, g, status);
  TvlOutdataRun* R = tvlOutdataRun(s);
  if (!R->gradDefined) {
    R->gradDefined = 1;
    if (defineVariables(s, g, R) != 0) return 6;
  }
  if (open || !R->gradGroup || !s->inputData) return 0;
  // A group without usable observations keeps the variables and writes none;
  // a failed fit writes every observation with missing gradients.
  if (status == 10) return 0;
  return writeObservations(s, R, status);
}
