// ParameterEstimates and CovParms as a program run prints them, read back
// from the JSON document against the reference fits: cbpp's binomial model
// without random effects (aliased herd 15 and period 4, the residual df) and
// its pseudo-likelihood model with a random herd intercept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "output/document.h"
#include "qor/distributions/chisq_f_t.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace tarnvel_output_parameter_tables_test {

namespace {

using nlohmann::json;

qor::host::Document run(const std::string& name, const std::string& program) {
  const std::string dir = ::testing::TempDir() + "/tarnvel_parameter_tables_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string base = dir + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " QOR_SHARED_DIR
                          "/data --log " + base + ".log --json " + base + ".json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << name;
  qor::host::Document doc;
  std::string error;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(base + ".json"), &doc, &error)) << name << error;
  return doc;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int column(const qor::host::OutputTable* t, const char* name) {
  const int c = t->columnIndex(name);
  EXPECT_GE(c, 0) << name;
  return c;
}

void expectRelative(double got, double want, double tolerance, const std::string& what) {
  EXPECT_NEAR(got, want, tolerance * std::fabs(want)) << what;
}

}  // namespace

// The fit stops on GCONV=1e-8: its estimates are within 1e-5 relative of
// the polished reference (5e-6 at worst), its standard errors 1e-6; with
// GCONV=1e-14 (the solution then comes from the optimizer's vector, which
// leaves the aliased columns out) everything meets the reference to 1e-6.
TEST(TvlParameterTables, BinomialModelWithoutRandomEffectsGivesTheReferenceSolutionWithResidualDf) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")));
  const json& ref = all["cbpp_glm"]["parameter_estimates"];
  ASSERT_EQ(ref.size(), 20u);
  const std::string program = "proc tarnvel data=cbpp; class herd period; model incidence/size = herd period / "
                              "dist=binomial link=logit solution htype=3 chisq covb corrb covbi; ";
  struct Case {
    const char* name;
    const char* options;
    double tolerance;
  } cases[] = {{"cbpp_glm", "", 1e-5}, {"cbpp_glm_tight", "nloptions gconv=1e-14; ", 1e-6}};
  for (const Case& c : cases) {
    const qor::host::Document doc = run(c.name, program + c.options + "run;");
    const qor::host::OutputTable* t = doc.findTable("ParameterEstimates");
    ASSERT_NE(t, nullptr) << c.name;
    ASSERT_EQ(t->rows.size(), 20u) << c.name;
    const int effect = column(t, "Effect"), estimate = column(t, "Estimate"), stdErr = column(t, "StdErr"),
              df = column(t, "DF"), tValue = column(t, "tValue"), probt = column(t, "Probt");
    ASSERT_GE(std::min({effect, estimate, stdErr, df, tValue, probt}), 0);
    for (size_t i = 0; i < 20; i++) {
      const json& r = ref[i];
      const auto& row = t->rows[i];
      const std::string at = std::string(c.name) + " row " + std::to_string(i);
      EXPECT_EQ(trimmed(row[(size_t)effect].text), r["effect"].get<std::string>()) << at;
      if (r["stderr"].is_null()) {
        // The aliased herd 15 and period 4: estimate 0, nothing else.
        EXPECT_EQ(row[(size_t)estimate].number, 0.0) << at;
        for (int k : {stdErr, df, tValue, probt}) EXPECT_TRUE(row[(size_t)k].missing()) << at << " column " << k;
        continue;
      }
      expectRelative(row[(size_t)estimate].number, r["estimate"].get<double>(), c.tolerance, at + " Estimate");
      expectRelative(row[(size_t)stdErr].number, r["stderr"].get<double>(), 1e-6, at + " StdErr");
      EXPECT_EQ(row[(size_t)df].number, 38.0) << at;
      expectRelative(row[(size_t)tValue].number, r["tvalue"].get<double>(), c.tolerance, at + " tValue");
      expectRelative(row[(size_t)probt].number, r["probt"].get<double>(), c.tolerance, at + " Probt");
    }
  }
}

// CL with ALPHA=0.1: the limits are the estimate plus and minus the t
// quantile of the residual df (56 observations less rank 4) times the
// standard error, and every Probt is the p-value of its own tValue and DF.
// Without SOLUTION there is no table.
TEST(TvlParameterTables, LimitsAndPValuesFollowTheirRowsAndTheTableNeedsSolution) {
  const qor::host::Document doc = run(
      "cbpp_cl", "proc tarnvel data=cbpp; class period; model incidence/size = period / dist=binomial solution cl alpha=0.1; run;");
  const qor::host::OutputTable* t = doc.findTable("ParameterEstimates");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 5u);
  const int estimate = column(t, "Estimate"), stdErr = column(t, "StdErr"), df = column(t, "DF"),
            tValue = column(t, "tValue"), probt = column(t, "Probt"), alpha = column(t, "Alpha"),
            lower = column(t, "Lower"), upper = column(t, "Upper");
  ASSERT_GE(std::min({estimate, stdErr, df, tValue, probt, alpha, lower, upper}), 0);
  double q = 0;
  ASSERT_EQ(zqt(&q, 0.95, 52), 0);
  for (size_t i = 0; i < 4; i++) {
    const auto& row = t->rows[i];
    const double e = row[(size_t)estimate].number, se = row[(size_t)stdErr].number, tv = row[(size_t)tValue].number;
    EXPECT_EQ(row[(size_t)df].number, 52.0) << i;
    EXPECT_EQ(row[(size_t)alpha].number, 0.1) << i;
    EXPECT_NEAR(tv, e / se, 1e-12 * std::fabs(tv)) << i;
    EXPECT_NEAR(row[(size_t)probt].number, zprbf(tv * tv, 1, 52), 1e-12) << i;
    EXPECT_NEAR(row[(size_t)lower].number, e - q * se, 1e-10) << i;
    EXPECT_NEAR(row[(size_t)upper].number, e + q * se, 1e-10) << i;
  }
  // The aliased period 4.
  for (int c : {stdErr, df, tValue, probt, alpha, lower, upper}) EXPECT_TRUE(t->rows[4][(size_t)c].missing()) << c;
  const qor::host::Document without =
      run("cbpp_nosolution", "proc tarnvel data=cbpp; class period; model incidence/size = period / dist=binomial; run;");
  EXPECT_NE(without.findTable("FitStatistics"), nullptr);
  EXPECT_EQ(without.findTable("ParameterEstimates"), nullptr);
}

// The fit's own precision: estimates 1e-4 relative or 1e-5 absolute,
// standard errors 1e-3 relative, as the reference allows for a fit that
// stops on its own criterion.
TEST(TvlParameterTables, PseudoLikelihoodModelGivesTheReferenceSolutionAndCovarianceParameter) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& ref = all["cbpp_rspl"];
  const qor::host::Document doc = run("cbpp_rspl", ref["program"].get<std::string>());
  const qor::host::OutputTable* t = doc.findTable("ParameterEstimates");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), ref["parameters"].size());
  const int estimate = column(t, "Estimate"), stdErr = column(t, "StdErr");
  ASSERT_GE(std::min(estimate, stdErr), 0);
  for (size_t i = 0; i < t->rows.size(); i++) {
    const json& r = ref["parameters"][i];
    const auto& row = t->rows[i];
    const std::string at = r["name"].get<std::string>();
    const double want = r["estimate"].get<double>();
    EXPECT_NEAR(row[(size_t)estimate].number, want, std::max(1e-5, 1e-4 * std::fabs(want))) << at;
    if (r["stderr"].is_null()) EXPECT_TRUE(row[(size_t)stdErr].missing()) << at;
    else expectRelative(row[(size_t)stdErr].number, r["stderr"].get<double>(), 1e-3, at + " StdErr");
  }
  const qor::host::OutputTable* c = doc.findTable("CovParms");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->rows.size(), ref["covparms"].size());
  const int name = column(c, "CovParm"), subject = column(c, "Subject"), ce = column(c, "Estimate"),
            cs = column(c, "StdErr");
  ASSERT_GE(std::min({name, subject, ce, cs}), 0);
  for (size_t i = 0; i < c->rows.size(); i++) {
    const json& r = ref["covparms"][i];
    const auto& row = c->rows[i];
    EXPECT_EQ(trimmed(row[(size_t)name].text), r["name"].get<std::string>());
    EXPECT_EQ(trimmed(row[(size_t)subject].text), r["subject"].get<std::string>());
    const double want = r["estimate"].get<double>();
    EXPECT_NEAR(row[(size_t)ce].number, want, std::max(1e-5, 1e-4 * std::fabs(want)));
    expectRelative(row[(size_t)cs].number, r["stderr"].get<double>(), 1e-3, "covparm StdErr");
  }
  // Not requested: no AsyCov or AsyCorr.
  EXPECT_EQ(doc.findTable("AsyCov"), nullptr);
  EXPECT_EQ(doc.findTable("AsyCorr"), nullptr);
  // The offset of about 2e-5 in the herd variance is the covariance
  // parameters' optimizer stopping on GCONV=1e-8 in each pseudo-likelihood
  // run; with GCONV=1e-14 the tables meet the reference to 1e-6.
  std::string program = ref["program"].get<std::string>();
  program.insert(program.rfind("run;"), "nloptions gconv=1e-14; ");
  const qor::host::Document tight = run("cbpp_rspl_tight", program);
  const qor::host::OutputTable* tp = tight.findTable("ParameterEstimates");
  const qor::host::OutputTable* tc = tight.findTable("CovParms");
  ASSERT_NE(tp, nullptr);
  ASSERT_NE(tc, nullptr);
  ASSERT_EQ(tp->rows.size(), ref["parameters"].size());
  for (size_t i = 0; i + 1 < tp->rows.size(); i++) {
    const json& r = ref["parameters"][i];
    expectRelative(tp->rows[i][(size_t)estimate].number, r["estimate"].get<double>(), 1e-6, "tight estimate");
    expectRelative(tp->rows[i][(size_t)stdErr].number, r["stderr"].get<double>(), 1e-6, "tight StdErr");
  }
  expectRelative(tc->rows[0][(size_t)ce].number, ref["covparms"][0]["estimate"].get<double>(), 1e-6, "tight variance");
  expectRelative(tc->rows[0][(size_t)cs].number, ref["covparms"][0]["stderr"].get<double>(), 1e-6, "tight StdErr");
}

// The profiled scale of a Gaussian fit is the fourth row, "Residual", with
// lmer's sigma^2 and a StdErr from the REML Hessian; the AsyCov check of the
// scale's variance once read a row that did not exist (address sanitizer).
TEST(TvlParameterTables, UnstructuredBlockListsItsThreeParametersAndTheResidual) {
  const qor::host::Document doc =
      run("sleepstudy_un", "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days / solution; "
                           "random intercept Days / subject=Subject type=un; run;");
  const qor::host::OutputTable* c = doc.findTable("CovParms");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->rows.size(), 4u);
  const int name = column(c, "CovParm"), est = column(c, "Estimate"), se = column(c, "StdErr");
  ASSERT_GE(std::min({name, est, se}), 0);
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")));
  const json& ref = all["sleepstudy_un"]["covparms"];
  const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(trimmed(c->rows[i][(size_t)name].text), names[i]);
    expectRelative(c->rows[i][(size_t)est].number, ref[i]["estimate"].get<double>(), 1e-4, names[i]);
    expectRelative(c->rows[i][(size_t)se].number, ref[i]["stderr"].get<double>(), 1e-4, names[i]);
  }
}

}  // namespace tarnvel_output_parameter_tables_test
