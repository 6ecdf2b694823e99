// Deletion statistics with the covariance parameters held: sleepstudy with V
// at the reference estimates against the GLS re-solves of the reference, and
// a generated random-intercept model whose deletion set spans three subjects
// against a dense GLS re-solve done here.
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "influence/nrv_influence_update.h"
#include "influence_fixture.h"
#include "qor/mempool.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using namespace infltest;

namespace {

using Mat = std::vector<double>;

// A MemPool whose blocks come from the heap. base must stay the first member, because allocate
// receives a MemPool pointer and casts it back to the HeapPool around it. Blocks are zeroed by the
// trailing parentheses of new and live until the pool is destroyed, so nothing is released one by
// one.
struct HeapPool {
  MemPool base{};
  std::vector<std::unique_ptr<char[]>> blocks;
  HeapPool() {
    base.allocate = [](MemPool* p, int64_t size, int64_t) -> void* {
      auto* self = reinterpret_cast<HeapPool*>(p);
      self->blocks.emplace_back(new char[(size_t)size]());
      return self->blocks.back().get();
    };
  }
};

// Inverse of a symmetric positive definite n x n matrix by Gauss-Jordan.
Mat Inverse(Mat A, int n) {
  Mat I((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++) I[(size_t)i * n + i] = 1;
  for (int k = 0; k < n; k++) {
    // No row exchange is needed: the pivots of a positive definite matrix are positive in the
    // order they come.
    const double d = A[(size_t)k * n + k];
    for (int j = 0; j < n; j++) {
      A[(size_t)k * n + j] /= d;
      I[(size_t)k * n + j] /= d;
    }
    for (int i = 0; i < n; i++) {
      if (i == k) continue;
      const double f = A[(size_t)i * n + k];
      for (int j = 0; j < n; j++) {
        A[(size_t)i * n + j] -= f * A[(size_t)k * n + j];
        I[(size_t)i * n + j] -= f * I[(size_t)k * n + j];
      }
    }
  }
  return I;
}

// Sums the logs of the pivots of an elimination without row exchanges, so A must be positive
// definite for each log to exist. {4, 2, 2, 3} has the pivots 4 and 3 - 2 * 2 / 4 = 2, which gives
// log 8.
double LogDet(Mat A, int n) {
  double s = 0;
  for (int k = 0; k < n; k++) {
    const double d = A[(size_t)k * n + k];
    s += std::log(d);
    for (int i = k + 1; i < n; i++) {
      const double f = A[(size_t)i * n + k] / d;
      for (int j = k; j < n; j++) A[(size_t)i * n + j] -= f * A[(size_t)k * n + j];
    }
  }
  return s;
}

// Lower triangle row by row, the diagonal included: entry (i, j) with j <= i lands at i(i + 1)/2 +
// j. A 2 x 2 matrix becomes its entries 11, 21, 22.
Mat Pack(const Mat& A, int n) {
  Mat P;
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) P.push_back(A[(size_t)i * n + j]);
  return P;
}

// A model with block-diagonal V: subject s has rows X[s], y[s], V[s].
struct BlockModel {
  int p = 0;
  // Row-major per subject: with ns rows, X[s] is ns x p, and V[s] and Vinv[s] are ns x ns. Vinv is
  // filled by fit().
  std::vector<Mat> X, y, V, Vinv;
  double s2 = 0;
  Mat beta, C, Cinv;  // dense p x p
  int n() const {
    int k = 0;
    for (const Mat& v : y) k += (int)v.size();
    return k;
  }
  // GLS over the rows kept (keep[s][i]); its beta, C and r'V^-1 r.
  void gls(const std::vector<std::vector<bool>>& keep, Mat* b, Mat* Cout, double* quad) const {
    Mat xvx((size_t)p * p, 0.0), xvy((size_t)p, 0.0);
    std::vector<Mat> inv(X.size());
    std::vector<std::vector<int>> rows(X.size());
    for (size_t s = 0; s < X.size(); s++) {
      for (int i = 0; i < (int)y[s].size(); i++)
        if (keep[s][(size_t)i]) rows[s].push_back(i);
      const int m = (int)rows[s].size();
      // A subject with no row kept adds nothing. Its inv[s] stays empty, and the loops for the
      // quadratic form below run zero times for it.
      if (m == 0) continue;
      const int ns = (int)y[s].size();
      // The kept rows are cut out of V and inverted afresh. Cutting them out of Vinv would give a
      // different matrix whenever the deleted rows are correlated with the kept ones.
      Mat sub((size_t)m * m);
      for (int a = 0; a < m; a++)
        for (int c = 0; c < m; c++) sub[(size_t)a * m + c] = V[s][(size_t)rows[s][(size_t)a] * ns + rows[s][(size_t)c]];
      inv[s] = Inverse(sub, m);
      for (int a = 0; a < m; a++)
        for (int c = 0; c < m; c++) {
          const double v = inv[s][(size_t)a * m + c];
          const double* xa = &X[s][(size_t)rows[s][(size_t)a] * p];
          const double* xc = &X[s][(size_t)rows[s][(size_t)c] * p];
          for (int i = 0; i < p; i++) {
            xvy[(size_t)i] += xa[i] * v * y[s][(size_t)rows[s][(size_t)c]];
            for (int j = 0; j < p; j++) xvx[(size_t)i * p + j] += xa[i] * v * xc[j];
          }
        }
    }
    *Cout = Inverse(xvx, p);
    b->assign((size_t)p, 0.0);
    for (int i = 0; i < p; i++)
      for (int j = 0; j < p; j++) (*b)[(size_t)i] += (*Cout)[(size_t)i * p + j] * xvy[(size_t)j];
    double q = 0;
    for (size_t s = 0; s < X.size(); s++) {
      const int m = (int)rows[s].size();
      std::vector<double> r((size_t)m);
      for (int a = 0; a < m; a++) {
        const double* x = &X[s][(size_t)rows[s][(size_t)a] * p];
        r[(size_t)a] = y[s][(size_t)rows[s][(size_t)a]] - std::inner_product(x, x + p, b->begin(), 0.0);
      }
      for (int a = 0; a < m; a++)
        for (int c = 0; c < m; c++) q += r[(size_t)a] * inv[s][(size_t)a * m + c] * r[(size_t)c];
    }
    *quad = q;
  }
  // Derives Vinv, beta, C and Cinv from the current V, so it must run again after each change to
  // V. s2 is left alone and the quadratic form is dropped.
  void fit() {
    Vinv.clear();
    for (size_t s = 0; s < V.size(); s++) Vinv.push_back(Inverse(V[s], (int)y[s].size()));
    std::vector<std::vector<bool>> all;
    for (const Mat& v : y) all.push_back(std::vector<bool>(v.size(), true));
    double q;
    gls(all, &beta, &C, &q);
    Cinv = Inverse(C, p);
  }
};

// The engine's statistics of one set given as (subject, row) members, with
// the subjects' blocks added in the order given.
struct Engine {
  // The model is held by reference, and full points into its beta as well as into Cp, Cinvp and
  // pivots here. The model must therefore outlive the Engine and not be refitted meanwhile, or
  // beta would no longer agree with the packed copies.
  const BlockModel& M;
  HeapPool pool;
  GlsWork work{};
  Mat Cp, Cinvp;
  std::string pivots;
  GlsFullData full{};
  std::unique_ptr<NrvContext> ctx = std::make_unique<NrvContext>();
  explicit Engine(const BlockModel& model, int mMax) : M(model) {
    Cp = Pack(M.C, M.p);
    Cinvp = Pack(M.Cinv, M.p);
    pivots.assign((size_t)M.p, '1');
    full.beta = M.beta.data();
    full.C = Cp.data();
    full.Cinv = Cinvp.data();
    full.fullPivots = pivots.c_str();
    full.logDetC = LogDet(M.C, M.p);
    full.sigma2 = M.s2;
    full.zeroTol = 1.110223024625157e-13;
    full.singularTol = full.cholSingularTol = full.singResTol = 1.110223024625157e-12;
    full.nObsUsed = M.n();
    full.rankX = M.p;
    full.profileMode = 2;
    full.ml = 0;
    // The same tolerance is set in the context too, since GlsSetStatistics receives both the
    // context and full.
    ctx->singcholTol = full.cholSingularTol;
    EXPECT_EQ(GlsWorkInit(&work, &pool.base, mMax, M.p), 0);
  }
  InfluenceRow run(const std::vector<std::pair<int, int>>& members, const std::vector<int>& subjectOrder,
                   bool obsDeletion) {
    InfluenceRow row{};
    DiagInit(&row);
    GlsBeginSet(&work, (int)members.size());
    // Rows are grouped by subject but keep their index in members. With the members (0,1), (1,3),
    // (3,0), (1,4), (3,2), subject 1 gets the rows 3 and 4 in pos and the indexes 1 and 3 in ord,
    // whatever the order of the subjects.
    std::map<int, std::vector<int>> bySubject;  // subject -> member indexes
    for (size_t k = 0; k < members.size(); k++) bySubject[members[k].first].push_back((int)k);
    std::vector<GlsSubjectBlock> blocks;
    std::vector<std::vector<int32_t>> pos, ord;
    std::vector<Mat> rowsOf;
    for (int s : subjectOrder) {
      if (!bySubject.count(s)) continue;
      const int ns = (int)M.y[(size_t)s].size();
      pos.emplace_back();
      ord.emplace_back();
      rowsOf.emplace_back();
      for (int k : bySubject[s]) {
        const int i = members[(size_t)k].second;
        // Each deleted row contributes its whole row of V^-1, ns values, not just the columns of
        // the deleted rows.
        pos.back().push_back(i);
        ord.back().push_back(k);
        rowsOf.back().insert(rowsOf.back().end(), M.Vinv[(size_t)s].begin() + (size_t)i * ns,
                             M.Vinv[(size_t)s].begin() + (size_t)(i + 1) * ns);
      }
    }
    size_t b = 0;
    // The blocks point into the vectors filled above, so they are built only once those are
    // complete. This loop repeats the order and the skip of the first one, which keeps b in step
    // with the subject.
    for (int s : subjectOrder) {
      if (!bySubject.count(s)) continue;
      GlsSubjectBlock blk{(int)M.y[(size_t)s].size(), (int)pos[b].size(), M.X[(size_t)s].data(), M.y[(size_t)s].data(),
                          rowsOf[b].data(), pos[b].data(), ord[b].data()};
      blocks.push_back(blk);
      b++;
    }
    // Each pair of subjects is crossed exactly once, after both have been added on their own:
    // three blocks give the pairs (0,1), (0,2) and (1,2).
    for (size_t a = 0; a < blocks.size(); a++) {
      GlsAddSubject(&work, &full, &blocks[a]);
      for (size_t c = 0; c < a; c++) GlsAddCrossBlock(&work, &full, &blocks[c], &blocks[a]);
    }
    // The variance passed on is the diagonal entry of V for the first member, so members must not
    // be empty. With a single observation it is that observation's own variance.
    const int s0 = members[0].first, i0 = members[0].second, ns0 = (int)M.y[(size_t)s0].size();
    GlsSetStatistics(ctx.get(), &full, &work, obsDeletion, M.V[(size_t)s0][(size_t)i0 * ns0 + i0], &row);
    return row;
  }
};

BlockModel Sleepstudy() {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  BlockModel m;
  m.p = 2;
  const double g11 = 612.089748274669, g21 = 9.60433547475486, g22 = 35.0716623442135;
  m.s2 = 654.941040681969;
  std::map<std::string, int> subject;
  std::vector<std::vector<double>> days;
  for (size_t r = 1; r < rows.size(); r++) {
    // Subjects are numbered by first appearance in the data, and the tests index the reference
    // rows by that number.
    auto it = subject.find(rows[r][2]);
    if (it == subject.end()) {
      it = subject.emplace(rows[r][2], (int)m.y.size()).first;
      m.y.emplace_back();
      m.X.emplace_back();
      days.emplace_back();
    }
    const double d = std::atof(rows[r][1].c_str());
    m.y[(size_t)it->second].push_back(std::atof(rows[r][0].c_str()));
    m.X[(size_t)it->second].insert(m.X[(size_t)it->second].end(), {1.0, d});
    days[(size_t)it->second].push_back(d);
  }
  for (const auto& dv : days) {
    const int ns = (int)dv.size();
    // Random intercept and slope plus residual: days 0 and 1 have the covariance 612.09 + 9.60 =
    // 621.69, and day 0 has the variance 612.09 + 654.94 = 1267.03.
    Mat V((size_t)ns * ns);
    for (int a = 0; a < ns; a++)
      for (int b = 0; b < ns; b++)
        V[(size_t)a * ns + b] = g11 + g21 * (dv[(size_t)a] + dv[(size_t)b]) + g22 * dv[(size_t)a] * dv[(size_t)b] +
                                (a == b ? m.s2 : 0.0);
    m.V.push_back(V);
  }
  m.fit();
  return m;
}

}  // namespace

// The sweeps are the host's service: the engine runs inside a step.
TEST(HeldParameters, SleepstudySubjectsAndObservationsMatchTheReference) {
  qortest::runInStep([] {
  BlockModel m = Sleepstudy();
  ASSERT_EQ(m.y.size(), 18u);
  Engine e(m, 10);
  std::vector<int> order(18);
  std::iota(order.begin(), order.end(), 0);
  auto ref = referenceColumns("sleepstudy_deletion_subject.csv");
  for (int s = 0; s < 18; s++) {
    std::vector<std::pair<int, int>> members;
    for (int i = 0; i < 10; i++) members.push_back({s, i});
    InfluenceRow r = e.run(members, order, false);
    SCOPED_TRACE(s);
    EXPECT_TRUE(closeRel(r.cookD, ref["CookD"][(size_t)s], 1e-5)) << r.cookD;
    EXPECT_TRUE(closeRel(r.press, ref["PRESS"][(size_t)s], 1e-5)) << r.press;
    EXPECT_TRUE(closeRel(r.mdffits, ref["MDFFITS"][(size_t)s], 1e-5)) << r.mdffits;
    EXPECT_TRUE(closeRel(r.covRatio, ref["CovRatio"][(size_t)s], 1e-5)) << r.covRatio;
    EXPECT_TRUE(closeRel(r.covTrace, ref["CovTrace"][(size_t)s], 1e-5)) << r.covTrace;
    EXPECT_TRUE(closeRel(r.rmse, ref["RMSE"][(size_t)s], 1e-5)) << r.rmse;
  }
  auto obs = referenceColumns("sleepstudy_deletion_obs.csv");
  for (int k = 0; k < 180; k++) {
    // Ten records per subject, in subject order: k = 57 is row 7 of subject 5, both counted from
    // 0.
    const int s = k / 10, i = k % 10;
    InfluenceRow r = e.run({{s, i}}, order, true);
    SCOPED_TRACE(k + 1);
    EXPECT_TRUE(closeRel(r.student, obs["Student"][(size_t)k], 1e-5)) << r.student;
    EXPECT_TRUE(closeRel(r.leverage, obs["Leverage"][(size_t)k], 1e-5)) << r.leverage;
    EXPECT_TRUE(closeRel(r.pressResidual, obs["PRESSres"][(size_t)k], 1e-5)) << r.pressResidual;
    EXPECT_TRUE(closeRel(r.cookD, obs["CookD"][(size_t)k], 1e-5)) << r.cookD;
    EXPECT_TRUE(closeRel(r.rmse, obs["RMSE"][(size_t)k], 1e-5)) << r.rmse;
    EXPECT_TRUE(closeRel(r.covRatio, obs["CovRatio"][(size_t)k], 1e-5)) << r.covRatio;
  }
  });
}

// A set over three subjects of a random-intercept model: the engine against
// the GLS re-solve without the set's rows, for every order of the subjects.
TEST(HeldParameters, SetAcrossThreeSubjectsMatchesDenseResolve) {
  qortest::runInStep([] {
  // V = s2 (gamma J + I) per subject, s2 at its profiled estimate so that
  // r'V^-1 r = n - p as after a fit.
  BlockModel m;
  m.p = 2;
  const double gamma = 0.6;
  const int ns = 5;
  for (int s = 0; s < 4; s++) {
    Mat X, y;
    for (int i = 0; i < ns; i++) {
      const double x = i + 0.3 * s;
      X.insert(X.end(), {1.0, x});
      // The sine stands for noise, so the data are the same on every run.
      y.push_back(2.0 + 0.5 * x + std::sin(3.0 * s + i) * 1.1);
    }
    Mat V((size_t)ns * ns);
    for (int a = 0; a < ns; a++)
      for (int b = 0; b < ns; b++) V[(size_t)a * ns + b] = gamma + (a == b ? 1.0 : 0.0);
    m.X.push_back(X);
    m.y.push_back(y);
    m.V.push_back(V);
  }
  // This first fit has V without s2. Scaling V leaves beta as it is, but C and Vinv change with
  // it, hence the second fit below.
  m.fit();
  {
    std::vector<std::vector<bool>> all(4, std::vector<bool>(ns, true));
    Mat b, C;
    double q;
    m.gls(all, &b, &C, &q);
    // Here n - p = 20 - 2 = 18. Multiplying V by q / 18 divides the quadratic form by the same
    // number, which brings it to 18.
    m.s2 = q / (m.n() - m.p);
    for (Mat& V : m.V)
      for (double& v : V) v *= m.s2;
    m.fit();
  }
  // Subject 2 loses no row, and the rows of subjects 1 and 3 are interleaved, so member order
  // differs from block order.
  const std::vector<std::pair<int, int>> members{{0, 1}, {1, 3}, {3, 0}, {1, 4}, {3, 2}};
  std::vector<std::vector<bool>> keep(4, std::vector<bool>(ns, true));
  for (const auto& mb : members) keep[(size_t)mb.first][(size_t)mb.second] = false;
  Mat bU, CU;
  double quad;
  m.gls(keep, &bU, &CU, &quad);
  const int n = m.n(), u = (int)members.size();
  // quad is formed with V that already contains s2, so s2 multiplies it back. The divisor is 20 -
  // 5 - 2 = 13, and ratio comes down to quad / 13.
  const double s2U = m.s2 * quad / (n - u - m.p), ratio = s2U / m.s2;
  Mat dl = {m.beta[0] - bU[0], m.beta[1] - bU[1]};
  auto form = [&](const Mat& A) {
    double s = 0;
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++) s += dl[(size_t)i] * A[(size_t)i * 2 + j] * dl[(size_t)j];
    return s;
  };
  const Mat CUinv = Inverse(CU, 2);
  double press = 0, tr = 0;
  for (const auto& mb : members) {
    const double* x = &m.X[(size_t)mb.first][(size_t)mb.second * 2];
    const double f = m.y[(size_t)mb.first][(size_t)mb.second] - x[0] * bU[0] - x[1] * bU[1];
    press += f * f;
  }
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) tr += m.Cinv[(size_t)i * 2 + j] * CU[(size_t)j * 2 + i];
  // In the order of got below: CookD, PRESS, MDFFITS, CovRatio, CovTrace, RMSE. The covariance
  // without the set is ratio * CU; for p = 2 its determinant carries ratio squared, hence 2 *
  // log(ratio).
  const double want[] = {form(m.Cinv) / 2, press, form(CUinv) / (2 * ratio),
                         std::exp(2 * std::log(ratio) + LogDet(CU, 2) - LogDet(m.C, 2)), std::fabs(ratio * tr - 2),
                         std::sqrt(s2U)};
  Engine e(m, 5);
  InfluenceRow first{};
  bool haveFirst = false;
  // The order must start sorted, since next_permutation stops after the last arrangement; from
  // here it visits all six.
  std::vector<int> order{0, 1, 3};
  do {
    SCOPED_TRACE(order[0] * 100 + order[1] * 10 + order[2]);
    InfluenceRow r = e.run(members, order, false);
    const double got[] = {r.cookD, r.press, r.mdffits, r.covRatio, r.covTrace, r.rmse};
    for (int k = 0; k < 6; k++) EXPECT_TRUE(closeRel(got[k], want[k], 1e-10)) << k << ": " << got[k] << " vs " << want[k];
    if (!haveFirst) {
      first = r;
      haveFirst = true;
    }
    // No expected likelihood distance is computed here, so this checks only that it does not
    // depend on the order of the subjects.
    EXPECT_NEAR(r.likDistance, first.likDistance, 1e-10 * std::fabs(first.likDistance));
  } while (std::next_permutation(order.begin(), order.end()));
  });
}
