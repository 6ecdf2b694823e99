// Wall times of the MEANS statement over generated data: rows observations of
// a 200-level CLASS variable g and a response y, fitted with model y = g.
// The steps: the fit alone; the fit and "means g" (the data pass of the
// statement and its Means table); the fit and "means g / tukey duncan snk
// regwq linestable" (graphics off), and "means g" with graphics on (its box
// plot of every observation). Beside them: the fit's own pass over the observations
// (levelization and accumulation, from its ScalableTiming table) and the 199
// studentized range quantiles of the REGWQ stages, computed directly.
// Usage: bench_means [rows]   (default 1000000)
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "output/document.h"
#include "output/renderers.h"
#include "qor/distributions/range_distributions.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const int kLevels = 200;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

struct Step {
  double seconds;
  int exit;
  double pass;
};

Step runStep(const std::string& dir, const std::string& name, const std::string& statements,
             bool graphics = false) {
  const std::string program = dir + "/" + name + ".qor";
  std::ofstream(program) << "proc ktl data=big; class g; model y = g / ss1; performance details; " << statements
                         << " run; quit;\n";
  const std::string json = dir + "/" + name + ".json";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + program + " --data " + dir + " --json " + json +
                          " --log " + dir + "/" + name + ".log" + (graphics ? "" : " --no-graphics") + " >/dev/null";
  const auto t0 = Clock::now();
  const int status = std::system(cmd.c_str());
  Step s{since(t0), WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0};
  qor::host::Document doc;
  std::string error;
  qor::host::parseJsonDocument(readFile(json), &doc, &error);
  s.pass = timing(doc, "Levelization") + timing(doc, "Accumulation");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir = "/tmp/qor_bench_means_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0, 1);
    std::FILE* f = std::fopen((dir + "/big.csv").c_str(), "wb");
    std::string line = "g,y\n";
    char buf[32];
    for (long r = 0; r < rows; r++) {
      const int g = (int)(rng() % kLevels);
      line += "L" + std::to_string(g) + ",";
      auto res = std::to_chars(buf, buf + sizeof buf, 10 + 0.01 * g + normal(rng));
      line.append(buf, res.ptr);
      line.push_back('\n');
      if (line.size() > (1 << 20)) {
        std::fwrite(line.data(), 1, line.size(), f);
        line.clear();
      }
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  std::printf("rows %ld, %d levels\n", rows, kLevels);
  std::fflush(stdout);
  const Step fit = runStep(dir, "fit", "");
  std::printf("fit alone          %.3f s (exit %d); its pass over the observations %.3f s\n", fit.seconds, fit.exit,
              fit.pass);
  std::fflush(stdout);
  const Step means = runStep(dir, "means", "means g;");
  std::printf("fit + means g      %.3f s (exit %d): the statement %.3f s\n", means.seconds, means.exit,
              means.seconds - fit.seconds);
  std::fflush(stdout);
  const Step box = runStep(dir, "box", "means g;", true);
  std::printf("fit + means g with graphics (box plot) %.3f s (exit %d)\n", box.seconds, box.exit);
  std::fflush(stdout);
  // With df near 10^6 every studentized range quantile still averages over
  // the chi-square distribution, by Gauss-Laguerre rules of 7 to 20 nodes.
  const Step compare = runStep(dir, "compare", "means g / tukey duncan snk regwq linestable;");
  std::printf("fit + comparisons  %.3f s (exit %d): the statement %.3f s\n", compare.seconds, compare.exit,
              compare.seconds - fit.seconds);
  std::fflush(stdout);

  // The 199 stage quantiles of REGWQ for k = 200 means and the error df.
  const double df = (double)rows - kLevels, alpha = 0.05;
  const auto t0 = Clock::now();
  int failed = 0;
  for (int p = 2; p <= kLevels; p++) {
    RangeDistRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = RANGE_MODE_QUANTILE;
    const double ap = p >= kLevels - 1 ? alpha : 1 - std::pow(1 - alpha, (double)p / kLevels);
    r.probability = 1 - ap;
    r.count = p;
    r.df = df;
    failed += zprbmrg(&r) != 0;
  }
  std::printf("199 range quantiles %.3f s (%d failed)\n", since(t0), failed);
  if (!std::getenv("BENCH_MEANS_KEEP")) std::system(("rm -rf " + dir).c_str());
  return 0;
}
