// A model written with RANDOM ... / SUBJECT= is fitted subject by subject;
// the same model written with the subject crossed into the random effects is
// one block. Both codings are one model: every table of the inference after
// the fit must agree.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_inf_subject_form_test {

using inftest::Json;
using inftest::readJson;
using qor::host::currentDocument;
using qor::host::OutputCell;
using qor::host::OutputTable;

namespace {

struct Tables {
  int64_t rc = -1;
  std::vector<OutputTable> tables;
};

Tables run(const std::string& data, const std::string& statements, const std::vector<std::string>& names) {
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "'; " + statements;
  qortest::clearLog();
  currentDocument().clear();
  Tables t;
  t.rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  for (const std::string& n : names) {
    const OutputTable* found = currentDocument().findTable(n);
    t.tables.push_back(found ? *found : OutputTable{});
  }
  return t;
}

// Every numeric cell of b equals a's (relative tol, or absolute tol below 1);
// missing cells stay missing.
void expectSameNumbers(const OutputTable& a, const OutputTable& b, double tol) {
  ASSERT_FALSE(a.rows.empty()) << a.name;
  ASSERT_EQ(a.rows.size(), b.rows.size()) << a.name;
  for (size_t r = 0; r < a.rows.size(); ++r) {
    ASSERT_EQ(a.rows[r].size(), b.rows[r].size()) << a.name;
    for (size_t c = 0; c < a.rows[r].size(); ++c) {
      const OutputCell &x = a.rows[r][c], &y = b.rows[r][c];
      SCOPED_TRACE(a.name + " row " + std::to_string(r) + " column " + a.columns[c].name);
      ASSERT_EQ(x.kind, y.kind);
      if (x.kind == OutputCell::Integer) {
        EXPECT_EQ(x.integer, y.integer);
      }
      if (x.kind != OutputCell::Number) continue;
      ASSERT_EQ(std::isnan(x.number), std::isnan(y.number)) << x.number << " " << y.number;
      if (std::isnan(x.number)) continue;
      EXPECT_LE(std::fabs(x.number - y.number), tol * std::max(1.0, std::fabs(x.number)))
          << x.number << " " << y.number;
    }
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// oats: whole plots Block*Variety, split plots nitro. While the subjects'
// equations gave no derivative matrices over the fixed effects, the SUBJECT=
// coding had LS-means standard errors 0, Variety DenDF 3.9 and F 5.37 under KR.
TEST(SubjectForm, BothCodingsOfTheOatsSplitPlotGiveOneInference) {
  const std::vector<std::string> names = {"SolutionF", "CovB", "Tests3", "LSMeans", "Diffs"};
  const char* model = "class Block Variety nitro; model yield = nitro Variety nitro*Variety / solution covb ddfm=%s; "
                      "%s lsmeans nitro Variety / diff cl;";
  // SOLUTION on RANDOM makes the derivative matrices span the random columns
  // of every subject; without it they cover the fixed effects alone.
  const struct {
    const char* ddfm;
    bool overRandom;
  } runs[] = {{"kr", false}, {"satterthwaite", false}, {"kr", true}, {"satterthwaite", true}};
  for (const auto& v : runs) {
    const char* ddfm = v.ddfm;
    const bool overRandom = v.overRandom;
    char bySubject[512], oneBlock[512];
    std::snprintf(bySubject, sizeof bySubject, model, ddfm,
                  overRandom ? "random intercept Variety / subject=Block solution;"
                             : "random intercept Variety / subject=Block;");
    std::snprintf(oneBlock, sizeof oneBlock, model, ddfm,
                  overRandom ? "random Block Block*Variety / solution;" : "random Block Block*Variety;");
    SCOPED_TRACE(std::string(ddfm) + (overRandom ? " with the random solution" : ""));
    Tables s = run("oats.csv", bySubject, names), o = run("oats.csv", oneBlock, names);
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(o.rc, 0);
    for (size_t i = 0; i < names.size(); ++i) expectSameNumbers(o.tables[i], s.tables[i], 1e-8);

    // The whole-plot test of Variety against the reference.
    const Json ref = readJson(qortest::sharedPath("reference/models/oats_splitplot.json"));
    const Json& want = ref[std::string(ddfm) == "kr" ? "type3_kr" : "type3_satterthwaite"].find("effect", "Variety");
    const OutputTable& t3 = s.tables[2];
    const int effect = t3.columnIndex("Effect"), den = t3.columnIndex("DenDF"), f = t3.columnIndex("FValue");
    ASSERT_TRUE(effect >= 0 && den >= 0 && f >= 0);
    int rows = 0;
    for (const auto& row : t3.rows) {
      if (trimmed(row[(size_t)effect].text) != "Variety") continue;
      ++rows;
      EXPECT_NEAR(row[(size_t)den].number, want["dendf"].number, 1e-5 * want["dendf"].number);
      EXPECT_NEAR(row[(size_t)f].number, want["F"].number, 1e-5 * want["F"].number);
    }
    EXPECT_EQ(rows, 1);
  }
}

// The second-order Kenward-Roger term needs second derivatives of V: with
// structures linear in their parameters (UN of intercept and slope) it
// vanishes and KR2 is KR, through the subject-wise equations too.
TEST(SubjectForm, KenwardRogerOfTheSecondKindOnALinearStructure) {
  const std::vector<std::string> names = {"SolutionF", "CovB", "Tests3"};
  const char* model =
      "class Subject; model Reaction = Days / solution covb ddfm=%s; random intercept Days / subject=Subject type=un;";
  char kr[256], kr2[256];
  std::snprintf(kr, sizeof kr, model, "kr");
  std::snprintf(kr2, sizeof kr2, model, "kr2");
  Tables a = run("sleepstudy.csv", kr, names), b = run("sleepstudy.csv", kr2, names);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  for (size_t i = 0; i < names.size(); ++i) expectSameNumbers(a.tables[i], b.tables[i], 1e-12);
}

namespace {

// orthodont's rows of one Sex (or all, sorted by Sex) in a temporary file.
std::string orthodontRows(const std::string& sex) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const std::string path = ::testing::TempDir() + "/subject_form_" + std::to_string(getpid()) + "_" +
                           (sex.empty() ? "bysex" : sex) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  auto put = [fp](const std::vector<std::string>& r) {
    for (size_t c = 0; c < r.size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", r[c].c_str());
    std::fprintf(fp, "\n");
  };
  put(rows[0]);
  for (const char* s : {"Female", "Male"})
    for (size_t r = 1; r < rows.size(); ++r)
      if ((sex.empty() || sex == s) && rows[r][3] == s) put(rows[r]);
  std::fclose(fp);
  return path;
}

}  // namespace

// The subject-wise passes keep their work arrays for a BY group: a second
// group once ran on the arrays of the first group's freed pool (a crash).
// Each group's tables equal the fit of its rows alone.
TEST(SubjectForm, EachByGroupEqualsTheFitOfItsRows) {
  const std::vector<std::string> names = {"SolutionF", "Tests3"};
  const char* models[] = {
      "class Subject; model distance = age / solution ddfm=kr; random intercept age / subject=Subject;",
      "class Subject; model distance = age / solution ddfm=satterthwaite; repeated / subject=Subject type=cs;",
      "class Subject; model distance = age / solution ddfm=kr2; repeated / subject=Subject type=ar(1);",
  };
  const std::string all = orthodontRows("");
  for (const char* model : models) {
    SCOPED_TRACE(model);
    qortest::clearLog();
    currentDocument().clear();
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                         "NORVA DATA='" + all + "'; by Sex; " + model, 1),
              0);
    std::vector<OutputTable> byGroup;
    for (int g = 0; g < 2; ++g)
      for (const std::string& n : names) {
        const OutputTable* t = currentDocument().findTable(n, g);
        ASSERT_NE(t, nullptr) << n << " " << g;
        byGroup.push_back(*t);
      }
    int g = 0;
    for (const char* sex : {"Female", "Male"}) {
      const std::string path = orthodontRows(sex);
      qortest::clearLog();
      currentDocument().clear();
      ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + path + "'; " + model, 1),
                0);
      for (size_t i = 0; i < names.size(); ++i) {
        const OutputTable* t = currentDocument().findTable(names[i]);
        ASSERT_NE(t, nullptr);
        expectSameNumbers(*t, byGroup[(size_t)g * names.size() + i], 1e-9);
      }
      ++g;
    }
  }
}

namespace {

using inftest::Mat;

double cellAt(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " " << column;
  return c < 0 ? NAN : t.rows[row][(size_t)c].number;
}

// orthodont with the rows after their first dropped for the subjects in cut
// (a list of names, or empty); rows keep the file's order, so each subject's
// AR(1) runs by age.
std::string orthodontCut(const std::string& cut) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const std::string path = ::testing::TempDir() + "/kr2_" + std::to_string(getpid()) + "_" +
                           (cut.empty() ? "all" : "cut") + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  std::string seen;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string name = r > 0 ? " " + rows[r][2] + " " : "";
    if (r > 0 && (" " + cut + " ").find(name) != std::string::npos) {
      if (seen.find(name) != std::string::npos) continue;
      seen += name;
    }
    for (size_t c = 0; c < rows[r].size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", rows[r][c].c_str());
    std::fprintf(fp, "\n");
  }
  std::fclose(fp);
  return path;
}

std::string cellText(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  std::string s = c < 0 ? std::string() : t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The Kenward-Roger covariances of a REPEATED AR(1) model, every matrix
// dense over all observations, at the parameters and W of the fit's CovParms
// and AsyCov. V is block-diagonal with blocks s2 rho^|i-j|; with GROUP=Sex
// each child's block takes its own Sex's (s2, rho), and a parameter's
// derivatives of V vanish on the other Sex's children. With D_k = dV/dtheta_k
// and D_kl the second derivatives:
//   P_k = X'V^-1 D_k V^-1 X, Q_kl = X'V^-1 D_k V^-1 D_l V^-1 X,
//   R_kl = X'V^-1 D_kl V^-1 X,
//   KR = C + 2 C Lambda C, Lambda = sum_kl w_kl (Q_kl - P_k C P_l - R_kl / 4),
//   H = 1/4 sum_ij R_j w_ij C P_i C, R_j = tr(P S P D_j) with the projection
//   P = V^-1 - V^-1 X C X'V^-1 and S = sum_kl w_kl D_kl.
// X holds the estimable columns Intercept, age, Sex Female, age*Sex Female;
// the p x p results are embedded into the six columns of the full coding
// (the Male columns are aliased).
struct DenseKr {
  Mat C, kr, H;          // 6 x 6
  Mat C4, kr4, beta;     // over the estimable columns
  std::vector<Mat> CPC;  // 4 x 4 per parameter
  Mat W;                 // q x q
};

DenseKr denseKenwardRoger(const std::string& path, const OutputTable& parms, const OutputTable& asy) {
  auto rows = qortest::readCsvRows(path);
  const int n = (int)rows.size() - 1, p = 4, q = (int)parms.rows.size();
  Mat X((size_t)n * p), y((size_t)n);
  std::vector<std::string> subject((size_t)n), sex((size_t)n);
  for (int i = 0; i < n; ++i) {
    const auto& r = rows[(size_t)i + 1];
    const double age = std::stod(r[1]), female = r[3] == "Female" ? 1.0 : 0.0;
    y[(size_t)i] = std::stod(r[0]);
    subject[(size_t)i] = r[2];
    sex[(size_t)i] = r[3];
    const double x[4] = {1.0, age, female, age * female};
    for (int k = 0; k < p; ++k) X[(size_t)i * p + k] = x[k];
  }
  // Each group's (rho, s2) positions in theta; the group is "" without GROUP=.
  std::vector<std::string> groups;
  std::vector<int> rhoAt, s2At;
  Mat theta((size_t)q);
  for (int k = 0; k < q; ++k) {
    theta[(size_t)k] = cellAt(parms, (size_t)k, "Estimate");
    std::string g = parms.columnIndex("Group") >= 0 ? cellText(parms, (size_t)k, "Group") : "";
    if (g.rfind("Sex ", 0) == 0) g = g.substr(4);
    size_t at = 0;
    while (at < groups.size() && groups[at] != g) ++at;
    if (at == groups.size()) {
      groups.push_back(g);
      rhoAt.push_back(-1);
      s2At.push_back(-1);
    }
    (cellText(parms, (size_t)k, "CovParm") == "AR(1)" ? rhoAt : s2At)[at] = k;
  }
  for (size_t g = 0; g < groups.size(); ++g) EXPECT_TRUE(rhoAt[g] >= 0 && s2At[g] >= 0) << groups[g];
  Mat W((size_t)q * q);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) W[(size_t)a * q + b] = cellAt(asy, (size_t)a, "CovP" + std::to_string(b + 1));

  // D_k, and the second derivatives of each group's pairs: d2/drho2, d2/drho ds2
  // (d2/ds2^2 = 0). Index of a pair matrix: k * q + l.
  Mat V((size_t)n * n, 0.0), S((size_t)n * n, 0.0);
  std::vector<Mat> D((size_t)q, Mat((size_t)n * n, 0.0)), D2((size_t)q * q);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (subject[(size_t)i] != subject[(size_t)j]) continue;
      size_t g = 0;
      while (g < groups.size() && !groups[g].empty() && groups[g] != sex[(size_t)i]) ++g;
      if (g == groups.size()) continue;
      const int r = rhoAt[g], v = s2At[g];
      const double rho = theta[(size_t)r], s2 = theta[(size_t)v], d = std::fabs((double)(i - j));
      const size_t e = (size_t)i * n + j;
      V[e] = s2 * std::pow(rho, d);
      D[(size_t)v][e] = std::pow(rho, d);
      D[(size_t)r][e] = d > 0 ? s2 * d * std::pow(rho, d - 1) : 0.0;
      const double rr = d > 1 ? s2 * d * (d - 1) * std::pow(rho, d - 2) : 0.0;
      const double rs = d > 0 ? d * std::pow(rho, d - 1) : 0.0;
      for (size_t idx : {(size_t)r * q + r, (size_t)r * q + v, (size_t)v * q + r})
        if (D2[idx].empty()) D2[idx].assign((size_t)n * n, 0.0);
      D2[(size_t)r * q + r][e] = rr;
      D2[(size_t)r * q + v][e] = D2[(size_t)v * q + r][e] = rs;
      S[e] += W[(size_t)r * q + r] * rr + 2.0 * W[(size_t)r * q + v] * rs;
    }
  const Mat Vi = inftest::inverse(V, n);
  const Mat ViX = inftest::matMul(Vi, X, n, n, p), XtVi = inftest::transpose(ViX, n, p);
  DenseKr out;
  out.W = W;
  out.C4 = inftest::inverse(inftest::matMul(XtVi, X, p, n, p), p);
  const Mat& C = out.C4;
  out.beta = inftest::matMul(C, inftest::matMul(XtVi, y, p, n, 1), p, p, 1);
  // X'V^-1 M V^-1 X, the sparse M first.
  auto sandwich = [&](const Mat& M) { return inftest::matMul(XtVi, inftest::matMul(M, ViX, n, n, p), p, n, p); };
  std::vector<Mat> P((size_t)q), DViX((size_t)q);
  for (int k = 0; k < q; ++k) {
    DViX[(size_t)k] = inftest::matMul(D[(size_t)k], ViX, n, n, p);
    P[(size_t)k] = inftest::matMul(XtVi, DViX[(size_t)k], p, n, p);
    out.CPC.push_back(inftest::matMul(inftest::matMul(C, P[(size_t)k], p, p, p), C, p, p, p));
  }
  Mat Lambda((size_t)p * p, 0.0);
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l) {
      const double w = W[(size_t)k * q + l];
      const Mat Qkl = inftest::matMul(
          XtVi, inftest::matMul(D[(size_t)k], inftest::matMul(Vi, DViX[(size_t)l], n, n, p), n, n, p), p, n, p);
      const Mat PCP = inftest::matMul(inftest::matMul(P[(size_t)k], C, p, p, p), P[(size_t)l], p, p, p);
      const Mat& Dkl = D2[(size_t)k * q + l];
      const Mat Rkl = Dkl.empty() ? Mat((size_t)p * p, 0.0) : sandwich(Dkl);
      for (size_t e = 0; e < Lambda.size(); ++e) Lambda[e] += w * (Qkl[e] - PCP[e] - 0.25 * Rkl[e]);
    }
  const Mat CLC = inftest::matMul(inftest::matMul(C, Lambda, p, p, p), C, p, p, p);
  out.kr4 = C;
  for (size_t e = 0; e < C.size(); ++e) out.kr4[e] += 2.0 * CLC[e];

  Mat Pm = Vi;
  const Mat XCXt = inftest::matMul(inftest::matMul(ViX, C, n, p, p), XtVi, n, p, n);
  for (size_t e = 0; e < Pm.size(); ++e) Pm[e] -= XCXt[e];
  const Mat PSP = inftest::matMul(Pm, inftest::matMul(S, Pm, n, n, n), n, n, n);
  std::vector<double> R((size_t)q);
  for (int j = 0; j < q; ++j) {
    double t = 0.0;
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) t += PSP[(size_t)a * n + b] * D[(size_t)j][(size_t)b * n + a];
    R[(size_t)j] = t;
  }
  const int full[4] = {0, 1, 2, 4};
  out.C.assign(36, 0.0);
  out.kr.assign(36, 0.0);
  out.H.assign(36, 0.0);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      const size_t at = (size_t)full[a] * 6 + full[b], e = (size_t)a * p + b;
      out.C[at] = C[e];
      out.kr[at] = out.kr4[e];
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) out.H[at] += 0.25 * R[(size_t)j] * W[(size_t)i * q + j] * out.CPC[(size_t)i][e];
    }
  return out;
}

}  // namespace

// AR(1) is not linear in its parameters: the KR covariance carries the
// second derivatives of V, and KR2 adds to it the second-order term; both
// must equal their dense computation, with one (s2, rho) for all children
// and with one per Sex (GROUP=). On subjects of one observation the
// derivative in rho is zero; the derivative of the next parameter once took
// its place there.
TEST(SubjectForm, KenwardRogerOfTheSecondKindOnAnAutoregressiveStructure) {
  const std::vector<std::string> names = {"CovB", "CovParms", "AsyCov", "Tests3"};
  const char* model = "class Subject Sex; model distance = age Sex age*Sex / covb ddfm=%s; "
                      "repeated / subject=Subject type=ar(1)%s;";
  for (const char* group : {"", " group=Sex"})
    for (const char* cut : {"", "F03 F07 M05 M10 M13"}) {
      SCOPED_TRACE(std::string("cut ") + cut + group);
      const std::string path = orthodontCut(cut);
      char kr[256], kr2[256];
      std::snprintf(kr, sizeof kr, model, "kr", group);
      std::snprintf(kr2, sizeof kr2, model, "kr2", group);
      auto runOn = [&](const char* statements) {
        const std::string text = "NORVA DATA='" + path + "' ASYCOV; " + statements;
        qortest::clearLog();
        currentDocument().clear();
        Tables t;
        t.rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
        for (const std::string& n : names) {
          const OutputTable* found = currentDocument().findTable(n);
          t.tables.push_back(found ? *found : OutputTable{});
        }
        return t;
      };
      Tables a = runOn(kr), b = runOn(kr2);
      ASSERT_EQ(a.rc, 0);
      ASSERT_EQ(b.rc, 0);
      const OutputTable &covA = a.tables[0], &covB = b.tables[0], &parms = b.tables[1], &asy = b.tables[2];
      const size_t q = *group ? 4 : 2;
      ASSERT_EQ(covA.rows.size(), 6u);
      ASSERT_EQ(covB.rows.size(), 6u);
      ASSERT_EQ(parms.rows.size(), q);
      ASSERT_EQ(asy.rows.size(), q);
      const DenseKr d = denseKenwardRoger(path, parms, asy);
      double scale = 0.0;
      for (double h : d.H) scale = std::max(scale, std::fabs(h));
      ASSERT_GT(scale, 1e-6 * std::fabs(cellAt(covA, 0, "Col1")));  // the term matters here
      for (size_t i = 0; i < 6; ++i)
        for (size_t j = 0; j < 6; ++j) {
          SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
          const std::string col = "Col" + std::to_string(j + 1);
          const double size = std::sqrt(d.C[i * 6 + i] * d.C[j * 6 + j]);
          EXPECT_NEAR(cellAt(covA, i, col), d.kr[i * 6 + j], 1e-8 * size);
          EXPECT_NEAR(cellAt(covB, i, col) - cellAt(covA, i, col), d.H[i * 6 + j], 1e-9 * scale);
        }
      // The one-row test of age*Sex (the Female minus the Male slope, the
      // fourth estimable column): F on each adjusted covariance, and the
      // Satterthwaite form of the df on the unadjusted one.
      double v = 0.0;
      for (size_t k = 0; k < q; ++k)
        for (size_t l = 0; l < q; ++l) v += d.W[k * q + l] * d.CPC[k][15] * d.CPC[l][15];
      const double df = 2.0 * d.C4[15] * d.C4[15] / v, b3 = d.beta[3];
      const double H33 = d.H[4 * 6 + 4];
      for (const Tables* t : {&a, &b}) {
        const OutputTable& t3 = t->tables[3];
        size_t row = 0;
        while (row < t3.rows.size() && cellText(t3, row, "Effect") != "age*Sex") ++row;
        ASSERT_LT(row, t3.rows.size());
        const double want = b3 * b3 / (d.kr4[15] + (t == &b ? H33 : 0.0));
        EXPECT_NEAR(cellAt(t3, row, "FValue"), want, 1e-8 * want);
        EXPECT_NEAR(cellAt(t3, row, "DenDF"), df, 1e-8 * df);
      }
    }
}

// Without the second-order terms (FIRSTORDER) KR2 is KR even on a structure
// that is not linear, with GROUP= too.
TEST(SubjectForm, KenwardRogerOfTheSecondKindWithoutItsTerms) {
  const std::vector<std::string> names = {"SolutionF", "CovB", "Tests3"};
  const char* model = "class Subject Sex; model distance = age Sex age*Sex / solution covb ddfm=%s(firstorder); "
                      "repeated / subject=Subject type=ar(1)%s;";
  for (const char* group : {"", " group=Sex"}) {
    SCOPED_TRACE(group);
    char kr[256], kr2[256];
    std::snprintf(kr, sizeof kr, model, "kr", group);
    std::snprintf(kr2, sizeof kr2, model, "kr2", group);
    Tables a = run("orthodont.csv", kr, names), b = run("orthodont.csv", kr2, names);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    for (size_t i = 0; i < names.size(); ++i) expectSameNumbers(a.tables[i], b.tables[i], 1e-12);
  }
}

}  // namespace norva_inf_subject_form_test
