// Wall times of Norva fits: for every example program of examples/norva and a
// generated crossed design (10^5 observations, random factors of 1000 and 50
// levels crossed, one fixed covariate, no SUBJECT=), at 1 and 8 threads, the
// time of the data pass, of the iterations (with their number and the number
// of objective evaluations) and of the post-fit work. The generated rows are
// written as CSV beside the figures so that another tool can fit them.
// Usage: bench_norva [output directory] [--crossed-only] [--crossed A B ROWS] [--only FIT]...
//   (default: the current directory, every example, the crossed design 1000 x 50 with 10^5 rows);
//   --crossed-only skips the examples, --crossed sets the size of the crossed design, --only runs
//   the fit named FIT at both thread counts ("crossed_1000x50", "crossed_1000x50 kr", "machines kr
//   tukey") or, with the count, at one ("crossed_1000x50 kr 8"); the name is whole, so
//   "crossed_1000x50" leaves its df-method variants out. Several --only run several fits.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/session.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_passes.h"
#include "state/nrv_context.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  double data = 0, iterations = 0, postFit = 0;
  double solution = 0, tests = 0, lsmeans = 0;  // parts of postFit: df + solution, tests, LS-means
  int64_t evaluations = 0;
  int32_t iterationCount = 0;
} gTiming;

NrvStages gStages;
std::vector<std::string> gOnly;

// The words of a text, blanks between them collapsed and none at the ends.
std::string Words(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Whether an --only names the fit, or the fit at this thread count.
bool Selected(const std::string& name, int threads) {
  if (gOnly.empty()) return true;
  const std::string fit = Words(name), line = fit + " " + std::to_string(threads);
  for (const std::string& only : gOnly)
    if (only == fit || only == line) return true;
  return false;
}
NrvFitPasses gPasses;

template <class F>
auto Timed(double* total, F f) {
  auto t0 = Clock::now();
  auto r = f();
  *total += std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

int32_t Data(NrvContext* c) { return Timed(&gTiming.data, [&] { return gStages.data(c); }); }
int32_t Seq(NrvContext* c) {
  int32_t r = Timed(&gTiming.iterations, [&] { return gStages.seq(c); });
  gTiming.iterationCount = c->iteration;
  return r;
}
int32_t Load(NrvContext* c) { return Timed(&gTiming.iterations, [&] { return gStages.load(c); }); }
int32_t Objective(NrvContext* c) {
  gTiming.evaluations++;
  return gPasses.l(c);
}
#define POST(name, part)                                          \
  int32_t name(NrvContext* c) {                                   \
    double t = 0;                                                 \
    int32_t r = Timed(&t, [&] { return gStages.name(c); });       \
    gTiming.postFit += t;                                         \
    part += t;                                                    \
    return r;                                                     \
  }
double gOther = 0;
POST(asy, gOther)
POST(df, gTiming.solution)
POST(mmeq, gTiming.solution)
POST(ss, gTiming.tests)
POST(con, gTiming.tests)
POST(lsm, gTiming.lsmeans)
int32_t Outp(NrvContext* c, int32_t k) { return Timed(&gTiming.postFit, [&] { return gStages.outp(c, k); }); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The crossed design: y = 10 + 0.5 x + a_i + b_j + e, a ~ N(0, 4), b ~ N(0, 1), e ~ N(0, 2).
std::string WriteCrossed(const std::string& dir, const std::string& name, int na, int nb, int rows) {
  std::string path = dir + "/" + name + ".csv";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "";
  std::mt19937_64 rng(20261217);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> a(na), b(nb);
  for (double& v : a) v = 2 * z(rng);
  for (double& v : b) v = z(rng);
  std::fprintf(f, "A,B,x,y\n");
  for (int i = 0; i < rows; i++) {
    int ia = i % na, ib = (i / na + i * 7) % nb;
    double x = std::uniform_real_distribution<double>(0, 10)(rng);
    double y = 10 + 0.5 * x + a[ia] + b[ib] + std::sqrt(2.0) * z(rng);
    std::fprintf(f, "a%d,b%d,%.10g,%.10g\n", ia, ib, x, y);
  }
  std::fclose(f);
  return path;
}

// The step body with an option added to its MODEL statement.
std::string WithModelOption(const std::string& body, const std::string& option) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"(model\s+([^;]*);)"))) return body;
  std::string model = m[1].str();
  model += model.find('/') == std::string::npos ? " / " + option : " " + option;
  return m.prefix().str() + "model " + model + ";" + m.suffix().str();
}

// The step body with a statement added at its end.
std::string AddStatement(const std::string& body, const std::string& statement) { return body + statement; }

void RunOne(qor::host::Session& session, const std::string& name, const std::string& stepBody,
            const std::string& dataPath, int threads, std::FILE* out) {
  if (!Selected(name, threads)) return;
  gTiming = Timing{};
  std::string text = "NORVA DATA='" + dataPath + "'" + stepBody + " performance nthreads=" +
                     std::to_string(threads) + ";";
  auto t0 = Clock::now();
  int64_t rc = session.runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fprintf(out, "%-34s %7d %4lld %10.4f %10.4f %6d %6lld %10.4f %10.4f %10.4f %10.4f %10.4f\n", name.c_str(),
               threads, (long long)rc, gTiming.data, gTiming.iterations, gTiming.iterationCount,
               (long long)gTiming.evaluations, gTiming.postFit, gTiming.solution, gTiming.tests, gTiming.lsmeans, wall);
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  bool examplesToo = true;
  int na = 1000, nb = 50, rows = 100000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--crossed-only") {
      examplesToo = false;
    } else if (a == "--crossed" && i + 3 < argc) {
      na = std::atoi(argv[i + 1]);
      nb = std::atoi(argv[i + 2]);
      rows = std::atoi(argv[i + 3]);
      i += 3;
    } else if (a == "--only" && i + 1 < argc) {
      gOnly.push_back(Words(argv[++i]));
    } else {
      dir = a;
    }
  }
  if (na < 1 || nb < 1 || rows < 1) {
    std::fprintf(stderr, "bench_norva: the crossed design needs positive sizes\n");
    return 2;
  }
  qor::host::SessionOptions options;
  options.moduleDir = "";
  qor::host::Session session(options);
  std::FILE* quiet = std::fopen("/dev/null", "w");
  session.setLogStream(quiet);
  session.setListingStream(quiet);

  gStages = nrvStages;
  nrvStages.data = Data;
  nrvStages.seq = Seq;
  nrvStages.load = Load;
  nrvStages.asy = asy;
  nrvStages.df = df;
  nrvStages.mmeq = mmeq;
  nrvStages.ss = ss;
  nrvStages.con = con;
  nrvStages.lsm = lsm;
  nrvStages.outp = Outp;
  gPasses = nrvFitPasses;
  nrvFitPasses.l = Objective;

  std::string figures = dir + "/bench_norva.txt";
  std::FILE* out = std::fopen(figures.c_str(), "w");
  if (!out) out = stdout;
  std::fprintf(out, "%-34s %7s %4s %10s %10s %6s %6s %10s %10s %10s %10s %10s\n", "fit", "threads", "rc", "data(s)",
               "iter(s)", "iters", "evals", "post(s)", "solution", "tests", "lsmeans", "wall(s)");
  const char* examples[] = {"dyestuff",      "rail",          "penicillin",  "machines",         "oats_splitplot",
                            "sleepstudy_un", "sleepstudy_ml", "orthodont_cs", "orthodont_ar1",   "orthodont_un_hetero",
                            "machines_ml",   "oats_splitplot_ml", "sleepstudy_vc_ml", "orthodont_csh",
                            "orthodont_arh1", "orthodont_arma11", "spatial_exp", "spatial_gau", "spatial_sph",
                            "bodyweight_ri_pow"};
  const std::string shared = std::string(QOR_SOURCE_DIR) + "/../shared/data/";
  for (const char* e : examples) {
    if (!examplesToo) break;
    std::string program = ReadFile(std::string(QOR_SOURCE_DIR) + "/examples/norva/" + e + ".qor");
    program = std::regex_replace(program, std::regex(R"(/\*[\s\S]*?\*/)"), "");
    std::smatch m;
    if (!std::regex_search(program, m, std::regex(R"(proc\s+norva\s+data=(\w+)([\s\S]*?)run;)"))) continue;
    for (int threads : {1, 8}) RunOne(session, e, m[2].str(), shared + m[1].str() + ".csv", threads, out);
    // The same fit with each df method, and LS-means with Tukey differences
    // of its first fixed CLASS effect where it has one.
    const std::string body = m[2].str();
    std::string lsm;
    for (const auto& c : {std::make_pair("dyestuff", ""), std::make_pair("machines", "Machine"),
                          std::make_pair("oats", "nitro"), std::make_pair("orthodont", "Sex")})
      if (std::string(e).rfind(c.first, 0) == 0 && *c.second)
        lsm = std::string(" lsmeans ") + c.second + " / diff adjust=tukey;";
    for (const char* ddfm : {"kr", "satterthwaite"}) {
      std::string variant = WithModelOption(body, std::string("ddfm=") + ddfm);
      RunOne(session, std::string(e) + " " + ddfm, variant, shared + m[1].str() + ".csv", 1, out);
      if (!lsm.empty())
        RunOne(session, std::string(e) + " " + ddfm + " tukey", AddStatement(variant, lsm), shared + m[1].str() + ".csv",
               1, out);
    }
  }
  const std::string name = "crossed_" + std::to_string(na) + "x" + std::to_string(nb);
  bool crossedWanted = false;
  for (const std::string& fit : {name, name + " kr", name + " satterthwaite"})
    for (int threads : {1, 8}) crossedWanted = crossedWanted || Selected(fit, threads);
  std::string crossed = crossedWanted ? WriteCrossed(dir, name, na, nb, rows) : "";
  if (!crossed.empty()) {
    const std::string body = "; class A B; model y = x; random A B;";
    for (int threads : {1, 8}) RunOne(session, name, body, crossed, threads, out);
    for (const char* ddfm : {"kr", "satterthwaite"})
      for (int threads : {1, 8})
        RunOne(session, name + " " + ddfm, WithModelOption(body, std::string("ddfm=") + ddfm), crossed, threads, out);
  }
  if (out != stdout) {
    std::fclose(out);
    std::printf("%s\n", ReadFile(figures).c_str());
  }
  std::fclose(quiet);
  return 0;
}
