// Density records: reading a density data set, coverage, factors and log
// constants, and the log densities of the four types against R's values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "post_fixture.h"
#include "qor_test.h"

using posttest::PostFixture;

namespace {

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// One density data set row: the type and its values, padded to K columns.
std::string densityCsv(const std::vector<std::pair<std::string, std::vector<double>>>& rows, int K) {
  std::ostringstream s;
  s << "Type";
  for (int k = 1; k <= K; ++k) s << ",Parm" << k;
  s << "\n";
  for (const auto& r : rows) {
    s << r.first;
    for (int k = 0; k < K; ++k) s << "," << (k < (int)r.second.size() ? num(r.second[k]) : "");
    s << "\n";
  }
  return s.str();
}

std::vector<double> packed(const nlohmann::json& m) {
  std::vector<double> v;
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = 0; j <= i; ++j) v.push_back(m[i][j].get<double>());
  return v;
}

std::vector<double> vec(const nlohmann::json& x) {
  if (x.is_number()) return {x.get<double>()};
  return x.get<std::vector<double>>();
}

struct Loaded {
  int64_t rc = -1;
  int32_t K = -1;
  double logDensity = 0;
};

// Reads the data set as the base list of an n-parameter vector, completes it
// and evaluates the log base density at x.
Loaded loadAndEvaluate(PostFixture& f, const std::string& csv, const std::vector<double>& x, int list = 1) {
  Loaded out;
  std::string path = posttest::writeCsv("dens", csv);
  out.rc = posttest::inStep([&](QorDataSet* byRef) {
    out.K = ReadDen(&f.work, posttest::openCsv(path), byRef, list);
    if (list == 1) {
      f.work.baseFromData = 1;
      AllocDenBase(f.ctx.get(), &f.work);
      CalcDenBase(f.ctx.get(), &f.work, nullptr);
    } else {
      AllocDenPrior(f.ctx.get(), &f.work);
      CalcDenPrior(f.ctx.get(), &f.work);
    }
    f.scratch(8);
    f.work.point = const_cast<double*>(x.data());
    if (list == 1) out.logDensity = Density(&f.work);
  });
  return out;
}

}  // namespace

// Every reference case of the four types through the data set, the records
// and Density, to 1e-12 relative.
TEST(PosteriorDensities, LogDensitiesMatchReference) {
  std::ifstream in(qortest::sharedPath("reference/posterior/log_densities.json"));
  ASSERT_TRUE(in.good());
  nlohmann::json ref = nlohmann::json::parse(in);
  int cases = 0;
  for (const char* type : {"ig", "n", "t", "iw"}) {
    for (const auto& c : ref[type]) {
      std::vector<double> values, x;
      int32_t n = 0;
      if (std::string(type) == "ig") {
        values = {c["shape"].get<double>(), c["scale"].get<double>()};
        x = {c["x"].get<double>()};
        n = 1;
      } else if (std::string(type) == "iw") {
        values = {c["nu"].get<double>()};
        for (double v : packed(c["Psi"])) values.push_back(v);
        x = packed(c["X"]);
        n = (int32_t)x.size();
      } else {
        values = vec(c["mu"]);
        x = vec(c["x"]);
        nlohmann::json S = c["S"];
        for (double v : packed(S)) values.push_back(v);
        if (std::string(type) == "t") values.push_back(c["df"].get<double>());
        n = (int32_t)x.size();
      }
      PostFixture f(n);
      Loaded r = loadAndEvaluate(f, densityCsv({{type, values}}, 10), x);
      ASSERT_EQ(r.rc, 0) << type;
      EXPECT_EQ(r.K, 10);
      const double want = c["logdensity"].get<double>();
      EXPECT_NEAR(r.logDensity, want, 1e-12 * std::fabs(want)) << type << " case " << cases;
      ++cases;
    }
  }
  EXPECT_EQ(cases, 17);
}

// The dimension of a record follows from its stored values; trailing missing
// values are dropped; the Parm list ends at the first absent name.
TEST(PosteriorDensities, RecordDimensions) {
  struct Case {
    const char* type;
    std::vector<double> values;
    int32_t count, dim, valueCount;
  };
  const Case cases[] = {
      {"n", {0, 0, 1, 0, 1}, 2, 2, 5},          // mean 2, matrix 3
      {"n", {0, 0, 1, 0, 1, 7}, 2, 2, 6},       // the sixth value is ignored
      {"t", {0, 0, 1, 0, 1, 4}, 2, 2, 6},       // df last
      {"iw", {5, 1, 0, 1}, 3, 2, 4},
      {"igx", {2, 3}, 1, 1, 2},                 // leading characters count
  };
  for (const Case& c : cases) {
    PostFixture f(c.count);
    std::string path = posttest::writeCsv("dims", densityCsv({{c.type, c.values}}, 7));
    int64_t rc = posttest::inStep([&](QorDataSet* byRef) { ReadDen(&f.work, posttest::openCsv(path), byRef, 0); });
    ASSERT_EQ(rc, 0) << c.type;
    ASSERT_EQ(f.work.priorCount, 1);
    const NrvDensityRec& d = f.work.priorDens[0];
    EXPECT_EQ(d.count, c.count) << c.type;
    EXPECT_EQ(d.dim, c.dim) << c.type;
    EXPECT_EQ(d.valueCount, c.valueCount) << c.type;
    EXPECT_EQ(d.values[d.valueCount - 1], c.values[d.valueCount - 1]) << c.type;
  }
  // Parm1, Parm2 and Parm4 without Parm3: K is 2; records take running firsts.
  PostFixture f(2);
  std::string path = posttest::writeCsv("gap", "Type,Parm1,Parm2,Parm4\nig,2,3,9\nig,4,5,9\n");
  int32_t K = 0;
  int64_t rc = posttest::inStep([&](QorDataSet* byRef) { K = ReadDen(&f.work, posttest::openCsv(path), byRef, 1); });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(K, 2);
  ASSERT_EQ(f.work.baseCount, 2);
  EXPECT_EQ(f.work.baseDens[1].first, 1);
  EXPECT_EQ(f.work.baseDens[1].values[1], 5.0);
}

// Refusals of density data sets, with their message, arguments and code.
TEST(PosteriorDensities, RefusedDataSets) {
  struct Case {
    const char* name;
    std::string csv;
    int32_t n;
    int list;
    int32_t message;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no Type", "Kind,Parm1,Parm2\nig,1,2\n", 1, 0, 563, {}},
      {"numeric Type", "Type,Parm1,Parm2\n1,1,2\n", 1, 0, 563, {}},
      {"no Parm1", "Type,Parm2\nig,1\n", 1, 0, 563, {}},
      {"character Parm2", "Type,Parm1,Parm2\nig,1,a\n", 1, 0, 563, {}},
      {"capital type", "Type,Parm1,Parm2\nIG,1,2\n", 1, 0, 155, {"PRIOR DATA="}},
      {"missing inside a record", "Type,Parm1,Parm2,Parm3\nn,0,,1\n", 1, 1, 155, {"BDATA="}},
      {"ig value not positive", "Type,Parm1,Parm2\nig,0,2\n", 1, 0, 155, {"PRIOR DATA="}},
      {"t df not positive", "Type,Parm1,Parm2,Parm3\nt,0,1,-1\n", 1, 0, 155, {"PRIOR DATA="}},
      // An ig record needs its scale: one value would be read past its end.
      {"ig with one value", "Type,Parm1,Parm2\nig,2,\n", 1, 0, 155, {"PRIOR DATA="}},
      {"prior coverage", "Type,Parm1,Parm2\nig,2,3\n", 2, 0, 526, {"2", "1"}},
      {"base coverage", "Type,Parm1,Parm2\nig,2,3\nig,2,3\n", 1, 1, 527, {"1", "2"}},
      // A prior (or BDATA= n or t) matrix that is not positive definite would
      // be used through the pivots that pass, as another density.
      {"prior not positive definite", "Type,Parm1,Parm2,Parm3,Parm4,Parm5\nn,0,0,1,2,1\n", 2, 0, 155, {"PRIOR DATA="}},
      {"base n not positive definite", "Type,Parm1,Parm2,Parm3,Parm4,Parm5\nn,0,0,1,2,1\n", 2, 1, 155, {"BDATA="}},
  };
  for (const Case& c : cases) {
    PostFixture f(c.n);
    Loaded r = loadAndEvaluate(f, c.csv, std::vector<double>(c.n, 1.0), c.list);
    EXPECT_EQ(r.rc, 1012) << c.name;
    const qor::host::LogEntry* e = qortest::findMessage(337, c.message);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->args, c.args) << c.name;
  }
}

// An inverted-Wishart base scale that is not positive definite is a note
// (once per run), not a refusal.
TEST(PosteriorDensities, SingularWishartBaseIsANote) {
  PostFixture f(6);
  std::string csv = densityCsv({{"iw", {5, 1, 1, 1}}, {"iw", {5, 1, 1, 1}}}, 4);
  Loaded r = loadAndEvaluate(f, csv, {2, 0.5, 2, 2, 0.5, 2});
  EXPECT_EQ(r.rc, 0);
  int notes = 0;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == 337 && e.number == 506) ++notes;
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(f.work.noteGiven, 1);
}
