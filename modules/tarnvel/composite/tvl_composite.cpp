// The pairwise composite likelihood (see the header): the pseudo-data of the
// current linearization, the objective with its derivatives over the pairs,
// the evaluation routine and the outer iterations.
#include "composite/tvl_composite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_utility_files.h"
#include "families/tvl_exec.h"
#include "iterations/tvl_convergence.h"
#include "iterations/tvl_iter_history.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_lap_pl_multinomial.h"
#include "loader/tvl_multinomial_rows.h"
#include "laplace/tvl_laplace.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "loader/tvl_loader.h"
#include "params/tvl_transforms.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/triangular.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "startvalues/tvl_startvalues.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const double kLog2Pi = 1.8378770664093456;

// The mixed model equations of the pseudo-data of the current linearization
// at the covariance parameters of the point: the fixed effects from the
// pseudo-model's generalized least squares, then the random-effect
// solutions of the subjects at them.
int32_t defaultSolve(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  for (int64_t k = 0; k < s->covParmCount && k < pb->parmCount; k++) s->covParmVector[k] = pb->point[k];
  // A multinomial response's equations are those of its category
  // pseudo-responses: the point's fixed effects and the subjects'
  // solutions, the next linearization point.
  if (s->distCode == 14) {
    TvlLapWork* w = s->lapWork;
    const int32_t mf = tvlLapMultinomialCount(s);
    if (!w || mf <= 0) return 2;
    std::vector<double> beta((size_t)mf), u((size_t)(w->subjects * w->q + 1));
    const int32_t rc = tvlMultinomialPlSolve(s, beta.data(), u.data());
    if (rc != 0) return rc;
    std::copy(beta.begin(), beta.end(), w->curParms);
    std::copy(u.begin(), u.begin() + w->subjects * w->q, w->ebe);
    return 0;
  }
  const int32_t level = s->fitDerivLevel;
  s->fitDerivLevel = 1;
  pb->keepSolutions = 1;
  int32_t rc = tvllik(s);
  pb->keepSolutions = 0;
  s->fitDerivLevel = level;
  if (rc != 0) return rc;
  if (s->subjectRandomColumns > 0) rc = tvlblup(s, s->fixedSolution, 0);
  return rc;
}

double item(const TvlDerivative* d) {
  if (!d || !d->record.list || d->record.list->count < 1) return NAN;
  const double v = *static_cast<const double*>(d->record.list->items[0]->value);
  return qorIsMissing(v) ? NAN : v;
}

double varianceFunction(int32_t code, double mu, double tDf) {
  switch (code) {
    case 2: return mu;
    case 3: case 4: return mu * (1 - mu);
    case 5: case 9: return mu * mu;
    case 6: return mu * mu * mu;
    case 8: return mu + mu * mu;
    case 10: return tDf / (tDf - 2);
    default: return 1;
  }
}

// x' A x of a packed A over the scaled rows.
double quadratic(const double* A, const double* x, int64_t q) {
  double sum = 0;
  for (int64_t i = 0; i < q; i++) {
    if (x[i] == 0) continue;
    sum += A[lapAt(i, i)] * x[i] * x[i];
    for (int64_t j = 0; j < i; j++) sum += 2 * A[lapAt(i, j)] * x[i] * x[j];
  }
  return sum;
}

TvlCompositeSettings* settingsOf(TvlProcState* s) { return s->compositeWork; }

// The residual block with parameters of its own (an R-side statement), or
// null when the residual side is two unit variances (times the scale).
TvlRandomEffect* residualBlock(TvlProcState* s) {
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    TvlRandomEffect* e = &s->randomRecords[i];
    if (e->side == 1 && e->lastOfStatement && e->parmCount > 0) return e;
  }
  return nullptr;
}

// The residual side of one pair: its observations' positions, rows and
// groups, and whether they share the block's subject.
struct ResidualSide {
  TvlProcState* s;
  TvlRandomEffect* block;  // null: two unit variances
  const double* theta;     // the block's parameters, every group's
  double phi;              // the scale parameter of the point (1 when profiled or absent)
  int32_t perGroup = 0;    // parameters of one group level
  // A block placed by coordinates reads the pair's own: rows 0 and 1 of
  // the pair's coordinate buffer (the block's coordinates while the
  // evaluation runs).
  bool coordinates = false;
  const double* at(int32_t g) const { return theta + (int64_t)perGroup * g; }
  // R_aa + R_bb - 2 R_ab over the block's elements (or their derivatives)
  // of the parameters of group g; an observation of another group adds
  // nothing, and the covariance needs one subject and one group.
  template <class E>
  double difference(int32_t g, const TvlPairObservation& a, const TvlPairObservation& b, bool same,
                    E element) const {
    const double* t = at(g);
    double v = 0;
    if (a.group == g) v += element(t, a.position, a.position, a.row, a.row);
    if (b.group == g) v += element(t, b.position, b.position, b.row, b.row);
    if (same && a.group == g && b.group == g) v -= 2 * element(t, a.position, b.position, a.row, b.row);
    return v;
  }
  // R_aa of one observation and R_ab of two (0 unless same and one group),
  // in units of the scale.
  double variance(const TvlPairObservation& a) const {
    return block ? tvlcov(s, block, at(a.group), a.position, a.position, a.row, a.row, 0, 1) : 1.0;
  }
  double covariance(const TvlPairObservation& a, const TvlPairObservation& b, bool same) const {
    if (!block || !same || a.group != b.group) return 0;
    return tvlcov(s, block, at(a.group), a.position, b.position, a.row, b.row, 0, 1);
  }
  // The variance of the difference in units of the scale.
  double unscaled(const TvlPairObservation& a, const TvlPairObservation& b, bool same) const {
    if (!block) return 2;
    auto element = [&](const double* t, int32_t i, int32_t j, int32_t ri, int32_t rj) {
      return tvlcov(s, block, t, i, j, ri, rj, 0, 1);
    };
    double v = difference(a.group, a, b, same, element);
    if (b.group != a.group) v += difference(b.group, a, b, same, element);
    return v;
  }
  // d / d theta of parameter k of group g in units of the scale.
  double derivative(int32_t g, int32_t k, const TvlPairObservation& a, const TvlPairObservation& b,
                    bool same) const {
    double out[3];
    GetVareD(s, block, theta, g, k, a, b, same, out);
    return out[0] + out[1] - 2 * out[2];
  }
  // d2 / d theta_k d theta_l of two parameters of group g in units of the scale.
  double second(int32_t g, int32_t k, int32_t l, const TvlPairObservation& a, const TvlPairObservation& b,
                bool same) const {
    return difference(g, a, b, same, [&](const double* t, int32_t i, int32_t j, int32_t ri, int32_t rj) {
      return tvlcvdd(s, block, t, k, l, i, j, ri, rj, 0, 1);
    });
  }
};

// What a covariance parameter is to the pairs.
enum ParmKind : int32_t { kGSide = 0, kBlock = 1, kScale = 2, kNone = 3 };

}  // namespace

namespace {

// New starting covariance parameters after a failed optimizer run: the
// linearized model's (a multinomial response has none; its fit ends).
int32_t defaultStartValues(TvlProcState* s) { return s->distCode == 14 ? 1 : tvlmvq(s); }

}  // namespace

TvlCompositeSolvers tvlCompositeSolvers = {defaultSolve, defaultStartValues};

void GetVareD(TvlProcState* s, TvlRandomEffect* block, const double* theta, int32_t g, int32_t k,
              const TvlPairObservation& a, const TvlPairObservation& b, bool same, double out[3]) {
  // The plain residual variance: each observation's variance moves with it.
  if (!block) {
    out[0] = out[1] = 1;
    out[2] = 0;
    return;
  }
  const int32_t levels = block->groupLevels > 0 ? block->groupLevels : 1;
  const double* t = theta + (int64_t)(block->parmCount / levels) * g;
  out[0] = a.group == g ? tvlcvd(s, block, t, k, a.position, a.position, a.row, a.row, 0, 1) : 0;
  out[1] = b.group == g ? tvlcvd(s, block, t, k, b.position, b.position, b.row, b.row, 0, 1) : 0;
  out[2] = same && a.group == g && b.group == g ? tvlcvd(s, block, t, k, a.position, b.position, a.row, b.row, 0, 1)
                                                : 0;
}

namespace {

int32_t levelOf(const LevelizeModel* m, int32_t effect) {
  if (!m || effect < 0 || effect >= m->effectCount) return 0;
  const int64_t level = m->effectValues[effect].level;
  return level < 0 ? 0 : (int32_t)level;
}

// Each cached observation's position, group and block subject in the
// residual block, from its record as the data pass wrote it: the level of
// a repeated CLASS effect, or the order within the subject, as the R
// builder of the linearized fit places the rows. 0, 2 for a block whose
// subject is not nested in the fit's common subject, or 1016.
int32_t placeResidualRows(TvlProcState* s, TvlCompositeSettings* c, const TvlRandomEffect* rb) {
  TvlLapWork* w = s->lapWork;
  const int64_t n = w->observations > 0 ? w->observations : 1;
  c->residualPosition = static_cast<int32_t*>(vmalcp_handler(s->byGroupPool, 4 * 3 * n, 0x3006));
  if (!c->residualPosition) return QOR_RC_NO_MEMORY;
  c->residualGroup = c->residualPosition + n;
  c->residualSubject = c->residualGroup + n;
  std::memset(c->residualPosition, 0, sizeof(int32_t) * 3 * (size_t)n);
  if (!rb) return 0;
  const LevelizeModel* rm = s->rSideModel;
  const bool levelled = rm && s->recordRSide >= 0 && rb->effectIndex >= 0 && rb->effectIndex < rm->effectCount &&
                        rm->effects[rb->effectIndex].classCount > 0;
  const bool grouped = rb->groupIndex >= 0 && s->groupModel && s->recordGroup >= 0;
  const TvlSubjectIndex* x = s->subjectIndex;
  const int32_t primary = x ? x->primary : -1;
  // A block subject of its own: the pairs of one fit subject but two block
  // subjects have no residual covariance. A block subject that is not
  // nested in the G side's leaves the fit one subject (no common subject),
  // in which the block subjects split the pairs alone. Under a common
  // subject the block subject must be nested in it (checked below: one fit
  // subject for each block subject).
  const bool ownSubject = rb->subjectIndex >= 0 && rb->subjectIndex != primary && s->subjectModel &&
                          s->recordSubject >= 0;
  std::vector<int64_t> fitSubjectOf;
  for (int64_t i = 0; i < w->subjects; i++)
    for (int64_t o = w->subjectStart[i]; o < w->subjectStart[i + 1]; o++) {
      const double* rec = w->records + o * w->recordDoubles;
      if (levelled) {
        tvlGetEffectCells(s->rSideModel, true, rec + s->recordRSide);
        c->residualPosition[o] = levelOf(rm, rb->effectIndex);
      } else {
        c->residualPosition[o] = (int32_t)(o - w->subjectStart[i]);
      }
      if (grouped) {
        tvlGetEffectCells(s->groupModel, true, rec + s->recordGroup);
        c->residualGroup[o] = levelOf(s->groupModel, rb->groupIndex);
      }
      if (ownSubject) {
        tvlGetEffectCells(s->subjectModel, true, rec + s->recordSubject);
        const int32_t level = levelOf(s->subjectModel, rb->subjectIndex);
        c->residualSubject[o] = level;
        if ((size_t)level >= fitSubjectOf.size()) fitSubjectOf.resize((size_t)level + 1, -1);
        if (fitSubjectOf[(size_t)level] >= 0 && fitSubjectOf[(size_t)level] != i) return 2;
        fitSubjectOf[(size_t)level] = i;
      }
    }
  return 0;
}

// A multinomial response: its category pseudo-responses' areas, and the
// first linearization point, the fit without random effects' fixed effects
// with the solutions at 0. 0, 2 (a layout the Laplace set-up cannot take,
// a residual block, a profiled scale) or 1016.
int32_t multinomialSetup(TvlProcState* s, TvlCompositeSettings* c) {
  TvlLapWork* w = s->lapWork;
  const TvlMultinomialRec* r = tvlMultiSetup(s);
  const int32_t mf = tvlLapMultinomialCount(s);
  if (!r || mf <= 0 || r->categories < 2 || residualBlock(s) || c->profiledScale) return 2;
  const int64_t n = w->observations > 0 ? w->observations : 1, m = r->categories - 1;
  c->categoryRows = (int32_t)m;
  c->multiResidual = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * n * m * (1 + w->q), 0x3006));
  if (!c->multiResidual) return QOR_RC_NO_MEMORY;
  c->multiZ = c->multiResidual + n * m;
  std::vector<double> start((size_t)mf + 1, 0.0);
  tvlLapMultinomialStart(s, start.data());
  std::copy(start.begin(), start.begin() + mf, w->curParms);
  std::fill(w->ebe, w->ebe + w->subjects * w->q, 0.0);
  return 0;
}

}  // namespace

int32_t tvlCompositeSetup(TvlProcState* s) {
  const int32_t rc = tvlLapSetup(s);
  if (rc != 0) return rc;
  TvlLapWork* w = s->lapWork;
  auto* c = static_cast<TvlCompositeSettings*>(vmalcp_handler(s->byGroupPool, sizeof(TvlCompositeSettings), 0x3006));
  if (!c) return QOR_RC_NO_MEMORY;
  const int64_t n = w->observations > 0 ? w->observations : 1, m = s->covParmCount > 0 ? s->covParmCount : 1;
  c->pseudoY = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * 4 * n, 0x3006));
  c->variability = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * 2 * (m * (m + 1) / 2), 0x3006));
  if (!c->pseudoY || !c->variability) return QOR_RC_NO_MEMORY;
  c->pairVariability = c->variability + m * (m + 1) / 2;
  c->pseudoScale = c->pseudoY + n;
  c->residual = c->pseudoScale + n;
  c->freq = c->residual + n;
  const TvlCompositeRec* r = s->composite;
  c->maxPairIndex = r && r->maxNDiff > 0 ? r->maxNDiff : 2147483647;
  c->maxDistance = r && r->maxDist > 0 ? r->maxDist : 1.7976931348623157e308;
  // COVTYPE=FULL keeps the pair records for the variability term.
  c->variabilityMode = r && r->covType == 1 ? 1 : 2;
  c->subjectShares = nullptr;
  c->profiledScale = s->scaleHandling == 2;
  s->compositeWork = c;
  if (s->distCode == 14) return multinomialSetup(s, c);
  // The residual elements of a pair are placed by the observations'
  // positions and groups, or by their coordinates.
  const TvlRandomEffect* rb = residualBlock(s);
  if (rb && rb->coordinateCount > 0 && s->recordRequired < 0) return 2;
  return placeResidualRows(s, c, rb);
}

namespace {

// The packed Cholesky factor of an n x n packed positive definite A in
// place; false at a pivot not above tol times its diagonal.
bool packedCholesky(double* A, int32_t n, double tol) {
  for (int32_t k = 0; k < n; k++) {
    const double diag = A[lapAt(k, k)];
    if (!(zchol(k, A, tol * std::fabs(diag)) > tol * std::fabs(diag)) || !(A[lapAt(k, k)] > 0)) return false;
  }
  return true;
}

// The category pseudo-responses of every cached observation at the work's
// fixed effects and its subject's solution: with W its weight block and s
// its weighted score, the pseudo-residual e = W^-1 s + Z u (the working
// response less X beta), of covariance R = W^-1 = L L'; standardized,
// r = L^-1 e and the rows L^-1 Z. The frequency is the pairs' weight, not
// part of W. 0, or 2 when an observation cannot be linearized.
int32_t multinomialPseudoData(TvlProcState* s, TvlCompositeSettings* c) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, m = c->categoryRows;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  TvlMultiPredictors P;
  std::vector<double> info, score, W((size_t)(m * (m + 1) / 2)), R(W.size()), col((size_t)m), e((size_t)m);
  for (int64_t i = 0; i < w->subjects; i++)
    for (int64_t o = w->subjectStart[i]; o < w->subjectStart[i + 1]; o++) {
      double* r = c->multiResidual + o * m;
      double* S = c->multiZ + o * m * q;
      std::fill(r, r + m, 0.0);
      std::fill(S, S + m * q, 0.0);
      const double* u = w->ebe + i * q;
      if (!tvlMultiPredictorRows(s, o, u, &P) || P.count != m) return 2;
      const double* rec = w->records + o * w->recordDoubles;
      const double weight = s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0;
      const double freq = s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0;
      const double factor = weight * (w->obsFactor ? w->obsFactor[o] : 1.0);
      c->freq[o] = factor > 0 && freq > 0 ? std::trunc(freq) : 0.0;
      if (c->freq[o] == 0) continue;
      if (!tvlMultiWorkingBlock(s, P, factor, &info, &score)) return 2;
      for (int64_t a = 0; a < m; a++)
        for (int64_t b = 0; b <= a; b++) W[(size_t)lapAt(a, b)] = info[(size_t)(a * m + b)];
      if (!packedCholesky(W.data(), (int32_t)m, tol)) return 2;
      // R = W^-1, column by column.
      for (int64_t b = 0; b < m; b++) {
        std::fill(col.begin(), col.end(), 0.0);
        col[(size_t)b] = 1;
        zchol2((int)m, W.data(), col.data());
        zbaksub((int)m, W.data(), col.data());
        for (int64_t a = b; a < m; a++) R[(size_t)lapAt(a, b)] = col[(size_t)a];
      }
      for (int64_t a = 0; a < m; a++) {
        double v = 0;
        for (int64_t b = 0; b < m; b++) v += R[(size_t)lapAt(a, b)] * score[(size_t)b];
        const double* z = P.rows.data() + a * P.width + (P.width - q);
        for (int64_t f = 0; f < q; f++) v += z[f] * u[f];
        e[(size_t)a] = v;
      }
      if (!packedCholesky(R.data(), (int32_t)m, tol)) return 2;
      std::copy(e.begin(), e.end(), r);
      zchol2((int)m, R.data(), r);
      for (int64_t f = 0; f < q; f++) {
        for (int64_t a = 0; a < m; a++) col[(size_t)a] = P.rows[(size_t)(a * P.width + (P.width - q) + f)];
        zchol2((int)m, R.data(), col.data());
        for (int64_t a = 0; a < m; a++) S[a * q + f] = col[(size_t)a];
      }
    }
  return 0;
}

}  // namespace

int32_t tvlCompositePseudoData(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlCompositeSettings* c = settingsOf(s);
  if (c && c->categoryRows > 0) return multinomialPseudoData(s, c);
  const int64_t q = w->q;
  const double tol = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  tvlLoadPassBegin(s);
  int32_t rc = 0;
  for (int64_t i = 0; i < w->subjects && rc == 0; i++)
    for (int64_t o = w->subjectStart[i]; o < w->subjectStart[i + 1]; o++) {
      tvlLapLoadObservation(s, o);
      const double* z = w->zRows + o * q;
      const double* u = w->ebe + i * q;
      double zu = 0;
      for (int64_t j = 0; j < q; j++) zu += z[j] * u[j];
      const double xb = tvlLapXbeta(s, o), eta = xb + zu;
      const double* rec = w->records + o * w->recordDoubles;
      const double offset = s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0;
      if (s->cellLinp) *s->cellLinp = eta;
      const int16_t saved = s->runDerivLevel;
      s->runDerivLevel = 1;
      const int32_t run = tvlexec(s);
      s->runDerivLevel = saved;
      const double mu = s->cellMu ? *s->cellMu : NAN, d = item(s->dMu[0]);
      const double y = s->cellY ? *s->cellY : NAN, n = s->cellT ? *s->cellT : 1;
      const double weight = s->cellW ? *s->cellW : 1, f = s->cellF ? *s->cellF : 1;
      const double V = varianceFunction(s->distCode, mu, s->tDf);
      if (run != 0 || std::isnan(mu) || std::isnan(d) || std::fabs(d) < tol || !(V > 0)) {
        rc = 2;
        break;
      }
      const double mean = s->eventsTrials ? y / n : y;
      const double trials = s->eventsTrials ? n : 1;
      c->pseudoY[o] = (mean - mu) / d + eta - offset;
      c->pseudoScale[o] = std::sqrt(V / (trials * weight)) / std::fabs(d);
      c->residual[o] = (c->pseudoY[o] - (xb - offset)) / c->pseudoScale[o];
      c->freq[o] = std::trunc(f);
    }
  tvlLoadPassEnd(s);
  return rc;
}

namespace {

// MAXDIST=: whether the coordinates of observations a and b (the cached
// records) of some block with coordinates lie farther apart than the limit.
bool beyondMaxDistance(const TvlProcState* s, const TvlLapWork* w, const TvlCompositeSettings* c, int64_t a,
                       int64_t b) {
  if (!(c->maxDistance < 1.7976931348623157e308) || s->recordRequired < 0) return false;
  const double* ra = w->records + a * w->recordDoubles + s->recordRequired;
  const double* rb = w->records + b * w->recordDoubles + s->recordRequired;
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect* e = &s->randomRecords[i];
    if (e->coordinateCount <= 0) continue;
    double d2 = 0;
    for (int32_t k = 0; k < e->coordinateCount; k++) {
      const double d = ra[e->firstCoordinate + k] - rb[e->firstCoordinate + k];
      d2 += d * d;
    }
    if (std::sqrt(d2) > c->maxDistance) return true;
  }
  return false;
}

}  // namespace

namespace {

double bilinear(const double* A, const double* x, const double* y, int64_t q) {
  double sum = 0;
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j < q; j++) sum += A[lapAt(i, j)] * x[i] * y[j];
  return sum;
}

// The pair records of mode 1 and their map, laid out as the work files hold
// them: D, a head of one double per observation (the number of records
// written when its pass as the first observation of a pair ended), then the
// records of L doubles; P, one double per two observations (the packed
// lower triangle), the number of their pair's record or -1. In memory the
// same layout lives in two arrays.
struct PairStore {
  TvlCompositeSettings* c = nullptr;
  bool onFile = false;
  int64_t n = 0, L = 0, count = 0;
  std::vector<double> D, P;

  static int64_t packed(int64_t x, int64_t y) {
    const int64_t hi = x > y ? x : y, lo = x > y ? y : x;
    return hi * (hi + 1) / 2 + lo;
  }
  int32_t put(void* file, std::vector<double>& memory, int64_t at, const double* v, int64_t k) {
    if (!onFile) {
      std::memcpy(memory.data() + at, v, sizeof(double) * (size_t)k);
      return 0;
    }
    if (xcpntd(file, 8.0 * (double)at) < 0 || xcwrite(file, v, 8 * k) < 0) return 6;
    return 0;
  }
  int32_t get(void* file, const std::vector<double>& memory, int64_t at, double* v, int64_t k) const {
    if (!onFile) {
      std::memcpy(v, memory.data() + at, sizeof(double) * (size_t)k);
      return 0;
    }
    if (xcpntd(file, 8.0 * (double)at) < 0 || xcread(file, v, 8 * k) < 0) return 6;
    return 0;
  }
  // Opens the files, or sizes the arrays, for n observations, at most
  // pairs records and records of L doubles: 0, or 6 when a file cannot be
  // opened or written. The arrays may take half the memory there is.
  int32_t open(TvlCompositeSettings* settings, int64_t observations, int64_t pairs, int64_t length) {
    c = settings;
    n = observations;
    L = length;
    count = 0;
    const double kilobytes =
        8.0 * ((double)n + (double)pairs * (double)L + 0.5 * (double)n * (double)(n + 1)) / 1024.0;
    int64_t available = c->pairMemoryKilobytes;
    if (available <= 0) {
      if (wmrlmem(&available, 0, 0) != 0) available = 0;
      available /= 2;
    }
    onFile = (double)available < kilobytes;
    c->pairsOnFile = onFile ? 1 : 0;
    const std::vector<double> unmapped((size_t)(n + 1), -1.0);
    if (!onFile) {
      D.assign((size_t)(n + pairs * L), 0.0);
      P.assign((size_t)(n * (n + 1) / 2), -1.0);
      return 0;
    }
    if (tvlutOpenMember(&c->pairFileD, "UTCLD") != 0 || tvlutOpenMember(&c->pairFileP, "UTCLP") != 0) return 6;
    // Every map entry starts as no pair, a row of the triangle at a time.
    for (int64_t x = 0; x < n; x++)
      if (put(c->pairFileP, P, packed(x, 0), unmapped.data(), x + 1) != 0) return 6;
    return 0;
  }
  void close() {
    if (!c) return;
    if (c->pairFileD) xcclose(c->pairFileD, 1);
    if (c->pairFileP) xcclose(c->pairFileP, 1);
    c->pairFileD = c->pairFileP = nullptr;
    c = nullptr;
  }
  ~PairStore() { close(); }
  // The head entry of observation g: the records written so far.
  int32_t endObservation(int64_t g) {
    const double written = (double)count;
    return put(c->pairFileD, D, g, &written, 1);
  }
  int32_t add(const double* record) {
    if (put(c->pairFileD, D, n + L * count, record, L) != 0) return 6;
    const double number = (double)count;
    if (put(c->pairFileP, P, packed((int64_t)record[0], (int64_t)record[1]), &number, 1) != 0) return 6;
    count++;
    return 0;
  }
  // Record k: in memory where it lies, from the file into buffer; null
  // when the file cannot be read.
  const double* record(int64_t k, double* buffer) const {
    if (!onFile) return D.data() + n + L * k;
    return get(c->pairFileD, D, n + L * k, buffer, L) == 0 ? buffer : nullptr;
  }
  // The covariance of the standardized residuals of observations x and y
  // as the kept pairs know it: of a pair's own observation its variance,
  // of two observations that formed a pair that pair's covariance, else 0.
  int32_t covariance(int64_t x, int64_t y, const double* a, const double* b, double* out) const {
    if (x == y) {
      *out = x == (int64_t)a[0] ? a[6] : x == (int64_t)a[1] ? a[7] : x == (int64_t)b[0] ? b[6] : b[7];
      return 0;
    }
    double number = -1;
    if (get(c->pairFileP, P, packed(x, y), &number, 1) != 0) return 6;
    *out = 0;
    if (number < 0) return 0;
    return get(c->pairFileD, D, n + L * (int64_t)number + 5, out, 1);
  }
  // The model's covariance of the pairwise score over the nc derivatives
  // of the records into J (packed): 0, or 6 when a file cannot be read.
  // Observations of two subjects have no covariance (subject: each
  // observation's), so only pairs that share a subject are looked up.
  int32_t variability(int64_t nc, const int64_t* subject, double* J) const {
    std::memset(J, 0, sizeof(double) * (size_t)(nc * (nc + 1) / 2));
    std::vector<double> bufferA((size_t)L), bufferB((size_t)L);
    for (int64_t ka = 0; ka < count; ka++) {
      const double* a = record(ka, bufferA.data());
      if (!a) return 6;
      const int64_t ia = (int64_t)a[0], ja = (int64_t)a[1];
      const double wa = a[2] * a[3], va = a[4];
      for (int64_t kb = ka; kb < count; kb++) {
        const double* b = record(kb, bufferB.data());
        if (!b) return 6;
        const int64_t ib = (int64_t)b[0], jb = (int64_t)b[1];
        const int64_t sa = subject[ia], ta = subject[ja], sb = subject[ib], tb = subject[jb];
        if (sa != sb && sa != tb && ta != sb && ta != tb) continue;
        double cii, cji, cij, cjj;
        if (covariance(ia, ib, a, b, &cii) != 0 || covariance(ja, ib, a, b, &cji) != 0 ||
            covariance(ia, jb, a, b, &cij) != 0 || covariance(ja, jb, a, b, &cjj) != 0)
          return 6;
        const double cab = cii - cji - cij + cjj;
        if (cab == 0) continue;
        const double vb = b[4];
        const double t = wa * b[2] * b[3] * 2 * cab * cab / (va * va * vb * vb);
        for (int64_t k = 0; k < nc; k++)
          for (int64_t l = k; l < nc; l++) {
            double term = a[8 + k] * b[8 + l];
            // Two pairs count as (a, b) and as (b, a).
            term += kb == ka ? 0.0 : a[8 + l] * b[8 + k];
            J[l * (l + 1) / 2 + k] += t * term;
          }
      }
    }
    return 0;
  }
};

}  // namespace

namespace {

// The gradient (level 2) and Hessian (level 3) of the objective from the
// pairs' sums of the log-determinant and quadratic parts; the quadratic
// part over the profiled scale, whose own curvature the Hessian completes.
void storeDerivatives(TvlParmBlock* pb, TvlCompositeSettings* c, int32_t level, int64_t nc, double N,
                      std::vector<double>& gradLogDet, std::vector<double>& gradQuad,
                      const std::vector<double>& hessLogDet, std::vector<double>& hessQuad) {
  if (level >= 2) {
    for (int64_t k = 0; k < nc; k++) {
      if (c->profiledScale) gradQuad[(size_t)k] *= c->invScale;
      pb->gradient[k] = gradLogDet[(size_t)k] + gradQuad[(size_t)k];
    }
  }
  if (level >= 3) {
    for (int64_t k = 0; k < nc; k++)
      for (int64_t l = k; l < nc; l++) {
        const int64_t at = l * (l + 1) / 2 + k;
        if (c->profiledScale) hessQuad[(size_t)at] *= c->invScale;
        double h = c->expectedHessian ? -hessLogDet[(size_t)at] : hessLogDet[(size_t)at] + hessQuad[(size_t)at];
        if (c->profiledScale) h -= gradQuad[(size_t)k] * gradQuad[(size_t)l] / N;
        pb->hessian[at] = h;
      }
  }
}

// One pair's parts of the gradient in parameter k, into the sums and,
// while they are kept, the subjects' shares (a pair of two subjects gives
// each half).
void addPairGradient(std::vector<double>& gradLogDet, std::vector<double>& gradQuad, double* shares, int64_t nc,
                     int64_t k, int64_t s1, int64_t s2, double logDet, double quad) {
  gradLogDet[(size_t)k] += logDet;
  gradQuad[(size_t)k] += quad;
  if (!shares) return;
  const bool same = s1 == s2;
  const double part = same ? 1.0 : 0.5;
  for (const int64_t i : {s1, s2}) {
    shares[i * 2 * nc + k] += part * logDet;
    shares[i * 2 * nc + nc + k] += part * quad;
    if (same) break;
  }
}

// X G X' (X m x q by rows, G packed q) added into the dense m x m V.
void addSandwich(const double* G, const double* X, int64_t m, int64_t q, double* V) {
  std::vector<double> XG((size_t)(m * q), 0.0);
  for (int64_t a = 0; a < m; a++)
    for (int64_t f = 0; f < q; f++) {
      double v = 0;
      for (int64_t g = 0; g < q; g++) v += X[a * q + g] * G[lapAt(g, f)];
      XG[(size_t)(a * q + f)] = v;
    }
  for (int64_t a = 0; a < m; a++)
    for (int64_t b = 0; b < m; b++) {
      double v = 0;
      for (int64_t f = 0; f < q; f++) v += XG[(size_t)(a * q + f)] * X[b * q + f];
      V[a * m + b] += v;
    }
}

// The pairs of a multinomial response's observations: the difference
// d = r_a - r_b of two standardized m-vectors is normal with covariance
//   V = D G D' + 2 I, D = S_a - S_b (one subject),
//   V = S_a G S_a' + S_b G S_b' + 2 I (two subjects),
// and the pair adds f_a f_b (log|V| + d'V^-1 d + m log 2 pi). With
// A_k = V^-1 dV_k and a = V^-1 d, its derivatives are
// tr(A_k) - a' dV_k a and, G linear in its parameters,
// -tr(A_k A_l) + 2 a' dV_k V^-1 dV_l a (the expected form tr(A_k A_l)).
int32_t multinomialPairs(TvlProcState* s, TvlCompositeSettings* c) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t q = w->q, nc = w->covCount, qq = q * (q + 1) / 2, m = c->categoryRows, mm = m * m;
  const int32_t level = s->fitDerivLevel;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  tvlLapBuildG(s);
  const size_t n1 = (size_t)(nc > 0 ? nc : 1);
  std::vector<double> dG(n1 * (size_t)qq, 0.0);
  std::vector<bool> gSide(n1, false);
  {
    int64_t k = 0;
    for (TvlCovParm* p = s->covParmList; p && k < nc; p = p->next, k++)
      if (level >= 2 && GetGdot(s, p, dG.data() + k * qq) == 0) gSide[(size_t)k] = true;
  }
  std::vector<double> gradLogDet((size_t)nc, 0.0), gradQuad((size_t)nc, 0.0);
  std::vector<double> hessLogDet((size_t)(nc * (nc + 1) / 2), 0.0), hessQuad(hessLogDet);
  double* shares = level >= 2 ? c->subjectShares : nullptr;
  if (shares) std::memset(shares, 0, sizeof(double) * (size_t)(w->subjects * 2 * nc));
  std::vector<double> D((size_t)(m * q)), V((size_t)mm), Vp((size_t)(m * (m + 1) / 2)), Vinv((size_t)mm);
  std::vector<double> d((size_t)m), a((size_t)m), col((size_t)m);
  std::vector<double> dV(n1 * (size_t)mm), A(n1 * (size_t)mm), b(n1 * (size_t)m);
  double objective = 0, N = 0, Nm = 0;
  int32_t pairs = 0;
  for (int64_t s1 = 0; s1 < w->subjects; s1++)
    for (int64_t o1 = w->subjectStart[s1]; o1 < w->subjectStart[s1 + 1]; o1++) {
      const int64_t i1 = o1 - w->subjectStart[s1];
      const double* ra = c->multiResidual + o1 * m;
      const double* Sa = c->multiZ + o1 * m * q;
      for (int64_t s2 = s1; s2 < w->subjects; s2++) {
        const int64_t first = w->subjectStart[s2] + (s2 == s1 ? i1 + 1 : 0);
        const int64_t count = w->subjectStart[s2 + 1] - w->subjectStart[s2];
        const int64_t last = w->subjectStart[s2] + (count < c->maxPairIndex ? count : c->maxPairIndex);
        const bool same = s1 == s2;
        for (int64_t o2 = first; o2 < last; o2++) {
          if (beyondMaxDistance(s, w, c, o1, o2)) continue;
          const double wgt = (double)((int64_t)c->freq[o1] * (int64_t)c->freq[o2]);
          const double* rb = c->multiResidual + o2 * m;
          const double* Sb = c->multiZ + o2 * m * q;
          // The pair's covariance and the parts of its derivatives.
          auto form = [&](const double* G, double* out) {
            std::fill(out, out + mm, 0.0);
            if (same) {
              for (int64_t j = 0; j < m * q; j++) D[(size_t)j] = Sa[j] - Sb[j];
              addSandwich(G, D.data(), m, q, out);
            } else {
              addSandwich(G, Sa, m, q, out);
              addSandwich(G, Sb, m, q, out);
            }
          };
          form(w->gFull, V.data());
          for (int64_t j = 0; j < m; j++) V[(size_t)(j * m + j)] += 2;
          for (int64_t x = 0; x < m; x++)
            for (int64_t y = 0; y <= x; y++) Vp[(size_t)lapAt(x, y)] = V[(size_t)(x * m + y)];
          if (!packedCholesky(Vp.data(), (int32_t)m, tol)) continue;
          double logDet = 0;
          for (int64_t j = 0; j < m; j++) logDet += 2 * std::log(Vp[(size_t)lapAt(j, j)]);
          for (int64_t j = 0; j < m; j++) d[(size_t)j] = ra[j] - rb[j];
          a = d;
          zchol2((int)m, Vp.data(), a.data());
          zbaksub((int)m, Vp.data(), a.data());
          double quad = 0;
          for (int64_t j = 0; j < m; j++) quad += d[(size_t)j] * a[(size_t)j];
          objective += wgt * (logDet + quad);
          N += wgt;
          Nm += wgt * (double)m;
          pairs++;
          if (level < 2) continue;
          for (int64_t y = 0; y < m; y++) {
            std::fill(col.begin(), col.end(), 0.0);
            col[(size_t)y] = 1;
            zchol2((int)m, Vp.data(), col.data());
            zbaksub((int)m, Vp.data(), col.data());
            for (int64_t x = 0; x < m; x++) Vinv[(size_t)(x * m + y)] = col[(size_t)x];
          }
          for (int64_t k = 0; k < nc; k++) {
            double* dVk = dV.data() + k * mm;
            double* Ak = A.data() + k * mm;
            double* bk = b.data() + k * m;
            if (gSide[(size_t)k]) form(dG.data() + k * qq, dVk);
            else std::fill(dVk, dVk + mm, 0.0);
            double trace = 0, aDa = 0;
            for (int64_t x = 0; x < m; x++) {
              double v = 0;
              for (int64_t y = 0; y < m; y++) v += dVk[x * m + y] * a[(size_t)y];
              bk[x] = v;
              aDa += a[(size_t)x] * v;
              for (int64_t y = 0; y < m; y++) {
                double e = 0;
                for (int64_t z = 0; z < m; z++) e += Vinv[(size_t)(x * m + z)] * dVk[z * m + y];
                Ak[x * m + y] = e;
              }
              trace += Ak[x * m + x];
            }
            addPairGradient(gradLogDet, gradQuad, shares, nc, k, s1, s2, wgt * trace, -wgt * aDa);
          }
          if (level < 3) continue;
          for (int64_t k = 0; k < nc; k++)
            for (int64_t l = k; l < nc; l++) {
              const double* Ak = A.data() + k * mm;
              const double* Al = A.data() + l * mm;
              const double* bk = b.data() + k * m;
              const double* bl = b.data() + l * m;
              double tr = 0, bVb = 0;
              for (int64_t x = 0; x < m; x++)
                for (int64_t y = 0; y < m; y++) {
                  tr += Ak[x * m + y] * Al[y * m + x];
                  bVb += bk[x] * Vinv[(size_t)(x * m + y)] * bl[y];
                }
              const int64_t at = l * (l + 1) / 2 + k;
              hessLogDet[(size_t)at] -= wgt * tr;
              if (!c->expectedHessian) hessQuad[(size_t)at] += 2 * wgt * bVb;
            }
        }
      }
    }
  c->pairWeightTotal = N;
  c->pairCount = pairs;
  pb->objective = objective + Nm * kLog2Pi;
  storeDerivatives(pb, c, level, nc, N, gradLogDet, gradQuad, hessLogDet, hessQuad);
  return 0;
}

}  // namespace

int32_t CLObjGradHess(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlCompositeSettings* c = settingsOf(s);
  TvlParmBlock* pb = s->parmBlock;
  if (c->categoryRows > 0) return multinomialPairs(s, c);
  const int64_t q = w->q, nc = w->covCount, qq = q * (q + 1) / 2;
  const int32_t level = s->fitDerivLevel;
  const double small = s->epsTol > 0 ? s->epsTol : 1e-12;
  // G and its derivatives at the point.
  tvlLapBuildG(s);
  const size_t m = (size_t)(nc > 0 ? nc : 1);
  std::vector<double> dG(m * (size_t)qq, 0.0);
  // Each parameter's part: a G-side parameter with its dG, a parameter of
  // the residual block (its index there), or the residual scale of the point.
  std::vector<int32_t> kind(m, kNone), inBlock(m, 0), groupOf(m, 0);
  ResidualSide R{s, residualBlock(s), nullptr, 1.0};
  if (R.block) {
    R.theta = s->covParmVector + R.block->firstParm;
    R.perGroup = R.block->parmCount / (R.block->groupLevels > 0 ? R.block->groupLevels : 1);
  }
  // The pair's coordinates, rows 0 and 1, while the pairs are evaluated.
  const int32_t cc = R.block ? R.block->coordinateCount : 0;
  std::vector<double> pairCoords((size_t)(2 * cc));
  double* savedCoords = R.block ? R.block->coords : nullptr;
  R.coordinates = cc > 0;
  auto placeCoords = [&](int64_t o, int32_t row) {
    const double* rec = w->records + o * w->recordDoubles + s->recordRequired + R.block->firstCoordinate;
    std::memcpy(pairCoords.data() + row * cc, rec, sizeof(double) * (size_t)cc);
  };
  if (R.coordinates) R.block->coords = pairCoords.data();
  // The block's own coordinates back at every return.
  struct CoordsBack {
    TvlRandomEffect* block;
    double* coords;
    ~CoordsBack() {
      if (block) block->coords = coords;
    }
  } coordsBack{R.coordinates ? R.block : nullptr, savedCoords};
  {
    int64_t k = 0;
    for (TvlCovParm* p = s->covParmList; p && k < nc; p = p->next, k++) {
      if (R.block && p->block == R.block) {
        kind[(size_t)k] = kBlock;
        inBlock[(size_t)k] = p->indexInBlock;
        groupOf[(size_t)k] = p->groupLevel;
      } else if (!p->block && p->residual && !c->profiledScale) {
        kind[(size_t)k] = kScale;
        R.phi = s->covParmVector[k];
      } else if (level >= 2 && GetGdot(s, p, dG.data() + k * qq) == 0) {
        kind[(size_t)k] = kGSide;
      }
    }
  }
  std::vector<double> za((size_t)q), zb((size_t)q), zd((size_t)q), dv(m), dvUnit(m);
  std::vector<double> gradLogDet((size_t)nc, 0.0), gradQuad((size_t)nc, 0.0);
  std::vector<double> hessLogDet((size_t)(nc * (nc + 1) / 2), 0.0), hessQuad(hessLogDet);
  const bool variability = level >= 3 && c->variabilityMode == 1;
  double* shares = level >= 2 ? c->subjectShares : nullptr;
  if (shares) std::memset(shares, 0, sizeof(double) * (size_t)(w->subjects * 2 * nc));
  std::vector<double> pairScores;
  // Mode 1: the pair records and their map, and one record's doubles.
  PairStore store;
  const int64_t L = nc + (c->profiledScale ? 9 : 8);
  std::vector<double> record(variability ? (size_t)L : 0);
  if (variability) {
    // The pairs the enumeration can form: within a subject, and with the
    // first observations of every later subject.
    std::vector<int64_t> later((size_t)w->subjects + 1, 0);
    auto size = [&](int64_t i) { return w->subjectStart[i + 1] - w->subjectStart[i]; };
    for (int64_t i = w->subjects - 1; i >= 0; i--)
      later[(size_t)i] = later[(size_t)i + 1] + std::min<int64_t>(size(i), c->maxPairIndex);
    int64_t candidates = 0;
    for (int64_t i = 0; i < w->subjects; i++) {
      const int64_t count = size(i), last = std::min<int64_t>(count, c->maxPairIndex);
      for (int64_t j = 0; j < count; j++) candidates += std::max<int64_t>(0, last - j - 1) + later[(size_t)i + 1];
    }
    if (store.open(c, w->observations, candidates, L) != 0) return 6;
  }
  double objective = 0, N = 0, Q = 0;
  int32_t pairs = 0;
  auto scaled = [&](int64_t o, double* out) {
    const double sc = c->pseudoScale[o];
    const double* z = w->zRows + o * q;
    for (int64_t j = 0; j < q; j++) out[j] = small > sc ? 0.0 : z[j] / sc;
  };
  // An observation as the residual block places it.
  auto placed = [&](int64_t o, int64_t within, int32_t coordinateRow) {
    return TvlPairObservation{c->residualPosition[o], R.coordinates ? coordinateRow : (int32_t)within,
                              c->residualGroup[o]};
  };
  for (int64_t s1 = 0; s1 < w->subjects; s1++)
    for (int64_t a = w->subjectStart[s1]; a < w->subjectStart[s1 + 1]; a++) {
      scaled(a, za.data());
      const int64_t ia = a - w->subjectStart[s1];
      const TvlPairObservation A = placed(a, ia, 0);
      for (int64_t s2 = s1; s2 < w->subjects; s2++) {
        const int64_t first = w->subjectStart[s2] + (s2 == s1 ? ia + 1 : 0);
        const int64_t count = w->subjectStart[s2 + 1] - w->subjectStart[s2];
        const int64_t last = w->subjectStart[s2] + (count < c->maxPairIndex ? count : c->maxPairIndex);
        for (int64_t b = first; b < last; b++) {
          if (beyondMaxDistance(s, w, c, a, b)) continue;
          if (R.coordinates) {
            placeCoords(a, 0);
            placeCoords(b, 1);
          }
          scaled(b, zb.data());
          const bool same = s1 == s2;
          const int64_t ib = b - w->subjectStart[s2];
          const TvlPairObservation B = placed(b, ib, 1);
          // The residual covariance needs one block subject as well.
          const bool sameR = same && c->residualSubject[a] == c->residualSubject[b];
          double vG;
          if (same) {
            for (int64_t j = 0; j < q; j++) zd[(size_t)j] = za[(size_t)j] - zb[(size_t)j];
            vG = quadratic(w->gFull, zd.data(), q);
          } else {
            vG = quadratic(w->gFull, za.data(), q) + quadratic(w->gFull, zb.data(), q);
          }
          const double vR = R.unscaled(A, B, sameR), v = vG + R.phi * vR;
          if (v < small) continue;
          const double wgt = (double)((int64_t)c->freq[a] * (int64_t)c->freq[b]);
          const double d = c->residual[a] - c->residual[b];
          objective += wgt * (c->profiledScale ? std::log(v) : std::log(v) + d * d / v);
          N += wgt;
          Q += wgt * d * d / v;
          pairs++;
          if (level < 2) continue;
          for (int64_t k = 0; k < nc; k++) {
            switch (kind[(size_t)k]) {
              case kGSide: {
                const double* D = dG.data() + k * qq;
                dv[(size_t)k] =
                    same ? quadratic(D, zd.data(), q) : quadratic(D, za.data(), q) + quadratic(D, zb.data(), q);
                break;
              }
              case kBlock:
                dvUnit[(size_t)k] = R.derivative(groupOf[(size_t)k], inBlock[(size_t)k], A, B, sameR);
                dv[(size_t)k] = R.phi * dvUnit[(size_t)k];
                break;
              case kScale: dv[(size_t)k] = vR; break;
              default: dv[(size_t)k] = 0; break;
            }
            addPairGradient(gradLogDet, gradQuad, shares, nc, k, s1, s2, wgt * dv[(size_t)k] / v,
                            -wgt * (d / v) * (d / v) * dv[(size_t)k]);
          }
          if (level < 3) continue;
          for (int64_t k = 0; k < nc; k++)
            for (int64_t l = k; l < nc; l++) {
              const double t = wgt * (dv[(size_t)k] / v) * (dv[(size_t)l] / v);
              const int64_t at = l * (l + 1) / 2 + k;
              // v is linear in the G-side parameters; the residual block's
              // elements carry their own second derivatives, and the scale
              // multiplies them.
              const int32_t kk = kind[(size_t)k], kl = kind[(size_t)l];
              double d2v = 0;
              if (kk == kBlock && kl == kBlock && groupOf[(size_t)k] == groupOf[(size_t)l])
                d2v = R.phi * R.second(groupOf[(size_t)k], inBlock[(size_t)k], inBlock[(size_t)l], A, B, sameR);
              else if (kk == kBlock && kl == kScale) d2v = dvUnit[(size_t)k];
              else if (kk == kScale && kl == kBlock) d2v = dvUnit[(size_t)l];
              hessLogDet[(size_t)at] += wgt * d2v / v - t;
              if (!c->expectedHessian)
                hessQuad[(size_t)at] += 2 * wgt * (d / v) * (d / v) * dv[(size_t)k] * dv[(size_t)l] / v -
                                        wgt * (d / v) * (d / v) * d2v;
            }
          if (variability) {
            // The pair's score of -2 log of its likelihood.
            for (int64_t k = 0; k < nc; k++) pairScores.push_back(wgt * (dv[(size_t)k] / v - (d / v) * (d / v) * dv[(size_t)k]));
            // Its record: the observations, their frequencies, v, the
            // covariance of their standardized residuals and their
            // variances, the derivatives of v.
            std::fill(record.begin(), record.end(), 0.0);
            record[0] = (double)a;
            record[1] = (double)b;
            record[2] = c->freq[a];
            record[3] = c->freq[b];
            record[4] = v;
            record[5] =
                (same ? bilinear(w->gFull, za.data(), zb.data(), q) : 0.0) + R.phi * R.covariance(A, B, sameR);
            record[6] = quadratic(w->gFull, za.data(), q) + R.phi * R.variance(A);
            record[7] = quadratic(w->gFull, zb.data(), q) + R.phi * R.variance(B);
            for (int64_t k = 0; k < nc; k++) record[(size_t)(8 + k)] = dv[(size_t)k];
            if (store.add(record.data()) != 0) return 6;
          }
        }
      }
      if (variability && store.endObservation(a) != 0) return 6;
    }
  c->pairWeightTotal = N;
  c->pairCount = pairs;
  objective += N * kLog2Pi;
  if (c->profiledScale) {
    if (N <= 0) {
      pb->objective = kTvlFailedObjective;
      return 12;
    }
    c->scale = Q / N;
    c->invScale = c->scale > (s->singular > 0 ? s->singular : 0) ? 1 / c->scale : 0;
    objective += N + N * std::log(c->scale);
  }
  pb->objective = objective;
  storeDerivatives(pb, c, level, nc, N, gradLogDet, gradQuad, hessLogDet, hessQuad);
  if (level >= 3) {
    if (variability) {
      c->pairCount = pairs;
      std::vector<int64_t> subjectOf((size_t)w->observations);
      for (int64_t i = 0; i < w->subjects; i++)
        for (int64_t o = w->subjectStart[i]; o < w->subjectStart[i + 1]; o++) subjectOf[(size_t)o] = i;
      if (store.variability(nc, subjectOf.data(), c->pairVariability) != 0) return 6;
      store.close();
      // The sum over pairs of their score outer products.
      std::memset(c->variability, 0, sizeof(double) * (size_t)(nc * (nc + 1) / 2));
      for (size_t p = 0; p + (size_t)nc <= pairScores.size(); p += (size_t)nc)
        for (int64_t k = 0; k < nc; k++)
          for (int64_t l = k; l < nc; l++)
            c->variability[l * (l + 1) / 2 + k] += pairScores[p + (size_t)k] * pairScores[p + (size_t)l];
    }
  }
  return 0;
}

int32_t tvlcl(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  TvlLapWork* w = s->lapWork;
  const bool inside = !pb->lower || !pb->upper || tvlbdv(pb->point, pb->lower, pb->upper, pb->parmCount) == 0;
  const int32_t level = s->fitDerivLevel;
  if (inside && (level < 1 || level > 3)) return 0;
  if (inside) {
    for (int64_t k = 0; k < w->covCount && k < pb->parmCount; k++) s->covParmVector[k] = pb->point[k];
    if (CLObjGradHess(s) == 0) return 0;
  }
  pb->objective = kTvlFailedObjective;
  return level <= 1 ? 12 : level == 2 ? 13 : 14;
}

int32_t tvlCompositeSubjectGradients(TvlProcState* s, int32_t m, double* out) {
  TvlParmBlock* pb = s->parmBlock;
  TvlLapWork* w = s->lapWork;
  TvlCompositeSettings* c = settingsOf(s);
  if (!pb || !w || !c || !pb->gradient || w->subjects <= 0) return 12;
  const int64_t S = w->subjects, nc = w->covCount;
  for (int64_t k = 0; k < S * m; k++) out[k] = qorMissing();
  std::vector<double> shares((size_t)(S * 2 * (nc > 0 ? nc : 1)), 0.0);
  std::vector<double> gradient(pb->gradient, pb->gradient + pb->parmCount);
  const double objective = pb->objective, scale = c->scale, invScale = c->invScale;
  // The optimization ran over the parameters divided by a profiled scale;
  // the fit's end multiplied them back.
  std::vector<double> point(pb->point, pb->point + pb->parmCount), theta;
  if (s->covParmVector) theta.assign(s->covParmVector, s->covParmVector + s->covParmCount);
  const double phi = s->currentScale;
  const bool divide = c->profiledScale && phi > 0 && !s->profiledForm;
  const int32_t count = (int32_t)(s->covParmCount + s->profiledParmCount);
  if (divide) tvlsth(s, count, 'r', 1, phi);
  const int32_t level = s->fitDerivLevel;
  s->fitDerivLevel = 2;
  c->subjectShares = shares.data();
  const int32_t rc = tvlcl(s);
  c->subjectShares = nullptr;
  s->fitDerivLevel = level;
  if (divide) tvlsth(s, count, 'm', 0, phi);
  std::copy(point.begin(), point.end(), pb->point);
  std::copy(theta.begin(), theta.end(), s->covParmVector);
  if (rc == 0) {
    // The quadratic part is over the profiled scale, as in the gradient.
    const double q = c->profiledScale ? c->invScale : 1.0;
    for (int64_t i = 0; i < S; i++)
      for (int64_t k = 0; k < nc && k < m; k++)
        out[i * m + k] = shares[(size_t)(i * 2 * nc + k)] + q * shares[(size_t)(i * 2 * nc + nc + k)];
  }
  std::copy(gradient.begin(), gradient.end(), pb->gradient);
  pb->objective = objective;
  c->scale = scale;
  c->invScale = invScale;
  return rc;
}

void tvlCompositeLinearize(TvlProcState* s) {
  // A multinomial response's solve left the next point in the work.
  if (s->distCode == 14) return;
  const int64_t p = s->xColumns;
  if (!s->beta) s->beta = tvlNew<double>(p + 1);
  for (int64_t j = 0; j < p; j++) {
    const bool estimated = !s->pivotFlags || s->pivotFlags[j] == '1';
    s->beta[j] = estimated && s->fixedSolution ? s->fixedSolution[j] : 0.0;
  }
  TvlLapWork* w = s->lapWork;
  const int64_t n = w->subjects * w->q;
  const bool solved = s->ebeSolutions && s->reNumTotal == n && s->subjectRandomColumns == w->q;
  for (int64_t k = 0; k < n; k++) w->ebe[k] = solved ? s->ebeSolutions[k] : 0.0;
  if (s->gamma && solved) std::copy(s->ebeSolutions, s->ebeSolutions + n, s->gamma);
}

void tvlCompositeStrategy(TvlProcState* s) {
  // The solves of the linearized model use the W transform when the
  // residual side is plain (no R-side parameters, the scale profiled or
  // absent), else the Q transform; W also needs G-side blocks.
  const bool plain = s->rSideParms == 0 && (s->scaleHandling == 0 || s->scaleHandling == 2);
  const bool primary = s->subjectIndex && s->subjectIndex->primary >= 0;
  s->likeStrategy = plain ? TVL_STRATEGY_W : TVL_STRATEGY_Q;
  s->strategySubCode = plain ? (primary ? 1 : 2) : 0;
  tvlKeepWTransform(s);
}

int32_t tvlcldr(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  // A multinomial response's fixed effects are the point's (thresholds and
  // slopes, or category blocks), which its solves leave in the work.
  const TvlCompositeSettings* settings = settingsOf(s);
  const bool multinomial = settings && settings->categoryRows > 0 && s->lapWork;
  double* fixed = multinomial ? s->lapWork->curParms : s->fixedSolution;
  const int64_t p = multinomial ? tvlLapMultinomialCount(s) : s->xColumns, n = pb->parmCount;
  std::vector<double> savedFixed(fixed, fixed + p), savedParms(pb->point, pb->point + n);
  // The outer limit: MAXOPT= when given, else 20; one more loop than it (a
  // limit of 0 runs one, a negative one none).
  const double limit = !qorIsMissing(s->maxOpt) ? s->maxOpt : 20.0;
  const int64_t loops = (int64_t)(limit + 1.0);
  const double relTol = s->pconv > 0 ? s->pconv : 1e-8;
  const bool haveAbs = s->absPconv > 0 && !qorIsMissing(s->absPconv);
  const double single = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  const bool plain = residualBlock(s) == nullptr;
  tvlCompositeStrategy(s);
  s->wtransReady = 0;
  bool converged = false;
  int64_t i = 0;
  for (; i < loops; i++) {
    const int32_t r = s->nloOps && s->nloOps->slot[1] ? s->nloOps->slot[1](s->nloBridge) : 0;
    if (r == 10) {
      // Damped: 0.2 times (the saved plus the new parameters), as the
      // method defines it (not their mean).
      for (int64_t j = 0; j < n; j++) pb->point[j] = 0.2 * (savedParms[(size_t)j] + pb->point[j]);
      // Re-evaluated there: with gradient when the residual side is plain,
      // else at the current level as a re-evaluation (evalKind 3, kept when
      // it fails).
      int32_t rc;
      if (plain) {
        const int32_t saved = s->fitDerivLevel;
        s->fitDerivLevel = 2;
        rc = tvlcl(s);
        s->fitDerivLevel = saved;
      } else {
        const int32_t kind = pb->evalKind;
        s->wtransReady = 0;
        pb->evalKind = 3;
        rc = tvlcl(s);
        if (rc == 0) pb->evalKind = kind;
      }
      if (rc != 0) break;
    } else if (!((r >= 1 && r <= 9) || r == -8)) {
      if (!tvlCompositeSolvers.startValues || tvlCompositeSolvers.startValues(s) != 0) {
        xpmlog(839, 83, (int64_t)pb->iterations);
        break;
      }
      // The new starting values are the point of the next solve.
      for (int64_t k = 0; k < s->covParmCount && k < n; k++) pb->point[k] = s->covParmVector[k];
    }
    pb->keepSolutions = 0;
    pb->evalKind = 1;
    if (!tvlCompositeSolvers.solve || tvlCompositeSolvers.solve(s) != 0) break;
    if (pb->gradient && pb->prevGradient) std::memcpy(pb->prevGradient, pb->gradient, sizeof(double) * (size_t)n);
    int16_t absolute = 0;
    double c1 = tvlcpp(single, savedFixed.data(), fixed, (int32_t)p, &absolute);
    double c2 = tvlcpp(single, savedParms.data(), pb->point, (int32_t)n, &absolute);
    pb->change = std::fmax(c1, c2);
    converged = absolute ? pb->change < (haveAbs ? s->absPconv : relTol) : pb->change < relTol;
    if (!converged && haveAbs) {
      absolute = 1;
      c1 = tvlcpp(single, savedFixed.data(), fixed, (int32_t)p, &absolute);
      c2 = tvlcpp(single, savedParms.data(), pb->point, (int32_t)n, &absolute);
      pb->change = std::fmax(c1, c2);
      converged = pb->change < s->absPconv;
    }
    pb->iterations = (int32_t)i;
    tvlittb(s);
    std::copy(fixed, fixed + p, savedFixed.begin());
    std::copy(pb->point, pb->point + n, savedParms.begin());
    if (converged) break;
    // The pseudo-data of the new linearization; the G side and the W
    // records are rebuilt at the next evaluation.
    s->wtransReady = 0;
    tvlCompositeLinearize(s);
    if (tvlCompositePseudoData(s) != 0) break;
  }
  tvlIterHistoryClose(s);
  // The objective and the profiled scale at the final point (the run's
  // last evaluation may have been a trial point).
  if (converged) {
    const int32_t level = s->fitDerivLevel;
    s->fitDerivLevel = 1;
    tvlcl(s);
    s->fitDerivLevel = level;
  }
  // The profiled scale of the pairs is the scale of the fit.
  TvlCompositeSettings* c = settingsOf(s);
  if (c && c->profiledScale && c->scale > 0) {
    s->currentScale = c->scale;
    s->invScale = c->invScale;
  }
  // Whether G is positive definite at the final parameters (pdG of the
  // convergence status): from its factor; the next user rebuilds the set.
  TvlMatrixCache* g = s->matrixCache;
  if (g && g->gBlockCount > 0 && s->covParmVector) {
    g->gStateA = 17;
    tvlgc(s, 2);
    g->gStateA = 17;
  }
  // The status and the reason of the ConvergenceStatus table, as every
  // driver of its own loop leaves them: 102 or 103 when converged (103 when
  // the relative change did not pass), 104 otherwise.
  // A report of its own: the bridge's last one describes an inner run.
  TvlRunReport* report = tvlNew<TvlRunReport>();
  s->runReport = report;
  report->technique = s->nloBridge ? s->nloBridge->technique : 0;
  report->iteration = pb->iterations;
  int32_t rc = converged ? 0 : -8;
  if (!converged) pb->iterations = (int32_t)(i - 1);
  tvlcnt(s, (int32_t)(converged ? i + 1 : i), converged ? 1 : 0, &rc, 0, report);
  return converged ? 0 : -8;
}

int32_t tvlCompositeMultinomialFinish(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const int32_t mf = tvlLapMultinomialCount(s);
  if (!w || !pb || mf <= 0 || !s->fixedSolution) return 2;
  const int64_t c = w->covCount, q = w->q, N = w->subjects, n = w->parmCount;
  for (int64_t k = 0; k < c && k < pb->parmCount; k++) s->covParmVector[k] = pb->point[k];
  // The equations of the last linearization at the estimates: the fit's
  // fixed effects and solutions were made by them.
  TvlMultiPlFinal final;
  final.covBeta = tvlNew<double>((int64_t)mf * (mf + 1) / 2 + 1);
  final.ebeVariance = tvlNew<double>(N * q + 1);
  std::fill(w->ebeDerivs, w->ebeDerivs + N * n * q, 0.0);
  final.inverses = w->inverses;
  final.derivatives = w->ebeDerivs;
  final.derivativeRows = n;
  std::vector<double> beta((size_t)mf), u((size_t)(N * q + 1));
  const int32_t rc = tvlMultinomialPlSolve(s, beta.data(), u.data(), &final);
  if (rc != 0) return rc;
  // The fixed effects and their covariance in the full column layout.
  std::vector<int64_t> layout((size_t)w->fixedCount + 1);
  const int64_t p = tvlLapFixedLayout(s, layout.data());
  double* covB = tvlNew<double>(p * (p + 1) / 2 + 1);
  for (int64_t j = 0; j < p; j++) s->fixedSolution[j] = 0;
  for (int32_t a = 0; a < mf; a++) s->fixedSolution[layout[(size_t)a]] = w->curParms[a];
  Unpack(s, final.covBeta, covB, nullptr, 0);
  s->covB = covB;
  s->covbPrint = covB;
  s->packedFixed = 0;
  // The pairs give the covariance parameters no standard errors.
  s->asyCov = nullptr;
  s->ebeSolutions = w->ebe;
  s->ebeCov = final.ebeVariance;
  // The covariance of all parameters: the fixed effects' block.
  if (!w->cov) w->cov = tvlNew<double>(n * (n + 1) / 2 + 1);
  std::fill(w->cov, w->cov + n * (n + 1) / 2, 0.0);
  for (int64_t a = 0; a < mf; a++)
    for (int64_t b = 0; b <= a; b++) w->cov[lapAt(a, b)] = final.covBeta[lapAt(a, b)];
  w->afterFitDone = 1;
  return 0;
}
