// Step-down testing: comparisons ordered by decreasing significance, each
// tested over the comparisons not yet rejected (FREE) or over the largest sets
// of them that can be true together given the rejections (LOGICAL: Shaffer's
// counts for Bonferroni and Sidak, Westfall's truncated closed test for the
// joint methods).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "extensions/mc_engine.h"
#include "extensions/mc_mean_pairs.h"
#include "extensions/mc_mvt.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/range_distributions.h"
#include "qor/status.h"

namespace qor::host::mc {

namespace {

typedef uint64_t Set;  // bit i: position i of the valid comparisons

int Count(Set s) { return __builtin_popcountll(s); }

bool IsInfDf(double df) { return !(df > 0.0) || std::isnan(df) || std::isinf(df) || df > 2147483647.0; }

// Rank of the rows of S (row-major, width w) by Gaussian elimination.
int RowRank(const std::vector<double>& rows, int w, Set s, int m) {
  std::vector<double> a;
  int nr = 0;
  for (int i = 0; i < m; i++)
    if (s >> i & 1) {
      a.insert(a.end(), rows.begin() + (size_t)i * w, rows.begin() + (size_t)(i + 1) * w);
      nr++;
    }
  double scale = 0.0;
  for (double v : a) scale = std::max(scale, std::fabs(v));
  const double tol = 1e-9 * (scale > 0.0 ? scale : 1.0);
  int r = 0;
  for (int col = 0; col < w && r < nr; col++) {
    int p = -1;
    double best = tol;
    for (int i = r; i < nr; i++)
      if (std::fabs(a[(size_t)i * w + col]) > best) {
        best = std::fabs(a[(size_t)i * w + col]);
        p = i;
      }
    if (p < 0) continue;
    for (int j = 0; j < w; j++) std::swap(a[(size_t)r * w + j], a[(size_t)p * w + j]);
    for (int i = r + 1; i < nr; i++) {
      const double f = a[(size_t)i * w + col] / a[(size_t)r * w + col];
      if (f == 0.0) continue;
      for (int j = col; j < w; j++) a[(size_t)i * w + j] -= f * a[(size_t)r * w + j];
    }
    r++;
  }
  return r;
}

struct Logic {
  const std::vector<double>* rows;
  int w, m;
  std::map<Set, int> rankMemo;
  std::chrono::steady_clock::time_point deadline;
  bool timedOut = false;

  int Rank(Set s) {
    auto it = rankMemo.find(s);
    if (it != rankMemo.end()) return it->second;
    const int r = RowRank(*rows, w, s, m);
    rankMemo[s] = r;
    return r;
  }
  // S can be exactly the set of true hypotheses: it implies none outside it.
  bool Closed(Set s) {
    const int r = Rank(s);
    for (int i = 0; i < m; i++)
      if (!(s >> i & 1) && Rank(s | (Set)1 << i) == r) return false;
    return true;
  }
  // The maximal closed sets S with must in S, S within candidates.
  std::vector<Set> MaximalSets(Set candidates, Set must) {
    std::vector<Set> found;
    std::set<Set> seen;
    std::vector<Set> frontier{candidates};
    while (!frontier.empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        return {candidates};
      }
      std::vector<Set> next;
      for (Set s : frontier) {
        bool covered = false;
        for (Set f : found)
          if ((s & ~f) == 0) covered = true;
        if (covered) continue;
        if (Closed(s)) {
          found.push_back(s);
          continue;
        }
        for (int i = 0; i < m; i++)
          if ((s >> i & 1) && !(must >> i & 1)) {
            Set t = s & ~((Set)1 << i);
            if (seen.insert(t).second) next.push_back(t);
          }
      }
      frontier.swap(next);
    }
    return found;
  }
};


// Correlations of the form l_i l_j (after sign changes, for two-sided tests),
// whose maximum statistic Dunnett's one-dimensional integral gives exactly.
bool OneFactorExactly(const std::vector<double>& R, int m, bool twoSided, std::vector<double>* lam) {
  std::vector<double> sign(m, 1.0);
  if (twoSided)
    for (int j = 1; j < m; j++) sign[j] = R[j] < 0.0 ? -1.0 : 1.0;
  std::vector<double> F((size_t)m * m);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) F[(size_t)i * m + j] = sign[i] * sign[j] * R[(size_t)i * m + j];
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++)
      if (i != j && F[(size_t)i * m + j] < 1e-6) return false;
  *lam = OneFactor(F, m);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++)
      if (i != j && std::fabs(F[(size_t)i * m + j] - (*lam)[i] * (*lam)[j]) > 1e-10) return false;
  return true;
}

// P(max |T_i| >= x) (or max T_i) of a one-factor family; negative when the
// distribution routine fails.
double DunnettExceedance(const std::vector<double>& lam, double x, double df, bool twoSided) {
  const int m = (int)lam.size();
  std::vector<double> l(3 * (size_t)m, 0.0), mult(m, 1.0);
  for (int i = 0; i < m; i++) l[i] = lam[i];
  DunnettRequest r;
  std::memset(&r, 0, sizeof r);
  r.sides = twoSided ? 1 : 2;
  r.mode = RANGE_MODE_PROBABILITY;
  r.quantile = x;
  r.df = IsInfDf(df) ? qorMissing() : df;
  r.count = m;
  r.lambdas = l.data();
  r.multiplicities = mult.data();
  if (zprbmdt(&r) != 0 || std::isnan(r.probability)) return -1.0;
  return std::min(1.0, std::max(0.0, 1.0 - r.probability));
}

}  // namespace

void StepDownSets(Engine* e, const std::vector<double>& stat, StepSets* out) {
  const int m = (int)e->index.size();
  out->order.resize(m);
  for (int a = 0; a < m; a++) out->order[a] = a;
  // The caller's order (ORDER=ROWS of the estimate statements), else by decreasing significance.
  if (!e->block.stepdown[4])
    std::stable_sort(out->order.begin(), out->order.end(), [&](int x, int y) { return stat[x] > stat[y]; });
  out->sets.clear();
  out->step.clear();
  out->rank.clear();
  if (m == 0 || m > 64) return;
  const bool logical = e->block.stepdown[0] == 2;
  // Rows for the logical constraints: the caller's, else the contrasts.
  std::vector<double> rows;
  int w = e->k;
  if (e->block.stepdownRows && e->block.stepdownRowWidth > 0) {
    w = e->block.stepdownRowWidth;
    for (int a = 0; a < m; a++)
      rows.insert(rows.end(), e->block.stepdownRows + (size_t)e->index[a] * w,
                  e->block.stepdownRows + (size_t)(e->index[a] + 1) * w);
  } else {
    for (int a = 0; a < m; a++)
      rows.insert(rows.end(), e->coef.begin() + (size_t)e->index[a] * e->k,
                  e->coef.begin() + (size_t)(e->index[a] + 1) * e->k);
  }
  Logic logic{&rows, w, m, {}, {}, false};
  const int maxTime = e->block.stepdown[5] > 0 ? e->block.stepdown[5] : 60;
  logic.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxTime);
  const int logicalSteps = e->block.stepdown[2] < 0 ? m : e->block.stepdown[2];
  Set remaining = m == 64 ? ~(Set)0 : (((Set)1 << m) - 1);
  for (int j = 0; j < m; j++) {
    const Set must = (Set)1 << out->order[j];
    std::vector<Set> sets;
    if (logical && j < logicalSteps && j > 0)
      sets = logic.MaximalSets(remaining, must);
    else
      sets = {remaining};
    for (Set t : sets) {
      out->sets.push_back(t);
      out->step.push_back(j);
      out->rank.push_back(logic.Rank(t));
    }
    remaining &= ~must;
  }
  if (logic.timedOut) e->notice = 1;
}

void FillSubsetRecord(Engine* e, const StepSets& ss, const std::vector<SubsetRow>& report, bool withPEval) {
  const int m = (int)e->index.size();
  const int n = e->n, k = e->k, cnt = (int)report.size();
  const int method = e->method == -5 ? 0 : e->method;
  const bool partition = method == 0 && e->family == -1;
  e->subsetDoubles.assign((size_t)cnt * 9, qorMissing());
  e->subsetInts.assign((size_t)cnt * (n + 2 + (partition ? k : 0)) + m, 0);
  McSubsetRecord& sr = e->subsets;
  std::memset(&sr, 0, sizeof sr);
  sr.count = cnt;
  double* d = e->subsetDoubles.data();
  sr.tObs = d;
  sr.pBon = d + cnt;
  sr.pEval = withPEval ? d + 2 * cnt : nullptr;
  sr.simple = d + 3 * cnt;
  sr.avgCV = d + 4 * cnt;
  sr.avgCV2 = d + 5 * cnt;
  sr.adjP = d + 6 * cnt;
  sr.seAdjP = d + 7 * cnt;
  int32_t* q = e->subsetInts.data();
  sr.order = q;
  q += m;
  sr.membership = q;
  q += (size_t)cnt * n;
  sr.step = q;
  q += cnt;
  sr.df = q;
  q += cnt;
  sr.partition = partition ? q : nullptr;
  for (int j = 0; j < m; j++) sr.order[j] = e->index[ss.order[j]];
  for (int r = 0; r < cnt; r++) {
    const SubsetRow& row = report[r];
    sr.tObs[r] = row.tObs;
    sr.pBon[r] = row.pBon;
    if (sr.pEval) sr.pEval[r] = row.pEval;
    if (row.simple >= 0) sr.simple[r] = row.simple;
    if (row.seAdjP >= 0) sr.seAdjP[r] = row.seAdjP;
    sr.adjP[r] = row.adjP;
    sr.step[r] = row.step;
    sr.df[r] = row.df;
    for (int a = 0; a < m; a++)
      if (row.s >> a & 1) sr.membership[(size_t)r * n + e->index[a]] = 1;
    if (partition) {
      // Groups of means linked by the member pairs (their equality holds).
      std::vector<int> g(k);
      for (int i = 0; i < k; i++) g[i] = i;
      std::function<int(int)> find = [&](int x) { return g[x] == x ? x : g[x] = find(g[x]); };
      int c = 0;
      for (int i = 0; i < k; i++)
        for (int jj = i + 1; jj < k; jj++, c++)
          if (sr.membership[(size_t)r * n + c]) g[find(i)] = find(jj);
      std::map<int, int> label;
      for (int i = 0; i < k; i++) {
        const int root = find(i);
        if (!label.count(root)) label[root] = (int)label.size() + 1;
        sr.partition[(size_t)r * k + i] = label[root];
      }
    }
  }
}

uint32_t StepDown(Engine* e) {
  const int m = (int)e->index.size();
  if (m == 0 || m > 64) return MC_OK;
  const int method = e->method == -5 ? 0 : e->method;
  const bool twoSided = e->side == 'B';
  // Order by decreasing statistic (the upper bound's side).
  std::vector<double> stat(m), raw(m), df(m);
  for (int a = 0; a < m; a++) {
    const int c = e->index[a];
    stat[a] = twoSided ? std::fabs(e->tKernel[c]) : -e->tKernel[c];
    df[a] = e->dfEach[c];
    raw[a] = RawP(e, e->tKernel[c], df[a]);
  }
  StepSets ss;
  StepDownSets(e, stat, &ss);
  const std::vector<int>& order = ss.order;

  std::map<Set, std::unique_ptr<MultivariateT>> mvts;
  // Single-step p-values of the family's own method (the first step's).
  std::vector<double> single(m, -1.0);
  for (int a = 0; a < m; a++) {
    const double p = e->adjustedP.empty() ? qorMissing() : e->adjustedP[e->index[a]];
    if (!std::isnan(p)) single[a] = p;
  }
  auto jointP = [&](Set s, int rank, int a) -> double {
    const double x = stat[a], d = df[a], rawAt = raw[a];
    const int sz = Count(s);
    // One comparison: its own t test, whatever the method.
    if (sz == 1) return rawAt;
    if (method == -4) {
      // Rank of the subset's covariance: its rows' rank.
      const int r = rank;
      if (IsInfDf(d)) return zpgx2f(x * x, r);
      return zprbf(x * x / r, r, d);
    }
    if (method == -3) {
      double sigma = 1.0, mm = sz;
      MaxModRequest q;
      std::memset(&q, 0, sizeof q);
      q.mode = RANGE_MODE_PROBABILITY;
      q.quantile = x;
      q.df = IsInfDf(d) ? qorMissing() : d;
      q.count = 1;
      q.scales = &sigma;
      q.multiplicities = &mm;
      if (zprbmxm(&q) != 0) return qorMissing();
      return 1.0 - q.probability;
    }
    // The whole family under an exact single-step method: its own p-value.
    if (method == 0 && e->exact && sz == m && single[a] >= 0.0) return single[a];
    std::vector<int> ids;
    for (int i = 0; i < m; i++)
      if (s >> i & 1) ids.push_back(i);
    std::vector<double> R((size_t)sz * sz);
    for (int u = 0; u < sz; u++)
      for (int v = 0; v < sz; v++) R[(size_t)u * sz + v] = e->corr[(size_t)ids[u] * m + ids[v]];
    std::vector<double> lam;
    if (OneFactorExactly(R, sz, twoSided, &lam)) {
      const double p = DunnettExceedance(lam, x, d, twoSided);
      if (p >= 0.0) return p;
    }
    // Pairs of means whose differences are those of independent means of one
    // variance: nested quadrature where the pairs allow it.
    if (twoSided && e->block.covariance) {
      std::vector<std::pair<int, int>> pairs;
      std::vector<int> means;
      for (int i : ids) {
        const double* row = &e->coef[(size_t)e->index[i] * e->k];
        int p = -1, q = -1, nonzero = 0;
        for (int c = 0; c < e->k; c++)
          if (row[c] != 0.0) {
            (nonzero++ == 0 ? p : q) = c;
          }
        if (nonzero != 2 || row[p] != -row[q]) break;
        pairs.push_back({p, q});
        means.push_back(p);
        means.push_back(q);
      }
      std::sort(means.begin(), means.end());
      means.erase(std::unique(means.begin(), means.end()), means.end());
      if ((int)pairs.size() == sz && ExchangeableMeans(e->block.covariance, means)) {
        const double pv = MeanPairsExceedance(pairs, x, IsInfDf(d) ? NAN : d);
        if (pv >= 0.0) return pv;
      }
    }
    auto it = mvts.find(s);
    if (it == mvts.end()) it = mvts.emplace(s, std::make_unique<MultivariateT>(R, sz, IsInfDf(d) ? NAN : d)).first;
    std::vector<double> lo(sz, twoSided ? -x : -HUGE_VAL), hi(sz, x);
    // An error small beside the p-value itself (the Bonferroni bound bounds it).
    const double bound = std::min(1.0, sz * rawAt);
    const double tol = std::max(5e-6, 3e-5 * bound);
    return std::max(0.0, 1.0 - it->second->probability(lo.data(), hi.data(), tol, nullptr, 1000000));
  };

  std::vector<SubsetRow> report;
  std::vector<double> adj(m, qorMissing());
  double running = 0.0;
  for (size_t qi = 0; qi < ss.sets.size();) {
    const int j = ss.step[qi];
    const int a = order[j];
    double p = 0.0;
    for (; qi < ss.sets.size() && ss.step[qi] == j; qi++) {
      const Set s = ss.sets[qi];
      const int sz = Count(s);
      double v;
      if (method == -1)
        v = std::min(1.0, sz * raw[a]);
      else if (method == -2)
        v = 1.0 - std::pow(1.0 - raw[a], sz);
      else if (method == -6)
        v = raw[a];
      else
        // A set whose Bonferroni bound is below the running maximum cannot
        // raise it: without the report its integral is not needed.
        v = !e->block.stepdown[1] && std::min(1.0, sz * raw[a]) <= running ? std::min(1.0, sz * raw[a])
                                                                           : jointP(s, ss.rank[qi], a);
      SubsetRow row;
      row.s = s;
      row.step = j;
      row.tObs = stat[a];
      row.pBon = std::min(1.0, sz * raw[a]);
      row.pEval = v;
      row.df = ss.rank[qi];
      report.push_back(row);
      p = std::max(p, v);
    }
    running = std::max(running, std::min(1.0, p));
    adj[a] = running;
    for (size_t r = report.size(); r > 0 && report[r - 1].step == j; r--) report[r - 1].adjP = running;
  }
  for (int a = 0; a < m; a++) e->adjustedP[e->index[a]] = adj[a];
  if (e->block.stepdown[1]) FillSubsetRecord(e, ss, report, !(method == -1 || method == -2 || method == -6));
  return MC_OK;
}

}  // namespace qor::host::mc
