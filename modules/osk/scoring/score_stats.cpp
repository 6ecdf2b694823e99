// SCORE per-observation statistics: the design row of the observation read,
// the linear predictor with its standard error and limits, the mean scale,
// and the residual, into the inference record the output columns are bound to.
#include <cctype>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"
#include "estimate/osk_sampler.h"
#include "inference/osk_links.h"
#include "scoring/score_request.h"
#include "store/osk_zi_record.h"

namespace {

double missing() { return qorMissing(); }

// Degrees of freedom, method and scale of the limits (the same for every row).
void setInference(OskContext* b, ScoreRequest* r, OskLinear* lin) {
  const OskFitStats* fs = b->stores ? b->stores->fitStats : nullptr;
  double df;
  if (b->asymptotic) df = std::numeric_limits<double>::infinity();
  else if (!qorIsMissing(r->df)) df = r->df;
  else if (b->ddfMethod == 1) df = missing();
  else df = fs ? fs->stats[4] : missing();
  if (r->fixedDf) lin->dfMethod = OSK_DF_GIVEN;
  lin->DenDF = df;
  lin->Alpha = r->alpha;
  const bool t = !b->asymptotic && (!qorIsMissing(r->df) || (!qorIsMissing(df) && b->ddfMethod != 1));
  lin->tMode = t ? 1 : 0;
  lin->zMode = t ? 0 : 1;
}

// A work area of the request, made on first use and kept for every later row.
double* work(ScoreRequest* r, double** slot, int64_t n) {
  if (!*slot) *slot = static_cast<double*>(vmalcp_handler(r->pool, 8 * (n > 0 ? n : 1), 0x3006));
  return *slot;
}

// The response CLASS variable of a multinomial model.
const LevelizeClassVar* responseVar(const OskModelState* ms, const LevelizeHandle* h) {
  const LevelizeModel* m = h->model;
  return m && ms->responseIndex >= 0 && ms->responseIndex < m->classCount ? &m->classVars[ms->responseIndex] : nullptr;
}

// The reference category of a nominal model: the response's, else the last.
int32_t nominalReference(const OskModelState* ms, const LevelizeHandle* h) {
  const LevelizeClassVar* v = responseVar(ms, h);
  const int32_t k = ms->responseLevels;
  return v && v->refLevel >= 0 && v->refLevel < k ? v->refLevel : k - 1;
}

void copyLevelText(const OskModelState* ms, const LevelizeHandle* h, ScoreRequest* r) {
  std::memset(r->levelText, ' ', 16);
  r->levelText[16] = 0;
  const LevelizeClassVar* v = responseVar(ms, h);
  if (!v || !v->levelTexts || r->category < 0 || r->category >= v->levelCount) return;
  const int32_t n = v->formatWidth < 16 ? v->formatWidth : 16;
  std::memcpy(r->levelText, v->levelTexts[r->category], (size_t)n);
}

// The coefficient row of category c of a nominal model: design element i at
// i (k - 1) + c', c' the category's index with the reference left out; the
// reference's row is zero.
void nominalRow(const double* x, int32_t p, int32_t k, int32_t ref, int32_t c, double* row) {
  std::memset(row, 0, sizeof(double) * (size_t)(k - 1) * (size_t)p);
  if (c == ref) return;
  const int32_t at = c < ref ? c : c - 1;
  for (int32_t i = 0; i < p; i++) row[(int64_t)i * (k - 1) + at] = x[i];
}

// a' V b with V packed by rows of its lower triangle.
double bilinear(const double* a, const double* V, const double* b, int32_t n) {
  double s = 0;
  for (int32_t i = 0; i < n; i++) {
    const double* row = V + (int64_t)i * (i + 1) / 2;
    for (int32_t j = 0; j <= i; j++) {
      const double v = row[j];
      s += j == i ? a[i] * v * b[i] : v * (a[i] * b[j] + a[j] * b[i]);
    }
  }
  return s;
}

// The mean of a nominal category: its probability, the delta-method standard
// error through the gradient of the probability in the category predictors,
// and limits inside [0, 1].
void nominalMean(ScoreRequest* r, OskLinear* lin, int32_t k, bool spread) {
  const double m = missing();
  const double* pr = r->nominalProb;
  const int32_t c = r->category;
  lin->Mu = pr ? pr[c] : m;
  lin->StdErrMu = lin->LowerMu = lin->UpperMu = m;
  if (!spread || qorIsMissing(lin->Mu) || !r->nominalCov) return;
  const double pc = pr[c];
  double g[64];
  std::vector<double> big;
  double* gv = g;
  if (k > 64) {
    big.resize((size_t)k);
    gv = big.data();
  }
  for (int32_t i = 0; i < k; i++) gv[i] = i == c ? pc * (1 - pc) : -pc * pr[i];
  double v = 0;
  for (int32_t a = 0; a < k; a++)
    for (int32_t bb = 0; bb < k; bb++) {
      const int32_t hi = a > bb ? a : bb, lo = a > bb ? bb : a;
      v += gv[a] * gv[bb] * r->nominalCov[(int64_t)hi * (hi + 1) / 2 + lo];
    }
  if (qorIsMissing(v) || v < 0) return;
  lin->StdErrMu = std::sqrt(v);
  if (!lin->limitsWanted) return;
  const double alpha = lin->Alpha > 0 && lin->Alpha < 1 ? lin->Alpha : 0.05;
  double q = m;
  if (lin->tMode) {
    double t = 0;
    if (zqt(&t, 1 - alpha / 2, lin->DenDF) == 0) q = t;
  } else {
    q = zprobit(1 - alpha / 2);
  }
  if (qorIsMissing(q)) return;
  const double w = q * lin->StdErrMu;
  lin->LowerMu = std::max(0.0, pc - w);
  lin->UpperMu = std::min(1.0, pc + w);
}

// The response less the mean; an events/trials response is the observed
// proportion, and no trials (or none recorded) gives no residual.
double residualOf(const OskContext* b, const LevelizeHandle* h, double response, double mean) {
  double observed = response;
  if (b->distribution == 3 && h->auxA && !qorIsMissing(observed)) {
    const double trials = qorLevAuxValue(h->auxA);
    observed = qorIsMissing(trials) || trials == 0 ? missing() : observed / trials;
  }
  return qorIsMissing(observed) || qorIsMissing(mean) ? missing() : observed - mean;
}

// Two variable records name the same variable.
bool sameName(const LevelizeClassVar& a, const LevelizeClassVar& b) {
  const QorVarDesc* x = a.hostVar;
  const QorVarDesc* y = b.hostVar;
  if (!x || !y || x->nameLength != y->nameLength) return false;
  for (int32_t i = 0; i < x->nameLength; i++)
    if (std::toupper((unsigned char)x->name[i]) != std::toupper((unsigned char)y->name[i])) return false;
  return true;
}

// The design row of the zero-inflation model at the observation the handle
// holds: its variables take the values of the model's variables of the same
// name (a CLASS level by its text). False when the row cannot be made: a
// variable the model does not have, a missing value, an unknown level.
bool ziDesignRow(ScoreRequest* r, LevelizeHandle* h, LevelizeModel* zm, double* row) {
  const LevelizeModel* m = h->model;
  double* cont = work(r, &r->ziCont, zm->contCount + 1);
  int32_t* levels = static_cast<int32_t*>(static_cast<void*>(work(r, &r->ziLevels, zm->classCount + 1)));
  // The part's effect values live in the call's pool, set on the part for the row only.
  if (!r->ziEffectValues)
    r->ziEffectValues = vmalcp_handler(r->pool, sizeof(LevelizeEffectValue) * (zm->effectCount + 1), 0x3006);
  LevelizeEffectValue* values = static_cast<LevelizeEffectValue*>(r->ziEffectValues);
  if (!cont || !levels || !values) return false;
  // Only the variables the part's effects use.
  auto used = [&](bool classes, int32_t j) {
    for (int32_t e = 0; e < zm->effectCount; e++) {
      const LevelizeEffect& ef = zm->effects[e];
      const int32_t n = classes ? ef.classCount : ef.contCount;
      const int32_t* list = classes ? ef.classVars : ef.contVars;
      for (int32_t i = 0; i < n; i++)
        if (list[i] == j) return true;
    }
    return false;
  };
  for (int32_t j = 0; j < zm->contCount; j++) {
    cont[j] = 0;
    if (!used(false, j)) continue;
    int32_t k = 0;
    while (k < m->contCount && !sameName(zm->contVars[j], m->contVars[k])) k++;
    if (k == m->contCount || qorIsMissing(h->contValues[k])) return false;
    cont[j] = h->contValues[k];
  }
  for (int32_t j = 0; j < zm->classCount; j++) {
    levels[j] = 0;
    if (!used(true, j)) continue;
    const LevelizeClassVar& zv = zm->classVars[j];
    int32_t k = 0;
    while (k < m->classCount && !sameName(zv, m->classVars[k])) k++;
    if (k == m->classCount || h->levels[k] < 0 || !m->classVars[k].levelTexts || !zv.levelTexts) return false;
    const LevelizeClassVar& mv = m->classVars[k];
    const char* text = mv.levelTexts[h->levels[k]];
    int32_t found = -1;
    for (int32_t l = 0; l < zv.levelCount && found < 0; l++)
      if (zv.formatWidth == mv.formatWidth && std::memcmp(zv.levelTexts[l], text, (size_t)zv.formatWidth) == 0)
        found = l;
    if (found < 0) return false;
    levels[j] = found;
  }
  for (int32_t e = 0; e < zm->effectCount; e++) {
    const LevelizeEffect& ef = zm->effects[e];
    double value = 1.0;
    for (int32_t c = 0; c < ef.contCount; c++) value *= cont[ef.contVars[c]];
    values[e].value = value;
    if (!(zm->flags & QOR_LEV_FIXED_LEVELS)) {
      values[e].level = zlevwel(&ef, levels);
      if (values[e].level >= ef.levelCount) return false;
    }
  }
  // A handle of the zero-inflation model over the same observation.
  LevelizeHandle zh = *h;
  zh.model = zm;
  zh.contValues = cont;
  zh.levels = levels;
  zh.rowHook = nullptr;
  zh.levelWeights = nullptr;
  LevelizeEffectValue* saved = zm->effectValues;
  zm->effectValues = values;
  zlevrgx(&zh, cont, levels, row);
  zm->effectValues = saved;
  for (int32_t c = 0; c < zm->columnCount; c++)
    if (qorIsMissing(row[c])) return false;
  return true;
}

}  // namespace

int32_t ProbForNominal(OskContext* b, ScoreRequest* r, LevelizeHandle* h) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  OskLinear* lin = r->linear;
  const int32_t k = ms->responseLevels, p = h->model ? h->model->columnCount : 0;
  if (k < 2 || p < 1) return 1;
  const int32_t ref = nominalReference(ms, h), q = (k - 1) * p;
  double* pr = work(r, &r->nominalProb, k);
  double* eta = work(r, &r->nominalEta, k);
  const bool wantCov = r->columns[SCORE_STDERR] || r->columns[SCORE_LCLM] || r->columns[SCORE_UCLM] || lin->limitsWanted;
  double* rows = wantCov ? work(r, &r->nominalRows, (int64_t)k * q) : nullptr;
  double* cov = wantCov ? work(r, &r->nominalCov, (int64_t)k * (k + 1) / 2) : nullptr;
  if (!pr || !eta || (wantCov && (!rows || !cov)) || !r->designRow) return 1;
  double y[8];
  double w = 1.0, f = 1.0;
  const uint32_t st = zlevrgd(h, h->responseCount > 0 && h->responseCount <= 8 ? y : nullptr,
                              h->weightCount > 0 ? &w : nullptr, h->freqVar ? &f : nullptr);
  if (st & (ZLEV_OBS_DESIGN | ZLEV_OBS_UNUSABLE)) {
    for (int32_t i = 0; i < k; i++) pr[i] = missing();
    return 0;
  }
  zlevrgx(h, h->contValues, h->levels, r->designRow);
  const double* x = r->designRow;
  const double* beta = lin->beta;
  // The category predictors against the reference (0); the values exp(eta -
  // largest) cannot overflow, and an overwhelming category gets probability 1.
  double top = 0;
  bool present = true;
  const double offset = h->auxB ? qorLevAuxValue(h->auxB) : 0;
  for (int32_t i = 0; i < k; i++) {
    double e = 0;
    if (i != ref) {
      const int32_t at = i < ref ? i : i - 1;
      for (int32_t j = 0; j < p; j++) e += x[j] * beta[(int64_t)j * (k - 1) + at];
      e += offset;
    }
    eta[i] = e;
    if (qorIsMissing(e)) present = false;
    else if (e > top) top = e;
  }
  if (!present) {
    for (int32_t i = 0; i < k; i++) pr[i] = missing();
    return 0;
  }
  double sum = 0;
  for (int32_t i = 0; i < k; i++) sum += pr[i] = std::exp(eta[i] - top);
  for (int32_t i = 0; i < k; i++) pr[i] /= sum;
  if (wantCov && lin->covB) {
    for (int32_t i = 0; i < k; i++) nominalRow(x, p, k, ref, i, rows + (int64_t)i * q);
    for (int32_t a = 0; a < k; a++)
      for (int32_t c = 0; c <= a; c++)
        cov[(int64_t)a * (a + 1) / 2 + c] = bilinear(rows + (int64_t)a * q, lin->covB, rows + (int64_t)c * q, q);
  } else if (cov) {
    for (int64_t i = 0; i < (int64_t)k * (k + 1) / 2; i++) cov[i] = missing();
  }
  return 0;
}

int32_t StatsForObs(OskContext* b, OskModelState* ms, ScoreRequest* r, LevelizeHandle* h) {
  OskLinear* lin = r->linear;
  const int16_t limits = lin->limitsWanted, pred = lin->predLimitsWanted;
  zlmlinm(lin);
  lin->linPred = missing();
  if (r->matchFailed && !r->matchPartial) return 0;
  double y[8] = {missing(), missing(), missing(), missing(), missing(), missing(), missing(), missing()};
  double* yv = h->responseCount > 0 && h->responseCount <= 8 ? y : nullptr;
  double w = 1.0, f = 1.0;
  const int32_t layout = ms->responseLevels > 1 ? ms->responseLayout : OSK_RESPONSE_SINGLE;
  const int32_t k = ms->responseLevels;
  if (layout != OSK_RESPONSE_SINGLE) copyLevelText(ms, h, r);
  const uint32_t st = zlevrgd(h, yv, h->weightCount > 0 ? &w : nullptr, h->freqVar ? &f : nullptr);
  r->skipRow = 0;
  if (r->observedOnly && layout != OSK_RESPONSE_SINGLE) {
    // Only the row of the observed category.
    const int32_t observed = h->levels && ms->responseIndex >= 0 && h->model &&
                                     ms->responseIndex < h->model->classCount
                                 ? h->levels[ms->responseIndex]
                                 : -1;
    if ((st & ZLEV_OBS_RESPONSE) || observed != r->category) {
      r->skipRow = 1;
      return 0;
    }
  }
  if (st & (ZLEV_OBS_DESIGN | ZLEV_OBS_UNUSABLE)) return 0;
  // A zero-inflated model: the design row of its zero-inflation part.
  const OskZiRecord* zi = b->ziModel && b->stores ? static_cast<const OskZiRecord*>(b->stores->ziRecord) : nullptr;
  double* zrow = nullptr;
  if (zi && zi->levelizedModel) {
    zrow = work(r, &r->ziRow, zi->levelizedModel->columnCount);
    if (!zrow || !ziDesignRow(r, h, zi->levelizedModel, zrow)) return 0;
  }
  double response = yv && !(st & ZLEV_OBS_RESPONSE) ? y[0] : missing();
  // A CLASS response: its level index (the category of a multinomial row);
  // a binary response modelled against a reference other than the first
  // level counts the first level as the event.
  if (const LevelizeClassVar* rv = responseVar(ms, h)) {
    const int32_t level = layout != OSK_RESPONSE_SINGLE ? r->category : h->levels ? h->levels[ms->responseIndex] : -1;
    response = level < 0 || (st & ZLEV_OBS_RESPONSE) ? missing() : (double)level;
    if (b->distribution == 4 && rv->refLevel != 0 && level >= 0) response = 1 - level;
  }
  zlevrgx(h, h->contValues, h->levels, r->designRow);
  const int32_t p = h->model ? h->model->columnCount : 0;
  lin->coefRows = r->designRow;
  if (layout == OSK_RESPONSE_CUMULATIVE) {
    // k - 1 threshold positions, the category's taking the intercept, then
    // the slopes.
    double* row = work(r, &r->multinomialRow, p + k - 2);
    if (!row) return 1;
    std::memset(row, 0, sizeof(double) * (size_t)(p + k - 2));
    row[r->category] = r->designRow[0];
    for (int32_t i = 1; i < p; i++) row[k - 2 + i] = r->designRow[i];
    lin->coefRows = row;
  } else if (layout == OSK_RESPONSE_GENERALIZED_LOGIT) {
    double* row = work(r, &r->multinomialRow, (int64_t)(k - 1) * p);
    if (!row) return 1;
    nominalRow(r->designRow, p, k, nominalReference(ms, h), r->category, row);
    lin->coefRows = row;
  }
  lin->rowCount = 1;
  lin->parmCount = (int32_t)ms->parameterCount;
  if (r->sample && layout == OSK_RESPONSE_SINGLE) {
    // The summaries of the row over the posterior sample.
    SampleEstimateRequest* q = r->sample;
    q->row = lin->coefRows;
    zlmestSampler(b, ms, q);
    if (r->inverseLink) {
      lin->Mu = q->mean;
      lin->StdErrMu = q->sd;
      if (limits) lin->LowerMu = q->lower, lin->UpperMu = q->upper;
    } else {
      lin->Estimate = lin->linPred = q->mean;
      lin->StdErr = q->sd;
      if (limits) lin->Lower = q->lower, lin->Upper = q->upper;
      if (r->columns[SCORE_RESIDUAL])
        lin->Mu = qorIsMissing(q->mean) ? missing()
                                         : zlmutilMeanFromLink(b->link ? b->link : 1, q->mean, b->linkPower,
                                                               b->stores->tolerances[6] > 0 ? b->stores->tolerances[6]
                                                                                            : 1.110223024625157e-12);
    }
    if (r->columns[SCORE_RESIDUAL]) lin->residual = residualOf(b, h, response, lin->Mu);
    return 0;
  }
  setInference(b, r, lin);
  lin->limitsWanted = limits;
  lin->predLimitsWanted = pred;
  if (pred) lin->newObsCount = qorIsMissing(w) || !(w > 0) ? 1.0 : w;
  // The offset enters every linear predictor but the nominal reference's.
  lin->offset = h->auxB ? qorLevAuxValue(h->auxB) : 0;
  if (layout == OSK_RESPONSE_GENERALIZED_LOGIT && r->category == nominalReference(ms, h)) lin->offset = 0;
  zlmlif(lin);
  if (zrow) zlmlinzi(b, lin, zrow, missing());
  // No link given (0) is the identity, as for a procedure that hands none over.
  if (b->fixedLinearModel || b->link == 1 || b->link == 0) {
    if (ms->noScale) {
      lin->StdErr = lin->Lower = lin->Upper = lin->LowerPred = lin->UpperPred = missing();
    }
    lin->Mu = lin->Estimate;
    lin->StdErrMu = lin->StdErr;
    lin->LowerMu = lin->Lower;
    lin->UpperMu = lin->Upper;
    lin->LowerPredMu = lin->LowerPred;
    lin->UpperPredMu = lin->UpperPred;
  } else if (layout == OSK_RESPONSE_GENERALIZED_LOGIT) {
    if (r->inverseLink) nominalMean(r, lin, k, limits || r->columns[SCORE_STDERR]);
  } else if (r->inverseLink || r->columns[SCORE_RESIDUAL] || zrow) {
    zlmlinmu(b, lin, 1, limits);
  }
  if (zrow) zlmlinmuzi(b, lin, zrow);
  if (r->columns[SCORE_RESIDUAL]) lin->residual = residualOf(b, h, response, lin->Mu);
  lin->linPred = lin->Estimate;
  if (zrow) {
    // The link scale of a zero-inflated model: the link of its mean.
    const double t = b->stores->tolerances[6] > 0 ? b->stores->tolerances[6] : 1.110223024625157e-12;
    auto link = [&](double mu) {
      return qorIsMissing(mu) ? missing() : zlmutilLinkFromMean(b->link, mu, b->linkPower, t);
    };
    lin->linPred = link(lin->Mu);
    const double d = qorIsMissing(lin->Mu) ? missing() : zlmutilDermu(b->link, lin->Mu, b->linkPower, t);
    lin->StdErr = qorIsMissing(lin->StdErrMu) || qorIsMissing(d) || d == 0 ? missing() : lin->StdErrMu / d;
    if (limits) lin->Lower = link(lin->LowerMu), lin->Upper = link(lin->UpperMu);
  }
  // The reference category of a nominal model has no spread.
  if (layout == OSK_RESPONSE_GENERALIZED_LOGIT && r->category == nominalReference(ms, h))
    lin->StdErr = lin->Lower = lin->Upper = missing();
  return 0;
}
