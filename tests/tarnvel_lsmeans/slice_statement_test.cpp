// The SLICE statement of a normal fit without random effects, end to end
// through ./qor: each simple-effect F test equals the F test of the same
// contrast computed here from the fit's printed estimates and covariance,
// each simple difference equals the LS-means difference of the step's own
// LSMEANS within that level, and the options (AT, DIFF=CONTROL, ADJUST=,
// MEANS/NOMEANS, NOF, PLOTS=) reach the tables they change; a mixed fit's
// slice tests have its Kenward-Roger df (pbkrtest's KRmodcomp on oats).
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_slice_statement_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::text;

// Two-by-three layout with a covariate whose slope differs by b, unbalanced
// (29 rows), so that the LS-means at a given x differ from those at its mean.
std::string sliceData() {
  std::string csv = "a,b,x,y\n";
  const double bShift[3] = {0, 2, -1}, bSlope[3] = {0, 0.5, -0.3};
  for (int i = 0; i < 29; i++) {
    const int a = i % 2, b = (i / 2) % 3;
    const double x = (i * 7 % 11) / 2.0;
    const double y = 10 + 1.5 * a + bShift[b] + (0.8 + bSlope[b]) * x + 2 * std::sin(1.3 * i);
    char row[96];
    std::snprintf(row, sizeof row, "%c,%c,%.1f,%.6f\n", "pq"[a], "uvw"[b], x, y);
    csv += row;
  }
  return csv;
}

// Columns of y = a b a*b x b*x: Intercept, a (2), b (3), a*b (6), x, b*x (3).
constexpr int kColumns = 16;

// The coefficients of the LS-mean of cell (a, b) at x = x0.
std::vector<double> cellRow(int a, int b, double x0, bool covariate) {
  std::vector<double> L(kColumns, 0.0);
  L[0] = 1;
  L[1 + a] = 1;
  L[3 + b] = 1;
  L[6 + 3 * a + b] = 1;
  if (covariate) {
    L[12] = x0;
    L[13 + b] = x0;
  }
  return L;
}

struct Fit {
  std::vector<double> beta;
  std::vector<std::vector<double>> cov;
};

Fit fitOf(const Document& d, int columns) {
  Fit f;
  const OutputTable* pe = d.findTable("ParameterEstimates");
  const OutputTable* cb = d.findTable("CovB");
  EXPECT_NE(pe, nullptr);
  EXPECT_NE(cb, nullptr);
  if (!pe || !cb) return f;
  EXPECT_GE(pe->rows.size(), (size_t)columns);  // the scale follows the columns
  for (int i = 0; i < columns; i++) {
    const double b = cell(pe, i, "Estimate");
    f.beta.push_back(std::isnan(b) ? 0.0 : b);  // aliased columns: 0
    std::vector<double> r;
    for (int j = 0; j < columns; j++) {
      const double v = cell(cb, i, "Col" + std::to_string(j + 1));
      r.push_back(std::isnan(v) ? 0.0 : v);
    }
    f.cov.push_back(r);
  }
  return f;
}

double dot(const std::vector<double>& u, const std::vector<double>& v) {
  double s = 0;
  for (size_t i = 0; i < u.size(); i++) s += u[i] * v[i];
  return s;
}

std::vector<double> times(const std::vector<std::vector<double>>& V, const std::vector<double>& l) {
  std::vector<double> out;
  for (const auto& row : V) out.push_back(dot(row, l));
  return out;
}

std::vector<double> minus(std::vector<double> u, const std::vector<double>& v) {
  for (size_t i = 0; i < u.size(); i++) u[i] -= v[i];
  return u;
}

// F of the two differences cell(a, 0) - cell(a, 1) and cell(a, 0) - cell(a, 2).
double simpleEffectF(const Fit& f, int a, double x0, bool covariate) {
  const std::vector<double> c0 = cellRow(a, 0, x0, covariate);
  const std::vector<double> l1 = minus(c0, cellRow(a, 1, x0, covariate));
  const std::vector<double> l2 = minus(c0, cellRow(a, 2, x0, covariate));
  const double e1 = dot(l1, f.beta), e2 = dot(l2, f.beta);
  const double v11 = dot(l1, times(f.cov, l1)), v12 = dot(l1, times(f.cov, l2)), v22 = dot(l2, times(f.cov, l2));
  const double det = v11 * v22 - v12 * v12;
  return (e1 * e1 * v22 - 2 * e1 * e2 * v12 + e2 * e2 * v11) / det / 2;
}

// The row of table t whose named text columns hold the given values.
int rowWith(const OutputTable* t, const std::vector<std::pair<std::string, std::string>>& want) {
  for (size_t r = 0; t && r < t->rows.size(); r++) {
    bool all = true;
    for (const auto& [column, value] : want) all = all && text(t, r, column) == value;
    if (all) return (int)r;
  }
  return -1;
}

struct Case {
  const char* name;
  const char* model;
  const char* slice;
  double x0;        // the covariate's value of the LS-means (NaN: no covariate)
  int diffsPerSlice;
  bool meansShown, testsShown;
  const char* adjustment;  // the Adjustment column begins so, "" when none
};

TEST(TarnvelSlice, SimpleEffectTestsAndDifferencesEqualTheFitsContrasts) {
  const Case cases[] = {
      {"pairs_tukey", "a b a*b", "sliceby=a diff adjust=tukey", NAN, 3, true, true, "Tukey"},
      {"at_control", "a b a*b x b*x", "sliceby=a at x=2 diff=control('p' 'v') means", 2.0, 2, true, true, ""},
      {"nomeans_nof", "a b a*b x b*x", "sliceby=a at x=2 nomeans nof diff adjust=bon", 2.0, 3, false, false,
       "Bonferroni"},
  };
  const std::string csv = sliceData();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool covariate = !std::isnan(c.x0);
    const std::string at = covariate ? " at x=2" : "";
    const tarnvellsm::Run run = tarnvellsm::runOnData(
        std::string("slice_") + c.name,
        std::string("proc tarnvel data=sl; class a b; model y = ") + c.model + " / solution covb;" +
            " lsmeans a*b /" + at + " diff; slice a*b / " + c.slice + "; run;",
        "sl", csv, "--no-graphics");
    const Document& d = run.doc;
    const Fit fit = fitOf(d, covariate ? kColumns : 12);
    ASSERT_EQ(fit.beta.size(), (size_t)(covariate ? kColumns : 12));
    const OutputTable* lsm = d.findTable("LSMeans");
    const OutputTable* diffs = d.findTable("Diffs");
    ASSERT_NE(lsm, nullptr);
    ASSERT_NE(diffs, nullptr);
    for (int a = 0; a < 2; a++) {
      const std::string level(1, "pq"[a]);
      SCOPED_TRACE("a " + level);
      const OutputTable* tests = d.findTable("SliceTests", a);
      const OutputTable* means = d.findTable("Slices", a);
      const OutputTable* sdiffs = d.findTable("SliceDiffs", a);
      EXPECT_EQ(tests != nullptr, c.testsShown);
      EXPECT_EQ(means != nullptr, c.meansShown);
      ASSERT_NE(sdiffs, nullptr);
      if (tests) {
        ASSERT_EQ(tests->rows.size(), 1u);
        EXPECT_EQ(text(tests, 0, "Slice"), "a " + level);
        EXPECT_EQ(cell(tests, 0, "NumDF"), 2);
        EXPECT_EQ(cell(tests, 0, "DenDF"), covariate ? 29 - 9 : 29 - 6);
        const double F = simpleEffectF(fit, a, c.x0, covariate);
        EXPECT_NEAR(cell(tests, 0, "FValue"), F, 1e-7 * F);
        EXPECT_NEAR(cell(tests, 0, "ProbF"), zprbf(F, 2, cell(tests, 0, "DenDF")), 1e-9);
      }
      // The slice's LS-means are the step's LS-means of its cells.
      for (size_t r = 0; means && r < means->rows.size(); r++) {
        const int row = rowWith(lsm, {{"a", level}, {"b", text(means, r, "b")}});
        ASSERT_GE(row, 0);
        EXPECT_NEAR(cell(means, r, "Estimate"), cell(lsm, row, "Estimate"), 1e-9);
        EXPECT_NEAR(cell(means, r, "StdErr"), cell(lsm, row, "StdErr"), 1e-9);
      }
      ASSERT_EQ(sdiffs->rows.size(), (size_t)c.diffsPerSlice);
      for (size_t r = 0; r < sdiffs->rows.size(); r++) {
        const std::string b1 = text(sdiffs, r, "b"), b2 = text(sdiffs, r, "_b");
        SCOPED_TRACE(b1 + " - " + b2);
        int row = rowWith(diffs, {{"a", level}, {"b", b1}, {"_a", level}, {"_b", b2}});
        double sign = 1;
        if (row < 0) {
          row = rowWith(diffs, {{"a", level}, {"b", b2}, {"_a", level}, {"_b", b1}});
          sign = -1;
        }
        ASSERT_GE(row, 0);
        EXPECT_NEAR(cell(sdiffs, r, "Estimate"), sign * cell(diffs, row, "Estimate"), 1e-9);
        EXPECT_NEAR(cell(sdiffs, r, "StdErr"), cell(diffs, row, "StdErr"), 1e-9);
        EXPECT_NEAR(cell(sdiffs, r, "Probt"), cell(diffs, row, "Probt"), 1e-9);
        if (c.adjustment[0]) {
          // Tukey-Kramer where the slice's standard errors differ.
          EXPECT_EQ(text(sdiffs, r, "Adjustment").rfind(c.adjustment, 0), 0u) << text(sdiffs, r, "Adjustment");
          EXPECT_GE(cell(sdiffs, r, "Adjp"), cell(sdiffs, r, "Probt"));
        }
        if (std::string(c.adjustment) == "Bonferroni") {
          EXPECT_NEAR(cell(sdiffs, r, "Adjp"), std::min(1.0, 3 * cell(sdiffs, r, "Probt")), 1e-9);
        }
      }
      if (std::string(c.slice).find("control") != std::string::npos) {
        for (size_t r = 0; r < sdiffs->rows.size(); r++) EXPECT_EQ(text(sdiffs, r, "_b"), "v");
      }
    }
  }
}

// PLOTS= reaches the service: the mean plot of each slice is drawn, with the
// slice's LS-means at their cells and no value at the other slice's cells.
TEST(TarnvelSlice, PlotsRequestDrawsTheMeanPlotOfEachSlice) {
  const tarnvellsm::Run run = tarnvellsm::runOnData(
      "slice_meanplot", "proc tarnvel data=sl; class a b; model y = a b a*b; slice a*b / sliceby=a plots=meanplot; run;",
      "sl", sliceData());
  int meanPlots = 0;
  for (const auto& g : run.doc.graphs) meanPlots += g.name == "MeanPlot";
  EXPECT_EQ(meanPlots, 2);
  for (int a = 0; a < 2; a++) {
    SCOPED_TRACE(a);
    const OutputTable* means = run.doc.findTable("Slices", a);
    const OutputTable* data = run.doc.findTable("MeanPlotData", a);
    ASSERT_NE(means, nullptr);
    ASSERT_NE(data, nullptr);
    int present = 0;
    for (size_t r = 0; r < data->rows.size(); r++) {
      const double m = cell(data, r, "mean");
      const std::string level = text(data, r, "Level");
      const bool inSlice = !level.empty() && level[0] == "pq"[a];
      EXPECT_EQ(!std::isnan(m), inSlice) << level;
      if (std::isnan(m)) continue;
      present++;
      const int row = rowWith(means, {{"b", level.substr(level.size() - 1)}});
      ASSERT_GE(row, 0) << level;
      EXPECT_NEAR(m, cell(means, row, "Estimate"), 1e-9) << level;
    }
    EXPECT_EQ(present, 3);
  }
}

// The split-plot oats fit under DDFM=KR: the slices' F tests and their
// Kenward-Roger denominator df, by Variety and by nitro.
TEST(TarnvelSlice, KenwardRogerSlicesOfTheOatsSplitPlotEqualKRmodcomp) {
  const nlohmann::json ref =
      nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/osk/lsmeans.json")))["results"]
                                                                                                 ["oats_slices_exact_kr"];
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      "slice_oats_kr",
      "proc tarnvel data=oats nothreads; class Block Variety nitro; model yield = Variety nitro Variety*nitro / "
      "ddfm=kr; random Block Block*Variety; slice Variety*nitro / sliceby=Variety; "
      "slice Variety*nitro / sliceby=nitro; run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  int nth = 0;
  for (const char* by : {"by_variety", "by_nitro"})
    for (const auto& w : ref[by]) {
      const OutputTable* t = d.findTable("SliceTests", nth++);
      ASSERT_NE(t, nullptr) << by << " " << nth;
      SCOPED_TRACE(w["by"].get<std::string>());
      EXPECT_EQ(cell(t, 0, "NumDF"), w["numdf"].get<double>());
      EXPECT_NEAR(cell(t, 0, "DenDF"), w["dendf"].get<double>(), 1e-5 * w["dendf"].get<double>());
      EXPECT_NEAR(cell(t, 0, "FValue"), w["F"].get<double>(), 1e-6 * w["F"].get<double>());
      EXPECT_NEAR(cell(t, 0, "ProbF"), w["p"].get<double>(), 1e-6 * std::max(w["p"].get<double>(), 1e-3));
    }
  EXPECT_EQ(nth, 7);
}

}  // namespace

}  // namespace tarnvel_lsmeans_slice_statement_test
