// Satterthwaite and Kenward-Roger inference after REPEATED fits of the
// heterogeneous, Toeplitz, ARMA, antedependence, factor and spatial
// structures, on orthodont (complete, and with responses missing) and on
// spatial100. Everything is recomputed densely here from the structure's
// element formula at the fit's CovParms estimates (dense_kr.h; the blocks
// in orthodont_blocks.h).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "orthodont_blocks.h"
#include "step_tables.h"

namespace norva_inf_repeated_structures_df_test {

using inftest::Mat;
using qor::host::OutputTable;
using namespace densekr;

namespace {

// orthodont_missing with the children of cut keeping their first response
// only, in a temporary file.
std::string orthodontCut(const std::vector<std::string>& cut) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont_missing.csv"));
  const std::string path = ::testing::TempDir() + "/repeated_df_" + std::to_string(getpid()) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  std::vector<std::string> seen;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::string> row = rows[r];
    if (r > 0 && std::find(cut.begin(), cut.end(), row[2]) != cut.end()) {
      if (std::find(seen.begin(), seen.end(), row[2]) != seen.end()) row[0].clear();
      seen.push_back(row[2]);
    }
    for (size_t c = 0; c < row.size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", row[c].c_str());
    std::fprintf(fp, "\n");
  }
  std::fclose(fp);
  return path;
}

void expectOrthodont(const Structure& s, bool missing, Fit fit) {
  const std::string path = missing ? orthodontCut({"F03", "M05", "M13"}) : qortest::sharedPath("data/orthodont.csv");
  const Model d = orthodont(path, s.block, s.held);
  expectDenseInference(
      d, path,
      [&](const std::string& ddfm) {
        return std::string("class Subject Sex") + (missing ? " visit" : "") +
               "; model distance = age Sex age*Sex / solution covb ddfm=" + ddfm + "; repeated " +
               (missing ? "visit" : "") + " / subject=Subject type=" + s.type +
               "; contrast 'sexes' Sex 1 -1, age*Sex 1 -1; lsmeans Sex / diff;";
      },
      orthodontChecks(d), fit);
}

// With responses missing (at ages 12, 14 and 8 of three children, and all but
// the first of three more) the positions come from the CLASS copy of age; on
// those children the derivatives in the absent positions' parameters vanish,
// and on a child of one observation every correlation's.
class RepeatedStructureDf : public ::testing::TestWithParam<std::tuple<Structure, bool>> {};

TEST_P(RepeatedStructureDf, MatchesTheDenseComputation) {
  expectOrthodont(std::get<0>(GetParam()), std::get<1>(GetParam()), Fit::Reml);
}

// By ML, W comes from the Hessian of the likelihood; with Fisher scoring in
// force to the end, from the expected information, and the fit forms the
// second derivatives of V only in the profiled residual variance. With
// FIRSTORDER the Kenward-Roger forms have none.
TEST(RepeatedStructureDfFit, ByMaximumLikelihoodUnderScoringAndFirstOrder) {
  const struct {
    const char* type;
    Fit fit;
  } cases[] = {{"arh(1)", Fit::Ml},        {"arma(1,1)", Fit::Ml},         {"fa(1)", Fit::Ml},
               {"arh(1)", Fit::Scoring},   {"sp(pow)(age)", Fit::Scoring}, {"ante(1)", Fit::Scoring},
               {"fa(1)", Fit::FirstOrder}, {"arma(1,1)", Fit::FirstOrder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.fit == Fit::Ml ? " ML" : c.fit == Fit::Scoring ? " scoring" : " firstorder"));
    const Structure* s = findStructure(c.type);
    ASSERT_NE(s, nullptr);
    expectOrthodont(*s, false, c.fit);
  }
}

// SP(LEAR)'s exponent runs over each child's own distances, 2 to 6 on the
// complete data.
TEST(RepeatedStructureDfFit, LinearExponentAutoregression) {
  const Structure lear = {"sp(lear)(age)", stationary([](const std::vector<cd>& p, int l) {
                            return std::pow(p[0], 2.0 + p[1] * (2.0 * l - 2.0) / 4.0);
                          })};
  expectOrthodont(lear, false, Fit::Reml);
}

std::string typeName(const ::testing::TestParamInfo<std::tuple<Structure, bool>>& info) {
  std::string n;
  for (const char* c = std::get<0>(info.param).type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n + (std::get<1>(info.param) ? "Missing" : "");
}

INSTANTIATE_TEST_SUITE_P(Orthodont, RepeatedStructureDf,
                         ::testing::Combine(::testing::ValuesIn(repeatedStructures()), ::testing::Bool()), typeName);

// spatial100: z = x, all points one subject; the correlation of two points
// after their coordinate differences, the sill last.
using Correlation = std::function<cd(double dx, double dy, const std::vector<cd>& p)>;

struct Spatial {
  const char* type;
  Correlation corr;
  const char* start;  // a PARMS statement or nothing
};

void PrintTo(const Spatial& s, std::ostream* os) { *os << s.type; }

Model spatial100(const Correlation& corr) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/spatial100.csv"));
  Model d;
  d.p = 2;
  auto xy = std::make_shared<std::vector<double>>();
  d.rowsOf.emplace_back();
  for (size_t r = 1; r < rows.size(); ++r) {
    const double x = std::stod(rows[r][0]), y = std::stod(rows[r][1]);
    for (double v : {1.0, x}) d.X.push_back(v);
    d.y.push_back(std::stod(rows[r][2]));
    xy->push_back(x);
    xy->push_back(y);
    d.subject.push_back(0);
    d.rowsOf.back().push_back(d.n++);
  }
  d.element = [corr, xy](const std::vector<cd>& p, int i, int j) {
    if (i == j) return p.back();
    return p.back() * corr((*xy)[2 * i] - (*xy)[2 * j], (*xy)[2 * i + 1] - (*xy)[2 * j + 1], p);
  };
  return d;
}

// Geometric anisotropy: the squared distance after rotating by the angle
// p[2] and stretching the second axis by the ratio p[1], then a correlation
// of it and the range p[0].
Correlation anisotropic(std::function<cd(cd q, cd range)> f) {
  return [f](double dx, double dy, const std::vector<cd>& p) {
    const cd c = std::cos(p[2]), s = std::sin(p[2]);
    const cd u = dx * c - dy * s, v = dx * s + dy * c;
    return f(u * u + p[1] * p[1] * v * v, p[0]);
  };
}

cd spherical(cd r) { return r.real() < 1.0 ? 1.0 - 1.5 * r + 0.5 * r * r * r : cd(0.0); }

const Spatial kSpatial[] = {
    {"sp(exp)", [](double dx, double dy, const std::vector<cd>& p) { return std::exp(-std::hypot(dx, dy) / p[0]); },
     ""},
    {"sp(pow)", [](double dx, double dy, const std::vector<cd>& p) { return std::pow(p[0], std::hypot(dx, dy)); }, ""},
    {"sp(gau)",
     [](double dx, double dy, const std::vector<cd>& p) { return std::exp(-(dx * dx + dy * dy) / (p[0] * p[0])); }, ""},
    {"sp(sph)", [](double dx, double dy, const std::vector<cd>& p) { return spherical(std::hypot(dx, dy) / p[0]); },
     "parms (4) (10);"},
    {"sp(lin)",
     [](double dx, double dy, const std::vector<cd>& p) {
       const cd r = 1.0 - p[0] * std::hypot(dx, dy);
       return r.real() > 0.0 ? r : cd(0.0);
     },
     ""},
    {"sp(expga)", anisotropic([](cd q, cd range) { return std::exp(-std::sqrt(q) / range); }), ""},
    {"sp(gauga)", anisotropic([](cd q, cd range) { return std::exp(-q / (range * range)); }), ""},
    {"sp(sphga)", anisotropic([](cd q, cd range) { return spherical(std::sqrt(q) / range); }), ""},
};

class SpatialStructureDf : public ::testing::TestWithParam<Spatial> {};

TEST_P(SpatialStructureDf, MatchesTheDenseComputation) {
  const Spatial& s = GetParam();
  const Checks c{{0, 1}, {{"x", {0, 1}}}, {1, 0, 0, 1}, {}, {}};
  expectDenseInference(
      spatial100(s.corr), qortest::sharedPath("data/spatial100.csv"),
      [&](const std::string& ddfm) {
        return std::string("model z = x / solution covb ddfm=") + ddfm +
               "; repeated / subject=intercept type=" + s.type + "(x y); " + s.start +
               " contrast 'both' intercept 1, x 1;";
      },
      c);
}

std::string spatialName(const ::testing::TestParamInfo<Spatial>& info) {
  std::string n;
  for (const char* c = info.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

INSTANTIATE_TEST_SUITE_P(Spatial100, SpatialStructureDf, ::testing::ValuesIn(kSpatial), spatialName);

}  // namespace

namespace {

// orthodont sorted by Sex (Female first), or one Sex's rows, in a temporary file.
std::string orthodontBySex(const std::string& sex) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const std::string path =
      ::testing::TempDir() + "/repeated_df_" + std::to_string(getpid()) + "_" + (sex.empty() ? "bysex" : sex) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  for (const char* s : {"", "Female", "Male"})
    for (size_t r = 0; r < rows.size(); ++r) {
      if ((r == 0) != (*s == 0) || (r > 0 && (rows[r][3] != s || (!sex.empty() && sex != s)))) continue;
      for (size_t c = 0; c < rows[r].size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", rows[r][c].c_str());
      std::fprintf(fp, "\n");
    }
  std::fclose(fp);
  return path;
}

OutputTable tableOf(const std::string& name, int group) {
  const OutputTable* t = qor::host::currentDocument().findTable(name, group);
  EXPECT_NE(t, nullptr) << name << " of group " << group;
  return t ? *t : OutputTable{};
}

}  // namespace

// A BY group's Kenward-Roger terms are formed on that group's own arrays:
// each group's tables equal those of the fit of its rows alone.
TEST(RepeatedStructureDfFit, EachByGroupEqualsTheFitOfItsRows) {
  const std::vector<std::string> names = {"CovParms", "CovB", "SolutionF", "Tests3"};
  const char* models[] = {
      "class Subject; model distance = age / solution covb ddfm=kr2; repeated / subject=Subject type=arma(1,1);",
      "class Subject; model distance = age / solution covb ddfm=kr; repeated / subject=Subject type=fa(1);",
      "class Subject; model distance = age / solution covb ddfm=kr2; repeated / subject=Subject type=ante(1);",
  };
  auto run = [](const std::string& path, const std::string& statements) {
    qortest::clearLog();
    qor::host::currentDocument().clear();
    return qortest::session().runStep(
        "NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + path + "'; " + statements, 1);
  };
  const std::string all = orthodontBySex("");
  for (const char* model : models) {
    SCOPED_TRACE(model);
    ASSERT_EQ(run(all, std::string("by Sex; ") + model), 0);
    std::vector<OutputTable> byGroup;
    for (int g = 0; g < 2; ++g)
      for (const std::string& n : names) byGroup.push_back(tableOf(n, g));
    int g = 0;
    for (const char* sex : {"Female", "Male"}) {
      SCOPED_TRACE(sex);
      ASSERT_EQ(run(orthodontBySex(sex), model), 0);
      for (size_t i = 0; i < names.size(); ++i) {
        const OutputTable alone = tableOf(names[i], 0), &by = byGroup[(size_t)g * names.size() + i];
        ASSERT_EQ(alone.rows.size(), by.rows.size()) << names[i];
        for (size_t r = 0; r < alone.rows.size(); ++r)
          for (size_t c = 0; c < alone.rows[r].size(); ++c) {
            const double a = alone.rows[r][c].number, b = by.rows[r][c].number;
            if (alone.rows[r][c].kind != qor::host::OutputCell::Number || std::isnan(a)) continue;
            EXPECT_NEAR(b, a, 1e-9 * std::max(1.0, std::fabs(a))) << names[i] << " " << r << " " << c;
          }
      }
      ++g;
    }
  }
}

}  // namespace norva_inf_repeated_structures_df_test
