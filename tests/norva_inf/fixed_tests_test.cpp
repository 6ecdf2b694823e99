// The tests of fixed effects on contexts filled from fits computed in the
// test: Type 1, 2 and 3 tests of an unbalanced two-way model against
// full-versus-reduced least-squares fits, the L components of a model with
// an empty cell against a rank check of each row, and the Hotelling-Lawley
// forms of a repeated-measures model against the exact Hotelling F of the
// wide data. Tables are read back from the document model.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../hypotheses/hyp_fixture.h"
#include "dense_mixed.h"
#include "inf_json.h"
#include "ls_reference.h"
#include "driver/nrv_stages.h"
#include "inference/nrv_ddf_effects.h"
#include "inference/nrv_inference.h"
#include "inference/nrv_tests.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/hk_handle.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "step_tables.h"

namespace norva_inf_fixed_tests_test {

using qor::host::currentDocument;
using qor::host::OutputTable;

extern "C" void nrvFitSummaryTables(NrvContext* ctx);

namespace {

using Mat = std::vector<double>;
using inftest::chiTail;
using inftest::fTail;
using inftest::cell;

// A step with a work pool, a group pool and the output manager.
struct Step {
  std::unique_ptr<NrvContext> c{new NrvContext};
  NrvTableRec rec;
  int64_t run(const std::function<void(NrvContext&)>& body) {
    std::memset(c.get(), 0, sizeof(NrvContext));
    qortest::clearLog();
    currentDocument().clear();
    return qortest::runInStep([&] {
      std::memset(&rec, 0, sizeof rec);
      ASSERT_EQ(xobinit(&rec, 0), 0);
      nrvtvep(&rec);
      static const uint32_t options[4] = {1, 0, 0, 0};
      c->workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
      c->groupPool = xmpoolc(0, 4096, 0);
      c->tableRec = &rec;
      c->singularTol = 1e-12;
      c->singcholTol = 1e-12;
      c->residVarMin = 1.110223024625157e-12;
      body(*c);
      xmpoold(c->groupPool);
      c->workPool->ops->destroy(c->workPool);
    });
  }
};

// The crossproduct the fit leaves (packed A = X'V^-1X), its Cholesky factor,
// a generalized inverse and the solution, as the stages before the tests
// leave them in the context.
struct FixedPart {
  int p = 0;
  Mat cross, factor, cov, beta;
  FixedPart(const Mat& A, const Mat& Xty, int p_) : p(p_), cross(A), factor(A) {
    for (int i = 0; i < p; ++i) {
      double d = std::fabs(A[(size_t)i * (i + 3) / 2]);
      zchol(i, factor.data(), 1e-10 * (d > 0 ? d : 1));
    }
    // In-order sweep of a dense copy: the generalized inverse with zero
    // rows and columns for the aliased columns.
    Mat S((size_t)p * p);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) S[(size_t)i * p + j] = S[(size_t)j * p + i] = A[(size_t)i * (i + 1) / 2 + j];
    std::vector<bool> swept((size_t)p, false);
    for (int k = 0; k < p; ++k) {
      double d = S[(size_t)k * p + k];
      if (std::fabs(d) <= 1e-9 * std::fabs(A[(size_t)k * (k + 3) / 2])) continue;
      swept[k] = true;
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
          if (i != k && j != k) S[(size_t)i * p + j] -= S[(size_t)i * p + k] * S[(size_t)k * p + j] / d;
      for (int i = 0; i < p; ++i)
        if (i != k) {
          S[(size_t)i * p + k] /= d;
          S[(size_t)k * p + i] /= d;
        }
      S[(size_t)k * p + k] = -1 / d;
    }
    cov.assign((size_t)p * (p + 1) / 2, 0.0);
    beta.assign((size_t)p, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j)
        if (swept[i] && swept[j]) cov[(size_t)i * (i + 1) / 2 + j] = -S[(size_t)i * p + j];
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) beta[i] += (swept[i] && swept[j] ? -S[(size_t)i * p + j] : 0.0) * Xty[j];
  }
  void install(NrvContext& c) {
    c.nFixedColumns = p;
    c.fixedCovSize = (int64_t)p * (p + 1) / 2;
    c.fixedCrossCopy = cross.data();
    c.xpxBuffer = factor.data();
    c.solutionCov = cov.data();
    c.fixedSolution = beta.data();
  }
};

// warpbreaks without rows 1, 6, 11, ... as a hypothesis-fixture table.
levtest::Table warpbreaksWithoutEveryFifth() {
  levtest::Table t = hyptest::LoadTable("warpbreaks.csv", {"wool", "tension"});
  levtest::Table out = t;
  for (auto& c : out.columns) {
    c.numbers.clear();
    c.texts.clear();
  }
  out.rows = 0;
  for (int32_t r = 0; r < t.rows; ++r) {
    if (r % 5 == 0) continue;
    for (size_t k = 0; k < t.columns.size(); ++k) {
      if (t.columns[k].character) out.columns[k].texts.push_back(t.columns[k].texts[r]);
      else out.columns[k].numbers.push_back(t.columns[k].numbers[r]);
    }
    out.rows++;
  }
  return out;
}

// X'X / s2 and X'y / s2 of the fixture's design: the context of a model
// without random effects, whose covariance of the estimates is s2 G.
void ordinaryContext(const hyptest::Fit& f, Mat* A, Mat* Xty) {
  const int p = f.p;
  A->assign((size_t)p * (p + 1) / 2, 0.0);
  Xty->assign((size_t)p, 0.0);
  for (size_t k = 0; k < A->size(); ++k) (*A)[k] = f.xpx[k] / f.s2;
  // X'y from the solution: X'X b = X'y on the column space.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double a = i >= j ? f.xpx[(size_t)i * (i + 1) / 2 + j] : f.xpx[(size_t)j * (j + 1) / 2 + i];
      (*Xty)[i] += a * f.b[j] / f.s2;
    }
}

const OutputTable* table(const std::string& name, int nth = 0) { return currentDocument().findTable(name, nth); }

std::string effectAt(const OutputTable* t, size_t r) {
  std::string s = t->rows[r][(size_t)t->columnIndex("Effect")].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int rowOf(const OutputTable* t, const std::string& effect) {
  for (size_t r = 0; r < t->rows.size(); ++r)
    if (effectAt(t, r) == effect) return (int)r;
  return -1;
}

std::vector<std::string> columnNames(const OutputTable* t) {
  std::vector<std::string> n;
  for (const auto& c : t->columns) n.push_back(c.name);
  return n;
}

}  // namespace

// Type 1 sequential, Type 2 after the effects not containing the tested one,
// Type 3 marginal under sum-to-zero coding, with their chi-square forms: on
// warpbreaks without every fifth row the three types all differ. With a
// PRIOR statement the hypotheses stay for the sampler.
TEST(FixedEffectTests, ThreeTypesEqualFullVersusReducedFits) {
  levtest::Table data = warpbreaksWithoutEveryFifth();
  const auto& wool = data.columns[(size_t)data.Find("wool")].texts;
  const auto& tension = data.columns[(size_t)data.Find("tension")].texts;
  inftest::TypeTests ref = inftest::warpbreaksTypeTests(wool, tension, data.columns[(size_t)data.Find("breaks")].numbers);
  auto& want = ref.byType;
  const double mse = ref.mse, dfError = ref.dfError;
  ASSERT_GT(std::fabs(want[1]["wool"].ss - want[2]["wool"].ss), 1.0);  // the types differ here
  ASSERT_GT(std::fabs(want[2]["wool"].ss - want[3]["wool"].ss), 1.0);

  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    hyptest::Fit f;
    f.table = data;
    f.Run({"wool", "tension"}, {}, "breaks", {{"wool"}, {"tension"}, {"wool", "tension"}});
    Mat A, Xty;
    ordinaryContext(f, &A, &Xty);
    FixedPart fp(A, Xty, f.p);
    fp.install(c);
    c.levelizer.model = &f.L.model;
    c.nObsUsed = f.n;
    c.residDf = f.n - f.rank;
    c.nstar = f.n - f.rank;
    c.htype1 = c.htype2 = c.htype3 = 1;
    c.modelChisq = 1;
    c.havePrior = 1;  // the sampler keeps the hypotheses and sizes its slices by them
    // The data pass leaves the count of all design columns (fixed and
    // random) in the model; the tests are over the p fixed ones.
    f.L.model.columnCount = f.p + 24;
    EXPECT_EQ(nrvss(&c), 0);
    EXPECT_EQ(f.L.model.columnCount, f.p);
    EXPECT_EQ(c.lsmSliceMaxRows, 2);
    EXPECT_NE(c.type1Hyp, nullptr);
    EXPECT_NE(c.type2Hyp, nullptr);
    EXPECT_NE(c.type3Hyp, nullptr);
  }), 0);
  for (const auto& e : qortest::logEntries()) ADD_FAILURE() << e.text;
  for (int type = 1; type <= 3; ++type) {
    SCOPED_TRACE(type);
    const OutputTable* t = table("Tests" + std::to_string(type));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(columnNames(t),
              (std::vector<std::string>{"Effect", "NumDF", "DenDF", "ChiSq", "FValue", "ProbChiSq", "ProbF"}));
    ASSERT_EQ(t->rows.size(), 3u);  // no intercept row
    for (const auto& [effect, w] : want[type]) {
      SCOPED_TRACE(effect);
      int r = rowOf(t, effect);
      ASSERT_GE(r, 0);
      double F = w.ss / w.df / mse;
      EXPECT_EQ(cell(t, r, "NumDF"), w.df);
      EXPECT_EQ(cell(t, r, "DenDF"), dfError);
      EXPECT_NEAR(cell(t, r, "FValue"), F, 1e-9 * F);
      EXPECT_NEAR(cell(t, r, "ChiSq"), w.ss / mse, 1e-9 * F);
      EXPECT_NEAR(cell(t, r, "ProbF"), fTail(F, w.df, dfError), 1e-10);
      EXPECT_NEAR(cell(t, r, "ProbChiSq"), chiTail(w.ss / mse, (int)w.df), 1e-10);
    }
  }
}

namespace {

// Row space of the design: an orthonormal basis of the rows, and whether a
// coefficient row lies in it (is estimable).
struct RowSpace {
  std::vector<Mat> basis;
  explicit RowSpace(const std::vector<std::vector<double>>& rows) {
    for (Mat r : rows) {
      for (const Mat& u : basis) {
        double d = 0;
        for (size_t i = 0; i < r.size(); ++i) d += u[i] * r[i];
        for (size_t i = 0; i < r.size(); ++i) r[i] -= d * u[i];
      }
      double n = 0;
      for (double v : r) n += v * v;
      if (n < 1e-18) continue;
      for (double& v : r) v /= std::sqrt(n);
      basis.push_back(r);
    }
  }
  bool contains(Mat r) const {
    double before = 0;
    for (double v : r) before = std::max(before, std::fabs(v));
    for (const Mat& u : basis) {
      double d = 0;
      for (size_t i = 0; i < r.size(); ++i) d += u[i] * r[i];
      for (size_t i = 0; i < r.size(); ++i) r[i] -= d * u[i];
    }
    double after = 0;
    for (double v : r) after = std::max(after, std::fabs(v));
    return after <= 1e-8 * before;
  }
};

}  // namespace

// With the cell B-H empty, every L component of the Type 1 and 3 tests is a
// t test of its own row: the rows the set-up builds lie in the design's row
// space and equal L b and sqrt(s2 L G L') of the fit computed in the test; a
// row outside it keeps its LIndex and TestType with missing statistics.
TEST(FixedEffectTests, LComponentsOnAnEmptyCell) {
  struct Component {
    int type;
    std::string effect;
    Mat row;
  };
  std::vector<Component> components;
  std::vector<std::vector<double>> designRows;
  Mat b, cov;
  double s2 = 0;
  int p = 0, dfError = 0;
  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    hyptest::Fit f;
    f.table = hyptest::LoadTable("warpbreaks_emptycell.csv", {"wool", "tension"});
    f.Run({"wool", "tension"}, {}, "breaks", {{"wool"}, {"tension"}, {"wool", "tension"}});
    Mat A, Xty;
    ordinaryContext(f, &A, &Xty);
    FixedPart fp(A, Xty, f.p);
    fp.install(c);
    c.levelizer.model = &f.L.model;
    c.nObsUsed = f.n;
    c.residDf = f.n - f.rank;
    c.htype1 = c.htype3 = 1;
    c.lComponents = 1;
    nrvTestHypotheses(&c);
    nrvEffectDdf(&c);
    EXPECT_EQ(nrvTestTables(&c), 0);
    // The rows the set-up builds are estimable functions; one row replaced
    // by a single parameter of wool, which no design row space holds.
    LMatrix* wool = nrvHypothesis(&c, 3, 1);
    ASSERT_GE(wool->rows, 1);
    std::fill(wool->values, wool->values + f.p, 0.0);
    wool->values[f.L.model.effects[1].firstColumn] = 1.0;
    EXPECT_EQ(nrvLComponents(&c), 0);
    for (int t : {1, 3})
      for (int32_t e = 1; e < f.L.model.effectCount; ++e) {
        LMatrix* L = nrvHypothesis(&c, t, e);
        ASSERT_NE(L, nullptr);
        for (int32_t r = 0; r < L->rows; ++r)
          components.push_back({t, f.L.model.effects[e].name, Mat(L->values + (size_t)r * f.p, L->values + (size_t)(r + 1) * f.p)});
      }
    nrvReleaseHypotheses(&c);
    EXPECT_EQ(c.type3Hyp, nullptr);
    designRows = f.rows;
    b = f.b;
    p = f.p;
    s2 = f.s2;
    dfError = f.n - f.rank;
    cov.assign((size_t)p * p, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) cov[(size_t)i * p + j] = f.G[(size_t)i * p + j] * s2;
  }), 0);
  RowSpace space(designRows);
  int flagged = 0;
  size_t next = 0;
  for (int nth = 0; nth < 2; ++nth) {
    const OutputTable* t = table("LComponents", nth);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(columnNames(t), (std::vector<std::string>{"Effect", "TestType", "LIndex", "Estimate", "StdErr", "DF",
                                                        "tValue", "Probt"}));
    for (size_t r = 0; r < t->rows.size(); ++r, ++next) {
      ASSERT_LT(next, components.size());
      const Component& k = components[next];
      SCOPED_TRACE(k.effect + " type " + std::to_string(k.type));
      EXPECT_EQ(cell(t, (int)r, "TestType"), k.type);
      EXPECT_EQ(effectAt(t, r), k.effect);
      if (!space.contains(k.row)) {
        EXPECT_EQ(k.type, 3);  // Type 1 rows come from the factor: always estimable
        ++flagged;
        for (const char* col : {"Estimate", "StdErr", "DF", "tValue", "Probt"})
          EXPECT_TRUE(std::isnan(cell(t, (int)r, col))) << col;
        EXPECT_GE(cell(t, (int)r, "LIndex"), 1);
        continue;
      }
      double est = 0, var = 0;
      for (int i = 0; i < p; ++i) {
        est += k.row[i] * b[i];
        for (int j = 0; j < p; ++j) var += k.row[i] * cov[(size_t)i * p + j] * k.row[j];
      }
      double tv = est / std::sqrt(var);
      EXPECT_NEAR(cell(t, (int)r, "Estimate"), est, 1e-9 * std::max(1.0, std::fabs(est)));
      EXPECT_NEAR(cell(t, (int)r, "StdErr"), std::sqrt(var), 1e-9 * std::sqrt(var));
      EXPECT_EQ(cell(t, (int)r, "DF"), dfError);
      EXPECT_NEAR(cell(t, (int)r, "tValue"), tv, 1e-8 * std::max(1.0, std::fabs(tv)));
      EXPECT_NEAR(cell(t, (int)r, "Probt"), fTail(tv * tv, 1, dfError), 1e-10);
    }
  }
  EXPECT_EQ(next, components.size());
  EXPECT_EQ(flagged, 1);
}

// Orthodont with an unstructured covariance of the four ages per subject:
// the REML covariance of the saturated cell-means model is the pooled
// within-Sex covariance S of the wide data, and the HLM and HLPS rows of
// the within-subject effects age and age*Sex equal the exact Hotelling F(3,
// 23) of the profile tests computed from the wide data (both forms are exact
// when the numerator df is one less than the number of ages). Sex, between
// subjects, gets no row; the ANOVA-F columns stay out of the HLM and HLPS
// tables.
TEST(FixedEffectTests, HotellingLawleyFormsEqualTheExactHotellingF) {
  levtest::Table data = hyptest::LoadTable("orthodont.csv", {"Subject", "Sex"});
  const auto& subject = data.columns[(size_t)data.Find("Subject")].texts;
  const auto& sex = data.columns[(size_t)data.Find("Sex")].texts;
  const Mat& age = data.columns[(size_t)data.Find("age")].numbers;
  const Mat& y = data.columns[(size_t)data.Find("distance")].numbers;
  inftest::ProfileTests ref = inftest::orthodontProfileTests(subject, sex, age, y);
  const double nu = ref.nu;
  const std::map<std::string, double>& exactF = ref.exactF;
  const Mat& Sinv = ref.Sinv;

  Step s;
  ASSERT_EQ(s.run([&](NrvContext& c) {
    hyptest::Fit f;
    f.table = data;
    f.Run({"Sex", "age"}, {}, "distance", {{"Sex"}, {"age"}, {"age", "Sex"}});
    const int p = f.p;
    // X'V^-1X and X'V^-1y with V = I (x) S, subject by subject.
    Mat A((size_t)p * (p + 1) / 2, 0.0), Xty((size_t)p, 0.0);
    for (int32_t r = 0; r < data.rows; ++r)
      for (int32_t q = 0; q < data.rows; ++q) {
        if (subject[r] != subject[q]) continue;
        double w = Sinv[(size_t)((age[r] - 8) / 2) * 4 + (size_t)((age[q] - 8) / 2)];
        for (int i = 0; i < p; ++i) {
          Xty[i] += f.rows[r][i] * w * y[q];
          for (int j = 0; j <= i; ++j) A[(size_t)i * (i + 1) / 2 + j] += f.rows[r][i] * w * f.rows[q][j];
        }
      }
    FixedPart fp(A, Xty, p);
    fp.install(c);
    c.levelizer.model = &f.L.model;
    c.nObsUsed = f.n;
    c.residDf = f.n - f.rank;
    c.ddfMethod = 3;
    c.htype3 = 1;
    c.hlmOption = c.hlpsOption = 1;
    c.anovaF = 1;  // the ANOVA columns go to the Tests tables only
    static int16_t within[] = {0, 0, 1, 1};
    static double withinDf[] = {0, 0, 81, 81};
    static int16_t subjectEffect[] = {0};
    static SubjectEffectList subjects{};
    subjects.count = 1;
    subjects.effectIndex = subjectEffect;
    c.effectWithinSubject = within;
    c.betweenEffectCounts = withinDf;
    c.repeatedSubjects = &subjects;
    c.bwSubjectCount = ref.subjects;
    c.maxObsPerSubject = 4;
    EXPECT_EQ(nrvss(&c), 0);
    EXPECT_EQ(c.bwBetweenDf, nu);
  }), 0);
  for (const char* name : {"HLM3", "HLPS3"}) {
    SCOPED_TRACE(name);
    const OutputTable* t = table(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(columnNames(t), (std::vector<std::string>{"Effect", "NumDF", "DenDF", "FValue", "ProbF"}));
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_LT(rowOf(t, "Sex"), 0);
    for (const auto& [effect, F] : exactF) {
      SCOPED_TRACE(effect);
      int r = rowOf(t, effect);
      ASSERT_GE(r, 0);
      EXPECT_EQ(cell(t, r, "NumDF"), 3);
      EXPECT_NEAR(cell(t, r, "DenDF"), 23, 1e-12);
      EXPECT_NEAR(cell(t, r, "FValue"), F, 1e-8 * F);
      EXPECT_NEAR(cell(t, r, "ProbF"), fTail(F, 3, 23), 1e-10);
    }
  }
  ASSERT_NE(table("Tests3"), nullptr);
  EXPECT_EQ(table("Tests3")->rows.size(), 3u);
  EXPECT_EQ(columnNames(table("Tests3")),
            (std::vector<std::string>{"Effect", "NumDF", "DenDF", "FValue", "ProbF", "ANOVANumDF", "ANOVADenDF",
                                      "ANOVAFValue", "ANOVAProbF", "ANOVAProbFInf"}));
}

namespace {

// The treatment-coded machines_u model (intercept, B, C) carried over to the
// levelized columns (intercept, A, B, C): X_levelized = X_coded M.
const double kCodingM[3][4] = {{1, 1, 0, 0}, {0, -1, 1, 0}, {0, -1, 0, 1}};

inftest::Mat toLevelized(const inftest::Mat& dense3) {
  inftest::Mat out(16, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) out[(size_t)i * 4 + j] += kCodingM[a][i] * dense3[(size_t)a * 3 + b] * kCodingM[b][j];
  return inftest::pack(out, 4);
}

double relative(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

}  // namespace

// machines_u under Satterthwaite (observed information, as lmerTest) and
// Kenward-Roger (expected information, as pbkrtest), with Type 1 and Type 3
// tests: Tests3 equals the references' type 3 tests; the df a test computes
// is written back into the effect's default df; the Type 1 test of the only
// effect tests the same hypothesis in another basis.
TEST(FixedEffectTests, PerTestDfOfMachinesEqualTheReferences) {
  using namespace inftest;
  Json ref = readJson(referencePath("kr_unbalanced.json"))["models"].find("model", "machines_u");
  Json asy = readJson(referencePath("asycov.json"))["models"].find("model", "machines_u");
  const Json& est = asy["estimates"];
  DenseMixed m = machinesUnbalanced({est["Worker"].number, est["Worker*Machine"].number, est["Residual"].number});
  levtest::Table all = hyptest::LoadTable("machines.csv", {"Machine"});
  struct Case {
    int ddfm;
    Mat W;
    const char* reference;
    double dfTolerance;
  } cases[] = {
      {2, pack(asy["asycov_observed"].numbers(), 3), "type3_satterthwaite", 5e-5},
      {4, m.expectedInformationInverse(), "type3_kr", 1e-6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reference);
    Mat A = inverse(m.C, 3), Ab = matMul(A, m.beta, 3, 3, 1), Aover = toLevelized(A), Xty(4, 0.0);
    for (int i = 0; i < 4; ++i)
      for (int a = 0; a < 3; ++a) Xty[i] += kCodingM[a][i] * Ab[a];
    FixedPart fp(Aover, Xty, 4);
    std::vector<Mat> first, pair;
    for (int i = 0; i < 3; ++i) first.push_back(toLevelized(m.P[i]));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        Mat q = m.Qpair[i * 3 + j];
        if (j < i)
          for (size_t x = 0; x < q.size(); ++x) q[x] += m.Qpair[j * 3 + i][x];
        pair.push_back(toLevelized(q));
      }
    std::vector<double*> fptr, pptr;
    for (auto& f : first) fptr.push_back(f.data());
    for (auto& f : pair) pptr.push_back(f.data());
    NrvDfRecord kr{};
    kr.krOrder = 4;
    kr.krSize = 10;
    kr.krCount = 3;
    kr.krDerivs = fptr.data();
    kr.krPairs = pptr.data();
    Mat storage(256), square(16), grad(3), W = k.W;
    std::vector<char> status(16, '0');
    std::vector<double> denDf;
    Step s;
    ASSERT_EQ(s.run([&](NrvContext& c) {
      hyptest::Fit f;
      f.table = all;
      f.Run({"Machine"}, {}, "score", {{"Machine"}});
      ASSERT_EQ(f.p, 4);
      fp.install(c);
      c.levelizer.model = &f.L.model;
      c.ddfMethod = k.ddfm;
      c.nCovParms = c.nCovParmsAll = 3;
      c.mmeInverse = fp.cov.data();
      c.asyCovParms = W.data();
      c.dfRecord = &kr;
      c.krStorage = storage.data();
      c.krSquareWork = square.data();
      c.krGradientWork = grad.data();
      c.sweepStatus = status.data();
      c.nColsMmeY = 16;
      c.nstar = m.n - 3;
      c.nObsUsed = m.n;
      c.residDf = m.n - 3;
      c.htype1 = c.htype3 = 1;
      EXPECT_EQ(nrvmmeq(&c), 0);
      EXPECT_EQ(nrvss(&c), 0);
      denDf.assign(c.effectDenDf, c.effectDenDf + 2);
    }), 0);
    const Json& want = ref[k.reference][0];
    const OutputTable* t3 = table("Tests3");
    const OutputTable* t1 = table("Tests1");
    ASSERT_NE(t3, nullptr);
    ASSERT_NE(t1, nullptr);
    int r = rowOf(t3, "Machine");
    ASSERT_GE(r, 0);
    EXPECT_EQ(cell(t3, r, "NumDF"), 2);
    EXPECT_LT(relative(cell(t3, r, "DenDF"), want["dendf"].number), k.dfTolerance);
    EXPECT_LT(relative(cell(t3, r, "FValue"), want["F"].number), 1e-5);
    EXPECT_LT(relative(cell(t3, r, "ProbF"), want["p"].number), 1e-4);
    EXPECT_EQ(denDf[1], cell(t3, r, "DenDF"));
    // The Kenward-Roger df do not depend on the basis of the hypothesis;
    // the several-row Satterthwaite df do.
    if (k.ddfm == 4) EXPECT_NEAR(cell(t1, r, "DenDF"), cell(t3, r, "DenDF"), 1e-9);
    else EXPECT_LT(relative(cell(t1, r, "DenDF"), cell(t3, r, "DenDF")), 1e-5);
    EXPECT_LT(relative(cell(t1, r, "FValue"), cell(t3, r, "FValue")), 1e-9);
  }
}

namespace {

std::vector<std::pair<int32_t, std::string>> registered;

int32_t recordRegistration(OskContext*, int32_t kind, void* data, int32_t mode) {
  if (mode == 'C') registered.push_back({kind, static_cast<const char*>(data)});
  return 0;
}

// '1' for a design column independent of the columns before it.
std::string independentColumns(const std::vector<std::vector<double>>& rows, int p) {
  std::vector<Mat> columns((size_t)p, Mat(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < p; ++c) columns[(size_t)c][r] = rows[r][(size_t)c];
  std::string out;
  int rank = 0;
  Mat zero(rows.size(), 0.0);
  for (int c = 0; c < p; ++c) {
    int next = inftest::leastSquares(std::vector<Mat>(columns.begin(), columns.begin() + c + 1), zero).rank;
    out += next > rank ? '1' : '0';
    rank = next;
  }
  return out;
}

}  // namespace

// The sweep and its pivot pattern: with Type 3 tests the pattern of the
// in-order sweep goes to the post-fit service once; Type 1 tests alone need
// no sweep, so no estimability record and nothing for the service; an ML fit
// without test requests counts each effect's pivots as its df.
TEST(FixedEffectTests, PivotPatternOfTheSweep) {
  levtest::Table data = warpbreaksWithoutEveryFifth();
  struct Case {
    int type1, type3, ml;
  } cases[] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type1 * 100 + k.type3 * 10 + k.ml);
    registered.clear();
    std::string want;
    std::vector<double> df, wantDf;
    bool estimability = false, tests1 = false, tests3 = false;
    Step s;
    ASSERT_EQ(s.run([&](NrvContext& c) {
      hyptest::Fit f;
      f.table = data;
      f.Run({"wool", "tension"}, {}, "breaks", {{"wool"}, {"tension"}, {"wool", "tension"}});
      Mat A, Xty;
      ordinaryContext(f, &A, &Xty);
      FixedPart fp(A, Xty, f.p);
      fp.install(c);
      OskOps ops{};
      ops.zoskreg = &recordRegistration;
      std::unique_ptr<OskContext> bridge(new OskContext);
      std::memset(bridge.get(), 0, sizeof(OskContext));
      bridge->ops = &ops;
      c.oskContext = bridge.get();
      c.levelizer.model = &f.L.model;
      c.nObsUsed = f.n;
      c.residDf = f.n - f.rank;
      c.htype1 = (int16_t)k.type1;
      c.htype3 = (int16_t)k.type3;
      c.estMethod = k.ml;
      EXPECT_EQ(nrvss(&c), 0);
      estimability = c.estimabilityRec != nullptr;
      want = independentColumns(f.rows, f.p);
      for (int32_t e = 0; e < f.L.model.effectCount; ++e) {
        const LevelizeEffect& x = f.L.model.effects[e];
        df.push_back(c.effectDf[e]);
        wantDf.push_back((double)std::count(want.begin() + x.firstColumn, want.begin() + x.firstColumn + x.columnCount, '1'));
      }
      tests1 = table("Tests1") != nullptr;
      tests3 = table("Tests3") != nullptr;
    }), 0);
    EXPECT_EQ(tests1, k.type1 == 1);
    EXPECT_EQ(tests3, k.type3 == 1);
    EXPECT_EQ(estimability, !k.type1);
    if (k.type1) {
      EXPECT_TRUE(registered.empty());
    } else {
      ASSERT_EQ(registered.size(), 1u);
      EXPECT_EQ(registered[0].first, 11);
      EXPECT_EQ(registered[0].second, want);
    }
    // In every case an effect's df is the number of its columns that pivot.
    EXPECT_EQ(df, wantDf);
  }
}

// NOTEST with E3: no tests table, but the Type 3 coefficients of every
// effect but the intercept, one Coef table each with a column per row of the
// hypothesis; an intercept-only model gets neither.
TEST(FixedEffectTests, CoefficientListingsWithoutTests) {
  levtest::Table data = warpbreaksWithoutEveryFifth();
  for (bool interceptOnly : {false, true}) {
    SCOPED_TRACE(interceptOnly);
    Step s;
    ASSERT_EQ(s.run([&](NrvContext& c) {
      hyptest::Fit f;
      f.table = data;
      std::vector<std::vector<std::string>> terms;
      if (!interceptOnly) terms = {{"wool"}, {"tension"}, {"wool", "tension"}};
      f.Run({"wool", "tension"}, {}, "breaks", terms);
      Mat A, Xty;
      ordinaryContext(f, &A, &Xty);
      FixedPart fp(A, Xty, f.p);
      fp.install(c);
      c.levelizer.model = &f.L.model;
      c.nObsUsed = f.n;
      c.residDf = f.n - f.rank;
      c.htype3 = 1;
      c.noTests = 1;
      c.printE3 = 1;
      std::vector<char> names(256, ' ');
      c.nameBuf = names.data();  // the label buffer of the listings
      c.nameWidth = (int32_t)names.size();
      EXPECT_EQ(nrvss(&c), 0);
    }), 0);
    EXPECT_EQ(table("Tests3"), nullptr);
    std::vector<std::pair<std::string, int>> coef;
    for (int nth = 0; table("Coef", nth); ++nth) {
      const OutputTable* t = table("Coef", nth);
      int rows = 0;
      for (const auto& col : t->columns) rows += col.name.rfind("Row", 0) == 0;
      coef.push_back({t->label, rows});
    }
    if (interceptOnly) {
      EXPECT_TRUE(coef.empty());
      continue;
    }
    EXPECT_EQ(coef, (std::vector<std::pair<std::string, int>>{
                        {"Type 3 Coefficients for wool", 1},
                        {"Type 3 Coefficients for tension", 2},
                        {"Type 3 Coefficients for wool*tension", 2}}));
  }
}

}  // namespace norva_inf_fixed_tests_test
