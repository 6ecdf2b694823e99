// The rows of a multinomial observation (see the header).
#include "outdata/tvl_output_multinomial.h"

#include <cmath>
#include <cstring>

#include "covariance/tvl_obs_variance.h"
#include "inference/tvl_inference.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "links/tvl_links.h"
#include "loader/tvl_multinomial_rows.h"
#include "outdata/tvl_outdata.h"
#include "state/tvl_step.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

bool missing(double v) { return qorIsMissing(v); }

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Below this a probability's exponential is taken as 0.
const double kExpFloor = -708.3964185;

double dot(const double* a, const double* b, int64_t n) {
  double v = 0;
  for (int64_t j = 0; j < n; j++) v += a[j] * b[j];
  return v;
}

}  // namespace

TvlOutMulti* tvlOutMultiNew(TvlProcState* s) {
  if (s->distCode != 14 || !s->response || s->response->levelCount < 2) return nullptr;
  TvlOutMulti* m = tvlNew<TvlOutMulti>();
  const TvlMultinomialRec* rec = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  m->categories = s->response->levelCount;
  m->rows = s->cumulative ? m->categories - 1 : m->categories;
  m->reference = rec ? rec->reference : m->categories - 1;
  m->columns = s->designColumns;
  m->x = tvlNew<double>(m->rows * m->columns + 1);
  m->eta = tvlNew<double>(m->rows + 1);
  m->pi = tvlNew<double>(m->rows + 1);
  m->V = tvlNew<double>((int64_t)m->rows * (m->rows + 1) / 2 + 1);
  m->xv = tvlNew<double>(m->columns + 1);
  if (s->lapWork && !s->cumulative) m->z = tvlNew<double>(s->lapWork->q + 1);
  return m;
}

bool tvlOutMultiPrepare(TvlOutPass* P, TvlOutMulti* m, const TvlOutRow* row) {
  TvlProcState* s = P->s;
  const int64_t p = s->xColumns, u = m->columns;
  const double* b = s->fixedSolution;
  if (!b || !row->x || missing(row->offset)) return false;
  std::memset(m->x, 0, sizeof(double) * (size_t)(m->rows * u));
  for (int32_t k = 0; k < m->rows; k++) {
    double* xk = m->x + k * u;
    if (s->cumulative) {
      // The category's threshold stands in for the intercept.
      xk[k] = 1;
      for (int64_t j = 1; j < p; j++) xk[m->rows - 1 + j] = row->x[j];
    } else if (k != m->reference) {
      const int32_t block = k < m->reference ? k : k - 1;
      for (int64_t j = 0; j < p; j++) xk[block * p + j] = row->x[j];
    }
    for (int64_t j = 0; j < p; j++)
      if (missing(row->x[j])) return false;
    // The fit adds the offset to every category's predictor, the
    // reference's included: the probabilities are the fit's.
    const bool predictor = s->cumulative || k != m->reference;
    m->eta[k] = (predictor ? dot(xk, b, u) : 0) + row->offset;
    if (m->eta[k] > kTvlLinpLimit) return false;
  }
  if (s->cumulative) return true;
  // The probabilities: the program's mean of every category's predictor,
  // normalized over the categories.
  double D = 0;
  for (int32_t k = 0; k < m->rows; k++) {
    const double mu = tvlmuet(s, nullptr, nullptr, m->eta[k]);
    if (missing(mu)) return false;
    m->pi[k] = mu;
    D += mu;
  }
  if (!(D > P->tolS)) return false;
  for (int32_t k = 0; k < m->rows; k++) m->pi[k] /= D;
  // The covariance of the predictors, X C X' over the category rows.
  if (P->covariance)
    for (int32_t i = 0; i < m->rows; i++) {
      const double* xi = m->x + i * u;
      for (int64_t a = 0; a < u; a++) {
        double v = 0;
        for (int64_t c = 0; c < u; c++) v += P->covariance[packedAt(a, c)] * xi[c];
        m->xv[a] = v;
      }
      for (int32_t j = 0; j <= i; j++) m->V[packedAt(i, j)] = dot(m->xv, m->x + j * u, u);
    }
  return true;
}

void tvlOutMultiRow(TvlOutPass* P, TvlOutMulti* m, const TvlOutRow* row, int32_t k, double* st) {
  TvlOutRow r = *row;
  r.x = m->x + k * m->columns;
  r.etaM = m->eta[k];
  r.y = qorMissing();
  r.offset = 0;
  // A generalized logit's category has random effects of its own (GROUP=
  // the response): the observation's row, its category's, moved to the
  // block of category k, and their solutions.
  const TvlLapWork* w = P->s->lapWork;
  if (m->z && w && w->ebe && row->z && row->blupValid && row->subject >= 0 && !missing(row->y) &&
      tvlMultiCategoryZ(P->s, row->z, (int32_t)row->y, k, m->z)) {
    r.z = m->z;
    double zg = 0;
    for (int64_t e = 0; e < w->q; e++) zg += m->z[e] * w->ebe[row->subject * w->q + e];
    r.zGamma = zg;
  }
  // The linear-scale statistics, and the cumulative probability through the
  // link as for any other model.
  tvlOutRowStatistics(P, &r, st);
  if (P->s->cumulative) return;
  // The category's probability and its delta-method standard error.
  const double pi = m->pi[k];
  double se = qorMissing();
  if (P->covariance) {
    double q = 0;
    for (int32_t i = 0; i < m->rows; i++) {
      const double gi = i == k ? pi * (1 - pi) : -pi * m->pi[i];
      for (int32_t j = 0; j < m->rows; j++) {
        const double gj = j == k ? pi * (1 - pi) : -pi * m->pi[j];
        q += gi * m->V[packedAt(i, j)] * gj;
      }
    }
    se = q > 0 ? std::sqrt(q) : 0;
  }
  double lower = qorMissing(), upper = qorMissing();
  if (P->needMeanLimits && !missing(se)) {
    const double level = 1 - P->alpha / 2;
    double quantile = qorMissing();
    if (missing(P->df)) quantile = zprobit(level);
    else if (zqt(&quantile, level, P->df) != 0) quantile = qorMissing();
    if (!missing(quantile)) {
      const double a = se * quantile;
      lower = std::fmax(0.0, pi - a);
      upper = std::fmin(1.0, pi + a);
    }
  }
  for (int32_t side = 0; side < 2; side++) {
    st[TVL_S_PREDMU_PA + side] = pi;
    if (!missing(st[TVL_S_STDERRMU_PA + side]) || P->requested[TVL_S_STDERRMU_PA] || P->requested[TVL_S_STDERRMU])
      st[TVL_S_STDERRMU_PA + side] = se;
    if (P->needMeanLimits) {
      st[TVL_S_LCLMU_PA + side] = lower;
      st[TVL_S_UCLMU_PA + side] = upper;
    }
  }
}
