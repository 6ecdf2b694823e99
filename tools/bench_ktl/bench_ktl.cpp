// Wall times of the Ktl step over generated data: rows observations of 40
// continuous variables x1..x40, a 10-level CLASS variable g and the response
// y, fitted with  model y = x1 ... x40 g g*x1 / ss1 ss3 ss4  (61 design
// columns) under performance cpucount=1 and cpucount=8. Reported beside each
// step: the data pass, the sweep, the estimable functions and the hypothesis
// sums of squares from its ScalableTiming table, the time the host takes to
// read the CSV, and one dsyrk over the same rows by 62 columns at the same
// thread count (the floor).  Usage: bench_ktl [rows]   (default 1000000)
#include <cblas.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/csv_reader.h"
#include "output/document.h"
#include "output/renderers.h"

extern "C" void openblas_set_num_threads(int);

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const int kCovariates = 40, kLevels = 10;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The seconds of a ScalableTiming row whose section begins with text.
double timing(const qor::host::Document& doc, const std::string& text) {
  double total = 0;
  for (const auto& t : doc.tables) {
    if (t.name != "ScalableTiming") continue;
    const int s = t.columnIndex("CodeSection"), v = t.columnIndex("time");
    if (s < 0 || v < 0) continue;
    for (const auto& row : t.rows)
      if (row[(size_t)s].text.compare(0, text.size(), text) == 0) total += row[(size_t)v].number;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir = "/tmp/qor_bench_ktl_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  const std::string csv = dir + "/big.csv";

  // The data: x ~ N(0, 1), g uniform over 10 levels, y linear in all plus noise.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> design((size_t)rows * 62);  // column-major rows x 62: 1, x, g indicators, g*x1 ... y
  {
    std::FILE* f = std::fopen(csv.c_str(), "wb");
    std::string line;
    for (int c = 1; c <= kCovariates; c++) line += "x" + std::to_string(c) + ",";
    line += "g,y\n";
    char buf[32];
    std::vector<double> x(kCovariates);
    for (long r = 0; r < rows; r++) {
      double y = 10;
      for (int c = 0; c < kCovariates; c++) {
        x[c] = normal(rng);
        y += 0.1 * (c + 1) * x[c];
        auto res = std::to_chars(buf, buf + sizeof buf, x[c]);
        line.append(buf, res.ptr);
        line.push_back(',');
      }
      const int g = (int)(rng() % kLevels);
      y += g * 0.5 + 0.2 * g * x[0] + normal(rng);
      line += "L" + std::to_string(g) + ",";
      auto res = std::to_chars(buf, buf + sizeof buf, y);
      line.append(buf, res.ptr);
      line.push_back('\n');
      if (line.size() > (1 << 20)) {
        std::fwrite(line.data(), 1, line.size(), f);
        line.clear();
      }
      // The dense design row of the floor: 1, x1..x40, 10 indicators, 10 g*x1, y (= 62).
      double* col = design.data() + r;
      col[0] = 1;
      for (int c = 0; c < kCovariates; c++) col[(size_t)(1 + c) * rows] = x[c];
      for (int l = 0; l < kLevels; l++) {
        col[(size_t)(41 + l) * rows] = l == g;
        col[(size_t)(51 + l) * rows] = l == g ? x[0] : 0;
      }
      col[(size_t)61 * rows] = y;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }

  // The host's CSV read.
  auto t0 = Clock::now();
  qor::host::Table table;
  qor::host::CsvError error;
  if (!qor::host::readCsvFile(csv, &table, &error)) {
    std::fprintf(stderr, "read failed: %s\n", error.text.c_str());
    return 1;
  }
  const double csvSeconds = since(t0);
  std::printf("rows %ld: CSV read %.3f s\n", rows, csvSeconds);

  std::string model = "model y =";
  for (int c = 1; c <= kCovariates; c++) model += " x" + std::to_string(c);
  model += " g g*x1 / ss1 ss3 ss4;";
  for (int threads : {1, 8}) {
    openblas_set_num_threads(threads);
    std::vector<double> c(62 * 62);
    t0 = Clock::now();
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, 62, (int)rows, 1.0, design.data(), (int)rows, 0.0, c.data(),
                62);
    const double dsyrk = since(t0);

    const std::string program = dir + "/fit" + std::to_string(threads) + ".qor";
    std::ofstream(program) << "proc ktl data=big; class g; " << model << " performance cpucount=" << threads
                           << " details; run; quit;\n";
    const std::string json = dir + "/fit" + std::to_string(threads) + ".json";
    const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + program + " --data " + dir + " --json " + json +
                            " --log " + dir + "/fit.log >/dev/null";
    t0 = Clock::now();
    const int status = std::system(cmd.c_str());
    const double step = since(t0);
    qor::host::Document doc;
    std::string parseError;
    qor::host::parseJsonDocument(readFile(json), &doc, &parseError);
    const double pass = timing(doc, "Levelization") + timing(doc, "Accumulation");
    const double sweep = timing(doc, "Sweep");
    const double estimable = timing(doc, "Estimable functions"), hypotheses = timing(doc, "Hypothesis sums");
    std::printf(
        "threads %d: step %.3f s (exit %d), data pass %.3f s, sweep %.4f s, estimable functions %.4f s, "
        "hypothesis SS %.4f s; dsyrk %.3f s; step / (CSV + dsyrk) = %.2f\n",
        threads, step, WIFEXITED(status) ? WEXITSTATUS(status) : -1, pass, sweep, estimable, hypotheses, dsyrk,
        step / (csvSeconds + dsyrk));
  }
  if (!std::getenv("BENCH_KTL_KEEP")) std::system(("rm -rf " + dir).c_str());
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
