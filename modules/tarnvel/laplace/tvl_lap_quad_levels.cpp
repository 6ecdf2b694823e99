// FASTQUAD: the quadrature of one subject level by level. When the
// subject's random effects split into outer effects (in every observation)
// and groups of inner effects that share no observation and no G entry with
// each other or with the outer ones (the sub-subjects of a nested RANDOM
// statement), H is block-arrowhead; the factor of 2 H^-1 taken with every
// level's effects ahead of those nested in it couples a group with the
// outer effects only, and the integrand factors into an outer part times
// one part per group. The grid is then summed per outer point as the
// product of each group's own sum, and each group is split again the same
// way: for two levels N^o (1 + sum_k N^q_k) points instead of N^q. In the
// subject's own order (the outer effects first) this is the whole grid's
// value and gradient; otherwise it is the whole grid of the levels' order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

const double kExpCut = -708.3964185;
const double kLnSqrtPi = 0.5723649429247001;
const double kSentinel = -1.3407807929943e154;

// One level of a subject's effects: its grid effects, the effects whose
// prior it carries, the observations whose innermost effects are its own,
// and the levels nested in it (each summed over its own grid at every point
// of this one).
struct Level {
  std::vector<int64_t> effects;
  std::vector<char> mask;
  std::vector<int64_t> obs;
  std::vector<Level> children;
  double centreLogW = 0;  // left-out effects at the centre node
};

int64_t findRoot(std::vector<int64_t>& parent, int64_t a) {
  while (parent[(size_t)a] != a) a = parent[(size_t)a] = parent[(size_t)parent[(size_t)a]];
  return a;
}

// Splits effects E of observations O: the effects in every observation form
// this level, the others fall into groups that share no observation and no
// G entry, each a nested level split the same way. A set that does not
// split is one level of all its effects. Returns whether anything split.
// Whether G couples effects i and j at the point, or (with derivatives)
// some derivative of G^-1 does.
bool coupled(const TvlLapWork* w, int64_t i, int64_t j, bool deriv) {
  if (tvlLapGElement(w, w->gFull, i, j) != 0) return true;
  if (deriv)
    for (int32_t k = 0; k < w->covCount; k++)
      if (w->quadHasG[k] && w->quadDGinv[k * (w->q * (w->q + 1) / 2) + lapAt(i, j)] != 0) return true;
  return false;
}

bool splitLevel(TvlProcState* s, const std::vector<int64_t>& E, const std::vector<int64_t>& O, bool deriv,
                Level* lv) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  lv->mask.assign((size_t)q, 0);
  auto whole = [&]() {
    lv->effects = E;
    for (int64_t d : E) lv->mask[(size_t)d] = 1;
    lv->obs = O;
    lv->children.clear();
    return false;
  };
  std::vector<int64_t> outer, rest;
  for (int64_t d : E) {
    bool everywhere = true;
    for (size_t i = 0; i < O.size() && everywhere; i++) everywhere = w->zRows[O[i] * q + d] != 0;
    (everywhere ? outer : rest).push_back(d);
  }
  if (rest.empty()) return whole();
  // The prior splits by levels only when G has no entry between them.
  for (int64_t i : outer)
    for (int64_t j : rest)
      if (coupled(w, i, j, deriv)) return whole();
  std::vector<int64_t> parent((size_t)q), groupOf((size_t)q, -1);
  for (int64_t d : rest) parent[(size_t)d] = d;
  std::vector<char> inRest((size_t)q, 0);
  for (int64_t d : rest) inRest[(size_t)d] = 1;
  auto join = [&](int64_t a, int64_t b) { parent[(size_t)findRoot(parent, a)] = findRoot(parent, b); };
  for (int64_t o : O) {
    int64_t seen = -1;
    for (int64_t d : rest)
      if (w->zRows[o * q + d] != 0) {
        if (seen >= 0) join(seen, d);
        seen = d;
      }
  }
  for (size_t i = 0; i < rest.size(); i++)
    for (size_t j = 0; j < i; j++)
      if (coupled(w, rest[i], rest[j], deriv)) join(rest[i], rest[j]);
  std::vector<std::vector<int64_t>> groups;
  std::vector<int64_t> rootGroup((size_t)q, -1);
  for (int64_t d : rest) {
    const int64_t r = findRoot(parent, d);
    if (rootGroup[(size_t)r] < 0) {
      rootGroup[(size_t)r] = (int64_t)groups.size();
      groups.emplace_back();
    }
    groupOf[(size_t)d] = rootGroup[(size_t)r];
    groups[(size_t)groupOf[(size_t)d]].push_back(d);
  }
  if (groups.size() < 2 && outer.empty()) return whole();
  std::vector<std::vector<int64_t>> groupObs(groups.size());
  lv->effects = outer;
  for (int64_t d : outer) lv->mask[(size_t)d] = 1;
  lv->obs.clear();
  for (int64_t o : O) {
    int64_t g = -1;
    for (size_t i = 0; i < rest.size() && g < 0; i++)
      if (w->zRows[o * q + rest[i]] != 0) g = groupOf[(size_t)rest[i]];
    (g < 0 ? lv->obs : groupObs[(size_t)g]).push_back(o);
  }
  lv->children.resize(groups.size());
  for (size_t g = 0; g < groups.size(); g++) splitLevel(s, groups[g], groupObs[g], deriv, &lv->children[g]);
  return true;
}

// The derivative pass's settings of a point.
// The node scale is the factor of 2 H^-1 with its rows and columns in the
// levels' order (perm[i] the effect at position i: every level's effects
// before those nested in it, so that the factor keeps nested groups apart),
// and dL its derivatives.
struct PointWork {
  std::vector<int32_t> at;  // estimated column of each X column, -1 aliased
  int32_t scaleParm = -1;   // the point's scale parameter, -1 none
  std::vector<double> u, v, lu;
  std::vector<int64_t> perm;
  const double* L = nullptr;
  const double* dL = nullptr;
};

// One part of the log integrand at z (only the part's effects and the outer
// ones set): its observations' log likelihood, the prior and node terms of
// the effects in mask; with a, its derivatives in the parameters. The
// sentinel for a dead part; NaN when an observation fails.
double partValue(TvlProcState* s, int64_t subject, const double* z, const std::vector<int64_t>& obs,
                 const std::vector<char>& mask, const double* nodeTerms, PointWork* pw, double* a) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, m = w->parmCount;
  const double* uhat = w->ebe + subject * q;
  const double* L = pw->L;
  const int64_t* perm = pw->perm.data();
  double* u = pw->u.data();
  double* v = pw->v.data();
  for (int64_t i = 0; i < q; i++) {
    double sum = uhat[perm[i]];
    for (int64_t k = 0; k <= i; k++) sum += L[lapAt(i, k)] * z[perm[k]];
    u[perm[i]] = sum;
  }
  if (a) {
    std::fill(a, a + m, 0.0);
    std::fill(pw->lu.begin(), pw->lu.end(), 0.0);
  }
  double total = 0;
  for (int64_t o : obs) {
    const double* zr = w->zRows + o * q;
    double zu = 0;
    for (int64_t j = 0; j < q; j++) zu += zr[j] * u[j];
    tvlLapLoadObservation(s, o);
    const double l = GetCMPlogl(tvlLapXbeta(s, o), zu, s, a ? 1 : 0);
    if (std::isnan(l)) return NAN;
    if (l <= kSentinel) return kQuadDeadNode;
    total += l;
    if (a) {
      const double* x = w->xRows + o * s->xColumns;
      for (int64_t j = 0; j < s->xColumns; j++)
        if (pw->at[(size_t)j] >= 0) a[pw->at[(size_t)j]] += w->obsD1 * x[j];
      if (pw->scaleParm >= 0) a[pw->scaleParm] += w->obsScaleD1;
      for (int64_t j = 0; j < q; j++) pw->lu[(size_t)j] += w->obsD1 * zr[j];
    }
  }
  // G^-1 has no entry between the parts: the part's rows of G^-1 u are its
  // own.
  FormInvGu(s, v, u);
  double Qf = 0;
  for (int64_t i = 0; i < q; i++)
    if (mask[(size_t)i]) Qf += u[i] * v[i];
  const double value = total - 0.5 * Qf + nodeTerms[0] + nodeTerms[1];
  if (a) {
    for (int64_t j = 0; j < m; j++) {
      const double* dLj = pw->dL + j * (q * (q + 1) / 2);
      double sum = 0;
      for (int64_t i = 0; i < q; i++) {
        const int64_t e = perm[i];
        const double g = pw->lu[(size_t)e] - (mask[(size_t)e] ? v[e] : 0.0);
        if (g == 0) continue;
        double d = w->quadImplicit[j * q + e];
        for (int64_t k = 0; k <= i; k++) d += dLj[lapAt(i, k)] * z[perm[k]];
        sum += g * d;
      }
      a[j] += sum;
    }
    tvlLapPriorDerivs(w, u, mask.data(), a);
  }
  return value;
}

// Sets the abscissae of effects from grid index p (N points per effect) and
// returns their sum of z^2 and of log weights in terms.
bool setNodes(const QuadPoints* Q, const std::vector<int64_t>& effects, int64_t p, double* z, double* terms) {
  const int64_t N = Q->points;
  terms[0] = terms[1] = 0;
  for (int64_t d : effects) {
    const int64_t digit = p % N;
    p /= N;
    z[d] = Q->nodes[digit];
    const double lw = Q->logWeights[digit];
    if (lw == kQuadDeadNode) return false;
    terms[0] += z[d] * z[d];
    terms[1] += lw;
  }
  return true;
}

int64_t gridOf(int64_t N, size_t dims) {
  int64_t n = 1;
  for (size_t i = 0; i < dims; i++) n *= N;
  return n;
}

// The level's effects, then those of the levels nested in it.
void preorder(const Level& lv, std::vector<int64_t>* out) {
  out->insert(out->end(), lv.effects.begin(), lv.effects.end());
  for (const Level& c : lv.children) preorder(c, out);
}

// The factor of 2 H^-1 (Ls, packed, natural order) and its derivatives
// (dLs, m of them) with rows and columns in the order perm: the factor of
// P A P' and, through A = Ls Ls', CholDer of P dA P'.
void permutedScale(TvlProcState* s, const std::vector<int64_t>& perm, const double* Ls, const double* dLs, int64_t m,
                   std::vector<double>* Lp, std::vector<double>* dLp) {
  const int64_t q = (int64_t)perm.size(), qq = q * (q + 1) / 2;
  auto row = [&](const double* L, int64_t e, int64_t k) { return k <= e ? L[lapAt(e, k)] : 0.0; };
  std::vector<double> A((size_t)qq);
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j <= i; j++) {
      double sum = 0;
      for (int64_t k = 0; k < q; k++) sum += row(Ls, perm[i], k) * row(Ls, perm[j], k);
      A[(size_t)lapAt(i, j)] = sum;
    }
  // Row by row with a pivot tolerance relative to its diagonal, as the
  // scale of the whole grid.
  const double tol = s->cholTol > 0 ? s->cholTol : 1e-12;
  Lp->assign((size_t)qq, 0.0);
  double* L = Lp->data();
  for (int64_t i = 0; i < q; i++)
    for (int64_t j = 0; j <= i; j++) {
      double sum = A[(size_t)lapAt(i, j)];
      for (int64_t k = 0; k < j; k++) sum -= L[lapAt(i, k)] * L[lapAt(j, k)];
      if (i == j) {
        const double d = std::fabs(A[(size_t)lapAt(i, i)]);
        L[lapAt(i, i)] = sum > tol * (d > 0 ? d : 1.0) ? std::sqrt(sum) : 0.0;
      } else {
        L[lapAt(i, j)] = L[lapAt(j, j)] != 0 ? sum / L[lapAt(j, j)] : 0.0;
      }
    }
  if (!dLs) return;
  dLp->assign((size_t)(m * qq), 0.0);
  std::vector<double> dA((size_t)qq);
  for (int64_t p = 0; p < m; p++) {
    const double* D = dLs + p * qq;
    for (int64_t i = 0; i < q; i++)
      for (int64_t j = 0; j <= i; j++) {
        double sum = 0;
        for (int64_t k = 0; k < q; k++)
          sum += row(D, perm[i], k) * row(Ls, perm[j], k) + row(Ls, perm[i], k) * row(D, perm[j], k);
        dA[(size_t)lapAt(i, j)] = sum;
      }
    CholDer(q, L, dA.data(), dLp->data() + p * qq, nullptr);
  }
}

// log of the level's sum over its grid at the abscissae z of the levels
// around it: per point its own part plus each nested level's log sum; with
// D, the derivatives of that log sum. kQuadDeadNode when no point lives;
// failed when an observation fails.
double levelValue(TvlProcState* s, int64_t subject, const Level& lv, double* z, PointWork* pw, double* D,
                  bool* failed) {
  const QuadPoints* Q = s->lapWork->quad;
  const int64_t m = s->lapWork->parmCount;
  const int64_t points = gridOf(Q->points, lv.effects.size());
  std::vector<double> values((size_t)points, kQuadDeadNode), derivs(D ? (size_t)(points * m) : 0, 0.0);
  std::vector<double> childD(D ? (size_t)m : 0);
  double M = kQuadDeadNode;
  for (int64_t r = 0; r < points; r++) {
    double terms[2];
    if (!setNodes(Q, lv.effects, r, z, terms)) continue;
    terms[1] += lv.centreLogW;
    double* a = D ? derivs.data() + r * m : nullptr;
    double b = partValue(s, subject, z, lv.obs, lv.mask, terms, pw, a);
    if (std::isnan(b)) {
      *failed = true;
      return kQuadDeadNode;
    }
    for (size_t c = 0; c < lv.children.size() && b > kQuadDeadNode; c++) {
      const double v = levelValue(s, subject, lv.children[c], z, pw, D ? childD.data() : nullptr, failed);
      if (*failed) return kQuadDeadNode;
      if (v <= kQuadDeadNode) {
        b = kQuadDeadNode;
        break;
      }
      b += v;
      if (D)
        for (int64_t j = 0; j < m; j++) a[j] += childD[(size_t)j];
    }
    values[(size_t)r] = b;
    M = std::fmax(M, b);
  }
  for (int64_t d : lv.effects) z[d] = 0;
  if (M <= kQuadDeadNode) return kQuadDeadNode;
  if (D) std::fill(D, D + m, 0.0);
  const double S = tvlQuadSum(values.data(), points, M, D ? derivs.data() : nullptr, m, D);
  if (S == 0) return kQuadDeadNode;
  if (D)
    for (int64_t j = 0; j < m; j++) D[j] /= S;
  return std::log(S) + M;
}

}  // namespace

int32_t QuadAccumF(TvlProcState* s, int64_t subject, int32_t derivatives) {
  TvlLapWork* w = s->lapWork;
  QuadPoints* Q = w->quad;
  if (!Q || w->gRootUnavailable) return -1;
  const int64_t q = w->q, m = w->parmCount;
  const int64_t first = w->subjectStart[subject], last = w->subjectStart[subject + 1];
  if (last <= first) return -1;
  // The left-out effects sit at the centre node of the top level.
  std::vector<int64_t> E, O;
  double centre = 0;
  for (int64_t d = 0; d < q; d++)
    if (tvlLapIsNullEffect(s, d)) {
      centre += kLnSqrtPi;
    } else {
      E.push_back(d);
    }
  for (int64_t o = first; o < last; o++) O.push_back(o);
  const bool deriv = derivatives && w->quadDerivs;
  Level top;
  if (!splitLevel(s, E, O, deriv, &top)) return -1;
  top.centreLogW = centre;
  // Every level's grid must fit as the whole grid would have to.
  std::vector<const Level*> walk{&top};
  while (!walk.empty()) {
    const Level* l = walk.back();
    walk.pop_back();
    if (!tvlQuadGridFits(std::pow((double)Q->points, (double)l->effects.size()), m, q)) return 12;
    for (const Level& c : l->children) walk.push_back(&c);
  }
  for (int64_t d = 0; d < q; d++)
    if (tvlLapIsNullEffect(s, d)) top.mask[(size_t)d] = 1;
  PointWork pw;
  pw.u.assign((size_t)q, 0.0);
  pw.v.assign((size_t)q, 0.0);
  pw.lu.assign((size_t)q, 0.0);
  if (deriv) {
    pw.at.assign((size_t)s->xColumns, -1);
    int32_t k = 0;
    for (int64_t j = 0; j < s->xColumns; j++)
      if (!s->pivotFlags || s->pivotFlags[j] == '1') pw.at[(size_t)j] = k++;
    const TvlDistTable* t = s->distTable;
    const int32_t code = s->distCode;
    const int32_t ks = t && code >= 1 && code <= TVL_DIST_CODES ? t->scaleParameterOf[code - 1] : -1;
    if (ks >= 0 && ks < w->scaleCount) pw.scaleParm = w->fixedCount + w->covCount + ks;
  }
  // The levels' order; the left-out effects (no level's) last.
  preorder(top, &pw.perm);
  for (int64_t d = 0; d < q; d++)
    if (tvlLapIsNullEffect(s, d)) pw.perm.push_back(d);
  bool natural = true;
  for (int64_t i = 0; i < q; i++) natural = natural && pw.perm[(size_t)i] == i;
  std::vector<double> Lp, dLp;
  if (natural) {
    pw.L = Q->nodeScale;
    pw.dL = deriv ? w->quadDerivs : nullptr;
  } else {
    permutedScale(s, pw.perm, Q->nodeScale, deriv ? w->quadDerivs : nullptr, m, &Lp, &dLp);
    pw.L = Lp.data();
    pw.dL = deriv ? dLp.data() : nullptr;
  }
  std::vector<double> z((size_t)q, 0.0), D(deriv ? (size_t)m : 0);
  bool failed = false;
  const double value = levelValue(s, subject, top, z.data(), &pw, deriv ? D.data() : nullptr, &failed);
  if (failed || value <= kQuadDeadNode) return 12;
  if (deriv)
    for (int64_t j = 0; j < m; j++) Q->gradientQ[j] = -D[(size_t)j];
  const double ld = w->logDetInverse + 2 * (double)q * 0.3465735902799727;
  Q->negLogLik += tvlLapSubjectWeight(w, subject) * (-value + 0.5 * ((double)q * 1.8378770664093456 + w->logDetG - ld));
  return 0;
}
