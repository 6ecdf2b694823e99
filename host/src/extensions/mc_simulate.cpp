// Monte Carlo simulation of the family's maximum statistic: the estimates are
// drawn from their covariance and the variance estimate from chi-square / df,
// in fixed blocks of samples with one random substream each, so that the
// results do not depend on how many workers run the blocks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "extensions/mc_engine.h"
#include "qor/distributions/normal.h"
#include "qor/random/variates.h"
#include "qor/status.h"

namespace qor::host::mc {

namespace {

const int64_t kBlock = 2000;

bool InfiniteDf(double df) { return !(df > 0.0) || std::isnan(df) || std::isinf(df) || df > 2147483647.0; }

struct GenHolder {
  VariateGen* g;
  GenHolder(double seed, uint64_t key) {
    g = static_cast<VariateGen*>(std::calloc(1, sizeof(VariateGen)));
    if (!g) return;
    g->stream.requested_method = "FRY4X64";
    g->stream.requested_seed = seed;
    g->stream.key = key;
    if (zmrsrnd(g) != 0) {
      std::free(g);
      g = nullptr;
    }
  }
  ~GenHolder() { std::free(g); }
};

// Square root of the k x k covariance by eigen-free pivoted Cholesky (rows of
// B = coef L, so that d = B z).
std::vector<double> CovarianceRoot(const double* C, int k) {
  std::vector<double> A((size_t)k * k), L((size_t)k * k, 0.0);
  for (int i = 0; i < k; i++)
    for (int j = 0; j <= i; j++) A[(size_t)i * k + j] = A[(size_t)j * k + i] = C[(int64_t)i * (i + 1) / 2 + j];
  double maxd = 0.0;
  for (int i = 0; i < k; i++) maxd = std::max(maxd, A[(size_t)i * k + i]);
  const double tol = 1e-12 * (maxd > 0.0 ? maxd : 1.0);
  for (int j = 0; j < k; j++) {
    double d = A[(size_t)j * k + j];
    for (int l = 0; l < j; l++) d -= L[(size_t)j * k + l] * L[(size_t)j * k + l];
    if (d <= tol) continue;  // a dependent estimate: its column stays zero
    const double r = std::sqrt(d);
    L[(size_t)j * k + j] = r;
    for (int i = j + 1; i < k; i++) {
      double v = A[(size_t)i * k + j];
      for (int l = 0; l < j; l++) v -= L[(size_t)i * k + l] * L[(size_t)j * k + l];
      L[(size_t)i * k + j] = v / r;
    }
  }
  return L;
}

struct Sampler {
  int k, m;
  bool twoSided, finite;
  double df;
  std::vector<double> B;        // m x k
  std::vector<int> order;       // step-down order (positions), empty without
  double seed;
  int64_t total;
  std::vector<double> maxima;   // one per sample
  std::vector<int64_t> stepCounts;  // per block: m counts of nested maxima >= stat
  std::vector<double> stat;     // observed statistics
  // LOGICAL step-down: the sets tested, the statistic each is tested at, and
  // per block one count per set of sampled set maxima at or above it.
  std::vector<uint64_t> sets;
  std::vector<double> setStat;
  std::vector<int64_t> setCounts;

  void RunBlock(int64_t b) {
    GenHolder h(seed, (uint64_t)b + 1);
    const int64_t first = b * kBlock, last = std::min(total, first + kBlock);
    std::vector<double> z(k), d(m), nested(m);
    int64_t* counts = order.empty() || stepCounts.empty() ? nullptr : &stepCounts[(size_t)b * m];
    const size_t nsets = sets.size();
    int64_t* setCount = nsets ? &setCounts[(size_t)b * nsets] : nullptr;
    for (int64_t s = first; s < last; s++) {
      for (int i = 0; i < k; i++) z[i] = h.g ? GetOneVariateNORMAL(h.g) : 0.0;
      double scale = 1.0;
      if (finite && h.g) scale = std::sqrt(GetOneVariateCHISQUARE(h.g, df) / df);
      double mx = -HUGE_VAL;
      for (int a = 0; a < m; a++) {
        const double* row = &B[(size_t)a * k];
        double v = 0.0;
        for (int i = 0; i < k; i++) v += row[i] * z[i];
        v /= scale;
        d[a] = twoSided ? std::fabs(v) : v;
        mx = std::max(mx, d[a]);
      }
      maxima[s] = mx;
      for (size_t q = 0; q < nsets; q++) {
        double sm = -HUGE_VAL;
        for (uint64_t bits = sets[q]; bits; bits &= bits - 1) sm = std::max(sm, d[__builtin_ctzll(bits)]);
        if (sm >= setStat[q]) setCount[q]++;
      }
      if (counts) {
        double run = -HUGE_VAL;
        for (int j = m - 1; j >= 0; j--) {
          run = std::max(run, d[order[j]]);
          if (run >= stat[order[j]]) counts[j]++;
        }
      }
    }
  }
};

double Quantile(std::vector<double> v, double p) {
  if (v.empty()) return qorMissing();
  const size_t n = v.size();
  size_t idx = (size_t)std::ceil(p * n);
  if (idx < 1) idx = 1;
  if (idx > n) idx = n;
  std::nth_element(v.begin(), v.begin() + (idx - 1), v.end());
  return v[idx - 1];
}

}  // namespace

uint32_t Simulate(Engine* e) {
  const McParmBlock& b = e->block;
  const int m = (int)e->index.size();
  const int k = e->k;
  const double alpha = b.alpha;
  const double eps = b.eps > 0.0 && b.eps < 1.0 ? b.eps : 0.01;
  const double acc = b.accuracy > 0.0 ? b.accuracy : 0.005;
  int64_t N;
  if (b.sampleOption > 0.0) {
    N = (int64_t)b.sampleOption;
  } else {
    const double z = zprobit(1.0 - eps / 2.0);
    N = (int64_t)std::ceil(alpha * (1.0 - alpha) * (z / acc) * (z / acc));
  }
  if (N < 1) N = 1;
  e->sampleSize = (double)N;
  e->startSeed = b.seed;

  Sampler s;
  s.k = k;
  s.m = m;
  s.twoSided = e->side == 'B';
  s.df = b.df;
  s.finite = !InfiniteDf(b.df);
  s.seed = b.seed;
  s.total = N;
  std::vector<double> L = CovarianceRoot(b.covariance, k);
  s.B.assign((size_t)m * k, 0.0);
  for (int a = 0; a < m; a++) {
    const double* c = &e->coef[(size_t)e->index[a] * k];
    const double sd = std::sqrt(e->cov[(size_t)a * m + a]);
    for (int i = 0; i < k; i++) {
      double v = 0.0;
      for (int l = 0; l < k; l++) v += c[l] * L[(size_t)l * k + i];
      s.B[(size_t)a * k + i] = sd > 0.0 ? v / sd : 0.0;
    }
  }
  s.stat.resize(m);
  for (int a = 0; a < m; a++) {
    const double t = e->tKernel[e->index[a]];
    s.stat[a] = s.twoSided ? std::fabs(t) : -t;
  }
  const bool stepdown = b.stepdown[0] == 1 || b.stepdown[0] == 2;
  // LOGICAL tests each step over its sets; FREE over the nested remainders.
  const bool logical = b.stepdown[0] == 2;
  StepSets ss;
  if (stepdown) {
    StepDownSets(e, s.stat, &ss);
    s.order = ss.order;
  }
  const int64_t blocks = (N + kBlock - 1) / kBlock;
  s.maxima.assign(N, 0.0);
  if (stepdown && logical && !ss.sets.empty()) {
    s.sets = ss.sets;
    s.setStat.resize(ss.sets.size());
    for (size_t q = 0; q < ss.sets.size(); q++) s.setStat[q] = s.stat[ss.order[ss.step[q]]];
    s.setCounts.assign((size_t)blocks * ss.sets.size(), 0);
  } else if (stepdown) {
    s.stepCounts.assign((size_t)blocks * m, 0);
  }

  // Workers take blocks in turn; the calling thread reports the timing.
  int workers = 1;
  if (b.threaded) {
    workers = b.workers > 1 ? b.workers : (int)std::thread::hardware_concurrency();
    if (workers < 1) workers = 1;
  }
  if (workers > blocks) workers = (int)std::max<int64_t>(1, blocks);
  // The details report shows how many workers ran.
  if (b.threaded) e->block.threadedMissing = (double)workers;
  std::atomic<int64_t> next{0}, done{0};
  const auto start = std::chrono::steady_clock::now();
  const int inc = b.timeIncrement > 0 ? b.timeIncrement : 30;
  auto report = [&](double elapsed) {
    if (e->callbacks.timing) e->callbacks.timing(e->context, elapsed, (double)done.load());
  };
  auto elapsedNow = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double nextReport = inc;
  if (workers <= 1) {
    for (int64_t blk = 0; blk < blocks; blk++) {
      s.RunBlock(blk);
      done += std::min(kBlock, N - blk * kBlock);
      const double el = elapsedNow();
      if (el >= nextReport) {
        report(el);
        nextReport += inc;
      }
    }
  } else {
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; w++)
      pool.emplace_back([&] {
        for (;;) {
          const int64_t blk = next.fetch_add(1);
          if (blk >= blocks) break;
          s.RunBlock(blk);
          done += std::min(kBlock, N - blk * kBlock);
        }
        std::lock_guard<std::mutex> g(mu);
        finished++;
        cv.notify_all();
      });
    {
      std::unique_lock<std::mutex> g(mu);
      while (finished < workers) {
        cv.wait_for(g, std::chrono::milliseconds(200), [&] { return finished >= workers; });
        const double el = elapsedNow();
        if (finished < workers && el >= nextReport) {
          g.unlock();
          report(el);
          g.lock();
          nextReport += inc;
        }
      }
    }
    for (auto& t : pool) t.join();
  }

  // Simulated quantile, p-values and coverages.
  const double q = Quantile(s.maxima, 1.0 - alpha);
  e->criticalValue = q;
  e->criticalValues.assign(e->n, qorMissing());
  e->adjustedP.assign(e->n, qorMissing());
  for (int a = 0; a < m; a++) {
    int64_t c = 0;
    for (double v : s.maxima)
      if (v >= s.stat[a]) c++;
    e->adjustedP[e->index[a]] = (double)c / N;
    e->criticalValues[e->index[a]] = q;
  }
  if (stepdown) {
    // Simulated p of each tested set: the share of samples whose maximum over
    // the set reaches the statistic of its step.
    std::vector<double> pSet;
    if (!s.sets.empty()) {
      const size_t nsets = s.sets.size();
      std::vector<int64_t> counts(nsets, 0);
      for (int64_t blk = 0; blk < blocks; blk++)
        for (size_t q = 0; q < nsets; q++) counts[q] += s.setCounts[(size_t)blk * nsets + q];
      for (size_t q = 0; q < nsets; q++) pSet.push_back((double)counts[q] / N);
    } else {
      std::vector<int64_t> counts(m, 0);
      for (int64_t blk = 0; blk < blocks; blk++)
        for (int j = 0; j < m; j++) counts[j] += s.stepCounts[(size_t)blk * m + j];
      for (int j = 0; j < m; j++) pSet.push_back((double)counts[j] / N);
    }
    std::vector<SubsetRow> rows;
    double running = 0.0;
    if (ss.sets.empty()) {
      // More comparisons than a set holds: the nested remainders, no report.
      for (int j = 0; j < m; j++) {
        running = std::max(running, pSet[j]);
        e->adjustedP[e->index[s.order[j]]] = running;
      }
    } else {
      for (size_t q = 0; q < ss.sets.size();) {
        const int j = ss.step[q];
        const int a = s.order[j];
        const int c = e->index[a];
        const double raw = RawP(e, e->tKernel[c], e->dfEach[c]);
        double p = 0.0;
        for (; q < ss.sets.size() && ss.step[q] == j; q++) {
          const double v = pSet[q];
          SubsetRow row;
          row.s = ss.sets[q];
          row.step = j;
          row.tObs = s.stat[a];
          row.pBon = std::min(1.0, __builtin_popcountll(ss.sets[q]) * raw);
          row.pEval = row.simple = v;
          row.seAdjP = std::sqrt(v * (1.0 - v) / N);
          row.df = ss.rank[q];
          rows.push_back(row);
          p = std::max(p, v);
        }
        running = std::max(running, p);
        e->adjustedP[c] = running;
        for (size_t r = rows.size(); r > 0 && rows[r - 1].step == j; r--) rows[r - 1].adjP = running;
      }
      if (b.stepdown[1]) FillSubsetRecord(e, ss, rows, true);
    }
  }
  auto coverage = [&](double c) {
    if (std::isnan(c)) return qorMissing();
    int64_t n = 0;
    for (double v : s.maxima)
      if (v <= c) n++;
    return (double)n / N;
  };
  const double df = b.df;
  const double own = MethodCritical(e, 0, df);
  double cov = coverage(q), var = cov * (1.0 - cov) / N;
  if (b.controlVariates && !std::isnan(own)) {
    // The own method's exact coverage as control variate of the indicator.
    const double target = OwnMethodCdf(e, own, df);
    double mx = 0, my = 0, sxx = 0, syy = 0, sxy = 0;
    for (double v : s.maxima) {
      const double x = v <= q, y = v <= own;
      mx += x;
      my += y;
    }
    mx /= N;
    my /= N;
    for (double v : s.maxima) {
      const double x = (v <= q) - mx, y = (v <= own) - my;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
    }
    const double beta = syy > 0.0 ? sxy / syy : 0.0;
    cov = mx - beta * (my - target);
    const double rho2 = sxx > 0.0 && syy > 0.0 ? sxy * sxy / (sxx * syy) : 0.0;
    var = (sxx / N) * (1.0 - rho2) / N;
  }
  std::memset(&e->sim, 0, sizeof e->sim);
  e->sim.seed = (int64_t)b.seed;
  e->sim.quantile = q;
  e->sim.coverage = cov;
  e->sim.variance = var;
  const int extra = b.extraQuantileCount > 0 && b.extraQuantiles ? b.extraQuantileCount : 0;
  e->simMethods.assign((size_t)e->n + MC_SIM_EXTRA + extra, McSimMethod{});
  auto setMethod = [&](int idx, double quant) {
    McSimMethod& mm = e->simMethods[(size_t)e->n + idx];
    mm.quantile = quant;
    mm.coverage = coverage(quant);
    mm.variance = std::isnan(mm.coverage) ? qorMissing() : mm.coverage * (1.0 - mm.coverage) / N;
  };
  setMethod(MC_SIM_OWN, own);
  setMethod(MC_SIM_T, MethodCritical(e, -6, df));
  setMethod(MC_SIM_BONFERRONI, MethodCritical(e, -1, df));
  setMethod(MC_SIM_SIDAK, MethodCritical(e, -2, df));
  setMethod(MC_SIM_GT2, MethodCritical(e, -3, df));
  setMethod(MC_SIM_SCHEFFE, MethodCritical(e, -4, df));
  for (int i = 0; i < extra; i++) setMethod(MC_SIM_EXTRA + i, b.extraQuantiles[i]);
  e->sim.methods = e->simMethods.data();

  // The stream goes on from the first substream no block used.
  GenHolder h(b.seed, (uint64_t)blocks + 1);
  const double u = h.g ? GetOneVariateUNIFORM(h.g) : 0.5;
  e->block.seed = std::floor(u * 2147483646.0) + 1.0;
  e->simulated = true;
  FillRecords(e);
  if (stepdown && b.stepdown[1] && e->callbacks.subsets) e->callbacks.subsets(e->context);
  return MC_OK;
}

}  // namespace qor::host::mc
