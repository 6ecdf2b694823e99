// The OUTPUT data set of a fit, end to end through ./qor: the statistics
// against R's fits, the variables and their order, the rows of observations
// the fit did not use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "outdata_run.h"
#include "qor_test.h"

namespace tarnvel_outdata_output_data_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

std::string reference(const std::string& file) { return qortest::sharedPath("reference/tarnvel-output/" + file); }

// Every column of the reference that the data set has, to tol times the
// column's largest value (the fit itself agrees with R to about 1e-6).
void expectColumns(const Csv& want, const Csv& got, double tol, const std::vector<std::string>& skip) {
  ASSERT_EQ(got.rows.size(), want.rows.size());
  for (const std::string& name : want.header) {
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || s == name;
    if (skipped) continue;
    ASSERT_GE(got.column(name), 0) << name;
    double scale = 0;
    for (size_t r = 0; r < want.rows.size(); r++)
      if (!std::isnan(want.number(r, name))) scale = std::max(scale, std::fabs(want.number(r, name)));
    for (size_t r = 0; r < want.rows.size(); r++) {
      const double w = want.number(r, name), g = got.number(r, name);
      if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(g)) << name << " row " << r << " is " << g;
        continue;
      }
      EXPECT_NEAR(g, w, tol * scale) << name << " row " << r;
    }
  }
}

const char* kGlmProgram =
    "proc tarnvel data=cbpp; class herd period; model incidence/size = herd period / dist=binomial link=logit; "
    "output out=gout pearson(noblup) pred(noblup) pred(ilink noblup) stderr(noblup) stderr(ilink noblup) "
    "resid(noblup) resid(ilink noblup) pearson(ilink noblup) student(noblup) variance(noblup) "
    "variance(ilink noblup) lcl(noblup) ucl(noblup) lcl(ilink noblup) ucl(ilink noblup); run;";

// The binomial fit without random effects: the input variables, then the
// fifteen statistics in kind order (the statement's order within a kind),
// equal to R's glm values; StudentPA is missing where the leverage is 1.
TEST(TarnvelOutput, BinomialFitWithoutRandomEffectsMatchesR) {
  const auto run = runProgram("glm", kGlmProgram);
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/gout.csv");
  const std::vector<std::string> order = {
      "herd",     "incidence", "size",      "period",   "PredPA",    "PredMuPA",   "StdErrPA",
      "StdErrMuPA", "ResidPA", "ResidMuPA", "LCLPA",    "LCLMuPA",   "UCLPA",      "UCLMuPA",
      "StudentPA", "PearsonPA", "PearsonMuPA", "VariancePA", "Variance_DepPA"};
  EXPECT_EQ(got.header, order) << run.log;
  // The default criteria end Newton's iterations about 1e-6 of a standard
  // error from R's estimates (4.6e-6 of a column's largest value); the
  // Newton step that finishes the run takes the statistics to rounding
  // (worst 4e-12), as running to a flat gradient does.
  expectColumns(readCsv(reference("output_cbpp_glm.csv")), got, 1e-9, {"obs", "LCLPA_z", "UCLPA_z"});
  std::string tight = kGlmProgram;
  tight.insert(tight.find(" output"), " nloptions gconv=1e-14 fconv=1e-15;");
  const auto converged = runProgram("glm_tight", tight);
  expectColumns(readCsv(reference("output_cbpp_glm.csv")), readCsv(converged.dir + "/gout.csv"), 1e-10,
                {"obs", "LCLPA_z", "UCLPA_z"});
}

// The Laplace fit with a random herd intercept: the conditional statistics
// with the modes, their standard errors with the cross block of the fixed
// effects and the modes (R's glmer with implicit derivatives), and the
// marginal ones; the marginal Pearson, Studentized and variance statistics
// are not offered under Laplace.
TEST(TarnvelOutput, LaplaceFitMatchesR) {
  const auto run = runProgram(
      "laplace",
      "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period / dist=binomial "
      "link=logit ddfm=none; random intercept / subject=herd; output out=lout pred(noblup) pred pred(ilink noblup) "
      "pred(ilink) stderr(noblup) stderr stderr(ilink noblup) stderr(ilink) resid(noblup) resid resid(ilink noblup) "
      "resid(ilink) pearson pearson(ilink) student variance variance(ilink); run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/lout.csv");
  const std::vector<std::string> order = {
      "herd",      "incidence", "size",     "period",     "PredPA", "Pred",    "PredMuPA",  "PredMu",
      "StdErrPA",  "StdErr",    "StdErrMuPA", "StdErrMu", "ResidPA", "Resid",  "ResidMuPA", "ResidMu",
      "Student",   "Pearson",   "PearsonMu", "Variance",  "Variance_Dep"};
  EXPECT_EQ(got.header, order) << run.log;
  expectColumns(readCsv(reference("output_cbpp_laplace.csv")), got, 1e-4, {"obs", "subject_id", "StdErr_no_cross"});
}

// The runs of a program with each of two texts in its %s (their data set
// o.csv read back by the caller).
std::pair<tvloutdata::Run, tvloutdata::Run> runVariants(const std::string& name, const char* program, const char* a,
                                                        const char* b, const std::string& dataDir = "") {
  char text[512];
  std::snprintf(text, sizeof text, program, a);
  tvloutdata::Run first = runProgram(name + "_a", text, dataDir);
  std::snprintf(text, sizeof text, program, b);
  return {first, runProgram(name + "_b", text, dataDir)};
}

// Counts of 300 observations of 30 levels of s crossed with 10 of i and a
// covariate x, log mu = 0.2 + 0.5 x + s + i (its own generator: the data
// are the same everywhere).
std::string crossedCounts() {
  uint64_t state = 12345;
  auto uniform = [&state]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(state >> 11) / 9007199254740992.0;
  };
  std::vector<double> es(30), ei(10);
  for (double& e : es) e = 0.8 * (uniform() - 0.5);
  for (double& e : ei) e = 0.6 * (uniform() - 0.5);
  std::string text = "s,i,x,y\n";
  for (int o = 0; o < 300; o++) {
    const int a = o % 30, b = (o * 7 + o / 30) % 10;
    const double x = uniform(), mu = std::exp(0.2 + 0.5 * x + es[(size_t)a] + ei[(size_t)b]);
    // Poisson by inversion.
    int y = 0;
    double p = std::exp(-mu), cdf = p;
    for (const double u = uniform(); u > cdf && y < 100; y++) {
      p *= mu / (y + 1);
      cdf += p;
    }
    text += std::to_string(a + 1) + "," + std::to_string(b + 1) + "," + std::to_string(x) + "," +
            std::to_string(y) + "\n";
  }
  return text;
}

// Random effects crossed under Laplace: the conditional statistics read
// the one subject's H^-1 at the pairs of effects each row loads, from the
// block factor's selected inverse, and the cross terms with the fixed
// effects; every statistic that reads the prediction variance equals the
// one of the fit that holds the subject dense and forms x'Cx + 2x'CDz +
// z'(H^-1 + D'CD)z over all of H^-1.
TEST(TarnvelOutput, CrossedLaplaceFitFormsTheInverseForItsStandardErrors) {
  const std::string counts = tvloutdata::fixtureDir("counts", crossedCounts());
  struct Case {
    const char* name;
    const char* program;
    std::string dataDir;
    size_t rows;
  };
  const Case cases[] = {
      {"penicillin",
       "proc tarnvel data=penicillin method=laplace%s; class plate sample; model diameter = / dist=poisson; random "
       "plate sample; output out=o pred stderr stderr(noblup) lcl ucl / allstats; run;",
       "", 144},
      {"counts",
       "proc tarnvel data=counts method=laplace%s; class s i; model y = x / dist=poisson; random s i; output out=o "
       "pred stderr stderr(noblup) lcl ucl resid student / allstats; run;",
       counts, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [run, dense] = runVariants(c.name, c.program, "", "(dense)", c.dataDir);
    SKIP_WHILE_STAND_IN(run);
    const Csv got = readCsv(run.dir + "/o.csv"), want = readCsv(dense.dir + "/o.csv");
    ASSERT_EQ(got.rows.size(), c.rows) << run.log;
    ASSERT_EQ(want.rows.size(), c.rows) << dense.log;
    ASSERT_EQ(got.header, want.header);
    for (const char* name : {"Pred", "PredMu", "StdErr", "StdErrMu", "StdErrPA", "StdErrMuPA", "LCL", "UCL",
                             "LCLMu", "UCLMu", "Resid", "Student"}) {
      ASSERT_GE(got.column(name), 0) << name;
      for (size_t r = 0; r < got.rows.size(); r++) {
        const double w = want.number(r, name), g = got.number(r, name);
        ASSERT_FALSE(std::isnan(g)) << name << " row " << r << run.log;
        EXPECT_NEAR(g, w, 1e-7 * std::max(1.0, std::fabs(w))) << name << " row " << r;
      }
    }
  }
}

// The REML fit of a random intercept and slope per subject: every statistic
// agrees with lmer, among them the conditional standard errors from the
// inverse of the mixed-model equations and the marginal variances z'Gz + s2
// with the Pearson and Studentized residuals they scale.
TEST(TarnvelOutput, LinearizedFitMatchesR) {
  const auto run = runProgram(
      "sleep",
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / "
      "subject=Subject type=un; output out=sout pred pred(noblup) stderr stderr(noblup) resid resid(noblup) "
      "variance variance(noblup) pearson pearson(noblup) student student(noblup); run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/sout.csv");
  expectColumns(readCsv(reference("output_sleepstudy_un.csv")), got, 1e-5, {"obs"});
}

// Under Laplace the marginal variances are not had, so neither are the
// statistics they scale: ALLSTATS leaves out VariancePA, Variance_DepPA,
// PearsonPA, PearsonMuPA and StudentPA, and naming them drops them with
// one note.
TEST(TarnvelOutput, LaplaceFitHasNoMarginalVarianceStatistics) {
  const auto run = runProgram("lapall",
                              "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = "
                              "period / dist=binomial; random intercept / subject=herd; output out=o "
                              "variance(noblup) pearson(noblup) student(noblup) / allstats; run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/o.csv");
  std::vector<std::string> want = {"herd", "incidence", "size", "period"};
  for (const char* kind : {"Pred", "StdErr", "Resid", "LCL", "UCL"})
    for (const char* variant : {"PA", "", "MuPA", "Mu"}) want.push_back(std::string(kind) + variant);
  for (const char* name : {"Student", "Pearson", "PearsonMu", "Variance", "Variance_Dep"}) want.push_back(name);
  EXPECT_EQ(got.header, want) << run.log;
  EXPECT_EQ(got.rows.size(), 56u);
  size_t notes = 0;
  for (size_t at = run.log.find("not available with METHOD=LAPLACE"); at != std::string::npos;
       at = run.log.find("not available with METHOD=LAPLACE", at + 1))
    notes++;
  EXPECT_EQ(notes, 1u) << run.log;
}

// CPSEUDO: the marginal residual is the conditional pseudo-data less x'b,
// that is the conditional residual plus z'u; the other statistics stay.
TEST(TarnvelOutput, CpseudoResidualsOfTheLaplaceFit) {
  const char* program =
      "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period / dist=binomial "
      "link=logit ddfm=none; random intercept / subject=herd; output out=o pred pred(noblup) resid resid(noblup)%s; "
      "run;";
  const auto [run, plain] = runVariants("cpseudo", program, " / cpseudo", "");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/o.csv"), without = readCsv(plain.dir + "/o.csv");
  ASSERT_EQ(got.rows.size(), 56u) << run.log;
  ASSERT_EQ(without.rows.size(), 56u) << plain.log;
  for (size_t r = 0; r < got.rows.size(); r++) {
    const double zu = got.number(r, "Pred") - got.number(r, "PredPA");
    EXPECT_NEAR(got.number(r, "ResidPA"), got.number(r, "Resid") + zu, 1e-10) << r;
    EXPECT_EQ(got.number(r, "Resid"), without.number(r, "Resid")) << r;
    EXPECT_EQ(got.number(r, "PredPA"), without.number(r, "PredPA")) << r;
  }
  EXPECT_GT(std::fabs(got.number(0, "ResidPA") - without.number(0, "ResidPA")), 1e-3);
}

// ALLSTATS on an identity-link normal fit: all 32 statistics in kind order,
// within a kind PA, conditional, MuPA, Mu; without random effects every
// conditional statistic is its marginal one, and on the identity link the
// mean scale is the linear one.
TEST(TarnvelOutput, AllStatsOnTheIdentityLink) {
  const auto run = runProgram("allstats", "proc tarnvel data=trees; model Volume = Girth; output out=a / allstats; run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/a.csv");
  const char* kinds[8][4] = {{"PredPA", "Pred", "PredMuPA", "PredMu"},
                             {"StdErrPA", "StdErr", "StdErrMuPA", "StdErrMu"},
                             {"ResidPA", "Resid", "ResidMuPA", "ResidMu"},
                             {"LCLPA", "LCL", "LCLMuPA", "LCLMu"},
                             {"UCLPA", "UCL", "UCLMuPA", "UCLMu"},
                             {"StudentPA", "Student", "StudentMuPA", "StudentMu"},
                             {"PearsonPA", "Pearson", "PearsonMuPA", "PearsonMu"},
                             {"VariancePA", "Variance", "Variance_DepPA", "Variance_Dep"}};
  std::vector<std::string> want = {"Girth", "Height", "Volume"};
  for (auto& k : kinds)
    for (const char* n : k) want.push_back(n);
  ASSERT_EQ(got.header, want) << run.log;
  ASSERT_EQ(got.rows.size(), 31u);
  for (size_t r = 0; r < got.rows.size(); r++) {
    for (auto& k : kinds) {
      const double pa = got.number(r, k[0]);
      ASSERT_FALSE(std::isnan(pa)) << k[0] << " row " << r;
      for (int v = 1; v < 4; v++) EXPECT_DOUBLE_EQ(got.number(r, k[v]), pa) << k[v] << " row " << r;
    }
    EXPECT_NEAR(got.number(r, "Resid"), got.number(r, "Volume") - got.number(r, "Pred"), 1e-9);
  }
}

// ALLSTATS on a logit pseudo-likelihood fit with a random intercept: the
// studentized residuals exist only on the linear scale and the marginal
// mean-scale Pearson residual not at all, so 29 statistics, still in kind
// order; the dropped defaults give no note (only an explicit request does).
TEST(TarnvelOutput, AllStatsOnTheLogitLinkLeavesOutTheMeanScaleStudentized) {
  const auto run = runProgram("allstats_logit",
                              "proc tarnvel data=cbpp; class herd period; model incidence/size = period / "
                              "dist=binomial; random intercept / subject=herd; output out=o / allstats; run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/o.csv");
  const std::vector<std::string> want = {
      "herd",      "incidence", "size",       "period",    "PredPA",      "Pred",       "PredMuPA", "PredMu",
      "StdErrPA",  "StdErr",    "StdErrMuPA", "StdErrMu",  "ResidPA",     "Resid",      "ResidMuPA", "ResidMu",
      "LCLPA",     "LCL",       "LCLMuPA",    "LCLMu",     "UCLPA",       "UCL",        "UCLMuPA",  "UCLMu",
      "StudentPA", "Student",   "PearsonPA",  "Pearson",   "PearsonMu",   "VariancePA", "Variance", "Variance_DepPA",
      "Variance_Dep"};
  ASSERT_EQ(got.header, want) << run.log;
  ASSERT_EQ(got.rows.size(), 56u);
  EXPECT_EQ(run.log.find("with ILINK"), std::string::npos) << run.log;
  for (size_t r = 0; r < got.rows.size(); r++) {
    const double p = got.number(r, "incidence") / got.number(r, "size");
    EXPECT_NEAR(got.number(r, "ResidMu"), p - got.number(r, "PredMu"), 1e-9) << r;
    EXPECT_NEAR(got.number(r, "PredMu"), 1 / (1 + std::exp(-got.number(r, "Pred"))), 1e-9) << r;
    EXPECT_GT(std::fabs(got.number(r, "Pred") - got.number(r, "PredPA")), 0) << r;
  }
}

// Names of the statistic variables: the user's as spelled; a name an input
// variable already holds becomes the next free one, while NOUNIQUE refuses
// the clash and ends the step keeping no data set (without a clash it
// writes the same data set).
TEST(TarnvelOutput, UserNamesAndNoUnique) {
  const std::string data = tvloutdata::fixtureDir("d", "x,y,Pred\n1,2.1,0\n2,3.9,0\n3,6.2,0\n4,7.8,0\n5,10.1,0\n");
  const std::string head = "proc tarnvel data=d; model y = x; output out=o ";
  const auto named = runProgram("named", head + "pred(noblup)=myPred resid(noblup)=Res_1 pred(noblup)=Pred; run;", data);
  SKIP_WHILE_STAND_IN(named);
  const Csv got = readCsv(named.dir + "/o.csv");
  EXPECT_EQ(got.header, (std::vector<std::string>{"x", "y", "Pred", "myPred", "Pred2", "Res_1"})) << named.log;
  ASSERT_EQ(got.rows.size(), 5u);
  for (size_t r = 0; r < 5; r++) {
    EXPECT_EQ(got.number(r, "Pred"), 0);
    EXPECT_EQ(got.number(r, "Pred2"), got.number(r, "myPred"));
    EXPECT_NEAR(got.number(r, "Res_1"), got.number(r, "y") - got.number(r, "myPred"), 1e-12);
  }
  const auto free = runProgram("nounique", head + "pred(noblup)=myPred / nounique; run;", data);
  EXPECT_EQ(free.exitStatus, 0) << free.log;
  EXPECT_EQ(readCsv(free.dir + "/o.csv").header, (std::vector<std::string>{"x", "y", "Pred", "myPred"}));
  const auto clash = runProgram("clash", head + "pred(noblup)=Pred / nounique; run;", data);
  EXPECT_EQ(clash.exitStatus, 2) << clash.log;
  EXPECT_TRUE(readCsv(clash.dir + "/o.csv").header.empty()) << clash.log;
}

// An ID statement names the copied variables; NOVAR copies none (no BY).
TEST(TarnvelOutput, IdAndNovarChooseTheCopiedVariables) {
  const char* program = "proc tarnvel data=cbpp; class herd period; %s model incidence/size = herd period / "
                        "dist=binomial link=logit; output out=o pred(noblup)%s; run;";
  struct Case {
    const char* id;
    const char* options;
    std::vector<std::string> header;
  };
  const Case cases[] = {
      {"id size herd;", "", {"size", "herd", "PredPA"}},
      {"id size;", " / novar", {"PredPA"}},
      {"", "", {"herd", "incidence", "size", "period", "PredPA"}},
  };
  int k = 0;
  for (const Case& c : cases) {
    char text[512];
    std::snprintf(text, sizeof text, program, c.id, c.options);
    const auto run = runProgram("id" + std::to_string(k++), text);
    SKIP_WHILE_STAND_IN(run);
    const Csv got = readCsv(run.dir + "/o.csv");
    EXPECT_EQ(got.header, c.header) << text << "\n" << run.log;
    EXPECT_EQ(got.rows.size(), 56u) << text;
  }
}

// BY groups: every group appends its rows through the first group's
// variables; each group's predictions are its own least-squares line.
TEST(TarnvelOutput, EveryByGroupAppendsItsRows) {
  const auto run = runProgram(
      "by", "proc tarnvel data=sleepstudy; by Subject; model Reaction = Days; output out=o pred(noblup); run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/o.csv");
  ASSERT_EQ(got.header, (std::vector<std::string>{"Reaction", "Days", "Subject", "PredPA"})) << run.log;
  ASSERT_EQ(got.rows.size(), 180u);
  for (size_t first = 0; first < got.rows.size(); first += 10) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t r = first; r < first + 10; r++) {
      const double x = got.number(r, "Days"), y = got.number(r, "Reaction");
      sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double slope = (sxy - sx * sy / 10) / (sxx - sx * sx / 10), intercept = (sy - slope * sx) / 10;
    for (size_t r = first; r < first + 10; r++)
      EXPECT_NEAR(got.number(r, "PredPA"), intercept + slope * got.number(r, "Days"), 1e-6) << r;
  }
}

// A row whose response is missing is written with the statistics of its own
// design row and no residuals; NOMISS leaves it out.
TEST(TarnvelOutput, ObservationsTheFitDidNotUse) {
  const std::string data = tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n2,2,\n");
  const std::string program = "proc tarnvel data=d; class g; model y = g x; output out=o pred(noblup) resid(noblup) "
                              "stderr(noblup)%s; run;";
  char text[256];
  std::snprintf(text, sizeof text, program.c_str(), "");
  auto run = runProgram("unused", text, data);
  SKIP_WHILE_STAND_IN(run);
  Csv got = readCsv(run.dir + "/o.csv");
  ASSERT_EQ(got.rows.size(), 6u) << run.log;
  // Observation 6 has the design row of observation 2.
  EXPECT_NEAR(got.number(5, "PredPA"), got.number(1, "PredPA"), 1e-10);
  EXPECT_NEAR(got.number(5, "StdErrPA"), got.number(1, "StdErrPA"), 1e-10);
  EXPECT_TRUE(std::isnan(got.number(5, "ResidPA")));
  EXPECT_FALSE(std::isnan(got.number(1, "ResidPA")));
  std::snprintf(text, sizeof text, program.c_str(), " / nomiss");
  run = runProgram("nomiss", text, data);
  got = readCsv(run.dir + "/o.csv");
  EXPECT_EQ(got.rows.size(), 5u) << run.log;
}

// ID with a computed symbol, SYMBOLS and DERIVATIVES on a binomial fit: the
// ID entries in their order, the assigned symbols, the derivatives of the
// mean and of the log likelihood under valid names, then the statistics;
// each holds its closed form at the observation's estimate.
TEST(TarnvelOutput, ProgramSymbolsAndDerivatives) {
  const auto run = runProgram("symbols",
                              "proc tarnvel data=cbpp; class herd period; lsize = log(size); model incidence/size = "
                              "period / dist=binomial; id herd lsize; output out=o pred(ilink noblup) / symbols "
                              "derivatives; run;");
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/o.csv");
  ASSERT_GE(got.header.size(), 7u) << run.log;
  EXPECT_EQ(got.header[0], "herd");
  EXPECT_EQ(got.header[1], "lsize");
  EXPECT_EQ(got.header.back(), "PredMuPA");
  const std::vector<std::string> derivatives = {"d_MU_wrt_LINP_", "d_LOGL_wrt_LINP_", "dd_LOGL_wrt_LINP_wrt_LINP_"};
  for (const char* n : {"_MU_", "_LOGL_"}) EXPECT_GE(got.column(n), 2) << n;
  for (const std::string& n : derivatives) EXPECT_GE(got.column(n), 2) << n;
  const Csv data = readCsv(qortest::sharedPath("data/cbpp.csv"));
  ASSERT_EQ(got.rows.size(), data.rows.size());
  for (size_t r = 0; r < got.rows.size(); r++) {
    const double n = data.number(r, "size"), y = data.number(r, "incidence"), mu = got.number(r, "PredMuPA");
    EXPECT_NEAR(got.number(r, "lsize"), std::log(n), 1e-12) << r;
    EXPECT_NEAR(got.number(r, "_MU_"), mu, 1e-12) << r;
    EXPECT_NEAR(got.number(r, "d_MU_wrt_LINP_"), mu * (1 - mu), 1e-10) << r;
    EXPECT_NEAR(got.number(r, "d_LOGL_wrt_LINP_"), y - n * mu, 1e-9) << r;
    EXPECT_NEAR(got.number(r, "dd_LOGL_wrt_LINP_wrt_LINP_"), -n * mu * (1 - mu), 1e-9) << r;
  }
}

// An observation the fit did not use has the symbols of its own program
// run; an ID variable the statements assign carries its assigned value.
TEST(TarnvelOutput, SymbolsOfUnusedObservationsAndAssignedIds) {
  const std::string data = tvloutdata::fixtureDir("d", "g,x,y\n1,1,2.1\n2,2,3.9\n1,3,6.2\n2,4,7.8\n1,5,10.1\n2,2,\n");
  const auto run = runProgram("unusedsym",
                              "proc tarnvel data=d; class g; x2 = x * x; g = g + 10; model y = x; id x2 g; "
                              "output out=o pred(noblup); run;",
                              data);
  SKIP_WHILE_STAND_IN(run);
  const Csv got = readCsv(run.dir + "/o.csv");
  ASSERT_EQ(got.header, (std::vector<std::string>{"x2", "g", "PredPA"})) << run.log;
  ASSERT_EQ(got.rows.size(), 6u);
  const double x[6] = {1, 2, 3, 4, 5, 2}, g[6] = {11, 12, 11, 12, 11, 12};
  for (size_t r = 0; r < 6; r++) {
    EXPECT_EQ(got.number(r, "x2"), x[r] * x[r]) << r;
    EXPECT_EQ(got.number(r, "g"), g[r]) << r;
  }
}

// "_N_" in the OUTPUT rows counts the pass's observations once each,
// whatever the statistics ran the statements for (they advanced it three
// times a row); NOMISS's skipped row takes no number.
TEST(TarnvelOutput, ObservationCounterOfTheRows) {
  const std::string data = tvloutdata::fixtureDir("n", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,\n5,10.1\n");
  const std::pair<const char*, std::vector<double>> cases[] = {{"", {1, 2, 3, 4, 5}}, {" / nomiss", {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    const auto run = runProgram("counter", std::string("proc tarnvel data=n; n = _N_; model y = x; id n; "
                                                       "output out=o pred(noblup) variance") + c.first + "; run;",
                                data);
    const Csv got = readCsv(run.dir + "/o.csv");
    ASSERT_EQ(got.rows.size(), c.second.size()) << run.log;
    for (size_t r = 0; r < got.rows.size(); r++) EXPECT_EQ(got.number(r, "n"), c.second[r]) << c.first << " " << r;
  }
}

// Rows that a pseudo-likelihood fit with random effects did not use: a copy
// of sleepstudy's subject 308 day 3 without its response has that row's
// conditional and marginal predictions, standard errors and variances
// (z'Gz + s2 with its own Z row) and no residuals; a subject the fit has not
// seen has the marginal ones only.
TEST(TarnvelOutput, UnusedRowsOfALinearizedMixedFit) {
  std::string text = qortest::readFile(qortest::sharedPath("data/sleepstudy.csv"));
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += ",3,\"308\"\n,3,\"999\"\n";
  const auto run = runProgram("unusedpl",
                              "proc tarnvel data=sleep; class Subject; model Reaction = Days; random intercept Days / "
                              "subject=Subject type=un; output out=o pred pred(noblup) stderr stderr(noblup) resid "
                              "variance variance(noblup) pearson(noblup) student(noblup); run;",
                              tvloutdata::fixtureDir("sleep", text));
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Csv got = readCsv(run.dir + "/o.csv");
  ASSERT_EQ(got.rows.size(), 182u) << run.log;
  auto same = [&](size_t row, const char* name) {
    const double want = got.number(3, name);
    ASSERT_FALSE(std::isnan(want)) << name;
    EXPECT_NEAR(got.number(row, name), want, 1e-9 * std::fabs(want)) << name << " row " << row;
  };
  for (const char* name : {"Pred", "PredPA", "StdErr", "StdErrPA", "Variance", "VariancePA"}) same(180, name);
  for (const char* name : {"PredPA", "StdErrPA", "VariancePA"}) same(181, name);
  for (const char* name : {"Resid", "PearsonPA", "StudentPA"}) EXPECT_TRUE(std::isnan(got.number(180, name))) << name;
  for (const char* name : {"Pred", "StdErr", "Variance"}) EXPECT_TRUE(std::isnan(got.number(181, name))) << name;
  // A binomial copy of herd 1's period 1 (14 trials) after a row of 15: its
  // variances are of its own trials.
  std::string cbpp = qortest::readFile(qortest::sharedPath("data/cbpp.csv"));
  if (!cbpp.empty() && cbpp.back() != '\n') cbpp += '\n';
  const auto bin = runProgram("unusedbin",
                              "proc tarnvel data=cb; class herd period; model incidence/size = period / "
                              "dist=binomial; random intercept / subject=herd; output out=o pred variance "
                              "variance(noblup); run;",
                              tvloutdata::fixtureDir("cb", cbpp + "\"1\",,14,\"1\"\n"));
  EXPECT_EQ(bin.exitStatus, 0) << bin.log;
  const Csv b = readCsv(bin.dir + "/o.csv");
  ASSERT_EQ(b.rows.size(), 57u) << bin.log;
  for (const char* name : {"Pred", "Variance", "VariancePA"})
    EXPECT_NEAR(b.number(56, name), b.number(0, name), 1e-9 * std::fabs(b.number(0, name))) << name;
}

}  // namespace tarnvel_outdata_output_data_test
