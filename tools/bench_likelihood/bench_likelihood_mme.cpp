// Seconds of one objective + gradient + Hessian evaluation through the mixed
// model equations on generated data: 2,000 subjects x 10 observations with an
// unstructured 2 x 2 G (dense elimination subject by subject), and a model
// with two crossed variance components of L and L/40 levels (sparse
// factorization of all equations; set against the dense elimination of the
// same equations at L = 2,000); and the combined form of 2,000 subjects x 10
// with the UN(2) G and a REPEATED AR(1) (R-side mode: nrvq and nrvw per
// subject, then nrvqd, nrvwd and nrvqwd), the whole evaluation.
// Usage: bench_likelihood_mme [repetitions]   (default 3; the best time is shown)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "likelihood/nrv_likelihood.h"
#include "mme_fixture.h"
#include "mme_sparse_equations.h"
#include "models.h"
#include "pass_driver.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using covtest::CovFixture;
using mmetest::MmeFixture;
using mmetest::Subject;

namespace {

template <class F>
double best(F f, int reps) {
  double b = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

void denseSubjects(int reps) {
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(2000, 10, 2, 2, 5));
  const double t = best(
      [&] {
        mf.likelihoodPass();
        mf.sweepFixedDensely();
        mf.derivativePass();
      },
      reps);
  std::printf("%-48s %10.4f s\n", "dense MME, 2000 subjects x 10, UN(2)", t);
}

// Every level of a meets two levels of b, one observation each.
std::vector<mmetest::SparseRow> crossedRows(int levels, int bLevels) {
  std::vector<mmetest::SparseRow> rows;
  unsigned state = 7;
  for (int a = 0; a < levels; ++a)
    for (int r = 0; r < 2; ++r) {
      const int b = (a * 7 + r * 13) % bLevels;
      state = state * 1103515245u + 12345u;
      rows.push_back({{1.0}, {{a, 1.0}, {levels + b, 1.0}}, 10.0 + ((state >> 8) & 0xFFFF) / 65536.0, 1.0});
    }
  return rows;
}

// The same design as one subject of all columns, for the dense elimination.
std::vector<Subject> asSubject(const std::vector<mmetest::SparseRow>& rows, int q) {
  Subject all;
  for (const auto& d : rows) {
    all.X.push_back(1.0);
    std::vector<double> z((size_t)q, 0.0);
    for (const auto& e : d.z) z[(size_t)e.first] = e.second;
    all.Z.insert(all.Z.end(), z.begin(), z.end());
    all.y.push_back(d.y);
    all.r.push_back(d.r);
    ++all.n;
  }
  return {all};
}

struct DiagonalG {
  std::vector<double> g, d, d2, w, row;
  std::vector<char> flags;
  std::vector<int32_t> extent;
  DiagonalG(NrvContext* c, int64_t q)
      : g(q + 1), d(q + 1), d2(q + 1), w(q + 1), row(q + 1), flags(q + 1), extent(q + 1) {
    c->nColsZ = (int32_t)q;
    c->gPackedSize = q * (q + 1) / 2;
    c->gDiagonal = 1;
    c->gMatrix = g.data();
    c->gDeriv = d.data();
    c->gDeriv2 = d2.data();
    c->gDerivWork = w.data();
    c->mmeRow = row.data();
    c->gPivotFlags = flags.data();
    c->gRootExtent = extent.data();
    c->gMatrixForm = -1;
    c->singcholTol = 1e-12;
  }
};

void crossedModel(int levels, bool dense, int reps) {
  const int bLevels = std::max(2, levels / 40), q = levels + bLevels;
  std::vector<mmetest::SparseRow> rows = crossedRows(levels, bLevels);
  CovFixture fx;
  NrvCovStruct* a = fx.add({1, 1}, {1.5});
  fx.setSubjectBlocks(a, levels);
  NrvCovStruct* b = fx.add({1, 1}, {0.7});
  fx.setSubjectBlocks(b, bLevels);
  fx.publishStructures();
  if (dense) {
    fx.setupG(true);
    MmeFixture mf(fx, 1, asSubject(rows, q));
    const double t = best(
        [&] {
          mf.likelihoodPass();
          mf.sweepFixedDensely();
          mf.derivativePass();
        },
        reps);
    std::printf("crossed VC, %6d + %4d levels, dense            %10.4f s\n", levels, bLevels, t);
    return;
  }
  DiagonalG g(fx.ctx(), q);
  MmeFixture mf(fx, 1, {}, false);
  mmetest::SparseEquations eq(mf.ctx(), 1, (int64_t)q, rows);
  NrvContext* c = mf.ctx();
  c->nObsUsed = (int32_t)rows.size();
  const double t = best(
      [&] {
        c->currentSubject = 0;
        c->accumulateLike = 1;
        nrvw(c);
        c->accumulateLike = 0;
        nrvwd(c);
      },
      reps);
  std::printf("crossed VC, %6d + %4d levels, sparse           %10.4f s\n", levels, bLevels, t);
}

void combinedForm(int reps) {
  liktest::ModelSetup m;
  m.randomUn = true;
  m.subjects = 2000;
  m.size = 10;
  auto fx = liktest::buildModel(m, 2, 0, 0);
  NrvContext* c = fx->ctx();
  c->mmePerSubject = 1;
  std::vector<double> g, h;
  double f = 0;
  const double t = best(
      [&] {
        f = fx->objective();
        fx->derivatives(&g, &h);
      },
      reps);
  std::printf("%-48s %10.4f s (objective %.6f, G positive definite %d)\n",
              "RANDOM UN(2) + REPEATED AR(1), 2000 x 10, R-side", t, f, c->gPosDef);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  qortest::session();
  denseSubjects(reps);
  crossedModel(2000, false, reps);
  crossedModel(2000, true, 1);
  crossedModel(20000, false, reps);
  combinedForm(reps);
  return 0;
}
