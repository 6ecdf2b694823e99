// The multinomial rows of the Laplace and quadrature evaluations. An
// observation's log probability depends on a few linear predictors (a
// cumulative model: the two cumulative predictors around its category; a
// generalized logit: one per category but the reference one); the
// derivatives of the log probability in those predictors, up to the third,
// are carried to the parameters and the random effects through each
// predictor's coefficients.
#include "laplace/tvl_lap_multinomial.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "fixed/tvl_fixed_likelihood.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_multinomial_rows.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

const double kExpCut = -708.3964185;

// The model's layout, the same for every observation.
struct Layout {
  int32_t K = 0, reference = 0, cumulative = 0;
  int64_t p = 0, m = 0, q = 0, blockSize = 0;  // blockSize: random effects per category (generalized logit)
  int32_t blocks = 0;                           // C, or C - 1 without a block for the reference category
  int64_t columns = 0;                          // non-singular columns of a block (generalized logit)
  std::vector<int32_t> column;                  // design column -> its position in a block, or slope index; -1
  bool allEffects = false;                      // the effects the point leaves out (a variance at 0) count too
};

bool layoutOf(TvlProcState* s, Layout* L) {
  const TvlMultinomialRec* r = tvlMultiSetup(s);
  const TvlLapWork* w = s->lapWork;
  if (!r || r->categories < 2 || s->xColumns < 1) return false;
  L->K = r->categories;
  L->reference = r->reference;
  L->cumulative = r->cumulative;
  L->p = s->xColumns;
  L->q = w ? w->q : (s->q > 0 ? s->q : 1);
  L->m = w ? w->parmCount : 0;
  L->column.assign((size_t)L->p, -1);
  int32_t k = 0;
  for (int64_t j = L->cumulative ? 1 : 0; j < L->p; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') L->column[(size_t)j] = k++;
  L->columns = k;
  if (!L->cumulative) {
    // A G-side statement with GROUP= the response has a block for every
    // category, the reference one's without data.
    bool byCategory = false;
    for (int32_t r = 0; r < s->randomRecordCount; r++) {
      const TvlRandomEffect* e = &s->randomRecords[r];
      if (e->side == 0 && e->lastOfStatement && e->groupLevels == L->K && e->zColsTotal == L->q) byCategory = true;
    }
    L->blocks = byCategory ? L->K : L->K - 1;
    if (L->q % L->blocks != 0) return false;
    L->blockSize = L->q / L->blocks;
  }
  return true;
}

// The random-effect block of category k.
int32_t blockOf(const Layout& L, int32_t k) {
  if (L.blocks == L.K) return k;
  return k < L.reference ? k : k > L.reference ? k - 1 : 0;
}

// One linear predictor's coefficients over the joint vector (the m
// parameters, then the q random effects).
typedef std::vector<std::pair<int64_t, double>> Coefficients;

// The observation's predictors and the derivatives of a ln p_c in them.
struct Terms {
  int32_t n = 0;
  Coefficients coef[2];
  std::vector<Coefficients> many;  // generalized logit: C - 1 predictors
  double l = 0;
  std::vector<double> l1, l2, l3;  // n, n x n, n x n x n
  const Coefficients& of(int32_t j) const { return many.empty() ? coef[j] : many[(size_t)j]; }
};

// F and its first three derivatives at eta for the cumulative links.
bool cdf(int32_t link, double eta, double* F) {
  switch (link) {
    case 10: {  // probit
      const double phi = 0.3989422804014327 * std::exp(-0.5 * eta * eta);
      F[0] = 0.5 * std::erfc(-eta * 0.7071067811865476);
      F[1] = phi;
      F[2] = -eta * phi;
      F[3] = (eta * eta - 1) * phi;
      return true;
    }
    case 12: {  // complementary log-log: 1 - exp(-exp(eta))
      const double t = std::exp(eta), d = t * std::exp(-t);
      F[0] = -std::expm1(-t);
      F[1] = d;
      F[2] = d * (1 - t);
      F[3] = d * ((1 - t) * (1 - t) - t);
      return std::isfinite(t);
    }
    case 13: {  // log-log: exp(-exp(-eta))
      const double t = std::exp(-eta), d = t * std::exp(-t);
      F[0] = std::exp(-t);
      F[1] = d;
      F[2] = d * (t - 1);
      F[3] = d * ((t - 1) * (t - 1) - t);
      return std::isfinite(t);
    }
    default: {  // logit
      const double e = std::exp(-std::fabs(eta));
      const double f = eta >= 0 ? 1 / (1 + e) : e / (1 + e);
      const double d = f * (1 - f);
      F[0] = f;
      F[1] = d;
      F[2] = d * (1 - 2 * f);
      F[3] = d * (1 - 6 * f + 6 * f * f);
      return true;
    }
  }
}

// The derivatives of ln p for p = sum_j P_j(eta_j), each P_j of its own
// predictor (P1, P2, P3 its derivatives).
void logOfSeparable(double p, const double* P1, const double* P2, const double* P3, Terms* t) {
  const int32_t n = t->n;
  for (int32_t j = 0; j < n; j++) {
    t->l1[(size_t)j] = P1[j] / p;
    for (int32_t i = 0; i < n; i++) {
      t->l2[(size_t)(j * n + i)] = (j == i ? P2[j] / p : 0) - P1[j] * P1[i] / (p * p);
      for (int32_t h = 0; h < n; h++) {
        double v = 2 * P1[j] * P1[i] * P1[h] / (p * p * p);
        if (j == i && i == h) v += P3[j] / p;
        if (j == i) v -= P2[j] * P1[h] / (p * p);
        if (j == h) v -= P2[j] * P1[i] / (p * p);
        if (i == h) v -= P2[i] * P1[j] / (p * p);
        t->l3[(size_t)((j * n + i) * n + h)] = v;
      }
    }
  }
}

// The observation's terms at u; false when it fails. level 1 first
// derivatives, 2 second, 3 third.
bool evaluate(TvlProcState* s, const Layout& L, int64_t o, const double* u, int32_t level, Terms* t) {
  const TvlLapWork* w = s->lapWork;
  const double* x = w->xRows + o * L.p;
  // Every Z column; an effect the point leaves out enters no predictor.
  const double* z = (w->zRowsAll ? w->zRowsAll : w->zRows) + o * L.q;
  auto in = [&](int64_t e) { return L.allEffects || !tvlLapIsNullEffect(s, e); };
  const double* rec = w->records + o * w->recordDoubles;
  const double* beta = w->curParms;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  const double cell = rec[s->recordResponse];
  if (!(cell >= 0 && cell < L.K)) return false;
  const int32_t c = (int32_t)cell;
  const double W = s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0;
  const double Fq = s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0;
  // The observation's level-weight factor w_o multiplies its terms as the
  // weight and the frequency do.
  const double a = W * Fq * (w->obsFactor ? w->obsFactor[o] : 1.0);
  const double offset = s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0;
  const int64_t m = L.m;
  if (L.cumulative) {
    const int32_t C1 = L.K - 1;
    double xb = offset, zu = 0;
    for (int64_t j = 1; j < L.p; j++)
      if (L.column[(size_t)j] >= 0) xb += x[j] * beta[C1 + L.column[(size_t)j]];
    for (int64_t e = 0; e < L.q; e++)
      if (in(e)) zu += z[e] * u[e];
    // The predictors eta_c (when c is not the last category) and
    // eta_(c-1) (when it is not the first): p = F(eta_c) - F(eta_(c-1)).
    int32_t thresholds[2];
    double sign[2];
    t->n = 0;
    if (c < C1) thresholds[t->n] = c, sign[t->n++] = 1;
    if (c > 0) thresholds[t->n] = c - 1, sign[t->n++] = -1;
    double p = c < C1 ? 0.0 : 1.0, P1[2], P2[2], P3[2];
    t->many.clear();
    for (int32_t j = 0; j < t->n; j++) {
      double F[4];
      if (!cdf(s->linkCode, beta[thresholds[j]] + xb + zu, F)) return false;
      p += sign[j] * F[0];
      P1[j] = sign[j] * F[1];
      P2[j] = sign[j] * F[2];
      P3[j] = sign[j] * F[3];
      Coefficients& k = t->coef[j];
      k.clear();
      if (level >= 1) {
        k.emplace_back(thresholds[j], 1.0);
        for (int64_t i = 1; i < L.p; i++)
          if (L.column[(size_t)i] >= 0 && x[i] != 0) k.emplace_back(C1 + L.column[(size_t)i], x[i]);
        for (int64_t e = 0; e < L.q; e++)
          if (z[e] != 0 && in(e)) k.emplace_back(m + e, z[e]);
      }
    }
    if (!(p >= tol)) return false;
    t->l = a * std::log(p);
    if (level >= 1) {
      const size_t n = (size_t)t->n;
      t->l1.assign(n, 0.0);
      t->l2.assign(n * n, 0.0);
      t->l3.assign(n * n * n, 0.0);
      logOfSeparable(p, P1, P2, P3, t);
    }
  } else {
    // eta_k = x'beta_k + z'u_k for the categories but the reference one.
    const int32_t K = L.K, r = L.reference;
    const int64_t bs = L.blockSize;
    const double* zc = z + blockOf(L, c) * bs;
    // The reference category's predictor is the offset alone.
    std::vector<double> eta((size_t)K, offset), prob((size_t)K);
    t->n = K - 1;
    t->many.assign((size_t)t->n, Coefficients());
    for (int32_t k = 0, b = 0; k < K; k++) {
      if (k == r) continue;
      double v = offset;
      for (int64_t j = 0; j < L.p; j++)
        if (L.column[(size_t)j] >= 0) v += x[j] * beta[b * L.columns + L.column[(size_t)j]];
      const int64_t ub = blockOf(L, k) * bs;
      for (int64_t e = 0; e < bs; e++)
        if (in(ub + e)) v += zc[e] * u[ub + e];
      eta[(size_t)k] = v;
      if (level >= 1) {
        Coefficients& coef = t->many[(size_t)b];
        for (int64_t j = 0; j < L.p; j++)
          if (L.column[(size_t)j] >= 0 && x[j] != 0) coef.emplace_back(b * L.columns + L.column[(size_t)j], x[j]);
        for (int64_t e = 0; e < bs; e++)
          if (zc[e] != 0 && in(ub + e)) coef.emplace_back(m + ub + e, zc[e]);
      }
      b++;
    }
    const double pc = tvlGlogitProb(eta.data(), K, c, tol, prob.data());
    if (qorIsMissing(pc) || !(pc >= tol)) return false;
    t->l = a * std::log(pc);
    if (level >= 1) {
      const int32_t n = t->n;
      std::vector<double> pb((size_t)n);
      int32_t cb = -1;
      for (int32_t k = 0, b = 0; k < K; k++) {
        if (k == r) continue;
        if (k == c) cb = b;
        pb[(size_t)b++] = prob[(size_t)k];
      }
      t->l1.assign((size_t)n, 0.0);
      t->l2.assign((size_t)(n * n), 0.0);
      t->l3.assign((size_t)(n * n * n), 0.0);
      // l_j = [j = c] - p_j; l_ji = -p_j ([j = i] - p_i);
      // l_jih = -p_j ([j = h] - p_h)([j = i] - p_i) + p_j p_i ([i = h] - p_h).
      for (int32_t j = 0; j < n; j++) {
        const double pj = pb[(size_t)j];
        t->l1[(size_t)j] = (j == cb ? 1.0 : 0.0) - pj;
        for (int32_t i = 0; i < n; i++) {
          const double pi = pb[(size_t)i];
          t->l2[(size_t)(j * n + i)] = -pj * ((j == i ? 1.0 : 0.0) - pi);
          for (int32_t h = 0; h < n; h++) {
            const double ph = pb[(size_t)h];
            t->l3[(size_t)((j * n + i) * n + h)] =
                -pj * ((j == h ? 1.0 : 0.0) - ph) * ((j == i ? 1.0 : 0.0) - pi) + pj * pi * ((i == h ? 1.0 : 0.0) - ph);
          }
        }
      }
    }
  }
  if (level >= 1) {
    const size_t n = (size_t)t->n;
    for (size_t k = 0; k < n; k++) t->l1[k] *= a;
    for (size_t k = 0; k < n * n; k++) t->l2[k] *= a;
    for (size_t k = 0; k < n * n * n; k++) t->l3[k] *= a;
  }
  return true;
}

}  // namespace

int32_t tvlLapMultinomialCount(TvlProcState* s) {
  Layout L;
  TvlLapWork* saved = s->lapWork;
  s->lapWork = nullptr;
  const bool ok = layoutOf(s, &L);
  s->lapWork = saved;
  if (!ok) return -1;
  return (int32_t)(L.cumulative ? L.K - 1 + L.columns : (int64_t)(L.K - 1) * L.columns);
}

double GradParmUMult(TvlProcState* s, int64_t o, const double* u, double* parmOut, double* effectOut) {
  Layout L;
  Terms t;
  const bool derivs = parmOut || effectOut;
  if (!layoutOf(s, &L) || !evaluate(s, L, o, u, derivs ? 1 : 0, &t)) return NAN;
  for (int32_t j = 0; j < t.n && derivs; j++)
    for (const auto& k : t.of(j)) {
      const double v = t.l1[(size_t)j] * k.second;
      if (k.first < L.m) {
        if (parmOut) parmOut[k.first] += v;
      } else if (effectOut) {
        effectOut[k.first - L.m] += v;
      }
    }
  return t.l;
}

double tvlMultiCondLogLik(TvlProcState* s, int64_t subject, const double* u) {
  const TvlLapWork* w = s->lapWork;
  Layout L;
  if (!layoutOf(s, &L)) return NAN;
  double sum = 0;
  Terms t;
  for (int64_t o = w->subjectStart[subject]; o < w->subjectStart[subject + 1]; o++) {
    if (!evaluate(s, L, o, u, 0, &t)) return NAN;
    sum += t.l;
  }
  return sum;
}

namespace {

int32_t functionalRows(TvlProcState* s, const Layout& L, int64_t subject, double* f, double* g, double* H) {
  const TvlLapWork* w = s->lapWork;
  const double* u = w->ebe + subject * L.q;
  Terms t;
  for (int64_t o = w->subjectStart[subject]; o < w->subjectStart[subject + 1]; o++) {
    if (!evaluate(s, L, o, u, 2, &t)) return 31;
    *f -= t.l;
    for (int32_t j = 0; j < t.n; j++)
      for (const auto& a : t.of(j)) {
        if (a.first < L.m) continue;
        const int64_t e = a.first - L.m;
        g[e] -= t.l1[(size_t)j] * a.second;
        for (int32_t i = 0; i < t.n; i++)
          for (const auto& b : t.of(i)) {
            if (b.first < L.m || b.first - L.m > e) continue;
            H[lapAt(e, b.first - L.m)] -= t.l2[(size_t)(j * t.n + i)] * a.second * b.second;
          }
      }
  }
  return 0;
}

int32_t functionalDer(TvlProcState* s, const Layout& L, int64_t subject, double* gradL, double* gradU, double* cross,
                      double* blocks) {
  const TvlLapWork* w = s->lapWork;
  const int64_t m = L.m, q = L.q, qq = q * (q + 1) / 2;
  std::memset(gradL, 0, sizeof(double) * (size_t)m);
  std::memset(gradU, 0, sizeof(double) * (size_t)q);
  std::memset(cross, 0, sizeof(double) * (size_t)(m * q));
  std::memset(blocks, 0, sizeof(double) * (size_t)((m + q) * qq));
  const double* u = w->ebe + subject * q;
  Terms t;
  for (int64_t o = w->subjectStart[subject]; o < w->subjectStart[subject + 1]; o++) {
    if (!evaluate(s, L, o, u, 3, &t)) return 31;
    const int32_t n = t.n;
    for (int32_t j = 0; j < n; j++) {
      const Coefficients& A = t.of(j);
      for (const auto& k : A) {
        const double v = t.l1[(size_t)j] * k.second;
        if (k.first < m) gradL[k.first] += v;
        else gradU[k.first - m] += v;
      }
      for (int32_t i = 0; i < n; i++) {
        const double l2 = t.l2[(size_t)(j * n + i)];
        for (const auto& k : A) {
          if (k.first >= m) continue;
          for (const auto& e : t.of(i))
            if (e.first >= m) cross[k.first * q + (e.first - m)] += l2 * k.second * e.second;
        }
        for (int32_t h = 0; h < n; h++) {
          const double l3 = t.l3[(size_t)((j * n + i) * n + h)];
          if (l3 == 0) continue;
          for (const auto& k : A)
            for (const auto& a : t.of(i)) {
              if (a.first < m) continue;
              const int64_t ea = a.first - m;
              double* B = blocks + k.first * qq;
              for (const auto& b : t.of(h))
                if (b.first >= m && b.first - m <= ea) B[lapAt(ea, b.first - m)] += l3 * k.second * a.second * b.second;
            }
        }
      }
    }
  }
  return 0;
}

}  // namespace

int32_t tvlMultiFunctionalRows(TvlProcState* s, int64_t subject, double* f, double* g, double* H) {
  Layout L;
  return layoutOf(s, &L) ? functionalRows(s, L, subject, f, g, H) : 31;
}

int32_t MultiFunctionalDer(TvlProcState* s, int64_t subject, double* gradL, double* gradU, double* cross,
                           double* blocks) {
  Layout L;
  return layoutOf(s, &L) ? functionalDer(s, L, subject, gradL, gradU, cross, blocks) : 31;
}

int64_t tvlLapFixedLayout(TvlProcState* s, int64_t* at) {
  const int64_t p = s->xColumns;
  auto used = [&](int64_t j) { return !s->pivotFlags || s->pivotFlags[j] == '1'; };
  Layout L;
  TvlLapWork* saved = s->lapWork;
  s->lapWork = nullptr;
  const bool multinomial = s->distCode == 14 && layoutOf(s, &L);
  s->lapWork = saved;
  int64_t k = 0;
  if (!multinomial) {
    for (int64_t j = 0; j < p; j++)
      if (used(j)) at[k++] = j;
    return p;
  }
  const int64_t C1 = L.K - 1;
  if (L.cumulative) {
    for (int64_t t = 0; t < C1; t++) at[k++] = t;
    for (int64_t j = 1; j < p; j++)
      if (used(j)) at[k++] = C1 - 1 + j;
    return C1 + p - 1;
  }
  for (int64_t b = 0; b < C1; b++)
    for (int64_t j = 0; j < p; j++)
      if (used(j)) at[k++] = b * p + j;
  return C1 * p;
}

int32_t tvlLapMultinomialStart(TvlProcState* s, double* point) {
  const int32_t n = tvlLapMultinomialCount(s);
  const TvlMultinomialRec* r = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  if (n <= 0 || !r || !s->curParms) return 0;
  for (int32_t k = 0; k < n; k++) point[k] = s->curParms[k];
  if (r->cumulative && r->thresholdDesign) {
    const int32_t C1 = r->categories - 1;
    for (int32_t k = 0; k < C1; k++) {
      double t = 0;
      for (int32_t j = 0; j < C1; j++) t += r->thresholdDesign[k * C1 + j] * s->curParms[j];
      point[k] = t;
    }
  }
  return n;
}

double tvlMultiNullVarianceGradient(TvlProcState* s, int64_t i, const double* dGDiag) {
  TvlLapWork* w = s->lapWork;
  const int64_t m = w->parmCount, q = w->q, qq = q * (q + 1) / 2;
  std::vector<double> gradL((size_t)m), g((size_t)q), cross((size_t)(m * q)), blocks((size_t)((m + q) * qq));
  std::vector<double> gRows((size_t)q, 0.0), A((size_t)qq, 0.0);
  double f = 0;
  // The derivatives with the left-out effects in (they are 0).
  Layout L;
  if (!layoutOf(s, &L)) return NAN;
  L.allEffects = true;
  if (functionalDer(s, L, i, gradL.data(), g.data(), cross.data(), blocks.data()) != 0 ||
      functionalRows(s, L, i, &f, gRows.data(), A.data()) != 0)
    return NAN;
  // A = -d2l/du du', g = dl/du; J the left-out effects of this variance,
  // o the others with H_oo^-1 from the subject's inverse:
  //   1/2 [ sum_J D (-g^2 + A_JJ - A_Jo H_oo^-1 A_oJ) - tr(H_oo^-1 dA_oo) ],
  // dA_oo the change of -A_oo along du = (D g_J, -H_oo^-1 A_oJ D g_J).
  const double* Hinv = w->inverses + i * qq;
  std::vector<double> dense((size_t)(q * q)), du((size_t)q);
  for (int64_t a = 0; a < q; a++)
    for (int64_t b = 0; b < q; b++) dense[(size_t)(a * q + b)] = A[lapAt(a, b)];
  // dense is symmetric: its rows are its columns.
  std::vector<int64_t> column((size_t)q);
  for (int64_t a = 0; a < q; a++) column[(size_t)a] = a;
  double value = tvlLapNullVarianceTerms(s, dGDiag, g.data(), dense.data(), column.data(), Hinv, du.data());
  std::vector<char> other((size_t)q);
  for (int64_t a = 0; a < q; a++) other[(size_t)a] = !tvlLapIsNullEffect(s, a);
  for (int64_t x = 0; x < q; x++)
    for (int64_t y = 0; y < q; y++) {
      if (!other[(size_t)x] || !other[(size_t)y]) continue;
      double dA = 0;
      for (int64_t e = 0; e < q; e++) dA += du[(size_t)e] * blocks[(size_t)((m + e) * qq + lapAt(x, y))];
      value -= Hinv[lapAt(x, y)] * dA;
    }
  return 0.5 * value;
}

int32_t tvlLapMultinomialFixedPoint(TvlProcState* s, const double* point, double* fixed) {
  const int32_t n = tvlLapMultinomialCount(s);
  const TvlMultinomialRec* r = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  if (n <= 0 || !r) return 0;
  for (int32_t k = 0; k < n; k++) fixed[k] = point[k];
  // A threshold design of running sums moves the increments.
  const int32_t C1 = r->categories - 1;
  if (r->cumulative && r->thresholdDesign && C1 > 1 && r->thresholdDesign[C1] == 1)
    for (int32_t k = 1; k < C1; k++) fixed[k] = point[k] - point[k - 1];
  return n;
}

int32_t tvlLapHoldReferenceBlock(TvlProcState* s) {
  const TvlMultinomialRec* r = tvlMultiSetup(s);
  if (s->distCode != 14 || !r || r->cumulative || !s->covParmMask) return 0;
  int32_t held = 0;
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect* b = &s->randomRecords[i];
    if (b->side != 0 || !b->lastOfStatement || b->groupLevels != r->categories || b->parmCount <= 0) continue;
    const int32_t per = b->parmCount / b->groupLevels;
    for (int32_t j = 0; j < per; j++) {
      char& m = s->covParmMask[b->firstParm + r->reference * per + j];
      if (m != '0') held++;
      m = '0';
    }
  }
  return held;
}

bool tvlLapReferenceBlockParm(const TvlProcState* s, int32_t k) {
  const TvlMultinomialRec* r = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  if (s->distCode != 14 || !r || r->cumulative) return false;
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect* b = &s->randomRecords[i];
    if (b->side != 0 || !b->lastOfStatement || b->groupLevels != r->categories || b->parmCount <= 0) continue;
    const int32_t per = b->parmCount / b->groupLevels, first = b->firstParm + r->reference * per;
    if (k >= first && k < first + per) return true;
  }
  return false;
}

bool tvlMultiCategoryZ(TvlProcState* s, const double* z, int32_t c, int32_t k, double* out) {
  Layout L;
  if (!layoutOf(s, &L) || L.cumulative || c < 0 || c >= L.K || k < 0 || k >= L.K) return false;
  std::fill(out, out + L.q, 0.0);
  if (k == L.reference) return true;
  const int64_t bs = L.blockSize;
  const double* zc = z + blockOf(L, c) * bs;
  std::copy(zc, zc + bs, out + blockOf(L, k) * bs);
  return true;
}

bool tvlMultiPredictorRows(TvlProcState* s, int64_t o, const double* u, TvlMultiPredictors* out) {
  Layout L;
  if (!layoutOf(s, &L)) return false;
  const TvlLapWork* w = s->lapWork;
  const double* x = w->xRows + o * L.p;
  const double* z = (w->zRowsAll ? w->zRowsAll : w->zRows) + o * L.q;
  const double* rec = w->records + o * w->recordDoubles;
  const double* beta = w->curParms;
  const double cell = rec[s->recordResponse];
  if (!(cell >= 0 && cell < L.K)) return false;
  const int32_t c = (int32_t)cell;
  const int32_t n = L.K - 1;
  const int64_t width = L.m + L.q;
  out->count = n;
  out->width = width;
  out->category = c;
  out->offset = s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0;
  out->eta.assign((size_t)n, out->offset);
  out->rows.assign((size_t)(n * width), 0.0);
  if (L.cumulative) {
    // eta_k = t_k + x'b + z'u: the threshold, the slopes, the effects.
    for (int32_t k = 0; k < n; k++) {
      double* row = out->rows.data() + k * width;
      row[k] = 1;
      for (int64_t j = 1; j < L.p; j++)
        if (L.column[(size_t)j] >= 0) row[n + L.column[(size_t)j]] = x[j];
      for (int64_t e = 0; e < L.q; e++) row[L.m + e] = z[e];
    }
  } else {
    // eta_k = x'beta_k + z_c'u_k over the categories but the reference one.
    const int64_t bs = L.blockSize;
    const double* zc = z + blockOf(L, c) * bs;
    for (int32_t k = 0, b = 0; k < L.K; k++) {
      if (k == L.reference) continue;
      double* row = out->rows.data() + b * width;
      for (int64_t j = 0; j < L.p; j++)
        if (L.column[(size_t)j] >= 0) row[b * L.columns + L.column[(size_t)j]] = x[j];
      const int64_t ub = blockOf(L, k) * bs;
      for (int64_t e = 0; e < bs; e++) row[L.m + ub + e] = zc[e];
      b++;
    }
  }
  // The fixed effects lead the point (curParms holds no more of it).
  const int64_t fixed = L.cumulative ? n + L.columns : n * L.columns;
  for (int32_t k = 0; k < n; k++) {
    const double* row = out->rows.data() + k * width;
    double v = out->offset;
    for (int64_t j = 0; j < fixed; j++) v += row[j] * beta[j];
    for (int64_t e = 0; e < L.q; e++) v += row[L.m + e] * u[e];
    out->eta[(size_t)k] = v;
  }
  return true;
}

bool tvlMultiCumulativeCdf(int32_t link, double eta, double* F) { return cdf(link, eta, F); }
