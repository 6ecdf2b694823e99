// The threaded sweep and the threaded hypothesis products of a Ktl fit: with
// the cut-offs at 1 and FORCE, 2, 3 and 8 workers give the generalized
// inverse, the Type I to IV sums of squares, the contrasts and the estimates
// of the single-threaded fit; also with more workers than matrix rows and
// with a hypothesis whose coefficients lie in a narrow band of columns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "driver/ktl_driver.h"
#include "output/document.h"
#include "qor/runtime/step_output.h"
#include "qor_test.h"

namespace ktl_threads_hypothesis_threads_test {

namespace {

using qor::host::OutputTable;

std::string dataPath() {
  static std::string path;
  if (path.empty()) {
    path = ::testing::TempDir() + "/ktl_hypothesis_threads_" + std::to_string(getpid()) + ".csv";
    std::ofstream f(path);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(0, 1);
    f.precision(17);
    f << "y,x,a,b\n";
    for (int i = 0; i < 600; i++) {
      const int a = (int)(rng() % 5), b = (int)(rng() % 4);
      if (a == 1 && b == 2) continue;  // an empty cell: Type IV differs from Type III
      const double x = normal(rng);
      f << 2 + a - b + 0.5 * a * x + x + normal(rng) << "," << x << "," << a << "," << b << "\n";
    }
  }
  return path;
}

struct Fit {
  int64_t rc;
  qor::host::Document doc;
};

Fit run(const std::string& model, const std::string& performance) {
  static std::FILE* listing = std::fopen("/dev/null", "w");
  qortest::session().setListingStream(listing);
  qortest::clearLog();
  qor::host::currentDocument().clear();
  Fit f;
  f.rc = qortest::session().runStep(
      "KTL",
      [] {
        xinit(nullptr);
        ktl();
      },
      "KTL DATA='" + dataPath() + "'; class a b; " + model + " performance " + performance + " details; run; quit;", 1);
  f.doc = qor::host::currentDocument();
  return f;
}

double number(const qor::host::OutputCell& c) {
  return c.kind == qor::host::OutputCell::Integer ? (double)c.integer : c.number;
}

// Every numeric cell of the tables the threads produce, against the serial run.
void expectSameTables(const Fit& serial, const Fit& threaded) {
  for (const char* name : {"InvXPX", "ModelANOVA", "Contrasts", "Estimates"}) {
    for (int nth = 0;; nth++) {
      const OutputTable* a = serial.doc.findTable(name, nth);
      const OutputTable* b = threaded.doc.findTable(name, nth);
      if (!a) break;
      SCOPED_TRACE(std::string(name) + " " + std::to_string(nth));
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(a->rows.size(), b->rows.size());
      for (size_t r = 0; r < a->rows.size(); r++)
        for (size_t c = 0; c < a->rows[r].size(); c++) {
          if (a->rows[r][c].kind == qor::host::OutputCell::Text) continue;
          const double x = number(a->rows[r][c]), y = number(b->rows[r][c]);
          if (std::isnan(x)) {
            EXPECT_TRUE(std::isnan(y)) << r << "," << c;
            continue;
          }
          EXPECT_NEAR(y, x, 1e-13 * std::max(std::fabs(x), 1.0)) << r << "," << c;
        }
    }
  }
}

// The largest number of workers the ScalableTiming table reports.
double workers(const Fit& f) {
  const OutputTable* t = f.doc.findTable("ScalableTiming");
  double most = 0;
  for (size_t r = 0; t && r < t->rows.size(); r++) most = std::max(most, number(t->rows[r][1]));
  return most;
}

TEST(KtlHypothesisThreads, ThreadedSweepAndProductsEqualTheSerialOnes) {
  struct Case {
    const char* what;
    const char* model;
  } cases[] = {
      {"the full model",
       "model y = a b a*b x a*x / ss1 ss2 ss3 ss4 inverse; contrast 'a' a 1 -1 0 0 0, a 0 1 -1 0 0;"
       " estimate 'x' x 1; estimate 'a1' intercept 1 a 1 0 0 0 0;"},
      // More workers than the 7 rows of the crossproduct matrix.
      {"workers beyond the rows", "model y = a / ss1 ss2 ss3 inverse; contrast 'a' a 1 -1 0 0 0;"},
      // Coefficients only on the last columns: a narrow band.
      {"a narrow band", "model y = a b a*x / ss1 ss3 inverse; contrast 'slopes' a*x 1 -1 0 0 0, a*x 0 0 0 1 -1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fit serial = run(c.model, "nothreads");
    ASSERT_LE(serial.rc, 4);
    ASSERT_NE(serial.doc.findTable("InvXPX"), nullptr);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      const Fit threaded =
          run(c.model, "cpucount=" + std::to_string(threads) + " sweepcutoff=1 sscutoff=1 orthocutoff=1 force");
      EXPECT_EQ(threaded.rc, serial.rc);
      EXPECT_EQ(workers(threaded), threads);
      expectSameTables(serial, threaded);
    }
  }
}

}  // namespace

}  // namespace ktl_threads_hypothesis_threads_test
