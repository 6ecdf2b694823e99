// The MANOVA statement through the qor program against R's summary.manova,
// car and cancor (the iris references), and the F approximations of the four
// statistics on given roots against their published formulas.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "multivariate/ktl_multivariate.h"
#include "qor_test.h"

namespace {

using ktltest::near;
using nlohmann::json;

// Parsed on the first call and kept for the rest of the process, so the tests share one read-only
// document. A test that needs altered values takes its own copy, as the constant-weight test does
// with E. The const operator[] does not create a missing key, so a name asked for must exist in
// the file.
const json& irisRef() {
  static json j = [] {
    std::ifstream f(QOR_SHARED_DIR "/reference/ktl-multivariate/iris_manova.json");
    return json::parse(f);
  }();
  return j;
}

// The reference files write a missing value as null. Calling get<double> on null would throw, so
// null becomes NaN and the callers take their isnan branch.
double num(const json& v) { return v.is_null() ? std::nan("") : v.get<double>(); }

// Counts from zero among the tables of this name alone, in document order: nth = 1 for MultStat is
// the second MultStat table, whatever stands between them. k advances only on a name match,
// because && skips k++ otherwise. Returns null when there are too few. The pointer reaches into
// run.doc, so run must outlive it.
const qor::host::OutputTable* table(const ktltest::ProgramRun& run, const std::string& name, int nth = 0) {
  int k = 0;
  for (const auto& t : run.doc.tables)
    if (t.name == name && k++ == nth) return &t;
  return nullptr;
}

// Every cell of a matrix table (columns after the row name) against rows.
void expectMatrix(const qor::host::OutputTable* t, const json& want, double tol, const std::string& prefix = "",
                  const std::vector<std::string>& cols = {}) {
  // An ASSERT in a helper leaves the helper, not the test that called it. A caller that goes on to
  // use the same table has to check the pointer itself.
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want[i].size(); j++) {
      const double w = num(want[i][j]);
      // Columns are looked up by name, so their order in the table does not matter, but cols must
      // hold at least as many names as a row of want has values. The default empty list fits only
      // an empty want.
      const double g = ktltest::value(t, i, (prefix + cols[j]).c_str());
      // NaN compares unequal to everything, itself included, so an expected missing value needs
      // its own branch.
      if (std::isnan(w)) EXPECT_TRUE(std::isnan(g)) << t->name << " " << i << "," << j;
      else EXPECT_TRUE(near(g, w, tol)) << t->name << " " << i << "," << j << ": " << g << " vs " << w;
    }
}

// A row of vectors or coefficients, compared after the sign of its
// largest-magnitude element.
void expectUpToSign(const std::vector<double>& got, const json& want, double tol, const std::string& what) {
  // Checked before the loops because they index want by the positions of got.
  ASSERT_EQ(got.size(), want.size()) << what;
  // An eigenvector is determined only up to its sign. Taking {0.2, -0.9, 0.4}, big becomes 1 and
  // sign -1, and {-0.2, 0.9, -0.4} is compared. Only got is turned, so the reference must already
  // have its largest element positive. On a tie in magnitude the first element decides.
  size_t big = 0;
  for (size_t j = 0; j < got.size(); j++)
    if (std::fabs(got[j]) > std::fabs(got[big])) big = j;
  // Reads got[big] even when both lists are empty, so callers pass at least one element.
  const double sign = got[big] < 0 ? -1 : 1;
  for (size_t j = 0; j < got.size(); j++)
    EXPECT_TRUE(near(sign * got[j], num(want[j]), tol)) << what << " " << j << ": " << sign * got[j] << " vs " << want[j];
}

// Row k of the table is compared with row k of the reference, so both must list the statistics in
// one order: Wilks, Pillai, Hotelling-Lawley, Roy.
void expectMultStat(const qor::host::OutputTable* t, const json& rows, const json& mckeon = json()) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 4u);
  for (size_t k = 0; k < 4; k++) {
    const json& w = rows[k];
    EXPECT_TRUE(near(ktltest::value(t, k, "Value"), w["value"], 1e-9)) << k;
    EXPECT_TRUE(near(ktltest::value(t, k, "FValue"), w["F"], 1e-9)) << k << " " << ktltest::value(t, k, "FValue");
    EXPECT_TRUE(near(ktltest::value(t, k, "NumDF"), w["numdf"], 1e-9)) << k;
    EXPECT_TRUE(near(ktltest::value(t, k, "DenDF"), w["dendf"], 1e-9)) << k << " " << ktltest::value(t, k, "DenDF");
    // The p-value does not go through near, whose tolerance is absolute below 1: with 1e-9 it
    // would accept 0 for a p-value of 1e-30. The bound here scales with the expected value, and a
    // NaN result fails it since comparisons with NaN are false.
    const double p = ktltest::value(t, k, "ProbF"), wp = w["p"];
    EXPECT_LE(std::fabs(p - wp), 1e-6 * wp) << k << ": " << p << " vs " << wp;
  }
  (void)mckeon;
}

// The order of this list is the column order of the reference matrices and the element order of
// the reference vectors, so it also serves as the column list for expectMatrix.
const std::vector<std::string>& variables() {
  static std::vector<std::string> v = irisRef()["variables"].get<std::vector<std::string>>();
  return v;
}

TEST(KtlManova, IrisErrorHypothesisRootsAndStatistics) {
  // Two statements test the same effect with different options. The SSCP matrices and partial
  // correlations come from the first and the canonical tables from the second, while MultStat
  // appears once for each and is told apart by its index.
  const std::string program =
      "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length Petal_Width = Species "
      "/ nouni; manova h=Species / printe printh; manova h=Species / canonical; run; quit;";
  ktltest::ProgramRun run = ktltest::runProgram("manova_iris", program);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& ref = irisRef();
  const json& sp = ref["species"];
  expectMatrix(table(run, "ErrorSSCP"), ref["E"], 1e-9, "", variables());
  // Kept in a variable because this table is read twice: its correlations here under the variable
  // names, its p-values below under the same names with the prefix P_.
  const qor::host::OutputTable* pc = table(run, "PartialCorr");
  expectMatrix(pc, ref["partial_corr"]["r"], 1e-9, "", variables());
  // The p-values reach 1e-30; a relative tolerance.
  ASSERT_NE(pc, nullptr);
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 4; j++) {
      const double w = num(ref["partial_corr"]["p"][i][j]);
      const double g = ktltest::value(pc, i, ("P_" + variables()[j]).c_str());
      // Where the reference has null, the printed cell must be missing too; a number there would
      // fail.
      if (std::isnan(w)) EXPECT_TRUE(std::isnan(g)) << i << "," << j;
      else EXPECT_LE(std::fabs(g - w), 1e-6 * w) << i << "," << j << ": " << g << " vs " << w;
    }
  expectMatrix(table(run, "HypothesisSSCP"), sp["H"], 1e-9, "", variables());

  const qor::host::OutputTable* cs = table(run, "CharStruct");
  ASSERT_NE(cs, nullptr);
  // One row per dependent variable, although a hypothesis with two degrees of freedom (three
  // species) has at most two nonzero roots.
  ASSERT_EQ(cs->rows.size(), 4u);
  // Vectors are compared for the first two roots only. The remaining roots are zero and share a
  // whole subspace, in which no single vector is determined.
  for (size_t i = 0; i < 2; i++) {
    EXPECT_TRUE(near(ktltest::value(cs, i, "CharRoot"), sp["lambda"][i], 1e-9)) << i;
    EXPECT_TRUE(near(ktltest::value(cs, i, "Percent"), sp["percent"][i], 1e-9)) << i;
    // The characteristic vector lies across the row, one column per dependent, so it is collected
    // by variable name before the sign is settled.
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
  // The number of canonical variables is the smaller of the four dependents and the two hypothesis
  // degrees of freedom.
  ASSERT_EQ(ca->rows.size(), 2u);
  // cols and names run in parallel: entry c of the first is the reference key for the table column
  // in entry c of the second. A statistic added to one must be added to the other at the same
  // place, and the count 12 in the loop raised.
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
    // ProbF stays out of the parallel lists because it needs the relative bound that
    // expectMultStat uses for its p-values.
    const double p = ktltest::value(ca, i, "ProbF"), wp = can["p"][i];
    EXPECT_LE(std::fabs(p - wp), 1e-6 * wp) << i;
  }
  const qor::host::OutputTable* st = table(run, "CanStructure");
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->rows.size(), 4u);
  // Total, between and within structure, paired by position with the reference keys below; the
  // canonical variable's number is appended to form a column name such as BCan2.
  const char* kinds[] = {"TCan", "BCan", "WCan"};
  const char* refs[] = {"structure_total", "structure_between", "structure_within"};
  for (int g = 0; g < 3; g++)
    for (size_t k = 0; k < 2; k++) {
      std::vector<double> v;
      for (size_t l = 0; l < 4; l++) v.push_back(ktltest::value(st, l, (kinds[g] + std::to_string(k + 1)).c_str()));
      // The sign follows the canonical variable, so it is shared by the three groups.
      std::vector<double> raw;
      // The sign is taken from the raw coefficients, not from the structure column itself.
      // Normalising each structure column on its own would let one pass that is turned the
      // opposite way from the coefficients it belongs to.
      for (size_t l = 0; l < 4; l++) raw.push_back(ktltest::value(table(run, "CanCoef"), l, ("RCan" + std::to_string(k + 1)).c_str()));
      size_t big = 0;
      for (size_t l = 0; l < 4; l++)
        if (std::fabs(raw[l]) > std::fabs(raw[big])) big = l;
      // One sign for the whole canonical variable: if its largest raw coefficient is negative, its
      // total, between and within correlations are all turned before the comparison.
      const double sign = raw[big] < 0 ? -1 : 1;
      for (size_t l = 0; l < 4; l++)
        EXPECT_TRUE(near(sign * v[l], num(can[refs[g]][k][l]), 1e-8)) << kinds[g] << k + 1 << " " << l;
    }
  const qor::host::OutputTable* cc = table(run, "CanCoef");
  // Raw and standardized coefficients are each compared after the sign of their own largest
  // element, since scaling by the standard deviations can move the largest element to another
  // variable.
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
  // A guard against a short file before the header is read from rows[0]; the exact number of cases
  // is checked after the loop.
  ASSERT_GT(rows.size(), 8u);
  const std::vector<std::string>& h = rows[0];
  // Gives the position of a header name, or the largest size_t when it is absent. The result is
  // used directly as an index, so the names asked for below must stand in the header.
  auto col = [&](const char* name) {
    for (size_t c = 0; c < h.size(); c++)
      if (h[c] == name) return c;
    return (size_t)-1;
  };
  // An empty field means missing. The word "large" means exactly DBL_MAX, which check then
  // compares with equality. Other fields must parse as numbers, or stod throws and the test fails.
  auto cell = [](const std::string& s) {
    if (s.empty()) return std::nan("");
    if (s == "large") return DBL_MAX;
    return std::stod(s);
  };
  // Zero and DBL_MAX are compared exactly: near is absolute below 1 and would take 1e-11 for 0,
  // and a relative tolerance would take values merely close to DBL_MAX.
  auto check = [](double got, double want, const std::string& what) {
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    else if (want == DBL_MAX || want == 0) EXPECT_EQ(got, want) << what;
    else EXPECT_TRUE(near(got, want, 1e-10)) << what << ": " << got << " vs " << want;
  };
  size_t cases = 0;
  // Row 0 is the header and each case fills four consecutive rows, one per statistic. The bound on
  // i + 3 keeps the whole block inside the file: with 33 rows i runs 1, 5, ..., 29, where 29 + 3 =
  // 32 is the last row, giving eight cases.
  for (size_t i = 1; i + 3 < rows.size() + 0; i += 4) {
    // The dimensions and the roots are read from the first row of the block; the other three
    // supply only their own statistic's expected values.
    const std::vector<std::string>& r = rows[i];
    const int p = std::stoi(r[col("p")]), q = std::stoi(r[col("q")]);
    const double nu = std::stod(r[col("nu")]);
    std::vector<double> theta;
    std::stringstream ss(r[col("theta")]);
    // The roots are one field separated by semicolons. With p = 4, a field such as 0.9;0.2 yields
    // two values.
    for (std::string t; std::getline(ss, t, ';');) theta.push_back(std::stod(t));
    // zmulcom is told there are p roots, so the list is filled with zeros up to that length: 0.9,
    // 0.2 becomes 0.9, 0.2, 0, 0. Without this the call could read past the end of the vector.
    theta.resize((size_t)p, 0.0);
    MultStatResult res;
    // Starts at 1 so that the check for 0 after the call shows that zmulcom has set it.
    int32_t error = 1;
    // The call is made inside a step. An ASSERT in the lambda ends only the lambda, so after a
    // failure the checks below still run on res.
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
      // Expected zeros and missing values go to check, since a bound of 1e-10 times the expected
      // value says nothing about NaN. The others are compared relatively because they may be tiny.
      if (wp == 0 || std::isnan(wp)) check(res.approx[k].probF, wp, what + " p");
      else EXPECT_LE(std::fabs(res.approx[k].probF - wp), 1e-10 * wp) << what << " p " << res.approx[k].probF;
    }
    cases++;
  }
  // Without this a file cut short would pass with fewer cases, because the loop simply stops at
  // the last whole block.
  EXPECT_EQ(cases, 8u);
}

// The text of a message before its first argument, for finding it in a log.
std::string messageStem(int catalog, int number) {
  // The log holds the message with its arguments filled in, so only the text before the first %
  // can be searched for. A message that opens with an argument would give an empty stem, which
  // find locates in any string; use this with messages that begin with words.
  std::string t = ktltest::catalogText(catalog, number);
  const size_t cut = t.find('%');
  return cut == std::string::npos ? t : t.substr(0, cut);
}

// Searches the notes of the output document, not the log, for a message of catalog 172. Tests of
// messages that go to the log search run.log with messageStem instead.
bool hasNote(const ktltest::ProgramRun& run, int number) {
  for (const auto& n : run.doc.notes)
    if (n.text.find(messageStem(172, number)) != std::string::npos) return true;
  return false;
}

// A matrix table as rows of its numeric cells.
std::vector<std::vector<double>> cells(const qor::host::OutputTable* t) {
  // A null table gives no rows, so a comparison with expected rows fails instead of crashing.
  std::vector<std::vector<double>> out;
  if (!t) return out;
  for (size_t i = 0; i < t->rows.size(); i++) {
    std::vector<double> r;
    // Starts at 1 to skip the row name in the first column, which has no numeric value.
    for (size_t j = 1; j < t->columns.size(); j++) r.push_back(ktltest::number(t->rows[i][j]));
    out.push_back(r);
  }
  return out;
}

TEST(KtlManova, TransformedVariablesOrthAndNames) {
  // The first matrix forms the two differences within sepals and within petals and names them. In
  // the second the third row is the sum of the other two, (1 1 0 0) + (0 1 1 0) = (1 2 1 0), so
  // ORTH meets a dependent row.
  const std::string program =
      "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length Petal_Width = Species "
      "/ nouni; manova h=Species m=(1 -1 0 0, 0 0 1 -1) mnames=sepal_diff petal_diff / printe printh summary; "
      "manova h=Species m=(1 1 0 0, 0 1 1 0, 1 2 1 0) / orth; run; quit;";
  ktltest::ProgramRun run = ktltest::runProgram("manova_transformed", program);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& tr = irisRef()["transformed"];
  // After the transformation the columns of E, H and the partial correlations carry these names;
  // the columns of M itself still carry the original variables.
  const std::vector<std::string> tn = tr["names"].get<std::vector<std::string>>();
  expectMatrix(table(run, "MANOVATransform", 0), tr["M"], 1e-12, "", variables());
  EXPECT_EQ(ktltest::text(table(run, "MANOVATransform", 0), 1, "RowName"), "petal_diff");
  expectMatrix(table(run, "ErrorSSCP"), tr["E_M"], 1e-9, "", tn);
  expectMatrix(table(run, "HypothesisSSCP"), tr["H_M"], 1e-9, "", tn);
  const qor::host::OutputTable* pc = table(run, "PartialCorr");
  expectMatrix(pc, tr["partial_corr"]["r"], 1e-9, "", tn);
  // With two transformed variables there is one distinct correlation, so a single off-diagonal
  // p-value is enough: row 0, column of the second variable.
  EXPECT_LE(std::fabs(ktltest::value(pc, 0, "P_petal_diff") - num(tr["partial_corr"]["p"][0][1])),
            1e-6 * num(tr["partial_corr"]["p"][0][1]));
  const qor::host::OutputTable* cs = table(run, "CharStruct", 0);
  for (size_t i = 0; i < 2; i++) {
    // The reference gives theta, the root of H relative to E + H, while the table prints the root
    // relative to E. They are related by theta / (1 - theta), so 0.8 corresponds to 4.
    const double th = tr["theta"][i];
    EXPECT_TRUE(near(ktltest::value(cs, i, "CharRoot"), th / (1 - th), 1e-9)) << i;
  }
  expectMultStat(table(run, "MultStat", 0), tr["rows"]);
  // The summary: per transformed variable its hypothesis and error rows.
  for (const std::string& v : tn) {
    const json& w = tr["summary"][v];
    // The summary tables are told apart by their group path, which contains the name of the
    // transformed variable.
    const qor::host::OutputTable* t = ktltest::find(ktltest::tablesIn(run.doc, v), "Tests");
    ASSERT_NE(t, nullptr) << v;
    // Row 0 is the hypothesis and row 1 the error; the checks below rely on that order.
    ASSERT_EQ(t->rows.size(), 2u) << v;
    EXPECT_EQ(ktltest::text(t, 0, "Source"), "Species");
    EXPECT_TRUE(near(ktltest::value(t, 0, "SS"), w["ss"], 1e-9)) << v;
    EXPECT_TRUE(near(ktltest::value(t, 0, "DF"), w["df"], 1e-12)) << v;
    EXPECT_TRUE(near(ktltest::value(t, 0, "FValue"), w["F"], 1e-9)) << v;
    EXPECT_LE(std::fabs(ktltest::value(t, 0, "ProbF") - num(w["p"])), 1e-6 * num(w["p"])) << v;
    EXPECT_TRUE(near(ktltest::value(t, 1, "SS"), w["error_ss"], 1e-9)) << v;
    EXPECT_TRUE(near(ktltest::value(t, 1, "DF"), w["error_df"], 1e-12)) << v;
  }
  // ORTH: the Gram-Schmidt rows, the dependent one zero, and the rank note.
  expectMatrix(table(run, "MANOVATransform", 1), irisRef()["orth"]["M_orth"], 1e-12, "", variables());
  // The note goes with the row of the second matrix that ORTH reduced to zero.
  EXPECT_TRUE(hasNote(run, 29));
  // The three rows have rank two, so two roots are left although M was given with three rows.
  EXPECT_EQ(table(run, "CharStruct", 1)->rows.size(), 2u);
}

TEST(KtlManova, LinearCombinationsAndGeneratedNames) {
  // Here M is written as equations, not as a matrix. MNAMES gives one name for three rows, so the
  // other names must be generated, in the first statement from PREFIX and in the second from the
  // default.
  const std::string program =
      "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length Petal_Width = Species "
      "/ nouni; manova h=Species m=Sepal_Length - Sepal_Width, Sepal_Width - Petal_Length, 2*Petal_Length + "
      "Petal_Width mnames=first prefix=D; manova h=Species m=Sepal_Length - Petal_Width, Petal_Width; run; quit;";
  ktltest::ProgramRun run = ktltest::runProgram("manova_combinations", program);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // Each equation becomes a row of coefficients in the order of the MODEL dependents:
  // 2*Petal_Length + Petal_Width gives 0, 0, 2, 1.
  const std::vector<std::vector<double>> want = {{1, -1, 0, 0}, {0, 1, -1, 0}, {0, 0, 2, 1}};
  // Exact equality is possible because the coefficients are small integers, which a double holds
  // without rounding.
  EXPECT_EQ(cells(table(run, "MANOVATransform", 0)), want);
  const qor::host::OutputTable* t = table(run, "MANOVATransform", 0);
  EXPECT_EQ(ktltest::text(t, 0, "RowName"), "first");
  // A generated name is the prefix followed by the row's own number, not by a count of generated
  // names: the second row is D2 although it is the first one without a given name.
  EXPECT_EQ(ktltest::text(t, 1, "RowName"), "D2");
  EXPECT_EQ(ktltest::text(t, 2, "RowName"), "D3");
  const std::vector<std::vector<double>> want2 = {{1, 0, 0, -1}, {0, 0, 0, 1}};
  EXPECT_EQ(cells(table(run, "MANOVATransform", 1)), want2);
  // Without PREFIX= the names start with MVAR.
  EXPECT_EQ(ktltest::text(table(run, "MANOVATransform", 1), 1, "RowName"), "MVAR2");
}

// Statements that end with a message, and what is left of their output.
TEST(KtlManova, RefusedStatementsLogTheirMessage) {
  const std::string iris = "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length "
                           "Petal_Width = Species / nouni; ";
  // Each case pairs a complete program with the number of the catalog 172 message it must log. The
  // first case fails on row lengths 3 and 5 against four dependents, the third on five rows for
  // four dependents, and the last two ask for an intercept the model does not test.
  struct Case {
    const char* name;
    std::string program;
    int message;
  } cases[] = {
      {"manova_bad_row", iris + "manova h=Species m=(1 -1 0, 0 0 1 -1 0); run; quit;", 228},
      {"manova_not_dependent", iris + "manova h=Species m=Sepal_Length - Species; run; quit;", 28},
      {"manova_too_many_rows", iris + "manova h=Species m=(1 0 0 0, 0 1 0 0, 0 0 1 0, 0 0 0 1, 1 1 1 1); run; quit;",
       226},
      {"manova_noint_intercept",
       "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width = Species / noint nouni; "
       "manova h=intercept; run; quit;",
       250},
      {"manova_absorb_intercept",
       "proc ktl data=iris_mv; absorb Species; model Sepal_Length Sepal_Width = Petal_Length / nouni; "
       "manova h=intercept Petal_Length; run; quit;",
       238},
  };
  for (const Case& c : cases) {
    ktltest::ProgramRun run = ktltest::runProgram(c.name, c.program);
    // The whole log is attached on failure, because a different message there usually tells which
    // check stopped the statement.
    EXPECT_NE(run.log.find(messageStem(172, c.message)), std::string::npos) << c.name << "\n" << run.log;
    EXPECT_NE(run.exitStatus, 0) << c.name;
    // A refused statement must stop before its statistics; a MultStat table would mean that it was
    // carried on after the message.
    EXPECT_EQ(table(run, "MultStat"), nullptr) << c.name;
  }
}

// CANONICAL over a single observation: noted, the canonical analysis dropped,
// the rest of the statement kept.
TEST(KtlManova, CanonicalAnalysisOfOneObservationIsDropped) {
  // With one observation the intercept uses up the only degree of freedom, so nothing is left for
  // the error. The folder returned here has to be handed to runProgram as its data directory.
  const std::string dir = ktltest::writeData("mvone", "y1,y2\n1.5,2.5\n");
  ktltest::ProgramRun run = ktltest::runProgram(
      "manova_one", "proc ktl data=mvone; model y1 y2 = / nouni; manova h=intercept / canonical printe; run; quit;",
      dir);
  EXPECT_NE(run.log.find(messageStem(172, 198)), std::string::npos) << run.log;
  EXPECT_EQ(table(run, "CanAnalysis"), nullptr);
  EXPECT_EQ(table(run, "CanStructure"), nullptr);
  // PRINTE of the same statement still has its effect, which shows that only the canonical part
  // was dropped.
  EXPECT_NE(table(run, "ErrorSSCP"), nullptr);
}

// Least-squares residual SSCP of Y (n x k) on the columns of X (n x m), by
// modified Gram-Schmidt.
std::vector<double> residualSSCP(std::vector<std::vector<double>> X, std::vector<std::vector<double>> Y) {
  // An empty X means no model at all, and the result is then the plain crossproduct matrix Y'Y. Y
  // must have at least one row, since its width is read from Y[0].
  const size_t n = Y.size(), k = Y[0].size(), m = X.empty() ? 0 : X[0].size();
  std::vector<std::vector<double>> Q;
  for (size_t c = 0; c < m; c++) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++) v[i] = X[i][c];
    for (const auto& q : Q) {
      // The coefficient is computed from v as already reduced by the earlier vectors, not from the
      // original column. That is what makes the method modified Gram-Schmidt and keeps rounding
      // errors small.
      double d = 0;
      for (size_t i = 0; i < n; i++) d += q[i] * v[i];
      for (size_t i = 0; i < n; i++) v[i] -= d * q[i];
    }
    double s = 0;
    for (double x : v) s += x * x;
    // A column that depends on the earlier ones leaves only rounding noise. Scaling that to length
    // one would add a meaningless direction to Q, so it is skipped. The absolute limit suits the 0
    // and 1 columns used in this file.
    if (s < 1e-10) continue;
    for (double& x : v) x /= std::sqrt(s);
    Q.push_back(v);
  }
  // Y is a copy, so it can be overwritten by its residuals without touching the caller's data.
  for (size_t c = 0; c < k; c++)
    for (const auto& q : Q) {
      double d = 0;
      for (size_t i = 0; i < n; i++) d += q[i] * Y[i][c];
      for (size_t i = 0; i < n; i++) Y[i][c] -= d * q[i];
    }
  // The result is a full matrix stored by rows, element (a, b) at a * k + b. For two variables the
  // diagonal is at 0 and 3, which the contrast test uses.
  std::vector<double> out;
  for (size_t a = 0; a < k; a++)
    for (size_t b = 0; b < k; b++) {
      double s = 0;
      for (size_t i = 0; i < n; i++) s += Y[i][a] * Y[i][b];
      out.push_back(s);
    }
  return out;
}

// E= an effect with ETYPE=, HTYPE= and H=INTERCEPT on a small unbalanced
// fixture, against sequential projections computed here.
TEST(KtlManova, ErrorEffectTypesAndInterceptAgainstProjections) {
  // Eleven observations with unequal cell counts. In a balanced design the order in which a and b
  // enter would not matter, and the type options could not be told apart.
  const std::vector<std::vector<double>> y = {{3, 1}, {4, 3}, {6, 2}, {5, 5}, {8, 4}, {7, 7},
                                              {9, 6}, {2, 2}, {5, 1}, {6, 6}, {4, 5}};
  const int a[] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  const int b[] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 1};
  std::string csv = "a,b,y1,y2\n";
  for (size_t i = 0; i < y.size(); i++)
    csv += std::to_string(a[i]) + "," + std::to_string(b[i]) + "," + std::to_string(y[i][0]) + "," +
           std::to_string(y[i][1]) + "\n";
  const std::string dir = ktltest::writeData("mvfix", csv);
  // Against E=a there is one error degree of freedom for two variables, so the first MultStat
  // table belongs to the second statement. There b has 2 degrees of freedom and the residual 11 -
  // 4 = 7, which gives Wilks' lambda 2 * (7 - 1) = 12 denominator degrees of freedom.
  ktltest::ProgramRun run = ktltest::runProgram(
      "manova_fixture",
      "proc ktl data=mvfix; class a b; model y1 y2 = a b / ss1 ss3 nouni; "
      "manova h=intercept b e=a / htype=1 etype=1 printe printh; manova h=b / htype=2 printh; run; quit;",
      dir);
  // The warnings of the tests against E=a (return code 4).
  ASSERT_EQ(run.exitStatus, 1) << run.log;
  // Columns of the nested models: intercept; intercept and a; and b.
  std::vector<std::vector<double>> X0, X1, X2;
  // One level of each factor is left out because its column is the intercept less the others. The
  // three matrices are nested, as the differences below require.
  for (size_t i = 0; i < y.size(); i++) {
    X0.push_back({1});
    X1.push_back({1, a[i] == 1 ? 1.0 : 0.0});
    X2.push_back({1, a[i] == 1 ? 1.0 : 0.0, b[i] == 1 ? 1.0 : 0.0, b[i] == 2 ? 1.0 : 0.0});
  }
  // Residual matrices of no model, the intercept, the intercept with a, and both effects. Each is
  // at most the one before it on the diagonal.
  const std::vector<double> r0 = residualSSCP({}, y), r1 = residualSSCP(X0, y), r2 = residualSSCP(X1, y),
                            r3 = residualSSCP(X2, y);
  auto diff = [](const std::vector<double>& u, const std::vector<double>& v) {
    std::vector<double> d(u.size());
    for (size_t i = 0; i < u.size(); i++) d[i] = u[i] - v[i];
    return d;
  };
  // The drop from one model to the next is the sequential matrix of the effect added. For y1, with
  // sum 59, the intercept gives 59 * 59 / 11 = 316.4545; the sums 26 and 33 of the two levels of a
  // give 135.2 + 181.5 = 316.7, which leaves 0.2455 for a.
  const std::vector<double> hInt = diff(r0, r1), hA = diff(r1, r2), hB1 = diff(r2, r3);
  auto expectSym = [](const qor::host::OutputTable* t, const std::vector<double>& w, const char* what) {
    ASSERT_NE(t, nullptr) << what;
    const std::vector<std::vector<double>> c = cells(t);
    ASSERT_EQ(c.size(), 2u) << what;
    for (size_t i = 0; i < 2; i++)
      for (size_t j = 0; j < 2; j++) EXPECT_TRUE(near(c[i][j], w[i * 2 + j], 1e-9)) << what << " " << i << j;
  };
  // The error is the Type I matrix of a with one degree of freedom.
  expectSym(table(run, "ErrorSSCP"), hA, "E=a");
  // HypothesisSSCP tables are numbered across both statements: 0 and 1 are the intercept and b of
  // the first, 2 is b of the second.
  expectSym(table(run, "HypothesisSSCP", 0), hInt, "intercept");
  expectSym(table(run, "HypothesisSSCP", 1), hB1, "b, Type I");
  // Type II was not computed: the default type (III) is used, which for the
  // last effect equals its Type I matrix.
  expectSym(table(run, "HypothesisSSCP", 2), hB1, "b, HTYPE=2");
  const qor::host::OutputTable* h2 = table(run, "HypothesisSSCP", 2);
  ASSERT_NE(h2, nullptr);
  // Since both types give the same matrix for b, the numbers cannot show which one was used; the
  // title can.
  EXPECT_NE(h2->title().find("Type III"), std::string::npos) << h2->title();
  // One error degree of freedom is too few for two variables.
  EXPECT_NE(run.log.find(messageStem(172, 30)), std::string::npos) << run.log;
  // Against the residual (7 df) all four statistics exist.
  EXPECT_TRUE(near(ktltest::value(table(run, "MultStat", 0), 0, "DenDF"), 12, 1e-12));
}

// Every option of the statement reaches its reader.
TEST(KtlManova, OptionsReachTheStatement) {
  // With DEBUG on the PROC statement the options as read are written to the log in one line. Each
  // case changes the fewest options it can and compares the whole line, so an option that sets a
  // second flag by accident is caught too.
  const struct {
    const char* options;
    const char* trace;
  } cases[] = {
      {"", "printh=0 printe=0 canonical=0 orth=0 summary=0 all=0 matrix=0 exact=0 htype=3 etype=3"},
      {"/ printh", "printh=1 printe=0 canonical=0 orth=0 summary=0 all=0 matrix=0 exact=0 htype=3 etype=3"},
      {"/ printe", "printh=0 printe=1 canonical=0 orth=0 summary=0 all=0 matrix=0 exact=0 htype=3 etype=3"},
      {"/ canonical", "printh=0 printe=0 canonical=1 orth=0 summary=0 all=0 matrix=0 exact=0 htype=3 etype=3"},
      {"/ can", "printh=0 printe=0 canonical=1 orth=0 summary=0 all=0 matrix=0 exact=0 htype=3 etype=3"},
      {"m=(1 1 0 0) / orth", "printh=0 printe=0 canonical=0 orth=1 summary=0 all=0 matrix=1 exact=0 htype=3 etype=3"},
      {"/ summary", "printh=0 printe=0 canonical=0 orth=0 summary=1 all=0 matrix=0 exact=0 htype=3 etype=3"},
      {"/ mstat=exact", "printh=0 printe=0 canonical=0 orth=0 summary=0 all=0 matrix=0 exact=1 htype=3 etype=3"},
      {"/ mstat=fapprox", "printh=0 printe=0 canonical=0 orth=0 summary=0 all=0 matrix=0 exact=0 htype=3 etype=3"},
      {"/ htype=1 etype=1", "printh=0 printe=0 canonical=0 orth=0 summary=0 all=0 matrix=0 exact=0 htype=1 etype=1"},
      // Type II was not computed: the default type.
      {"/ htype=2", "printh=0 printe=0 canonical=0 orth=0 summary=0 all=0 matrix=0 exact=0 htype=3 etype=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string h = std::string(c.options).rfind("m=", 0) == 0 ? "h=Species " : "h=Species ";
    ktltest::ProgramRun run = ktltest::runProgram(
        "manova_options", std::string("proc ktl data=iris_mv debug; class Species; model Sepal_Length Sepal_Width "
                                      "Petal_Length Petal_Width = Species / ss1 ss3 nouni; manova ") +
                              h + c.options + "; run; quit;");
    // Status 1 is allowed beside 0, because a case may log a warning, yet the options still have
    // to be traced.
    EXPECT_LE(run.exitStatus, 1) << run.log;
    EXPECT_NE(run.log.find(std::string("manova: ") + c.trace), std::string::npos) << run.log;
  }
  // H=_ALL_ is a setting of the effect list, not an option after the slash, so it has its own run
  // and only its own flag is looked for.
  ktltest::ProgramRun all = ktltest::runProgram(
      "manova_options", "proc ktl data=iris_mv debug; class Species; model Sepal_Length Sepal_Width = Species / "
                        "nouni; manova h=_all_; run; quit;");
  EXPECT_NE(all.log.find("all=1"), std::string::npos) << all.log;
}

// All weights 2: E and H double, the roots stay, the structure and the
// standardized coefficients are those of the unweighted data and the raw
// coefficients shrink by the square root of 2.
TEST(KtlManova, ConstantWeightsLeaveTheCanonicalAnalysis) {
  std::ifstream in(QOR_SHARED_DIR "/data/iris_mv.csv");
  std::string line, csv;
  bool header = true;
  while (std::getline(in, line)) {
    // A CR left at the end of the line would fall between the last field and the appended weight.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The header line gets the variable's name and every later line the weight 2.
    csv += line + (header ? ",\"w\"\n" : ",2\n");
    header = false;
  }
  const std::string dir = ktltest::writeData("iris_mv_w", csv);
  ktltest::ProgramRun run = ktltest::runProgram(
      "manova_weight",
      "proc ktl data=iris_mv_w; class Species; weight w; model Sepal_Length Sepal_Width Petal_Length Petal_Width "
      "= Species / nouni; manova h=Species / canonical printe; run; quit;",
      dir);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& can = irisRef()["species"]["canonical"];
  // A copy, because the shared reference must stay as it is for the other tests.
  json E2 = irisRef()["E"];
  for (auto& r : E2)
    for (auto& v : r) v = 2 * v.get<double>();
  expectMatrix(table(run, "ErrorSSCP"), E2, 1e-9, "", variables());
  const qor::host::OutputTable* ca = table(run, "CanAnalysis");
  for (size_t i = 0; i < 2; i++) EXPECT_TRUE(near(ktltest::value(ca, i, "CanCorr"), can["cancorr"][i], 1e-9));
  const qor::host::OutputTable* st = table(run, "CanStructure");
  const qor::host::OutputTable* cc = table(run, "CanCoef");
  ASSERT_NE(st, nullptr);
  ASSERT_NE(cc, nullptr);
  for (size_t k = 0; k < 2; k++) {
    const std::string K = std::to_string(k + 1);
    std::vector<double> raw, stdz;
    for (size_t l = 0; l < 4; l++) {
      // The raw coefficients are scaled so that the within variance of the canonical variable is
      // 1. Doubling E shrinks them by sqrt(2), and multiplying by it makes them comparable with
      // the unweighted reference.
      raw.push_back(std::sqrt(2.0) * ktltest::value(cc, l, ("RCan" + K).c_str()));
      stdz.push_back(ktltest::value(cc, l, ("SCan" + K).c_str()));
    }
    expectUpToSign(raw, can["coef_raw"][k], 1e-8, "raw " + K);
    expectUpToSign(stdz, can["coef_std"][k], 1e-8, "standardized " + K);
    const char* kinds[] = {"TCan", "BCan", "WCan"};
    const char* refs[] = {"structure_total", "structure_between", "structure_within"};
    size_t big = 0;
    for (size_t l = 0; l < 4; l++)
      if (std::fabs(raw[l]) > std::fabs(raw[big])) big = l;
    // The sign found on the raw coefficients is applied to the structure columns of the same
    // canonical variable. The factor sqrt(2) is positive and cannot change it.
    const double sign = raw[big] < 0 ? -1 : 1;
    for (int g = 0; g < 3; g++)
      for (size_t l = 0; l < 4; l++)
        EXPECT_TRUE(near(sign * ktltest::value(st, l, (kinds[g] + K).c_str()), num(can[refs[g]][k][l]), 1e-8))
            << kinds[g] << K << " " << l;
  }
}

// A WEIGHT variable with one value c for every observation: the canonical
// correlations with their tests, the statistics, the structure and the
// standardized coefficients are iris's unweighted ones, the raw coefficients
// those over sqrt(c) (E and E / nu scale by c, nu counts observations); and
// with weights that vary, the standardized coefficient of a variable is its
// raw one times the weighted total standard deviation, the crossproducts
// about the weighted mean over the observations less one.
TEST(KtlManova, WeightedTotalCovarianceOfTheCanonicalAnalysis) {
  const ktltest::CsvRows rows = ktltest::readCsv(QOR_SHARED_DIR "/data/iris_mv.csv");
  // The header and 150 observations. N and nu below are fixed numbers that depend on this count.
  ASSERT_EQ(rows.size(), 151u);
  // Writes the iris data with one more column w and runs the step on it. The function w gets the
  // row index, which starts at 1 for the first observation because row 0 is the header. The name
  // serves for the data file and the program, so each call needs its own.
  auto weighted = [&](const std::string& name, const std::function<double(size_t)>& w) {
    std::string csv;
    for (size_t i = 0; i < rows.size(); i++) {
      // The header names and the last field of each row, the species, are put in quotes. The test
      // for the last field compares addresses, not text, so an earlier field with equal text is
      // left alone. The comma after each field makes room for the weight.
      for (const std::string& f : rows[i]) csv += (i == 0 || &f == &rows[i].back() ? "\"" + f + "\"" : f) + ",";
      char wt[32];
      // Seventeen significant digits let a double be read back unchanged; std::to_string would cut
      // it to six decimals.
      std::snprintf(wt, sizeof wt, "%.17g", i == 0 ? 0.0 : w(i));
      csv += (i == 0 ? std::string("\"w\"") : std::string(wt)) + "\n";
    }
    const std::string dir = ktltest::writeData(name, csv);
    return ktltest::runProgram("manova_" + name,
                               "proc ktl data=" + name + "; class Species; weight w; model Sepal_Length Sepal_Width "
                               "Petal_Length Petal_Width = Species / nouni; manova h=Species / canonical printe; "
                               "run; quit;",
                               dir);
  };
  const json& can = irisRef()["species"]["canonical"];
  const char* cols[] = {"cancorr", "adjcancorr", "stderr", "eigenvalue", "likelihood_ratio", "F", "numdf", "dendf"};
  const char* names[] = {"CanCorr", "AdjCanCorr", "StdErr", "Eigenvalue", "LikelihoodRatio", "FValue", "NumDF",
                         "DenDF"};
  // Values below, at and above 1, so that a power of c wrongly left in a statistic shows in at
  // least three of the runs.
  for (double c : {0.5, 1.0, 2.0, 7.0}) {
    SCOPED_TRACE("all weights " + std::to_string(c));
    // Ten times the weight gives a name without a decimal point: 0.5 becomes iris_c5 and 7 becomes
    // iris_c70.
    ktltest::ProgramRun run = weighted("iris_c" + std::to_string((int)(10 * c)), [&](size_t) { return c; });
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const qor::host::OutputTable* ca = table(run, "CanAnalysis");
    ASSERT_NE(ca, nullptr);
    for (size_t i = 0; i < 2; i++)
      for (size_t k = 0; k < 8; k++)
        EXPECT_TRUE(near(ktltest::value(ca, i, names[k]), can[cols[k]][i], 1e-9)) << names[k] << " " << i;
    expectMultStat(table(run, "MultStat"), irisRef()["species"]["rows"]);
    const qor::host::OutputTable* cc = table(run, "CanCoef");
    const qor::host::OutputTable* st = table(run, "CanStructure");
    ASSERT_NE(cc, nullptr);
    ASSERT_NE(st, nullptr);
    for (size_t k = 0; k < 2; k++) {
      const std::string K = std::to_string(k + 1);
      std::vector<double> raw, stdz, total;
      for (size_t l = 0; l < 4; l++) {
        // Undoes the scaling by 1 / sqrt(c) before comparing with the unweighted reference; the
        // standardized coefficients and the structure need no factor.
        raw.push_back(std::sqrt(c) * ktltest::value(cc, l, ("RCan" + K).c_str()));
        stdz.push_back(ktltest::value(cc, l, ("SCan" + K).c_str()));
        total.push_back(ktltest::value(st, l, ("TCan" + K).c_str()));
      }
      expectUpToSign(raw, can["coef_raw"][k], 1e-8, "raw " + K);
      expectUpToSign(stdz, can["coef_std"][k], 1e-8, "standardized " + K);
      expectUpToSign(total, can["structure_total"][k], 1e-8, "total structure " + K);
    }
  }
  // Weights 1, 2, 3, 1, 2, 3, ... over the observations.
  auto w = [](size_t i) { return 1.0 + (double)((i - 1) % 3); };
  ktltest::ProgramRun run = weighted("iris_w123", w);
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const qor::host::OutputTable* cc = table(run, "CanCoef");
  const qor::host::OutputTable* E = table(run, "ErrorSSCP");
  ASSERT_NE(cc, nullptr);
  ASSERT_NE(E, nullptr);
  // 150 observations less three species means give 147 error degrees of freedom. Both count
  // observations: the weights 1, 2, 3 sum to 300, and a divisor taken from that sum would fail the
  // checks below.
  const double N = 150, nu = 147;
  std::vector<double> sd;
  for (const std::string& v : variables()) {
    const int col = ktltest::csvColumn(rows, v);
    // W is the sum of the weights, S the weighted sum and Q the weighted squares about the mean S
    // / W. The mean must be known before Q can be formed, hence the second pass over the rows.
    double W = 0, S = 0, Q = 0;
    for (size_t i = 1; i < rows.size(); i++) {
      const double y = ktltest::csvNumber(rows[i][(size_t)col]);
      W += w(i);
      S += w(i) * y;
    }
    for (size_t i = 1; i < rows.size(); i++) {
      const double d = ktltest::csvNumber(rows[i][(size_t)col]) - S / W;
      Q += w(i) * d * d;
    }
    // The divisor is the number of observations less one, not W - 1.
    sd.push_back(std::sqrt(Q / (N - 1)));
  }
  for (size_t k = 0; k < 2; k++) {
    const std::string K = std::to_string(k + 1);
    double q = 0;  // raw' (E / nu) raw: the within variance of the canonical variable
    for (size_t l = 0; l < 4; l++) {
      const double raw = ktltest::value(cc, l, ("RCan" + K).c_str());
      // Checked within one table, so no reference is needed and the sign cancels: raw and
      // standardized coefficients of one canonical variable share it.
      EXPECT_TRUE(near(ktltest::value(cc, l, ("SCan" + K).c_str()), raw * sd[l], 1e-9)) << K << " " << l;
      for (size_t j = 0; j < 4; j++)
        q += raw * ktltest::value(E, l, variables()[j].c_str()) / nu * ktltest::value(cc, j, ("RCan" + K).c_str());
    }
    // Fails if E were divided by anything but nu when the coefficients were scaled, which equal
    // weights of 1 could not show for a divisor taken from the weights.
    EXPECT_TRUE(near(q, 1, 1e-9)) << K;
  }
}

// MSTAT=EXACT: the PValue column of every statistic (Wilks' lambda, the
// moment-adjusted Pillai trace, the Hotelling-Lawley trace, Roy's root), for
// one and for two roots, beside the F approximations' p-values.
TEST(KtlManova, ExactPValuesOfEveryStatistic) {
  std::ifstream f(QOR_SHARED_DIR "/reference/ktl-multivariate/obk_manova.json");
  const json ref = json::parse(f);
  ktltest::ProgramRun run = ktltest::runProgram(
      "manova_exact", "proc ktl data=obrienkaiser; class treatment gender; model post_1 post_2 post_3 post_4 post_5 "
                      "= treatment gender treatment*gender / nouni; manova h=_all_ / mstat=exact; run; quit;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  ASSERT_EQ(ref["effects"].size(), 3u);
  // The tables follow the order of the effects in the MODEL statement, and the reference file
  // lists them in that order as well.
  for (size_t e = 0; e < 3; e++) {
    const json& eff = ref["effects"][e];
    const qor::host::OutputTable* t = table(run, "MultStat", (int)e);
    ASSERT_NE(t, nullptr) << e;
    SCOPED_TRACE(eff["effect"].get<std::string>());
    for (size_t k = 0; k < 4; k++) {
      const double wp = eff["stats"]["rows"][k]["p"];
      EXPECT_LE(std::fabs(ktltest::value(t, k, "ProbF") - wp), 1e-6 * wp) << k;
    }
    const json& ex = eff["exact"];
    // ProbF above holds the F approximation and PValue the exact probability. The rows are in the
    // usual order of the four statistics; the Pillai row is compared with the p-value of the
    // adjusted trace.
    EXPECT_NEAR(ktltest::value(t, 0, "PValue"), ex["wilks"].get<double>(), 1e-6);
    EXPECT_NEAR(ktltest::value(t, 1, "PValue"), ex["pillai_adjusted"]["p"].get<double>(), 1e-6);
    EXPECT_NEAR(ktltest::value(t, 2, "PValue"), ex["hotelling_lawley"].get<double>(), 1e-6);
    EXPECT_NEAR(ktltest::value(t, 3, "PValue"), ex["roy"].get<double>(), 1e-6);
  }
  // Every exact p-value was had: no note of a missing one.
  EXPECT_EQ(run.log.find(messageStem(193, 20)), std::string::npos) << run.log;
}

// SUMMARY of every effect, next to CONTRAST and a second MANOVA in one run
// group: each gives what it gives alone, and the model's own tables after
// the statement are unchanged.
TEST(KtlManova, SummaryAndCoexistenceWithOtherStatements) {
  const std::string model = "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length "
                            "Petal_Width = Species / nouni; ";
  const std::string contrast = "contrast 'set vs ver' Species 1 -1 0; ";
  // The same SUMMARY statement is run once by itself and once between a CONTRAST and another
  // MANOVA, so that anything one statement leaves behind for the next shows up as a difference.
  ktltest::ProgramRun alone = ktltest::runProgram("manova_alone", model + "manova h=_all_ / summary; run; quit;");
  ktltest::ProgramRun both = ktltest::runProgram(
      "manova_both", model + contrast + "manova h=_all_ / summary; manova h=Species m=(1 -1 0 0); run; quit;");
  ASSERT_EQ(alone.exitStatus, 0) << alone.log;
  ASSERT_EQ(both.exitStatus, 0) << both.log;
  const json& sum = irisRef()["summary"];
  for (const std::string& v : variables()) {
    const json& w = sum[v];
    // With H=_ALL_ the summary's rows are read from ModelANOVA; a named effect, as in the
    // transformed test, is read from Tests.
    const qor::host::OutputTable* t = ktltest::find(ktltest::tablesIn(alone.doc, v), "ModelANOVA");
    ASSERT_NE(t, nullptr) << v;
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_TRUE(near(ktltest::value(t, 0, "SS"), w["ss"], 1e-9)) << v;
    EXPECT_TRUE(near(ktltest::value(t, 0, "FValue"), w["F"], 1e-9)) << v;
    EXPECT_LE(std::fabs(ktltest::value(t, 0, "ProbF") - num(w["p"])), 1e-6 * num(w["p"])) << v;
    EXPECT_TRUE(near(ktltest::value(t, 1, "SS"), w["error_ss"], 1e-9)) << v;
    // With the contrast the summary has its Contrasts table too.
    EXPECT_NE(ktltest::find(ktltest::tablesIn(both.doc, v), "Contrasts"), nullptr) << v;
  }
  // The MultStat tables of the effect are the same with the contrast present.
  const qor::host::OutputTable* a = table(alone, "MultStat", 0);
  const qor::host::OutputTable* b = table(both, "MultStat", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Compared cell by cell without a tolerance: the added statements must not change even the last
  // digit.
  EXPECT_EQ(a->rows, b->rows);
  // The contrast is tested too, and the second statement follows.
  EXPECT_NE(table(both, "MultStat", 1), nullptr);
  // Table 0 is the effect, 1 the contrast and 2 the second statement, so a third table shows that
  // the run went on past the first MANOVA.
  EXPECT_NE(table(both, "MultStat", 2), nullptr);
  EXPECT_NE(table(both, "MANOVATransform"), nullptr);
  // The model's own tables, printed before the statement, are those of the
  // run without it.
  const std::string uni = "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length "
                          "Petal_Width = Species; " + contrast;
  ktltest::ProgramRun plain = ktltest::runProgram("manova_plain", uni + "run; quit;");
  ktltest::ProgramRun with = ktltest::runProgram("manova_with", uni + "manova h=_all_ / summary; run; quit;");
  ASSERT_EQ(plain.exitStatus, 0) << plain.log;
  ASSERT_EQ(with.exitStatus, 0) << with.log;
  // Counts how often each table name has been met. operator[] starts a new name at 0, so the first
  // table of a name is compared with the first of that name in the other run, and so on.
  std::map<std::string, int> seen;
  size_t compared = 0;
  for (const auto& t : plain.doc.tables) {
    const qor::host::OutputTable* u = table(with, t.name, seen[t.name]++);
    ASSERT_NE(u, nullptr) << t.name;
    EXPECT_EQ(t.rows, u->rows) << t.name;
    compared++;
  }
  // Keeps the loop from passing with little or nothing to compare.
  EXPECT_GT(compared, 8u);
}

// The numeric cells of two tables agree to 1e-9, their texts exactly.
void expectSameNumbers(const qor::host::OutputTable* x, const qor::host::OutputTable* y) {
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(x->rows.size(), y->rows.size()) << x->name;
  for (size_t i = 0; i < x->rows.size(); i++)
    for (size_t j = 0; j < x->rows[i].size(); j++) {
      // Text cells have no numeric value, so they are compared as strings and the rest of the loop
      // body is skipped.
      if (x->rows[i][j].kind == qor::host::OutputCell::Text) {
        EXPECT_EQ(x->rows[i][j].text, y->rows[i][j].text) << x->name;
        continue;
      }
      // The table x supplies the expected number and y the one under test, which matters for the
      // relative tolerance and for the missing value check.
      const double u = ktltest::number(x->rows[i][j]), v = ktltest::number(y->rows[i][j]);
      if (std::isnan(u)) EXPECT_TRUE(std::isnan(v)) << x->name;
      else EXPECT_TRUE(near(v, u, 1e-9)) << x->name << " " << i << "," << j;
    }
}

// O'Brien and Kaiser's data sorted by gender (obk_sorted<suffix>) and each
// gender's rows alone (obk_f<suffix>, obk_m<suffix>); returns their folder.
std::string splitByGender(const std::string& suffix) {
  // The rows are split by the quoted text "F", so any line without it counts as male. Putting all
  // female rows before the male ones gives the sorted order that the BY statement needs.
  std::ifstream in(QOR_SHARED_DIR "/data/obrienkaiser.csv");
  std::string line, header, female, male;
  std::getline(in, header);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    (line.find("\"F\"") != std::string::npos ? female : male) += line + "\n";
  }
  // The suffix keeps the files of the two tests that call this function apart. All three files go
  // to the same folder, so the one returned at the end serves for each of them.
  ktltest::writeData("obk_f" + suffix, header + "\n" + female);
  ktltest::writeData("obk_m" + suffix, header + "\n" + male);
  return ktltest::writeData("obk_sorted" + suffix, header + "\n" + female + male);
}

// BY groups: each group's tables are those of its data alone.
TEST(KtlManova, ByGroupsAnalyseTheirOwnData) {
  const std::string dir = splitByGender("");
  const std::string body = "class treatment; model post_1 post_2 post_3 = treatment / nouni; manova h=treatment / "
                           "printe canonical; run; quit;";
  ktltest::ProgramRun by = ktltest::runProgram("manova_by", "proc ktl data=obk_sorted; by gender; " + body, dir);
  // Status 1 is accepted because the few observations in a group may cause warnings.
  ASSERT_LE(by.exitStatus, 1) << by.log;
  const char* groups[] = {"obk_f", "obk_m"};
  // The female rows come first in the sorted file, so group g is also the index of its table among
  // those of the same name.
  for (int g = 0; g < 2; g++) {
    ktltest::ProgramRun one = ktltest::runProgram(std::string("manova_") + groups[g],
                                                  std::string("proc ktl data=") + groups[g] + "; " + body, dir);
    ASSERT_LE(one.exitStatus, 1) << one.log;
    for (const char* name : {"ErrorSSCP", "MultStat", "CanAnalysis", "CanCoef"}) {
      const qor::host::OutputTable* x = table(one, name);
      const qor::host::OutputTable* y = table(by, name, g);
      ASSERT_NE(x, nullptr) << name;
      ASSERT_NE(y, nullptr) << name;
      expectSameNumbers(x, y);
    }
  }
}

// Every table of part (a run of one statement) is in whole, under the same
// name and group path, with the same cells; returns how many were compared.
size_t expectTablesWithin(const ktltest::ProgramRun& part, const ktltest::ProgramRun& whole) {
  // The count is kept per name and group path together, since one name, such as Tests, recurs
  // under each dependent.
  std::map<std::string, int> seen;
  size_t compared = 0;
  for (const auto& t : part.doc.tables) {
    std::string key = t.name;
    for (const auto& g : t.groupPath) key += "/" + g;
    const int nth = seen[key]++;
    const qor::host::OutputTable* u = nullptr;
    // Looks for the occurrence with the same position among the tables of equal name and path.
    // Tables that another statement added under other paths do not shift the count.
    int k = 0;
    for (const auto& w : whole.doc.tables)
      if (w.name == t.name && w.groupPath == t.groupPath && k++ == nth) u = &w;
    // An EXPECT followed by continue, not an ASSERT, so that all missing tables are reported and
    // the count is still returned to the caller.
    EXPECT_NE(u, nullptr) << key;
    if (!u) continue;
    SCOPED_TRACE(key);
    expectSameNumbers(&t, u);
    compared++;
  }
  return compared;
}

// MANOVA with SUMMARY followed by LSMEANS with PDIFF in one run group: each
// statement's tables are those it gives alone, and the least-squares means of
// the one-way model are the species means of the data.
TEST(KtlManova, SummaryFollowedByLeastSquaresMeans) {
  const std::string model = "proc ktl data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length "
                            "Petal_Width = Species / nouni; ";
  const std::string manova = "manova h=Species / summary; ", lsmeans = "lsmeans Species / pdiff; ";
  ktltest::ProgramRun both = ktltest::runProgram("manova_lsm", model + manova + lsmeans + "run; quit;");
  ktltest::ProgramRun m = ktltest::runProgram("manova_lsm_m", model + manova + "run; quit;");
  ktltest::ProgramRun l = ktltest::runProgram("manova_lsm_l", model + lsmeans + "run; quit;");
  ASSERT_EQ(both.exitStatus, 0) << both.log;
  ASSERT_EQ(m.exitStatus, 0) << m.log;
  ASSERT_EQ(l.exitStatus, 0) << l.log;
  EXPECT_GE(expectTablesWithin(m, both), 6u);   // MultStat, CharStruct and a summary per dependent
  EXPECT_GE(expectTablesWithin(l, both), 8u);   // LSMeans and Diff per dependent
  EXPECT_EQ(both.doc.tables.size(), m.doc.tables.size() + l.doc.tables.size() - 2);  // the data tables once
  // The summary's F of every dependent is the univariate one of the reference.
  for (const std::string& v : variables()) {
    // Read from the combined run, so it also shows that the LSMEANS statement has not disturbed
    // the summary.
    const qor::host::OutputTable* t = ktltest::find(ktltest::tablesIn(both.doc, v), "Tests");
    ASSERT_NE(t, nullptr) << v;
    EXPECT_TRUE(near(ktltest::value(t, 0, "FValue"), irisRef()["summary"][v]["F"], 1e-9)) << v;
  }
  // Species means from the file.
  const ktltest::CsvRows rows = ktltest::readCsv(QOR_SHARED_DIR "/data/iris_mv.csv");
  const int species = ktltest::csvColumn(rows, "Species");
  ASSERT_GE(species, 0);
  for (size_t d = 0; d < variables().size(); d++) {
    const int col = ktltest::csvColumn(rows, variables()[d]);
    // Per species the sum of the values and their number; a new key starts at 0 and 0.
    std::map<std::string, std::pair<double, int>> sums;
    for (size_t i = 1; i < rows.size(); i++) {
      auto& s = sums[rows[i][(size_t)species]];
      s.first += ktltest::csvNumber(rows[i][(size_t)col]);
      s.second++;
    }
    const qor::host::OutputTable* t = ktltest::find(ktltest::tablesIn(both.doc, variables()[d]), "LSMeans");
    ASSERT_NE(t, nullptr) << variables()[d];
    ASSERT_EQ(t->rows.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
      // The mean is looked up by the printed level, so the order of rows does not matter. An
      // unknown level makes at throw, which fails the test.
      const auto& s = sums.at(ktltest::text(t, k, "Species"));
      EXPECT_TRUE(near(ktltest::value(t, k, "LSMean"), s.first / s.second, 1e-12)) << variables()[d] << " " << k;
    }
  }
}

// BY groups with SUMMARY and LSMEANS: each group's tables are those of its
// data alone, the summary records of the second group are its own.
TEST(KtlManova, ByGroupsWithSummaryAndLeastSquaresMeans) {
  const std::string dir = splitByGender("2");
  const std::string body = "class treatment; model post_1 post_2 post_3 = treatment / nouni; manova h=treatment / "
                           "summary printh; lsmeans treatment / pdiff; run; quit;";
  ktltest::ProgramRun by = ktltest::runProgram("manova_by2", "proc ktl data=obk_sorted2; by gender; " + body, dir);
  ASSERT_EQ(by.exitStatus, 0) << by.log;
  const char* groups[] = {"obk_f2", "obk_m2"};
  for (int g = 0; g < 2; g++) {
    SCOPED_TRACE(groups[g]);
    ktltest::ProgramRun one = ktltest::runProgram(std::string("manova_") + groups[g],
                                                  std::string("proc ktl data=") + groups[g] + "; " + body, dir);
    ASSERT_EQ(one.exitStatus, 0) << one.log;
    for (const char* name : {"HypothesisSSCP", "MultStat", "Tests", "LSMeans", "Diff"}) {
      // The multivariate tables appear once per BY group and the univariate ones once for each of
      // the three dependents.
      const int per = (name == std::string("HypothesisSSCP") || name == std::string("MultStat")) ? 1 : 3;
      for (int k = 0; k < per; k++) {
        const qor::host::OutputTable* x = table(one, name, k);
        // Skips the tables of the earlier groups: for Tests in the second group, k = 2 gives 1 * 3
        // + 2 = 5, its third table.
        const qor::host::OutputTable* y = table(by, name, g * per + k);
        ASSERT_NE(x, nullptr) << name << " " << k;
        ASSERT_NE(y, nullptr) << name << " " << k;
        // The numbers alone could agree under the wrong dependent, so the path is compared as
        // well.
        EXPECT_EQ(x->groupPath, y->groupPath) << name;
        expectSameNumbers(x, y);
      }
    }
  }
}

// OUTSTAT= of dependents fitted together gets the canonical rows, printed or
// not, and none for transformed variables.
TEST(KtlManova, CanonicalRowsOfTheOutputStatistics) {
  const json& can = irisRef()["species"]["canonical"];
  // The run is repeated with NOPRINT because the rows must be written even when no table is
  // printed.
  for (const char* noprint : {"", " noprint"}) {
    SCOPED_TRACE(noprint);
    ktltest::ProgramRun run = ktltest::runProgram(
        "manova_outstat", std::string("proc ktl data=iris_mv outstat=mvstat") + noprint +
                              "; class Species; model Sepal_Length Sepal_Width Petal_Length Petal_Width = Species "
                              "/ nouni; manova h=Species / canonical; manova h=Species m=(1 -1 0 0) / canonical; "
                              "run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    auto rows = qortest::readCsvRows(ktltest::outputPath("mvstat"));
    // A CR from the line end clings to the last field of a row and would spoil a comparison or
    // conversion of it.
    for (auto& r : rows)
      if (!r.empty() && !r.back().empty() && r.back().back() == '\r') r.back().pop_back();
    ASSERT_FALSE(rows.empty());
    // Keeps the canonical rows by the row type in the third column. The columns before it hold a
    // name and the source, and the four dependents follow from index 3.
    std::vector<std::vector<std::string>> mine;
    for (const auto& r : rows)
      if (r.size() > 3 && (r[2] == "CANCORR" || r[2] == "STRUCTUR" || r[2] == "SCORE")) mine.push_back(r);
    // One CANCORR, two STRUCTUR and two SCORE rows: the first statement only.
    ASSERT_EQ(mine.size(), 5u);
    auto values = [](const std::vector<std::string>& r) {
      std::vector<double> v;
      for (size_t c = 3; c < 7; c++) v.push_back(std::stod(r[c]));
      return v;
    };
    // Fixed positions after the filter: 0 is CANCORR, 1 and 2 are STRUCTUR, 3 and 4 are SCORE,
    // each pair in the order of the canonical variables.
    EXPECT_EQ(mine[0][1], "Species");
    const std::vector<double> rho = values(mine[0]);
    for (size_t i = 0; i < 2; i++) EXPECT_TRUE(near(rho[i], can["cancorr"][i], 1e-9)) << i;
    for (size_t k = 0; k < 2; k++) {
      EXPECT_EQ(mine[1 + k][0], "CAN" + std::to_string(k + 1));
      const std::vector<double> st = values(mine[1 + k]), sc = values(mine[3 + k]);
      expectUpToSign(sc, can["coef_raw"][k], 1e-8, "score " + std::to_string(k));
      // As in the printed tables, the sign comes from the coefficients, here the SCORE row, and is
      // carried over to the STRUCTUR row of the same canonical variable.
      size_t big = 0;
      for (size_t l = 0; l < 4; l++)
        if (std::fabs(sc[l]) > std::fabs(sc[big])) big = l;
      const double sign = sc[big] < 0 ? -1 : 1;
      for (size_t l = 0; l < 4; l++)
        EXPECT_TRUE(near(sign * st[l], num(can["structure_total"][k][l]), 1e-8)) << "structure " << k << " " << l;
    }
  }
}

// A CONTRAST statement with its own error effect is tested against that
// effect's matrix; the ANOVA procedure's statement gives Ktl's statistics.
TEST(KtlManova, ContrastWithItsOwnErrorAndTheAnovaProcedure) {
  const std::vector<std::vector<double>> y = {{3, 1}, {4, 3}, {6, 2}, {5, 5}, {8, 4}, {7, 7}, {9, 6},
                                              {2, 2}, {5, 1}, {6, 6}, {4, 5}, {7, 3}, {3, 4}};
  // Three levels of a give the error effect two degrees of freedom, the fewest with which two
  // dependents can still be tested.
  const int a[] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3};
  const int b[] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 1, 2, 3};
  std::string csv = "a,b,y1,y2\n";
  for (size_t i = 0; i < y.size(); i++)
    csv += std::to_string(a[i]) + "," + std::to_string(b[i]) + "," + std::to_string(y[i][0]) + "," +
           std::to_string(y[i][1]) + "\n";
  const std::string dir = ktltest::writeData("mvcon", csv);
  ktltest::ProgramRun run = ktltest::runProgram(
      "manova_contrast_error",
      "proc ktl data=mvcon; class a b; model y1 y2 = a b / nouni; contrast 'b1 vs b2' b 1 -1 0 / e=a; "
      "manova / printe printh summary; run; quit;",
      dir);
  ASSERT_LE(run.exitStatus, 1) << run.log;
  std::vector<std::vector<double>> Xb, Xfull, Xmerged;
  for (size_t i = 0; i < y.size(); i++) {
    const double a1 = a[i] == 1, a2 = a[i] == 2, b1 = b[i] == 1, b2 = b[i] == 2;
    Xb.push_back({1, b1, b2});
    Xfull.push_back({1, a1, a2, b1, b2});
    // The hypothesis that levels 1 and 2 of b are equal gives them one common column. The residual
    // rises by the contrast's matrix when the two columns are merged, which is Hc below.
    Xmerged.push_back({1, a1, a2, b1 + b2});
  }
  const std::vector<double> rb = residualSSCP(Xb, y), rf = residualSSCP(Xfull, y), rm = residualSSCP(Xmerged, y);
  std::vector<double> Ea(4), Hc(4);
  for (size_t k = 0; k < 4; k++) {
    Ea[k] = rb[k] - rf[k];  // Type III of a: a entered after b
    Hc[k] = rm[k] - rf[k];
  }
  // Index 1, because the contrast's own error matrix is the second ErrorSSCP table of the run.
  const qor::host::OutputTable* e = table(run, "ErrorSSCP", 1);
  const qor::host::OutputTable* h = table(run, "HypothesisSSCP", 0);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < 2; i++)
    for (size_t j = 0; j < 2; j++) {
      EXPECT_TRUE(near(cells(e)[i][j], Ea[i * 2 + j], 1e-9)) << "E " << i << j;
      EXPECT_TRUE(near(cells(h)[i][j], Hc[i * 2 + j], 1e-9)) << "H " << i << j;
    }
  // The summary tests each variable's contrast against its own error row.
  const char* vars[] = {"y1", "y2"};
  for (size_t v = 0; v < 2; v++) {
    const qor::host::OutputTable* t = ktltest::find(ktltest::tablesIn(run.doc, vars[v]), "AltErrContrasts");
    ASSERT_NE(t, nullptr) << vars[v];
    ASSERT_EQ(t->rows.size(), 1u);
    // Index v * 3 picks the diagonal of the 2 x 2 matrix stored by rows: 0 for y1 and 3 for y2.
    EXPECT_TRUE(near(ktltest::value(t, 0, "SS"), Hc[v * 3], 1e-9)) << vars[v];
    // The contrast has one degree of freedom, so its sum of squares is also its mean square; the
    // error from a is divided by its two.
    EXPECT_TRUE(near(ktltest::value(t, 0, "FValue"), Hc[v * 3] / (Ea[v * 3] / 2), 1e-9)) << vars[v];
  }
  // Two error degrees of freedom for two variables: the statistics exist.
  const qor::host::OutputTable* m = table(run, "MultStat", 0);
  ASSERT_NE(m, nullptr);
  // Two dependents times one contrast degree of freedom.
  EXPECT_TRUE(near(ktltest::value(m, 0, "NumDF"), 2, 1e-12));

  const std::string body = " data=iris_mv; class Species; model Sepal_Length Sepal_Width Petal_Length Petal_Width "
                           "= Species; manova h=Species; run; quit;";
  ktltest::ProgramRun anova = ktltest::runProgram("manova_anova", "proc anova" + body);
  // The same body is run by both procedures, and the tables are compared with each other instead
  // of with a reference.
  ktltest::ProgramRun ktl = ktltest::runProgram("manova_ktl", "proc ktl" + body);
  ASSERT_EQ(anova.exitStatus, 0) << anova.log;
  ASSERT_NE(table(anova, "MultStat"), nullptr);
  expectSameNumbers(table(anova, "MultStat"), table(ktl, "MultStat"));
}

// Roots of H relative to T = E + H: a dependent direction of T is dropped and
// counted, H = 0 has only zero roots, and the vectors satisfy x'Tx = 1 and
// x'Hx = theta.
TEST(KtlManova, CharacteristicRootsOfSingularAndNullHypotheses) {
  // Stores the lower triangle row by row, the form handed to zcanht: {{4, 1}, {1, 3}} becomes 4,
  // 1, 3.
  auto packed = [](const std::vector<std::vector<double>>& F) {
    std::vector<double> out;
    for (size_t i = 0; i < F.size(); i++)
      for (size_t j = 0; j <= i; j++) out.push_back(F[i][j]);
    return out;
  };
  // Computes x'Sx from the packed triangle. Element (i, j) with i >= j is at i * (i + 1) / 2 + j,
  // so (2, 1) is at 4; for j > i the indices are swapped, which counts each off-diagonal element
  // twice as the full form does.
  auto quad = [](const std::vector<double>& S, const double* x, int n) {
    double s = 0;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) s += x[i] * x[j] * S[(size_t)(i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i)];
    return s;
  };
  // E of rank 3 in 3 variables with the third the sum of the first two; H too.
  const std::vector<std::vector<double>> E = {{4, 1, 5}, {1, 3, 4}, {5, 4, 9}};
  // In E + H the first row plus the second is 8, 6, 14, the third row, so T has rank two and one
  // direction must be dropped.
  const std::vector<std::vector<double>> H = {{2, 1, 3}, {1, 1, 2}, {3, 2, 5}};
  struct Case {
    const char* what;
    std::vector<std::vector<double>> E, H;
    int singular;
  } cases[] = {
      {"dependent variable", E, H, 1},
      {"null hypothesis", {{4, 1}, {1, 3}}, {{0, 0}, {0, 0}}, 0},
      {"one variable", {{3}}, {{1}}, 0},
      {"one variable, no variance", {{0}}, {{0}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = (int)c.E.size();
    // V has room for n vectors of length n, one after another. The work array's 9 * n + 8 elements
    // give the 17 used for one variable at the end.
    std::vector<double> e = packed(c.E), h = packed(c.H), t(e.size()), theta((size_t)n), V((size_t)n * n),
                        work((size_t)9 * n + 8);
    for (size_t k = 0; k < e.size(); k++) t[k] = e[k] + h[k];
    // h and t are passed as writable pointers, so the identities below are checked on copies taken
    // before the call.
    const std::vector<double> T0 = t, H0 = h;
    const int r = zcanht(n, h.data(), t.data(), theta.data(), n, V.data(), 1e-8, work.data());
    EXPECT_EQ(r, c.singular);
    for (int i = 0; i < n; i++) {
      // H is a part of T = E + H and neither matrix has a negative direction, so a root lies
      // between 0 and 1; the margin allows for rounding.
      EXPECT_GE(theta[(size_t)i], -1e-12);
      EXPECT_LE(theta[(size_t)i], 1 + 1e-12);
    }
    // Only the first n - r vectors are checked, because a dropped direction has x'Tx = 0 and
    // cannot be scaled to 1. With one variable and no variance r = 1, and the loop does not run.
    for (int i = 0; i + r < n; i++) {
      const double* x = V.data() + (size_t)i * n;
      EXPECT_NEAR(quad(T0, x, n), 1, 1e-10) << i;
      EXPECT_NEAR(quad(H0, x, n), theta[(size_t)i], 1e-10) << i;
    }
  }
  // One variable: theta = H / T.
  std::vector<double> t = {4}, h = {1}, theta(1), V(1), work(17);
  EXPECT_EQ(zcanht(1, h.data(), t.data(), theta.data(), 1, V.data(), 1e-8, work.data()), 0);
  EXPECT_NEAR(theta[0], 0.25, 1e-15);
}

}  // namespace
