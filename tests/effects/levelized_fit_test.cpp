// The levelized least-squares fit on warpbreaks wool*tension (full-indicator
// design, six aliased columns), unweighted and weighted, against an
// independent least-squares fit; the root, the cache and the aliased pivots.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

#include "warpbreaks_table.h"
#include "qor/effects/levelize_fit.h"
#include "qor/linalg/vector_kernels.h"
#include "qor_test.h"

namespace effects_levelized_fit_test {

namespace {

using levtest::Levelization;
using levtest::Table;
using nlohmann::json;

json Reference() {
  std::ifstream in(qortest::sharedPath("reference/effects/warpbreaks_fit.json"));
  return json::parse(in);
}

// The subset without rows 2, 3, 11, 29 and 40, with the weight 1 + (row mod 3).
Table Warpbreaks() { return levtest::WarpbreaksTable(true); }

void ExpectRel(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want))) << what;
}

// L rows over the 12 columns; thirds and halves built exactly.
std::vector<double> Rows(const json& L) {
  std::vector<double> v;
  for (const auto& row : L)
    for (const auto& x : row) {
      double d = x.get<double>();
      if (std::fabs(std::fabs(d) - 1.0 / 3) < 1e-9) d = d > 0 ? 1.0 / 3 : -1.0 / 3;
      if (std::fabs(std::fabs(d) - 0.5) < 1e-9) d = d > 0 ? 0.5 : -0.5;
      v.push_back(d);
    }
  return v;
}

void RunFit(bool weighted) {
  const json ref = Reference();
  const json& fit = ref[weighted ? "weighted" : "unweighted"];
  Table t = Warpbreaks();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"wool", "tension"}, {}, {"breaks"}, {{"wool"}, {"tension"}, {"wool", "tension"}});
    if (weighted) L.UseWeight("w");
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 12);
    LevelizeHandle* h = &L.h;

    const double* sse = static_cast<double*>(zlevfit(h, ZLEV_FIT_SSE, 0));
    ASSERT_NE(sse, nullptr);
    ExpectRel(*sse, fit["sse"].get<double>(), "sse");
    EXPECT_EQ(h->fit.observationCount, 49);
    EXPECT_EQ(static_cast<double*>(zlevfit(h, ZLEV_FIT_SSE, 0)), sse);  // cached
    ExpectRel(*static_cast<double*>(zlevfit(h, ZLEV_FIT_SST, 0)), fit["total_uncorrected"].get<double>(), "total");
    ExpectRel(*static_cast<double*>(zlevfit(h, ZLEV_FIT_MODEL_SS, 0)), fit["model_ss_uncorrected"].get<double>(),
              "model");

    // Request 12: swept pivots and the dependencies of the aliased columns on earlier ones.
    const SweepDependencies* d = static_cast<SweepDependencies*>(zlevfit(h, ZLEV_FIT_DEPENDENCIES));
    ASSERT_NE(d, nullptr);
    int rank = 0, dep = 0;
    for (int k = 0; k < 12; k++) {
      EXPECT_EQ(d->swept[k], ref["swept"][k].get<int>()) << "column " << k;
      rank += d->swept[k];
      if (d->swept[k]) continue;
      for (int j = 0; j < k; j++)
        EXPECT_NEAR(d->H[k + j * 12], ref["dependencies"][dep][j].get<double>(), 1e-10) << "column " << k << " on " << j;
      dep++;
    }
    EXPECT_EQ(rank, fit["rank"].get<int>());
    // An aliased column reads as a zero row and column of the generalized inverse.
    const double* S = static_cast<double*>(zlevfit(h, ZLEV_FIT_SWEPT));
    for (int j = 0; j < 13; j++) EXPECT_EQ(S[zisub(std::max(2, j), std::min(2, j))], 0.0) << j;

    // Cell means as estimable L beta, with their variance factors.
    std::vector<double> cells = Rows(ref["L_cell_means"]);
    LMatrix lc{&L.model, 6, cells.data()};
    TestResult* tc = static_cast<TestResult*>(zlevfit(h, ZLEV_FIT_TEST, &lc, 0, "dsev"));
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->rank, 6);
    ASSERT_EQ(tc->coefficientCount, 6);
    for (int i = 0; i < 6; i++) {
      ExpectRel(tc->estimates[i], fit["cell_means"][i]["estimate"].get<double>(), "cell mean");
      ExpectRel(tc->variance[zisub(i, i)], fit["cell_means"][i]["variance_factor"].get<double>(), "variance factor");
    }
    ExpectRel(tc->ss[0], fit["test_cell_means"]["ss"].get<double>(), "cell means ss");

    const struct {
      const char* L;
      const char* test;
    } tests[] = {{"L_interaction", "test_interaction"}, {"L_wool_margins", "test_wool_margins"},
                 {"L_tension_margins", "test_tension_margins"}};
    for (const auto& c : tests) {
      std::vector<double> rows = Rows(ref[c.L]);
      LMatrix lm{&L.model, (int32_t)(rows.size() / 12), rows.data()};
      TestResult* r = static_cast<TestResult*>(zlevfit(h, ZLEV_FIT_TEST, &lm, -1, "ds"));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->rank, fit[c.test]["rank"].get<int>()) << c.test;
      ExpectRel(r->ss[0], fit[c.test]["ss"].get<double>(), c.test);
    }
    // A row that is a combination of the others adds no rank.
    std::vector<double> three = Rows(ref["L_interaction"]);
    for (int j = 0; j < 12; j++) three.push_back(three[j] + three[12 + j]);
    LMatrix l3{&L.model, 3, three.data()};
    TestResult* r3 = static_cast<TestResult*>(zlevfit(h, ZLEV_FIT_TEST, &l3, 0, "ds"));
    EXPECT_EQ(r3->rank, 2);
    ExpectRel(r3->ss[0], fit["test_interaction"]["ss"].get<double>(), "dependent row");

    // The root times its transpose gives the crossproducts.
    const double* R = static_cast<double*>(zlevfit(h, ZLEV_FIT_ROOT));
    const double* X = static_cast<double*>(zlevfit(h, ZLEV_FIT_XPX));
    ASSERT_NE(R, nullptr);
    double scale = 0;
    for (int k = 0; k < 91; k++) scale = std::max(scale, std::fabs(X[k]));
    for (int i = 0; i < 13; i++)
      for (int j = 0; j <= i; j++) {
        double s = 0;
        for (int k = 0; k <= j; k++) s += R[zisub(i, k)] * R[zisub(j, k)];
        EXPECT_NEAR(s, X[zisub(i, j)], 1e-10 * scale) << i << "," << j;
      }
    EXPECT_EQ(zlevfit(h, ZLEV_FIT_FREE), nullptr);
    EXPECT_EQ(h->fit.results, nullptr);
    EXPECT_EQ(zlevfit(h, 11), nullptr);
    zlevtrm(&L.h, -17);
  });
}

TEST(LevelizedFit, WarpbreaksUnweighted) { RunFit(false); }
TEST(LevelizedFit, WarpbreaksWeighted) { RunFit(true); }

// Two responses: request 6 for response 1 is the second diagonal element, on
// the first call and later ones; the root of the p x p block inverts in place.
TEST(LevelizedFit, SecondResponseAndInvertedRoot) {
  Table t = Warpbreaks();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"wool"}, {}, {"breaks", "w"}, {{"wool"}}, true);
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    LevelizeHandle* h = &L.h;
    double* first = static_cast<double*>(zlevfit(h, ZLEV_FIT_SSE, 1));
    double* block = static_cast<double*>(zlevfit(h, ZLEV_FIT_SSE, 0));
    EXPECT_EQ(first, block + 2);
    EXPECT_EQ(static_cast<double*>(zlevfit(h, ZLEV_FIT_SSE, 1)), first);
    // Within-group sum of squares of w.
    double sum[2] = {0, 0}, sq[2] = {0, 0}, n[2] = {0, 0};
    for (int r = 0; r < t.rows; r++) {
      const int g = t.columns[1].texts[r] == "A" ? 0 : 1;
      sum[g] += t.columns[3].numbers[r];
      sq[g] += t.columns[3].numbers[r] * t.columns[3].numbers[r];
      n[g]++;
    }
    ExpectRel(*first, sq[0] - sum[0] * sum[0] / n[0] + sq[1] - sum[1] * sum[1] / n[1], "sse of w");
    // Diagonal root of the two indicator columns: sqrt(n); its inverse 1 / sqrt(n).
    const double* Ri = static_cast<double*>(zlevfit(h, ZLEV_FIT_ROOT_INVERSE));
    ExpectRel(Ri[0], 1 / std::sqrt(n[0]), "inverse root 0");
    ExpectRel(Ri[2], 1 / std::sqrt(n[1]), "inverse root 1");
    zlevtrm(&L.h, -17);
  });
}

// An effect without columns (its level is -1 for every observation) adds
// nothing to the crossproducts; the rest equal those of the zlevrgx rows.
TEST(LevelizedFit, EffectWithoutColumnsIsSkipped) {
  Table t = Warpbreaks();
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"wool", "tension"}, {}, {"breaks"}, {{"wool"}, {"tension"}, {"tension"}});
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(L.model.columnCount, 9);
    L.model.effects[3].columnCount = 0;  // the last effect keeps no column
    L.model.effects[3].classColumnCount = 0;
    L.model.columnCount = 6;
    const double* P = static_cast<double*>(zlevfit(&L.h, ZLEV_FIT_XPX));
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(L.h.fit.observationCount, t.rows);
    std::vector<double> want(28, 0.0), row(7);
    L.h.iterInit(&L.h);
    while (L.h.iterNext(&L.h)) {
      double y = 0;
      ASSERT_EQ(zlevrgd(&L.h, &y, nullptr, nullptr), 0u);
      EXPECT_EQ(L.model.effectValues[3].level, -1);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      row[6] = y;
      for (int i = 0; i < 7; i++)
        for (int j = 0; j <= i; j++) want[zisub(i, j)] += row[i] * row[j];
    }
    for (int k = 0; k < 28; k++) EXPECT_EQ(P[k], want[k]) << k;
    zlevtrm(&L.h, -17);
  });
}

}  // namespace

}  // namespace effects_levelized_fit_test
