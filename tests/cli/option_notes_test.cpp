// Options and forms of the procedures through the qor program: the options
// that act on nothing are named once in the log; RIDGE= changes the fit it
// should, and STEP= the line search; METHOD=MIVQUE0 says which parameters
// it cannot estimate.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace option_notes {

struct StepRun {
  int exitCode = -1;
  std::string log;
  qor::host::Document doc;
};

std::string freshDir() {
  static int serial = 0;
  std::string dir = ::testing::TempDir() + "/qor_opts_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(dir.c_str(), 0700);
  return dir;
}

StepRun runStep(const std::string& program, const std::string& data = QOR_SOURCE_DIR "/examples/data") {
  std::string dir = freshDir();
  std::ofstream(dir + "/p.qor") << program;
  std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/p.qor --data " + data + " --log " + dir +
                    "/p.log --listing /dev/null --json " + dir + "/p.json >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  StepRun r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = qortest::readFile(dir + "/p.log");
  std::string err;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(dir + "/p.json"), &r.doc, &err)) << err;
  return r;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// cbpp with the herd's incidence rate as a category (a none, b below 0.2, c
// at least 0.2), each row twice: the data set cbm.csv in a directory of its
// own; obs gets each row's herd and category.
std::string writeCbppCategories(std::vector<std::pair<std::string, int>>* obs) {
  const std::vector<std::vector<std::string>> rows =
      qortest::readCsvRows(std::string(QOR_SOURCE_DIR) + "/examples/data/cbpp.csv");
  const std::string dir = freshDir();
  std::ofstream out(dir + "/cbm.csv");
  out << "herd,period,size,y\n";
  for (size_t i = 1; i < rows.size(); i++) {
    const double rate = std::stod(rows[i][1]) / std::stod(rows[i][2]);
    const int c = rate == 0 ? 0 : rate < 0.2 ? 1 : 2;
    for (int k = 0; k < 2; k++) {
      out << rows[i][0] << "," << rows[i][3] << "," << rows[i][2] << "," << "abc"[c] << "\n";
      if (obs) obs->push_back({rows[i][0], c});
    }
  }
  return dir;
}

std::string noteFor(const std::string& option) { return "The option " + option + " has no effect in this release."; }

TEST(InertOptions, EachGivenOneIsNamedOnceAndTheStepRuns) {
  struct Case {
    const char* program;
    std::vector<std::string> named;
  } cases[] = {
      {"proc norva data=machines maxtime=5 info;\n class Worker Machine;\n model score = Machine / e4 dfp=3;\n"
       " random Worker / giu gciu;\n random Worker*Machine / giu;\nrun;\n",
       {"MAXTIME=", "INFO", "DFP=", "E4", "GCIU", "GIU"}},
      {"proc norva data=orthodont;\n class Subject Sex;\n model distance = age Sex;\n"
       " repeated / subject=Subject type=cs localvar pomder=0.01 pomtol=1e-6;\nrun;\n",
       {"LOCALVAR", "POMDER=", "POMTOL="}},
      {"proc norva data=machines;\n class Worker Machine;\n model score = Machine;\n random Worker;\n"
       " lsmestimate Machine 'ab' 1 -1 0, 'ac' 1 0 -1 / adjust=simulate(threads seed=1 nsamp=2000);\n"
       " lsmestimate Machine 'ab' 1 -1 0 / adjust=simulate(nothreads seed=1 nsamp=2000);\nrun;\n",
       {"THREADS", "NOTHREADS"}},
      {"proc norva data=dyestuff;\n class Batch;\n model Yield = ;\n random Batch;\n"
       " prior / nsample=50 seed=1 ratio=2 nchain=2 maxfunc=10 conv=1e-6 norestart start=mode;\nrun;\n",
       {"START=MODE", "NORESTART", "RATIO=", "NCHAIN=", "MAXFUNC=", "CONV="}},
      {"proc tarnvel data=cbpp cf=0.3 fdigits=8 scoremod chol thread(bufsize=64);\n class herd period;\n"
       " model incidence/size = period / dist=binomial itprint noscale;\n"
       " random intercept / subject=herd nofullz;\nrun;\n",
       {"CF=", "FDIGITS=", "SCOREMOD", "CHOL", "BUFSIZE=", "ITPRINT", "NOSCALE", "NOFULLZ"}},
      {"proc tarnvel data=cbpp;\n class herd period;\n model incidence/size = period / dist=binomial;\n"
       " random intercept / subject=herd;\n lsmeans period / diff adjust=simulate(redrank nsamp=200 seed=1);\n"
       " lsmeans period / diff adjust=simulate(redrank nsamp=200 seed=1);\nrun;\n",
       {"REDRANK"}},
      {"proc tarnvel data=cbpp;\n class herd period / computed=herd;\n model incidence/size = period / dist=binomial;\n"
       " random intercept / subject=herd;\nrun;\n",
       {"COMPUTED="}},
      {"proc tarnvel data=cbpp nooptscale cholmmeq dud trace thread(levelizeonly);\n class herd period;\n"
       " model incidence/size = period / dist=binomial ricc;\n random intercept / subject=herd;\n"
       " parms (0.5) / mivque;\n covtest zerog / nonote;\n lsmestimate period 'a' 1 -1 0 0 / joint(label='j');\nrun;\n",
       {"NOOPTSCALE", "CHOLMMEQ", "DUD", "FLOW, TRACE, PRINT or PRINTALL", "LEVELIZEONLY", "RICC", "MIVQUE", "NONOTE",
        "LABEL= of JOINT"}},
  };
  for (const Case& c : cases) {
    StepRun r = runStep(c.program);
    EXPECT_EQ(r.exitCode, 0) << c.program << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, 1, 18)) << r.log;
    for (const std::string& o : c.named) EXPECT_EQ(occurrences(r.log, noteFor(o)), 1u) << o << "\n" << r.log;
    EXPECT_EQ(occurrences(r.log, "has no effect in this release."), c.named.size()) << r.log;
    EXPECT_NE(r.doc.findTable("CovParms"), nullptr) << c.program;
  }
  // Without them, no note.
  StepRun plain = runStep("proc norva data=dyestuff;\n class Batch;\n model Yield = ;\n random Batch;\nrun;\n");
  EXPECT_EQ(plain.exitCode, 0) << plain.log;
  EXPECT_FALSE(logged(plain.log, 1, 18)) << plain.log;
}

TEST(DefaultOptions, NamingTheDefaultChangesNothing) {
  // Options that name what the step does anyway are read as such: no note,
  // the same tables as without them.
  const std::string cbpp =
      "\n class herd period;\n model incidence/size = period / dist=binomial solution;\n random intercept / subject=herd;\n";
  const std::string orthodont = "proc tarnvel data=orthodont;\n class Sex;\n model distance = Sex age;\n";
  const struct {
    std::string given, plain;
    const char* table;
    const char* column;
  } cases[] = {
      {"proc tarnvel data=cbpp empirical=mbn(df) maxopt=. plots=diff(abs);" + cbpp + "run;\n",
       "proc tarnvel data=cbpp empirical=mbn plots=diff;" + cbpp + "run;\n", "ParameterEstimates", "StdErr"},
      {orthodont + " lsmeans Sex / at means plots=diff(abs);\nrun;\n", orthodont + " lsmeans Sex / plots=diff;\nrun;\n",
       "LSMeans", "Estimate"},
  };
  for (const auto& c : cases) {
    StepRun given = runStep(c.given);
    StepRun plain = runStep(c.plain);
    ASSERT_EQ(given.exitCode, 0) << given.log;
    ASSERT_EQ(plain.exitCode, 0) << plain.log;
    EXPECT_FALSE(logged(given.log, 1, 18)) << given.log;
    for (size_t i = 0; i < 2; i++)
      EXPECT_EQ(qortest::cellNumber(given.doc, c.table, i, c.column), qortest::cellNumber(plain.doc, c.table, i, c.column))
          << c.given << " row " << i;
  }
}

TEST(TarnvelNloptions, EverySettingReachesTheBridgeWhichNamesTheOnesItIgnores) {
  // The bridge applies TECHNIQUE=, UPDATE=, MAXITER= and the convergence
  // criteria; each other setting given, a second value included, is named
  // once (856/201) and the fit runs.
  StepRun r = runStep(
      "proc tarnvel data=cbpp;\n class herd period;\n model incidence/size = period / dist=binomial;\n"
      " random intercept / subject=herd;\n nloptions tech=quanew update=dfp maxiter=50 10 instep=0.5 lceps=1e-6"
      " random=3 pshort dampstep=2 absxconv=1e-9;\nrun;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  for (const char* o : {"INSTEP", "MAXITER=(second value)", "LCEPSILON", "RANDOM", "PSHORT", "DAMPSTEP", "ABSXCONV"})
    EXPECT_EQ(occurrences(r.log, std::string("The NLOPTIONS option ") + o + " has no effect"), 1u) << o << "\n" << r.log;
  EXPECT_EQ(occurrences(r.log, "has no effect"), 7u) << r.log;
  EXPECT_NE(r.doc.findTable("CovParms"), nullptr);
}

TEST(NorvaLsmestimate, SimulateReportPrintsTheSimulationTablesAndKeepsTheStream) {
  // SIMULATE(REPORT) adds the simulation's details and results; the
  // adjusted p-values stay those of the same stream without it.
  const std::string fit = "proc norva data=machines;\n class Worker Machine;\n model score = Machine;\n random Worker;\n";
  const std::string rows = " lsmestimate Machine 'x' 1 -2 1, 'y' 1 1 -2 / adjust=simulate(seed=7 nsamp=500";
  StepRun report = runStep(fit + rows + " report);\nrun;\n");
  StepRun plain = runStep(fit + rows + ");\nrun;\n");
  ASSERT_EQ(report.exitCode, 0) << report.log;
  EXPECT_NE(report.doc.findTable("SimDetails"), nullptr);
  EXPECT_NE(report.doc.findTable("SimResults"), nullptr);
  EXPECT_EQ(plain.doc.findTable("SimDetails"), nullptr);
  for (size_t i = 0; i < 2; i++)
    EXPECT_EQ(qortest::cellNumber(report.doc, "LSMEstimates", i, "Adjp"), qortest::cellNumber(plain.doc, "LSMEstimates", i, "Adjp"));
}

TEST(TarnvelId, AnIdStatementThatNamesNothingCopiesNoInputVariable) {
  // With an ID statement the output data set copies the BY variables and the
  // ID variables only; without one, every input variable.
  const std::string fit = "proc tarnvel data=cbpp;\n class herd period;\n model incidence/size = period / dist=binomial;\n";
  StepRun empty = runStep(fit + " id;\n output out=o1 pred=p;\nrun;\n");
  StepRun one = runStep(fit + " id herd;\n output out=o2 pred=p;\nrun;\n");
  StepRun none = runStep(fit + " output out=o3 pred=p;\nrun;\n");
  EXPECT_EQ(occurrences(empty.log, "WORK.O1 has 56 observations and 1 variables."), 1u) << empty.log;
  EXPECT_EQ(occurrences(one.log, "WORK.O2 has 56 observations and 2 variables."), 1u) << one.log;
  EXPECT_EQ(occurrences(none.log, "WORK.O3 has 56 observations and 5 variables."), 1u) << none.log;
}

TEST(InertOptions, EveryTableEntryIsAFieldOfItsGrammar) {
  // The tables name fields by number: a grammar that moves a field must take
  // its table along. The field list checks each entry against the grammars.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string cmd = std::string("python3 ") + QOR_SOURCE_DIR + "/tools/option_fields.py --check-inert 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(OptimizerOptions, RidgeAndStepFromAFarStart) {
  // From a start far from the optimum the Hessian is not positive definite,
  // and the ridge the optimizer first adds decides the step. The default
  // (0.3125) reaches the REML estimates of the batch and residual variances
  // (1764.05 and 2451.25, as lme4's REML fit of these data); a first ridge of
  // 1000 keeps the first step so short that it stops beside the start.
  // STEP= nonzero: the line search goes on past its first sufficient step
  // while the objective keeps falling; the second iteration evaluates more
  // points and lands lower, and the fit ends at the same estimates.
  const std::string step = ";\n class Batch;\n model Yield = ;\n random Batch;\n parms (100000) (1);\nrun;\n";
  StepRun plain = runStep("proc norva data=dyestuff" + step);
  StepRun ridged = runStep("proc norva data=dyestuff ridge=1000" + step);
  StepRun longer = runStep("proc norva data=dyestuff step=1" + step);
  for (const StepRun* r : {&plain, &longer}) {
    ASSERT_EQ(r->exitCode, 0) << r->log;
    EXPECT_NEAR(qortest::cellNumber(r->doc, "CovParms", 0, "Estimate"), 1764.05, 0.01);
    EXPECT_NEAR(qortest::cellNumber(r->doc, "CovParms", 1, "Estimate"), 2451.25, 0.01);
  }
  auto history = [](const StepRun& r, size_t row, const char* column) {
    return qortest::cellNumber(r.doc, "IterHistory", row, column);
  };
  EXPECT_GT(std::fabs(history(ridged, 0, "M2ResLogLike") - history(plain, 0, "M2ResLogLike")), 1.0);
  EXPECT_GT(qortest::cellNumber(ridged.doc, "CovParms", 0, "Estimate"), 1e5);
  EXPECT_GT(history(longer, 1, "Evaluations"), history(plain, 1, "Evaluations"));
  EXPECT_LT(history(longer, 1, "M2ResLogLike"), history(plain, 1, "M2ResLogLike") - 1.0);
  for (const StepRun* r : {&ridged, &longer}) EXPECT_FALSE(logged(r->log, 1, 18)) << r->log;
}

TEST(MivqueZero, ParametersTheEquationsDoNotReachAreNoEstimates) {
  // At the MIVQUE0 point (every parameter but the residual variance 0) the
  // correlation of SP(EXP), SP(GAU) or SP(SPH) and its derivative in the
  // range vanish: the range's equation is empty and the range is left at its
  // start, with a warning each; R is then the residual variance times I, so
  // the residual variance is the least-squares mean square of the model
  // (lm(weight ~ Time + Diet) on these data: 1179.15994025). AR(1) has a
  // derivative at 0 and warns of nothing.
  const struct {
    const char* type;
    int warnings;
  } cases[] = {{"sp(exp)(Time)", 1}, {"sp(gau)(Time)", 1}, {"sp(sph)(Time)", 1}, {"ar(1)", 0}};
  for (const auto& c : cases) {
    StepRun r = runStep(std::string("proc norva data=bodyweight method=mivque0;\n class Rat Diet;\n"
                                    " model weight = Time Diet;\n repeated / subject=Rat type=") +
                        c.type + ";\nrun;\n");
    EXPECT_EQ(r.exitCode, c.warnings ? 1 : 0) << c.type << "\n" << r.log;
    EXPECT_EQ(occurrences(r.log, "carry no information on covariance parameter 1"), (size_t)c.warnings) << r.log;
    if (c.warnings) {
      EXPECT_TRUE(logged(r.log, 337, 1195)) << r.log;
      EXPECT_NEAR(qortest::cellNumber(r.doc, "CovParms", 1, "Estimate"), 1179.15994025, 1e-6) << c.type;
    }
  }
}

TEST(TarnvelFreq, TheDfOfAFrequencyAreThoseOfItsCopiedRows) {
  // cbpp with a frequency of 1, 2 or 3 a row against the same rows written
  // out that many times: the denominator df from the ranks of [X Z]'[X Z]
  // (containment, between-within) agree.
  const std::vector<std::vector<std::string>> rows =
      qortest::readCsvRows(std::string(QOR_SOURCE_DIR) + "/examples/data/cbpp.csv");
  ASSERT_GT(rows.size(), 10u);
  const std::string dir = freshDir();
  std::ofstream freq(dir + "/cbfreq.csv"), copies(dir + "/cbcopy.csv");
  freq << "herd,incidence,size,period,f\n";
  copies << "herd,incidence,size,period,f\n";
  for (size_t i = 1; i < rows.size(); i++) {
    const std::string line = rows[i][0] + "," + rows[i][1] + "," + rows[i][2] + "," + rows[i][3];
    freq << line << "," << 1 + i % 3 << "\n";
    for (size_t k = 0; k <= i % 3; k++) copies << line << ",1\n";
  }
  freq.close();
  copies.close();
  for (const char* ddfm : {"contain", "bw"}) {
    double denDf[2];
    for (int k = 0; k < 2; k++) {
      StepRun r = runStep(std::string("proc tarnvel data=") + (k ? "cbcopy" : "cbfreq") +
                              ";\n class herd period;\n" + (k ? "" : " freq f;\n") +
                              " model incidence/size = period / dist=binomial ddfm=" + ddfm +
                              ";\n random intercept / subject=herd;\nrun;\n",
                          dir);
      EXPECT_EQ(r.exitCode, 0) << ddfm << "\n" << r.log;
      denDf[k] = qortest::cellNumber(r.doc, "Tests3", 0, "DenDF");
    }
    EXPECT_NEAR(denDf[0], denDf[1], 1e-6 * denDf[1]) << ddfm;
  }
}

TEST(TarnvelEmpirical, LaplaceSandwichIsTheClusterSandwichAtAHeldZeroVariance) {
  // With the herd variance held at 0 the Laplace fit of an intercept is that
  // of the pooled data, and EMPIRICAL's sandwich C (sum over herds of g g') C
  // is the cluster sandwich of the pooled fit, in closed form here: for the
  // binomial intercept Var = sum_h g_h^2 / H^2 with g_h = sum (y - n p) and
  // H = N p (1 - p); for a cumulative logit over three categories (a, b, c
  // from the herd's incidence rate) the 2 x 2 information of the thresholds
  // and each herd's two scores.
  const std::vector<std::vector<std::string>> rows =
      qortest::readCsvRows(std::string(QOR_SOURCE_DIR) + "/examples/data/cbpp.csv");
  ASSERT_GT(rows.size(), 10u);
  double Y = 0, N = 0;
  for (size_t i = 1; i < rows.size(); i++) Y += std::stod(rows[i][1]), N += std::stod(rows[i][2]);
  const double p = Y / N, H = N * p * (1 - p);
  std::map<std::string, double> g;
  for (size_t i = 1; i < rows.size(); i++) g[rows[i][0]] += std::stod(rows[i][1]) - std::stod(rows[i][2]) * p;
  double meat = 0;
  for (const auto& h : g) meat += h.second * h.second;
  const std::string held = "\n random intercept / subject=herd;\n parms (0) / hold=1;\nrun;\n";
  StepRun bin = runStep("proc tarnvel data=cbpp method=laplace empirical;\n class herd;\n"
                        " model incidence/size = / dist=binomial solution;" + held);
  ASSERT_EQ(bin.exitCode, 0) << bin.log;
  EXPECT_NEAR(qortest::cellNumber(bin.doc, "ParameterEstimates", 0, "StdErr"), std::sqrt(meat) / H, 1e-7);

  // The cumulative model.
  std::vector<std::pair<std::string, int>> obs;
  const std::string dir = writeCbppCategories(&obs);
  double count[3] = {0, 0, 0};
  for (const auto& o : obs) count[o.second]++;
  const double n = (double)obs.size(), F1 = count[0] / n, F2 = (count[0] + count[1]) / n;
  const double pa = F1, pb = F2 - F1, pc = 1 - F2, f1 = F1 * (1 - F1), f2 = F2 * (1 - F2);
  const double i11 = n * (f1 * f1 / pa + f1 * f1 / pb), i22 = n * (f2 * f2 / pb + f2 * f2 / pc), i12 = -n * f1 * f2 / pb;
  const double det = i11 * i22 - i12 * i12, A[2][2] = {{i22 / det, -i12 / det}, {-i12 / det, i11 / det}};
  const double score[3][2] = {{1 - F1, 0}, {-f1 / pb, f2 / pb}, {0, -F2}};
  std::map<std::string, std::array<double, 2>> herd;
  for (const auto& o : obs) herd[o.first][0] += score[o.second][0], herd[o.first][1] += score[o.second][1];
  double M[2][2] = {{0, 0}, {0, 0}};
  for (const auto& h : herd)
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 2; b++) M[a][b] += h.second[a] * h.second[b];
  for (int empirical = 0; empirical < 2; empirical++) {
    StepRun r = runStep(std::string("proc tarnvel data=cbm method=laplace") + (empirical ? " empirical" : "") +
                            ";\n class herd y;\n model y(order=internal) = / dist=multinomial link=clogit solution;" +
                            held,
                        dir);
    ASSERT_EQ(r.exitCode, 0) << r.log;
    for (int k = 0; k < 2; k++) {
      double v = A[k][k];
      if (empirical) {
        v = 0;
        for (int a = 0; a < 2; a++)
          for (int b = 0; b < 2; b++) v += A[k][a] * M[a][b] * A[b][k];
      }
      EXPECT_NEAR(qortest::cellNumber(r.doc, "ParameterEstimates", (size_t)k, "StdErr"), std::sqrt(v), 1e-6)
          << empirical << " " << k;
    }
  }
}

TEST(TarnvelMultinomial, EmpiricalAndTypeOneTests) {
  // A cumulative logit model with a random intercept by Laplace: Type I and
  // Type III tests of the last effect test the same hypothesis; EMPIRICAL
  // gives the sandwich covariance (other F values, the same hypotheses).
  // Without random effects EMPIRICAL of a multinomial model needs LAPLACE or
  // QUAD (839/688).
  const std::string dir = writeCbppCategories(nullptr);
  const std::string model = "\n class herd period y;\n model y(order=internal) = size period / dist=multinomial"
                            " link=clogit htype=1,3;\n random intercept / subject=herd;\nrun;\n";
  double sizeF[2];
  for (int empirical = 0; empirical < 2; empirical++) {
    StepRun r = runStep(std::string("proc tarnvel data=cbm method=laplace") + (empirical ? " empirical;" : ";") + model,
                        dir);
    ASSERT_EQ(r.exitCode, 0) << r.log;
    const double last1 = qortest::cellNumber(r.doc, "Tests1", 1, "FValue");
    const double last3 = qortest::cellNumber(r.doc, "Tests3", 1, "FValue");
    EXPECT_NEAR(last1, last3, 1e-9 * std::fabs(last3)) << empirical;
    sizeF[empirical] = qortest::cellNumber(r.doc, "Tests3", 0, "FValue");
  }
  EXPECT_GT(std::fabs(sizeF[1] - sizeF[0]), 1e-3 * sizeF[0]) << sizeF[0] << " " << sizeF[1];
  StepRun fixed = runStep("proc tarnvel data=warpbreaks empirical;\n class tension;\n"
                          " model tension = breaks / dist=multinomial;\nrun;\n");
  EXPECT_EQ(fixed.exitCode, 2) << fixed.log;
  EXPECT_TRUE(logged(fixed.log, 839, 688)) << fixed.log;
}

TEST(KtlMeanPlot, AscendingAndDescendingSortTheMeans) {
  // The mean plot's data follow the LSMeans table's order, or with
  // MEANPLOT(ASCENDING) or (DESCENDING) that of the estimates.
  const struct {
    const char* option;
    int order;  // 0 table order, 1 ascending, -1 descending
  } cases[] = {{"", 0}, {"(ascending)", 1}, {"(descending)", -1}};
  for (const auto& c : cases) {
    StepRun r = runStep(std::string("proc ktl data=warpbreaks plots=meanplot") + c.option +
                        ";\n class tension;\n model breaks = tension;\n lsmeans tension;\nrun;\n");
    ASSERT_EQ(r.exitCode, 0) << r.log;
    const qor::host::OutputTable* means = r.doc.findTable("LSMeans");
    const qor::host::OutputTable* plotted = r.doc.findTable("MeanPlotData");
    ASSERT_NE(means, nullptr);
    ASSERT_NE(plotted, nullptr);
    std::vector<double> want;
    for (size_t i = 0; i < means->rows.size(); i++) want.push_back(qortest::cellNumber(*means, i, "LSMean"));
    if (c.order > 0) std::sort(want.begin(), want.end());
    if (c.order < 0) std::sort(want.rbegin(), want.rend());
    ASSERT_EQ(plotted->rows.size(), want.size()) << c.option;
    for (size_t i = 0; i < want.size(); i++)
      EXPECT_NEAR(qortest::cellNumber(*plotted, i, "mean"), want[i], 1e-12) << c.option << " " << i;
  }
}

}  // namespace option_notes
