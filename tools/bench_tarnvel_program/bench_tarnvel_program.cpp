// Nanoseconds per run of the generated family programs of a Poisson log-link
// and a binomial logit model: the fast run (values only) and the full run at
// derivative level 2 (first and second derivatives of _MU_ and _LOGL_ in
// _LINP_), beside the same formulas written in C++.
// Each figure is the median of five rounds; a round times the program and
// its floor one after the other, so that both see the same machine (the
// first second of the process also has the BLAS library's idle threads
// polling for work, which slowed whichever loop ran first).
//   Usage: bench_tarnvel_program [runs] [--no-reuse]   (default 10000000)
//   --no-reuse: generate the code without reusing repeated expressions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compiler_program.h"
#include "families/tvl_family_text.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "statements/tvlg.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Both timing functions store their running sums here; the volatile write keeps the optimizer from
// discarding the timed loops as dead code.
volatile double g_sink;

// Line callback for tvlFamilyLines: arg is the std::string being built. Exactly length characters
// are taken, so the line needs no terminator, and a line that is just "run;" is dropped so that
// the collected text holds statements only.
int32_t collect(void* arg, const char* line, int32_t length) {
  std::string l(line, (size_t)length);
  if (l != "run;") *static_cast<std::string*>(arg) += l + "\n";
  return 0;
}

// The C++ floor of each model: the values, and with derivatives.
double poissonValues(double eta, double y, double* variance) {
  // Log link: mu = exp(eta). The term of the log likelihood that depends on y alone is left out,
  // so the value is a kernel and not the full log density.
  const double mu = std::exp(eta);
  *variance = mu;
  // The two bounds and the -1e20 result are the same numbers that timeProgram puts into tol. They
  // must stay equal for the floor to do the same work as the program.
  if (mu < 1e-13 || mu > 1.3407807929943e+154) return -1e20;
  return y * std::log(mu) - mu;
}
double poissonLevel2(double eta, double y, double* d) {
  const double mu = std::exp(eta);
  // With the log link, exp(eta) is its own derivative, so both derivatives of mu in eta equal mu.
  d[0] = mu;  // dmu, d2mu
  d[1] = mu;
  const double l = y * std::log(mu) - mu;
  // At eta = 0.3 and y = 3, mu is about 1.350, which gives a first derivative of about 1.650 and a
  // second of about -1.350.
  d[2] = y - mu;  // dlogl, d2logl
  d[3] = -mu;
  return l;
}
double binomialValues(double eta, double r, double n, double* variance) {
  // The branch keeps the argument of exp at or below zero, so a large eta of either sign cannot
  // overflow to infinity over infinity.
  const double mu = eta > 0 ? 1 / (1 + std::exp(-eta)) : std::exp(eta) / (1 + std::exp(eta));
  *variance = mu * (1 - mu) / n;
  // Both tails are cut off before the logarithms, since log(mu) or log(1 - mu) would otherwise run
  // to minus infinity.
  if (mu < 1e-13 || 1 - mu < 1e-13) return -1e20;
  return r * std::log(mu) + (n - r) * std::log(1 - mu);
}
// Fills d in the order of poissonLevel2: dmu, d2mu, dlogl, d2logl. At eta = 0.3, r = 3, n = 10, mu
// is about 0.5744 and v about 0.2445, so d is about 0.2445, -0.0364, -2.744, -2.445.
double binomialLevel2(double eta, double r, double n, double* d) {
  const double mu = eta > 0 ? 1 / (1 + std::exp(-eta)) : std::exp(eta) / (1 + std::exp(eta));
  const double v = mu * (1 - mu);
  d[0] = v;
  d[1] = v * (1 - 2 * mu);
  d[2] = r - n * mu;
  d[3] = -n * v;
  return r * std::log(mu) + (n - r) * std::log(1 - mu);
}

// Both figures are nanoseconds per run.
struct Result {
  double fast, level2;
};

// An odd count, so that median returns a true middle element and needs no average of two.
const int kRounds = 5;

// Takes the vector by value, so sorting leaves the caller's round order alone.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Declared ahead of its definition because timeProgram calls it inside each round.
Result timeFloor(bool poisson, double y, double n, long runs);

// The program's figures in `program`, the floor's in `floor`.
void timeProgram(int32_t dist, int32_t link, double y, double n, bool poisson, long runs, Result* program,
                 Result* floor) {
  TvlProcState s{};
  // The first three values match the cut-offs written out in poissonValues and binomialValues.
  TvlTolerances tol{1e-13, 1.3407807929943e+154, -1e20, 0, 0, 0, 0};
  TvlUserProgramFlags flags{};
  s.tolerances = &tol;
  s.userProgramFlags = &flags;
  s.distCode = dist;
  s.linkCode = link;
  s.linkPower = 1;
  s.tDf = 3;
  s.singular = 1.110223024625157e-12;
  s.method = TVL_METHOD_LAPLACE;
  std::string text;
  // The three parts are appended in order to one text, which is compiled below as a single
  // program.
  for (int32_t part = 0; part < 3; part++) tvlFamilyLines(&s, part, collect, &text);
  qortest::session().runStep("TARNVEL", [&] {
    xinit(nullptr);
    CmpContext c{};
    int32_t error = 0;
    int64_t need = 0;
    wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1);
    cmpinit(&c, &error, &need);
    // These locals are the program's variables: cmpsyma hands over their addresses, so setting
    // linp changes the next run's input and logl is read back directly. They have to outlive every
    // run of c.
    double linp = 0.3, mu = 0, variance = 0, logl = 0, phi = 1, yv = y, w = 1, f = 1, t = n, reml = 1, calc = 1,
           mean = 0.5, eta = 0;
    struct {
      const char* name;
      double* cell;
    } cells[] = {{"_LINP_", &linp}, {"_MU_", &mu},   {"_VARIANCE_", &variance}, {"_LOGL_", &logl},
                 {"_PHI_", &phi},   {"__Y__", &yv},  {"__W__", &w},             {"__F__", &f},
                 {"__T__", &t},     {"_REMLFAC_", &reml}, {"_CALCMU_", &calc},  {"_MEAN_", &mean},
                 {"_ETA_", &eta}};
    for (auto& k : cells) cmpsyma(k.name, -1, QOR_CMP_NUMERIC, 8, k.cell, &c);
    qor::host::compiler::keepProgramText(&c, tvlg(), text);
    CmpSymbolList *muList = nullptr, *loglList = nullptr, *linpList = nullptr;
    // One-symbol lists: _MU_ and _LOGL_ are the functions to differentiate, _LINP_ the variable to
    // differentiate in.
    cmplsta(&muList, 1, &c);
    cmplsta(&loglList, 1, &c);
    cmplsta(&linpList, 1, &c);
    cmplst(muList, cmpsyms("_MU_", 4, &c), &c);
    cmplst(loglList, cmpsyms("_LOGL_", 6, &c), &c);
    cmplst(linpList, cmpsyms("_LINP_", 6, &c), &c);
    // A second derivative is requested by differentiating the list that the first one produced, so
    // m1 must precede m2 and l1 must precede l2. All four requests come before cmpgen, which
    // generates the code.
    CmpDerivative m1{}, m2{}, l1{}, l2{};
    cmpder(&m1, muList, linpList, 101, 112, 0, 0, &c);
    cmpder(&m2, m1.list, linpList, 201, 112, 0, 0, &c);
    cmpder(&l1, loglList, linpList, 103, 112, 0, 0, &c);
    cmpder(&l2, l1.list, linpList, 203, 112, 0, 0, &c);
    if (cmpgen(&c) != 0) {
      std::fprintf(stderr, "the program does not compile\n");
      std::exit(1);
    }
    if (const CompilerProgram* prog = qor::host::compiler::programOf(&c))
      std::printf("%-16s code %zu / %zu / %zu / %zu instructions, %zu cells reset per run\n", "",
                  prog->code->code[0].size(), prog->code->code[1].size(), prog->code->code[2].size(),
                  prog->code->code[3].size(), prog->code->resetNumeric.size());
    double acc = 0;
    std::vector<double> fast, level2, floorFast, floorLevel2;
    // Fast run, level-2 run and floor alternate within a round, so a slow spell of the machine
    // affects program and floor alike.
    for (int round = 0; round < kRounds; round++) {
      auto t0 = Clock::now();
      for (long i = 0; i < runs; i++) {
        // The input moves by at most 1.023e-6 (i & 1023 runs from 0 to 1023), so successive runs
        // differ while the formulas stay on the same branch. timeFloor uses the same sequence.
        linp = 0.3 + 1e-9 * (double)(i & 1023);
        cmpfrun(&c);
        acc += logl;
      }
      // Seconds per run times 1e9: 0.5 s over 10^7 runs is 50 ns.
      fast.push_back(since(t0) / (double)runs * 1e9);
      t0 = Clock::now();
      int32_t r1 = 0, r2 = 0;
      for (long i = 0; i < runs; i++) {
        linp = 0.3 + 1e-9 * (double)(i & 1023);
        cmprun(0, 0, 0, 1, 1, 2, 1, 1, &r1, &r2, &c);
        // Reads the second derivative of _LOGL_ through the symbol that l2 lists, so the sum
        // depends on the level-2 result.
        acc += *static_cast<double*>(l2.list->items[0]->value);
      }
      level2.push_back(since(t0) / (double)runs * 1e9);
      const Result f = timeFloor(poisson, y, n, runs);
      floorFast.push_back(f.fast);
      floorLevel2.push_back(f.level2);
    }
    *program = Result{median(fast), median(level2)};
    *floor = Result{median(floorFast), median(floorLevel2)};
    g_sink = acc;
    cmppurg(&c);
  });
}

Result timeFloor(bool poisson, double y, double n, long runs) {
  Result out{0, 0};
  // v receives the variance and d the four derivatives.
  double acc = 0, v = 0, d[4];
  auto t0 = Clock::now();
  for (long i = 0; i < runs; i++) {
    const double eta = 0.3 + 1e-9 * (double)(i & 1023);
    acc += poisson ? poissonValues(eta, y, &v) : binomialValues(eta, y, n, &v);
    // Adding the variance makes its computation count; otherwise the compiler could drop it after
    // inlining, and the floor would come out too low.
    acc += v;
  }
  out.fast = since(t0) / (double)runs * 1e9;
  t0 = Clock::now();
  for (long i = 0; i < runs; i++) {
    const double eta = 0.3 + 1e-9 * (double)(i & 1023);
    acc += poisson ? poissonLevel2(eta, y, d) : binomialLevel2(eta, y, n, d);
    // Summed for the same reason: all four derivatives have to be computed.
    acc += d[0] + d[1] + d[2] + d[3];
  }
  out.level2 = since(t0) / (double)runs * 1e9;
  g_sink = acc;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 10000000L;
  // The switch is read only as the second argument, so a run count has to be given with it. It is
  // set before the first timeProgram call because code is generated there.
  if (argc > 2 && std::strcmp(argv[2], "--no-reuse") == 0) qor::host::compiler::setCommonSubexpressions(false);
  // y and n are the response and the number of trials; the Poisson floor ignores n. The flag
  // poisson picks the C++ formulas and must agree with dist and link.
  struct Model {
    const char* name;
    int32_t dist, link;
    double y, n;
    bool poisson;
  } models[] = {{"Poisson log", 2, 4, 3, 1, true}, {"binomial logit", 3, 2, 3, 10, false}};
  std::printf("%-16s %12s %12s %12s %12s %8s %8s\n", "model", "fast ns", "floor ns", "level2 ns", "floor ns",
              "fast x", "lev2 x");
  for (const Model& m : models) {
    Result p{0, 0}, f{0, 0};
    timeProgram(m.dist, m.link, m.y, m.n, m.poisson, runs, &p, &f);
    // The last two columns are ratios to the floor: 1.50 means that the program takes one and a
    // half times as long as the C++ formulas.
    std::printf("%-16s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", m.name, p.fast, f.fast, p.level2, f.level2,
                p.fast / f.fast, p.level2 / f.level2);
  }
  return 0;
}
