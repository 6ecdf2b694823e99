// The threaded Type III orthogonalization gives the rows of the serial one
// bit for bit: forced at 2 and 4 threads on a small model, and above the
// 300-row threshold on a two-way model with 441 columns; a puddle that cannot
// start logs 172/600 and gives the same rows. A benchmark (not run by CI:
// --gtest_also_run_disabled_tests) times the Type III set-up of one effect of
// a model of about 1,500 columns at 1, 2, 4 and 8 threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "core/session_impl.h"
#include "hyp_fixture.h"
#include "qor/hypotheses/ss_model_view.h"

namespace {

using hyptest::Fit;

// a (na levels) x b (nb levels), every cell with two observations and a random response.
levtest::Table TwoWay(int na, int nb) {
  levtest::Table t;
  t.columns.resize(3);
  t.columns[0].name = "a";
  t.columns[1].name = "b";
  t.columns[2].name = "y";
  std::mt19937 gen(7);
  std::normal_distribution<double> z;
  for (int i = 0; i < na; i++)
    for (int j = 0; j < nb; j++)
      for (int r = 0; r < 2; r++) {
        t.columns[0].numbers.push_back(i + 1);
        t.columns[1].numbers.push_back(j + 1);
        t.columns[2].numbers.push_back(i * 0.1 + j * 0.05 + z(gen));
        t.rows++;
      }
  return t;
}

struct Result {
  std::vector<double> rows;
  std::vector<int32_t> flags;
};

// Elimination and orthogonalization for effect t; threads 0: serial.
Result RunType3(Fit& f, int32_t t, int32_t threads, bool forced) {
  Result out;
  out.rows = f.H;
  out.flags.assign(f.swept.begin(), f.swept.end());
  SSRequest q{&f.L.model, out.rows.data(), out.flags.data(), 1e-8, nullptr, nullptr};
  MemPool* pool = xmpoolc(0, 4096, 0);
  SSBasisContext view;
  EXPECT_EQ(zlevSSViewInit(&view, &q, pool), 0);
  OrthoPuddle puddle{};
  if (threads > 0) {
    puddle.threads = threads;
    puddle.rowThreshold = ORTHO_ROW_THRESHOLD;
    puddle.forced = forced ? 1 : 0;
    view.puddle = &puddle;
  }
  zss(ZSS_ELIMINATE, &view, t);
  zss(ZSS_ORTHOGONALIZE, &view, t);
  zlevSSViewFree(&view, pool);
  xmpoold(pool);
  return out;
}

void* RefuseExtension(HKHandle*, const HKChar*, int64_t, int64_t, void*) { return nullptr; }

TEST(SSThreads, ThreadedRowsAreTheSerialRows) {
  qortest::runInStep([&] {
    Fit small;
    small.table = hyptest::LoadTable("warpbreaks_unbalanced.csv", {"wool", "tension"});
    small.Run({"wool", "tension"}, {}, "breaks", {{"wool"}, {"tension"}, {"wool", "tension"}});
    Fit big;
    big.table = TwoWay(20, 20);
    big.Run({"a", "b"}, {}, "y", {{"a"}, {"b"}, {"a", "b"}});
    ASSERT_EQ(big.p, 441);
    for (Fit* f : {&small, &big}) {
      for (int32_t t = 1; t < 3; t++) {
        const Result serial = RunType3(*f, t, 0, false);
        for (int32_t threads : {2, 4}) {
          const Result threaded = RunType3(*f, t, threads, f == &small);
          EXPECT_EQ(threaded.flags, serial.flags) << f->p << " " << threads;
          EXPECT_EQ(threaded.rows, serial.rows) << f->p << " " << threads;
        }
      }
    }
    // Through zlevss at CPUCOUNT 4: above the threshold the workers run.
    auto& impl = *qortest::session().impl();
    const auto old = impl.systemOptions.find("CPUCOUNT");
    const bool had = old != impl.systemOptions.end();
    const std::string cpus = had ? old->second : "";
    impl.systemOptions["CPUCOUNT"] = "4";
    const Result serial = RunType3(big, 1, 0, false);
    std::vector<double> basis = big.H;
    std::vector<int32_t> flags(big.swept.begin(), big.swept.end());
    SSRequest q{&big.L.model, basis.data(), flags.data(), 1e-8, nullptr, nullptr};
    MemPool* pool = xmpoolc(0, 4096, 0);
    LMatrix* L = zlevss(3, 1, &q, pool);
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(L->rows, 19);
    EXPECT_EQ(basis, serial.rows);
    // A puddle that cannot start: 172/600 and the same rows.
    qortest::clearLog();
    auto load = impl.hkOps.extensionLoad;
    impl.hkOps.extensionLoad = &RefuseExtension;
    const Result fallback = RunType3(big, 1, 4, true);
    impl.hkOps.extensionLoad = load;
    EXPECT_NE(qortest::findMessage(172, 600), nullptr);
    EXPECT_EQ(fallback.rows, serial.rows);
    EXPECT_EQ(fallback.flags, serial.flags);
    if (had) impl.systemOptions["CPUCOUNT"] = cpus;
    else impl.systemOptions.erase("CPUCOUNT");
    xmpoold(pool);
  });
}

TEST(SSThreads, DISABLED_TypeThreeSetUpAt1500Columns) {
  qortest::runInStep([&] {
    Fit f;
    f.table = TwoWay(38, 38);
    f.Run({"a", "b"}, {}, "y", {{"a"}, {"b"}, {"a", "b"}});
    std::printf("columns %d\n", f.p);
    double base = 0;
    for (int32_t threads : {0, 1, 2, 4, 8}) {
      const auto start = std::chrono::steady_clock::now();
      RunType3(f, 1, threads, true);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (threads == 0) base = s;
      std::printf("threads %d: %.3f s (%.2fx the single-threaded run)\n", threads, s, base / s);
    }
  });
}

}  // namespace
