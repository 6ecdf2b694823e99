// The MANOVA statement through the qor program against R's summary.manova,
// car and cancor (the iris references), and the F approximations of the four
// statistics on given roots against their published formulas.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "multivariate/ktl_multivariate.h"
#include "qor_test.h"

namespace {

using ktltest::near;
using nlohmann::json;

const json& irisRef() {
  static json j = [] {
    std::ifstream f(QOR_SHARED_DIR "/reference/ktl-multivariate/iris_manova.json");
    return json::parse(f);
  }();
  return j;
}

double num(const json& v) { return v.is_null() ? std::nan("") : v.get<double>(); }

const qor::host::OutputTable* table(const ktltest::ProgramRun& run, const std::string& name, int nth = 0) {
  int k = 0;
  for (const auto& t : run.doc.tables)
    if (t.name == name && k++ == nth) return &t;
  return nullptr;
}

// Every cell of a matrix table (columns after the row name) against rows.
void expectMatrix(const qor::host::OutputTable* t, const json& want, double tol, const std::string& prefix = "",
                  const std::vector<std::string>& cols = {}) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want[i].size(); j++) {
      const double w = num(want[i][j]);
      const double g = ktltest::value(t, i, (prefix + cols[j]).c_str());
      if (std::isnan(w)) EXPECT_TRUE(std::isnan(g)) << t->name << " " << i << "," << j;
      else EXPECT_TRUE(near(g, w, tol)) << t->name << " " << i << "," << j << ": " << g << " vs " << w;
    }
}

// A row of vectors or coefficients, compared after the sign of its
// largest-magnitude element.
void expectUpToSign(const std::vector<double>& got, const json& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t big = 0;
  for (size_t j = 0; j < got.size(); j++)
    if (std::fabs(got[j]) > std::fabs(got[big])) big = j;
  const double sign = got[big] < 0 ? -1 : 1;
  for (size_t j = 0; j < got.size(); j++)
    EXPECT_TRUE(near(sign * got[j], num(want[j]), tol)) << what << " " << j << ": " << sign * got[j] << " vs " << want[j];
}

void expectMultStat(const qor::host::OutputTable* t, const json& rows, const json& mckeon = json()) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 4u);
  for (size_t k = 0; k < 4; k++) {
    const json& w = rows[k];
    EXPECT_TRUE(near(ktltest::value(t, k, "Value"), w["value"], 1e-9)) << k;
    EXPECT_TRUE(near(ktltest::value(t, k, "FValue"), w["F"], 1e-9)) << k << " " << ktltest::value(t, k, "FValue");
    EXPECT_TRUE(near(ktltest::value(t, k, "NumDF"), w["numdf"], 1e-9)) << k;
    EXPECT_TRUE(near(ktltest::value(t, k, "DenDF"), w["dendf"], 1e-9)) << k << " " << ktltest::value(t, k, "DenDF");
    const double p = ktltest::value(t, k, "ProbF"), wp = w["p"];
    EXPECT_LE(std::fabs(p - wp), 1e-6 * wp) << k << ": " << p << " vs " << wp;
  }
  (void)mckeon;
}

const std::vector<std::string>& variables() {
  static std::vector<std::string> v = irisRef()["variables"].get<std::vector<std::string>>();
  return v;
}

TEST(KtlManova, IrisErrorHypothesisRootsAndStatistics) {
  const std::string program =
      "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length Petal_Width = Species "
      "/ nouni; manova h=Species / printe printh; manova h=Species / canonical; run; quit;";
  ktltest::ProgramRun run = ktltest::runProgram("manova_iris", program);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& ref = irisRef();
  const json& sp = ref["species"];
  expectMatrix(table(run, "ErrorSSCP"), ref["E"], 1e-9, "", variables());
  const qor::host::OutputTable* pc = table(run, "PartialCorr");
  expectMatrix(pc, ref["partial_corr"]["r"], 1e-9, "", variables());
  // The p-values reach 1e-30; a relative tolerance.
  ASSERT_NE(pc, nullptr);
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 4; j++) {
      const double w = num(ref["partial_corr"]["p"][i][j]);
      const double g = ktltest::value(pc, i, ("P_" + variables()[j]).c_str());
      if (std::isnan(w)) EXPECT_TRUE(std::isnan(g)) << i << "," << j;
      else EXPECT_LE(std::fabs(g - w), 1e-6 * w) << i << "," << j << ": " << g << " vs " << w;
    }
  expectMatrix(table(run, "HypothesisSSCP"), sp["H"], 1e-9, "", variables());

  const qor::host::OutputTable* cs = table(run, "CharStruct");
  ASSERT_NE(cs, nullptr);
  ASSERT_EQ(cs->rows.size(), 4u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_TRUE(near(ktltest::value(cs, i, "CharRoot"), sp["lambda"][i], 1e-9)) << i;
    EXPECT_TRUE(near(ktltest::value(cs, i, "Percent"), sp["percent"][i], 1e-9)) << i;
    std::vector<double> v;
    for (const auto& name : variables()) v.push_back(ktltest::value(cs, i, name.c_str()));
    expectUpToSign(v, sp["vectors"][i], 1e-8, "vector " + std::to_string(i));
  }
  // The roots of a rank-two hypothesis beyond the second are zero.
  for (size_t i = 2; i < 4; i++) EXPECT_LT(std::fabs(ktltest::value(cs, i, "CharRoot")), 1e-12);

  // Both statements print the same statistics; the trace F is McKeon's.
  expectMultStat(table(run, "MultStat", 0), sp["rows"]);
  expectMultStat(table(run, "MultStat", 1), sp["rows"]);

  // The canonical analysis of the second statement.
  const json& can = sp["canonical"];
  const qor::host::OutputTable* ca = table(run, "CanAnalysis");
  ASSERT_NE(ca, nullptr);
  ASSERT_EQ(ca->rows.size(), 2u);
  const char* cols[] = {"cancorr", "adjcancorr", "stderr", "squcancorr", "eigenvalue", "difference", "proportion",
                        "cumulative", "likelihood_ratio", "F", "numdf", "dendf"};
  const char* names[] = {"CanCorr", "AdjCanCorr", "StdErr", "SquCanCorr", "Eigenvalue", "Difference", "Proportion",
                         "Cumulative", "LikelihoodRatio", "FValue", "NumDF", "DenDF"};
  for (size_t i = 0; i < 2; i++) {
    for (size_t c = 0; c < 12; c++) {
      const double w = num(can[cols[c]][i]), g = ktltest::value(ca, i, names[c]);
      if (std::isnan(w)) EXPECT_TRUE(std::isnan(g)) << names[c] << " " << i;
      else EXPECT_TRUE(near(g, w, 1e-9)) << names[c] << " " << i << ": " << g << " vs " << w;
    }
    const double p = ktltest::value(ca, i, "ProbF"), wp = can["p"][i];
    EXPECT_LE(std::fabs(p - wp), 1e-6 * wp) << i;
  }
  const qor::host::OutputTable* st = table(run, "CanStructure");
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->rows.size(), 4u);
  const char* kinds[] = {"TCan", "BCan", "WCan"};
  const char* refs[] = {"structure_total", "structure_between", "structure_within"};
  for (int g = 0; g < 3; g++)
    for (size_t k = 0; k < 2; k++) {
      std::vector<double> v;
      for (size_t l = 0; l < 4; l++) v.push_back(ktltest::value(st, l, (kinds[g] + std::to_string(k + 1)).c_str()));
      // The sign follows the canonical variable, so it is shared by the three groups.
      std::vector<double> raw;
      for (size_t l = 0; l < 4; l++) raw.push_back(ktltest::value(table(run, "CanCoef"), l, ("RCan" + std::to_string(k + 1)).c_str()));
      size_t big = 0;
      for (size_t l = 0; l < 4; l++)
        if (std::fabs(raw[l]) > std::fabs(raw[big])) big = l;
      const double sign = raw[big] < 0 ? -1 : 1;
      for (size_t l = 0; l < 4; l++)
        EXPECT_TRUE(near(sign * v[l], num(can[refs[g]][k][l]), 1e-8)) << kinds[g] << k + 1 << " " << l;
    }
  const qor::host::OutputTable* cc = table(run, "CanCoef");
  for (size_t k = 0; k < 2; k++) {
    std::vector<double> raw, stdz;
    for (size_t l = 0; l < 4; l++) {
      raw.push_back(ktltest::value(cc, l, ("RCan" + std::to_string(k + 1)).c_str()));
      stdz.push_back(ktltest::value(cc, l, ("SCan" + std::to_string(k + 1)).c_str()));
    }
    expectUpToSign(raw, can["coef_raw"][k], 1e-8, "raw " + std::to_string(k));
    expectUpToSign(stdz, can["coef_std"][k], 1e-8, "standardized " + std::to_string(k));
  }
}

// The F approximations of the four statistics on given roots.
TEST(KtlManova, StatisticsAndFApproximationsOnGivenRoots) {
  const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/reference/ktl-multivariate/multstat_cases.csv");
  ASSERT_GT(rows.size(), 8u);
  const std::vector<std::string>& h = rows[0];
  auto col = [&](const char* name) {
    for (size_t c = 0; c < h.size(); c++)
      if (h[c] == name) return c;
    return (size_t)-1;
  };
  auto cell = [](const std::string& s) {
    if (s.empty()) return std::nan("");
    if (s == "large") return DBL_MAX;
    return std::stod(s);
  };
  auto check = [](double got, double want, const std::string& what) {
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    else if (want == DBL_MAX || want == 0) EXPECT_EQ(got, want) << what;
    else EXPECT_TRUE(near(got, want, 1e-10)) << what << ": " << got << " vs " << want;
  };
  size_t cases = 0;
  for (size_t i = 1; i + 3 < rows.size() + 0; i += 4) {
    const std::vector<std::string>& r = rows[i];
    const int p = std::stoi(r[col("p")]), q = std::stoi(r[col("q")]);
    const double nu = std::stod(r[col("nu")]);
    std::vector<double> theta;
    std::stringstream ss(r[col("theta")]);
    for (std::string t; std::getline(ss, t, ';');) theta.push_back(std::stod(t));
    theta.resize((size_t)p, 0.0);
    MultStatResult res;
    int32_t error = 1;
    qortest::runInStep([&] { ASSERT_TRUE(zmulcom(theta.data(), p, q, 0, &error, 0, nu, &res)); });
    EXPECT_EQ(error, 0);
    for (size_t k = 0; k < 4; k++) {
      const std::vector<std::string>& w = rows[i + k];
      const std::string what = "case " + w[0] + " " + w[col("statistic")];
      check(res.approx[k].value, cell(w[col("value")]), what + " value");
      check(res.approx[k].F, cell(w[col("F")]), what + " F");
      check(res.approx[k].numDf, cell(w[col("numdf")]), what + " numdf");
      check(res.approx[k].denDf, cell(w[col("dendf")]), what + " dendf");
      const double wp = cell(w[col("pvalue")]);
      if (wp == 0 || std::isnan(wp)) check(res.approx[k].probF, wp, what + " p");
      else EXPECT_LE(std::fabs(res.approx[k].probF - wp), 1e-10 * wp) << what << " p " << res.approx[k].probF;
    }
    cases++;
  }
  EXPECT_EQ(cases, 8u);
}

}  // namespace
