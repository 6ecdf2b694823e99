// The per-sample statistics of the sample data set, recomputed in the test
// from each observation's drawn fixed effects with coefficient rows written
// out here from the cell means of the coding (intercept, then one column
// per level): LS-means and their differences, ESTIMATE and CONTRAST rows,
// slices and the Type 1 to 3 tests as b'L'(LL')^-1 L b / rank(L). Estimable
// rows are unique in the row space of X, so any basis of a hypothesis gives
// the value of the procedure's own L.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "post_fixture.h"
#include "qor_test.h"

namespace {

using Row = std::vector<double>;

// b'L'(LL')^-1 L b / r by Gauss-Jordan on LL' (the rows are independent).
double quadratic(const std::vector<Row>& L, const Row& b) {
  const size_t r = L.size(), p = b.size();
  std::vector<Row> A(r, Row(r + 1, 0.0));
  for (size_t i = 0; i < r; ++i) {
    for (size_t j = 0; j < r; ++j)
      for (size_t k = 0; k < p; ++k) A[i][j] += L[i][k] * L[j][k];
    for (size_t k = 0; k < p; ++k) A[i][r] += L[i][k] * b[k];
  }
  Row lb(r);
  for (size_t i = 0; i < r; ++i) lb[i] = A[i][r];
  for (size_t c = 0; c < r; ++c) {
    const double d = A[c][c];
    for (size_t j = 0; j <= r; ++j) A[c][j] /= d;
    for (size_t i = 0; i < r; ++i)
      if (i != c) {
        const double f = A[i][c];
        for (size_t j = 0; j <= r; ++j) A[i][j] -= f * A[c][j];
      }
  }
  double q = 0;
  for (size_t i = 0; i < r; ++i) q += lb[i] * A[i][r];
  return q / r;
}

double dot(const Row& l, const Row& b) {
  double s = 0;
  for (size_t k = 0; k < b.size(); ++k) s += l[k] * b[k];
  return s;
}

Row combine(const std::vector<std::pair<double, Row>>& terms) {
  Row out(terms[0].second.size(), 0.0);
  for (const auto& t : terms)
    for (size_t k = 0; k < out.size(); ++k) out[k] += t.first * t.second[k];
  return out;
}

struct Sample {
  std::vector<std::string> names;
  std::vector<std::map<std::string, double>> rows;
};

Sample runProgram(const std::string& statements, int64_t* rc) {
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_per_sample.csv";
  std::remove(out.c_str());
  qortest::clearLog();
  qor::host::currentDocument().clear();
  *rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                   statements + " out='" + out + "';", 1);
  Sample s;
  if (*rc != 0) return s;
  auto text = qortest::readCsvRows(out);
  if (text.empty()) return s;
  for (auto& line : text)
    if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
  s.names = text[0];
  for (size_t i = 1; i < text.size(); ++i) {
    std::map<std::string, double> m;
    for (size_t j = 0; j < text[i].size(); ++j) m[text[0][j]] = std::stod(text[i][j]);
    s.rows.push_back(m);
  }
  return s;
}

Row betaOf(const std::map<std::string, double>& r, int p) {
  Row b(p);
  for (int k = 0; k < p; ++k) b[k] = r.at("beta" + std::to_string(k + 1));
  return b;
}

void expectClose(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

}  // namespace

// machines: Machine fixed, Worker and Worker*Machine random (three sampled
// parameters, INDCHAIN). Columns: intercept, A, B, C.
TEST(PosteriorPerSample, MachinesEstimatesContrastsLsmeansAndTests) {
  int64_t rc = -1;
  Sample s = runProgram("NORVA DATA='" + qortest::sharedPath("data/machines.csv") +
                            "'; class Worker Machine; model score = Machine / solution htype=1,2,3; "
                            "random Worker Worker*Machine; contrast 'M' Machine -1 1 0, Machine -1 0 1; "
                            "estimate 'BA' Machine -1 1 0; lsmeans Machine / diff; "
                            "prior flat / nsample=40 seed=4711",
                        &rc);
  ASSERT_EQ(rc, 0);
  const std::vector<std::string> want = {"covp1", "covp2", "covp3", "beta1", "beta2", "beta3", "beta4", "t1f1",
                                         "t2f1",  "t3f1",  "con1",  "est1",  "lsm1",  "lsm2",  "lsm3",  "dif1",
                                         "dif2",  "dif3",  "logf",  "logg",  "logratio", "sample"};
  EXPECT_EQ(s.names, want);
  ASSERT_EQ(s.rows.size(), 40u);
  std::vector<Row> cell(3, Row(4, 0.0));
  for (int i = 0; i < 3; ++i) cell[i][0] = cell[i][1 + i] = 1;
  const std::vector<Row> machine = {combine({{1, cell[0]}, {-1, cell[2]}}), combine({{1, cell[1]}, {-1, cell[2]}})};
  const std::vector<Row> contrast = {combine({{-1, cell[0]}, {1, cell[1]}}), combine({{-1, cell[0]}, {1, cell[2]}})};
  for (const auto& r : s.rows) {
    const Row b = betaOf(r, 4);
    for (int i = 0; i < 3; ++i) expectClose(r.at("lsm" + std::to_string(i + 1)), dot(cell[i], b), "lsm");
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int k = 0; k < 3; ++k)
      expectClose(r.at("dif" + std::to_string(k + 1)), dot(cell[pairs[k][0]], b) - dot(cell[pairs[k][1]], b), "dif");
    expectClose(r.at("est1"), dot(contrast[0], b), "est1");
    expectClose(r.at("con1"), quadratic(contrast, b), "con1");
    for (const char* t : {"t1f1", "t2f1", "t3f1"}) expectClose(r.at(t), quadratic(machine, b), t);
  }
}

// warpbreaks: wool*tension fixed, no random effects: only the residual
// variance is sampled (IMPSAMP). Columns: intercept, wool A B, tension H L
// M, the six cells (A,H) .. (B,M). Balanced, so the three types coincide.
TEST(PosteriorPerSample, WarpbreaksSlicesAndTestsOfEveryType) {
  int64_t rc = -1;
  Sample s = runProgram("NORVA DATA='" + qortest::sharedPath("data/warpbreaks.csv") +
                            "'; class wool tension; model breaks = wool tension wool*tension / solution htype=1,2,3; "
                            "lsmeans wool*tension / diff slice=tension; prior flat / nsample=30 seed=4711",
                        &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(s.rows.size(), 30u);
  ASSERT_EQ(s.names.size(), 1u + 12 + 9 + 3 + 6 + 15 + 4);
  std::vector<std::vector<Row>> mu(2, std::vector<Row>(3, Row(12, 0.0)));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      Row& c = mu[i][j];
      c[0] = c[1 + i] = c[3 + j] = c[6 + 3 * i + j] = 1;
    }
  const std::vector<Row> wool = {combine({{1, mu[0][0]}, {1, mu[0][1]}, {1, mu[0][2]},
                                          {-1, mu[1][0]}, {-1, mu[1][1]}, {-1, mu[1][2]}})};
  std::vector<Row> tension, interaction;
  for (int j = 0; j < 2; ++j) {
    tension.push_back(combine({{1, mu[0][j]}, {1, mu[1][j]}, {-1, mu[0][2]}, {-1, mu[1][2]}}));
    interaction.push_back(combine({{1, mu[0][j]}, {-1, mu[0][2]}, {-1, mu[1][j]}, {1, mu[1][2]}}));
  }
  const std::vector<Row>* effects[3] = {&wool, &tension, &interaction};
  for (const auto& r : s.rows) {
    const Row b = betaOf(r, 12);
    std::vector<Row> cells;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) cells.push_back(mu[i][j]);
    for (int k = 0; k < 6; ++k) expectClose(r.at("lsm" + std::to_string(k + 1)), dot(cells[k], b), "lsm");
    int d = 0;
    for (int a = 0; a < 6; ++a)
      for (int c = a + 1; c < 6; ++c)
        expectClose(r.at("dif" + std::to_string(++d)), dot(cells[a], b) - dot(cells[c], b), "dif");
    for (int j = 0; j < 3; ++j)
      expectClose(r.at("slf" + std::to_string(j + 1)), quadratic({combine({{1, mu[0][j]}, {-1, mu[1][j]}})}, b),
                  "slf");
    for (int t = 1; t <= 3; ++t)
      for (int e = 0; e < 3; ++e)
        expectClose(r.at("t" + std::to_string(t) + "f" + std::to_string(e + 1)), quadratic(*effects[e], b),
                    "t" + std::to_string(t) + "f" + std::to_string(e + 1));
  }
}

// BY groups with other levels: the second group of dyestuff lacks batch F,
// so its design has one column fewer than the layout the first group
// defined. Each value still lands in its own variable (beta7 missing), and
// the Batch test of each group is its own quadratic form of its effects.
TEST(PosteriorPerSample, LaterByGroupWithFewerColumnsKeepsTheLayout) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/dyestuff.csv"));
  std::string text = "g,Batch,Yield\n";
  for (int g = 1; g <= 2; ++g)
    for (size_t i = 1; i < rows.size(); ++i) {
      std::string b = rows[i][0];
      b.erase(std::remove(b.begin(), b.end(), '"'), b.end());
      if (g == 2 && b == "F") continue;
      text += std::to_string(g) + "," + b + "," + rows[i][1] + "\n";
    }
  const std::string data = posttest::writeCsv("per_sample_by", text);
  const std::string out = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_per_sample_by.csv";
  std::remove(out.c_str());
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + data + "'; by g; class Batch; model Yield = Batch / solution; prior flat / nsample=20 "
      "seed=4711 out='" + out + "';",
      1);
  ASSERT_EQ(rc, 0);
  auto sample = qortest::readCsvRows(out);
  for (auto& line : sample)
    if (!line.empty() && !line.back().empty() && line.back().back() == '\r') line.back().pop_back();
  ASSERT_EQ(sample.size(), 41u);
  const std::vector<std::string> head = {"g",    "covp1", "beta1", "beta2", "beta3",    "beta4", "beta5",
                                         "beta6", "beta7", "t3f1", "logf",  "logratio", "logg",  "sample"};
  std::map<std::string, size_t> at;
  for (size_t j = 0; j < sample[0].size(); ++j) at[sample[0][j]] = j;
  for (const auto& h : head) ASSERT_EQ(at.count(h), 1u) << h;
  for (size_t r = 1; r < sample.size(); ++r) {
    const auto& v = sample[r];
    const int g = std::stoi(v[at["g"]]);
    const int levels = g == 1 ? 6 : 5;
    EXPECT_EQ(std::stoi(v[at["sample"]]), (int)(r <= 20 ? r : r - 20)) << r;
    if (g == 2) {
      EXPECT_EQ(v[at["beta7"]], ".") << r;
    }
    Row b(1 + levels);
    for (int k = 0; k <= levels; ++k) b[k] = std::stod(v[at["beta" + std::to_string(k + 1)]]);
    std::vector<Row> batch;
    for (int k = 1; k < levels; ++k) {
      Row l(1 + levels, 0.0);
      l[k] = 1, l[levels] = -1;
      batch.push_back(l);
    }
    expectClose(std::stod(v[at["t3f1"]]), quadratic(batch, b), "t3f1 group " + std::to_string(g));
  }
}
