// Rows per second of a SCORE statement (PREDICTED, STDERR, LCLM, UCLM) on a
// generated data set of n rows (default 1 000 000) with a stored least-squares
// model of 50 parameters (a 10-level CLASS variable and 40 covariates), against
// the floor of one matrix-vector product of the n x 50 design with the
// estimates and one product of it with the covariance (the row-wise quadratic
// forms); and the generation time and size of the CODE program of a model
// with a 200-level CLASS variable (LOOKUP=BINARY).
// Usage: bench-osk-scoring [rows]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/program.h"
#include "core/session.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

constexpr int kLevels = 10, kCovariates = 40;

// Rows of the scoring data: y, the CLASS variable c and x1..x40.
void writeData(const std::string& path, int64_t rows, std::mt19937_64& rng) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::normal_distribution<double> e(0, 1);
  std::uniform_int_distribution<int> level(0, kLevels - 1);
  std::fprintf(f, "y,c");
  for (int k = 1; k <= kCovariates; k++) std::fprintf(f, ",x%d", k);
  std::fprintf(f, "\n");
  for (int64_t i = 0; i < rows; i++) {
    const int c = level(rng);
    double y = c * 0.3;
    std::string line;
    char buf[32];
    for (int k = 0; k < kCovariates; k++) {
      const double x = e(rng);
      y += 0.1 * (k % 5) * x;
      std::snprintf(buf, sizeof buf, ",%.4f", x);
      line += buf;
    }
    std::fprintf(f, "%.4f,L%d%s\n", y + e(rng), c, line.c_str());
  }
  std::fclose(f);
}

// The floor: x'b and x'Cx for every row of a design of n rows and p columns.
double floorSeconds(int64_t n, int p, std::mt19937_64& rng) {
  std::normal_distribution<double> e(0, 1);
  std::vector<double> X((size_t)(n * p)), b((size_t)p), C((size_t)(p * p)), t((size_t)p);
  for (double& v : X) v = e(rng);
  for (double& v : b) v = e(rng);
  for (double& v : C) v = e(rng);
  volatile double sink = 0;
  const auto start = Clock::now();
  double total = 0;
  for (int64_t i = 0; i < n; i++) {
    const double* x = &X[(size_t)(i * p)];
    double pred = 0;
    for (int j = 0; j < p; j++) pred += x[j] * b[(size_t)j];
    for (int j = 0; j < p; j++) {
      double s = 0;
      const double* c = &C[(size_t)(j * p)];
      for (int k = 0; k < p; k++) s += c[k] * x[k];
      t[(size_t)j] = s;
    }
    double q = 0;
    for (int j = 0; j < p; j++) q += x[j] * t[(size_t)j];
    total += pred + q;
  }
  sink = total;
  (void)sink;
  return seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  char dirTemplate[] = "/tmp/bench_osk_scoring_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
  qor::host::SessionOptions o;
  o.moduleDir = QOR_BENCH_MODULE_DIR;
  o.outDir = dir;
  o.dataDir = dir;
  o.echoLog = false;
  qor::host::Session session(o);
  session.setListingStream(std::fopen("/dev/null", "w"));
  std::mt19937_64 rng(20261229);
  writeData(dir + "/fit.csv", 20000, rng);
  writeData(dir + "/big.csv", rows, rng);
  std::string model = "model y = c";
  for (int k = 1; k <= kCovariates; k++) model += " x" + std::to_string(k);
  int64_t rc = qor::host::runProgram(
      session, "libname b '" + dir + "';\nproc norva data=b.fit; class c; " + model + "; store b.m; run;\n", "bench.qor");
  if (rc != 0) return std::fprintf(stderr, "the fit failed: %lld\n", (long long)rc), 1;
  auto t = Clock::now();
  rc = qor::host::runProgram(session, "proc dru restore=b.m noinfo; run;\n", "bench.qor");
  const double restore = seconds(t);
  t = Clock::now();
  rc = qor::host::runProgram(
      session, "proc dru restore=b.m noinfo; score data=b.big out=b.sc predicted stderr lclm uclm; run;\n", "bench.qor");
  const double scored = seconds(t);
  if (rc != 0) return std::fprintf(stderr, "the scoring failed: %lld\n", (long long)rc), 1;
  const int p = 1 + kLevels + kCovariates;
  const double floor = floorSeconds(rows, p, rng);
  const double scoring = scored - restore;
  std::printf("SCORE of %lld rows, p = %d (design columns): %.2f s (%.0f rows/s; step %.2f s less restore %.2f s)\n",
              (long long)rows, p, scoring, rows / scoring, scored, restore);
  std::printf("  floor x'b and x'Cx per row: %.2f s (%.0f rows/s); SCORE / floor = %.1f\n", floor, rows / floor,
              scoring / floor);

  // CODE of a model with a 200-level CLASS variable.
  {
    std::FILE* f = std::fopen((dir + "/many.csv").c_str(), "w");
    std::normal_distribution<double> e(0, 1);
    std::fprintf(f, "g,x,y\n");
    for (int i = 0; i < 4000; i++) std::fprintf(f, "G%03d,%.4f,%.4f\n", i % 200, e(rng), e(rng));
    std::fclose(f);
  }
  const std::string fit = "proc norva data=b.many; class g; model y = g x; ";
  t = Clock::now();
  qor::host::runProgram(session, fit + "run;\n", "bench.qor");
  const double plain = seconds(t);
  t = Clock::now();
  rc = qor::host::runProgram(session, fit + "code file='" + dir + "/many.txt' lookup=binary; run;\n", "bench.qor");
  const double withCode = seconds(t);
  struct stat st;
  const long long bytes = stat((dir + "/many.txt").c_str(), &st) == 0 ? (long long)st.st_size : -1;
  std::printf("CODE of a 200-level CLASS variable (LOOKUP=BINARY): %.3f s (step %.3f s less fit %.3f s), %lld bytes\n",
              withCode - plain, withCode, plain, bytes);
  std::system(("rm -rf '" + dir + "'").c_str());
  return rc == 0 ? 0 : 1;
}
