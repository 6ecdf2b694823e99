// Matrix data sets of the PRIOR statement: the full and triangular layouts
// and their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "post_fixture.h"
#include "qor_test.h"

using posttest::PostFixture;

namespace {

struct Read {
  int64_t rc = -1;
  std::vector<double> out;
};

Read readMatrix(const std::string& csv, const char* option, int32_t k, int32_t layout) {
  PostFixture f(1);
  Read r;
  const size_t size = layout == 0 ? (size_t)k * k : (size_t)(k + 1) * (k + 2) / 2;
  // One guard element past the matrix: nothing may be written there.
  r.out.assign(size + 1, -99.0);
  std::vector<int32_t> index(k + 1);
  std::vector<double> row(k + 1, -7.0);
  std::string path = posttest::writeCsv("matrix", csv);
  r.rc = posttest::inStep([&](QorDataSet* byRef) {
    ReadData(f.ctx.get(), posttest::openCsv(path), option, byRef, k, layout, index.data(), row.data(), r.out.data());
  });
  return r;
}

}  // namespace

TEST(PosteriorMatrixData, Layouts) {
  // Full: k rows of CovP1..CovPk; rows beyond k are not read.
  Read r = readMatrix("CovP1,CovP2\n1,2\n3,4\n5,6\n", "TDATA=", 2, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (std::vector<double>{1, 2, 3, 4, -99}));

  // Triangular: row r gives its first r + 1 values; the last row has only k
  // variables, so its diagonal element is 0 and nothing is read past them.
  r = readMatrix("Col1,Col2\n1,9\n2,3\n4,5\n", "MDATA=", 2, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (std::vector<double>{1, 2, 3, 4, 5, 0, -99}));

  // Col1 character: the B variables with Type are read instead.
  r = readMatrix("Col1,B1,B2,Type\na,1,9,x\nb,2,3,y\nc,4,5,z\n", "MDATA=", 2, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (std::vector<double>{1, 2, 3, 4, 5, 0, -99}));

  // k = 0 in the full layout reads nothing.
  r = readMatrix("CovP1\n1\n", "PTDATA=", 0, 0);
  EXPECT_EQ(r.rc, 0);
}

TEST(PosteriorMatrixData, Refusals) {
  struct Case {
    const char* name;
    std::string csv;
    int32_t k, layout, message;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"CovP not numeric", "CovP1,CovP2\n1,a\n2,b\n", 2, 0, 560, {"TDATA="}},
      {"CovP absent", "CovP1\n1\n2\n", 2, 0, 562, {"TDATA=", "2"}},
      {"no Col or B set", "Col1,B1,B2\n1,1,1\n", 2, 1, 561, {"TDATA=", "2", "2"}},
      {"B not numeric", "B1,B2,Type\n1,a,x\n", 2, 1, 560, {"TDATA="}},
      {"one row short", "CovP1,CovP2\n1,2\n", 2, 0, 153, {"TDATA="}},
      {"two rows short", "Col1,Col2\n1,2\n", 2, 1, 154, {"TDATA=", "2"}},
      {"missing in the last row", "CovP1,CovP2\n1,2\n3,\n", 2, 0, 155, {"TDATA="}},
  };
  for (const Case& c : cases) {
    Read r = readMatrix(c.csv, "TDATA=", c.k, c.layout);
    EXPECT_EQ(r.rc, 1012) << c.name;
    const qor::host::LogEntry* e = qortest::findMessage(337, c.message);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->args, c.args) << c.name;
  }
}
