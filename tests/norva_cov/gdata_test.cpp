// G read from a GDATA= data set: the dense and sparse forms, either
// triangle, skipped rows, the subject-block repetition, the once-per-group
// cache with its rescaling rules, and the errors with their messages.
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "dense_ref.h"
#include "data/dataset_refs.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

using covtest::CovFixture;

namespace {

// The shapes of G under test: packed 3 x 3, diagonal of 3, a 2 x 2 block repeated for two subjects
// (so 4 x 4), and a diagonal of 1000.
enum Layout { kUn3, kDiag3, kRepeat2x2, kDiag1000 };

// Builds the structures and then the storage for G. The parameters are just an identity matrix;
// the values expected by the tests come from the data set, so an element left at the structure's
// own value would stand out.
void buildLayout(CovFixture& fx, Layout layout) {
  switch (layout) {
    case kUn3: {
      NrvCovStruct* un = fx.add({3, 3}, {1, 0, 1, 0, 0, 1});
      un->order = NRV_UNBANDED;
      break;
    }
    case kDiag3:
      fx.add({1, 3}, {1.0});
      break;
    case kRepeat2x2: {
      NrvCovStruct* un = fx.add({3, 2}, {1, 0, 1});
      un->order = NRV_UNBANDED;
      fx.setSubjectBlocks(un, 2);
      break;
    }
    case kDiag1000:
      fx.add({1, 1000}, {1.0});
      break;
  }
  fx.publishStructures();
  // The flag selects diagonal storage, with one value per column instead of a packed triangle. It
  // has to agree with the layout, as readInStep sizes its copy by the resulting form.
  fx.setupG(layout == kDiag3 || layout == kDiag1000);
  if (layout == kRepeat2x2) fx.ctx()->fitForm = 2;
}

std::string writeFile(const std::string& name, const std::string& text) {
  // The process id keeps test processes running in parallel apart. Within one process the same
  // name is overwritten, so a second readInStep replaces the earlier text.
  std::string path = ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".csv";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the path is handed out.
  std::ofstream(path) << text;
  return path;
}

QorDataSet* open(const std::string& path) {
  qor::host::DataSetError e;
  QorDataSet* ds = qor::host::openInputDataSet("'" + path + "'", "", &e);
  // This check does not stop the test: after a failed open the null pointer is still returned to
  // the caller.
  EXPECT_NE(ds, nullptr) << e.text;
  return ds;
}

// Runs nrvg with the GDATA= text in one step (input data set with BY
// variable g when byGroups); G as it stands afterwards.
int64_t readInStep(CovFixture& fx, const std::string& gdata, std::vector<double>* G, bool byGroups = false,
                   void (*use)(NrvContext*) = nrvg) {
  std::string input = writeFile("gdata_input", "g,y\n1,1\n1,2\n2,3\n");
  std::string gfile = writeFile("gdata", gdata);
  NrvContext* c = fx.ctx();
  LevelizeSource source{};
  qortest::clearLog();
  int64_t rc = qortest::runInStep([&] {
    source.dataSet = open(input);
    if (byGroups) {
      qor::host::DataSetError e;
      ASSERT_EQ(qor::host::setByVariables(source.dataSet, {{"g", false}}, false, &e), 0);
      // Moves to the first BY group before G is read, so the read takes place inside a group.
      ASSERT_NE(xbynext(source.dataSet), 0);
    }
    c->levelizer.source = &source;
    c->gdata = open(gfile);
    use(c);
  });
  qor::host::dataStepEnd(rc != 0);
  // source is a local of this function, so the context must not keep its address after the return.
  c->levelizer.source = nullptr;
  // A diagonal G has nColsZ values, any other the packed lower triangle. The copy is also made
  // after a failed step, so callers look at the return code before they use G.
  int64_t size = c->gDiagonal ? c->nColsZ : c->gPackedSize;
  G->assign(c->gMatrix, c->gMatrix + size);
  return rc;
}

// Packed lower rows of a full symmetric matrix written row by row.
std::vector<double> packed(const std::vector<std::vector<double>>& F) {
  // Only j <= i is read, so a 3 x 3 matrix gives six values in the order (0,0), (1,0), (1,1),
  // (2,0), (2,1), (2,2).
  std::vector<double> p;
  for (size_t i = 0; i < F.size(); ++i)
    for (size_t j = 0; j <= i; ++j) p.push_back(F[i][j]);
  return p;
}

}  // namespace

TEST(Gdata, DocumentedMatrices) {
  struct Case {
    const char* name;
    Layout layout;
    std::string csv;
    std::vector<double> want;
  };
  // Elements without an observation stay 0, such as the second diagonal element when row 2 is
  // absent. Blank cells to the right of the diagonal are not errors, because the dense form takes
  // the lower triangle only.
  const Case cases[] = {
      {"dense, upper triangle ignored", kUn3, "Row,Col1,Col2,Col3\n1,4,99,99\n2,1,5,99\n3,0.5,2,6\n",
       packed({{4, 1, 0.5}, {1, 5, 2}, {0.5, 2, 6}})},
      {"dense, underscore names, rows out of range skipped, rows truncated", kUn3,
       "_Row_,_Col1,_Col2,_Col3\n0,9,9,9\n4,9,9,9\n3,0.5,2,6\n1,4,,\n",
       packed({{4, 0, 0.5}, {0, 0, 2}, {0.5, 2, 6}})},
      {"dense, Row 2.7 is row 2", kUn3, "Row,Col1,Col2,Col3\n2.7,1,5,\n", packed({{0, 1, 0}, {1, 5, 0}, {0, 0, 0}})},
      {"sparse, either triangle, the later observation wins", kUn3,
       "Row,Col,Value\n2,1,7\n1,2,8\n1,1,4\n3,3,6\n5,1,9\n1,0,9\n", packed({{4, 8, 0}, {8, 0, 0}, {0, 0, 6}})},
      {"diagonal, dense", kDiag3, "Row,Col1,Col2,Col3\n1,2,,\n2,9,3,\n3,9,9,4\n", {2, 3, 4}},
      {"diagonal, sparse keeps Row = Col only", kDiag3, "_Row_,_Col_,Value\n1,1,2\n1,2,9\n3,3,4\n", {2, 0, 4}},
      {"one subject's block repeated", kRepeat2x2, "Row,Col1,Col2\n1,4,\n2,1,5\n",
       packed({{4, 1, 0, 0}, {1, 5, 0, 0}, {0, 0, 4, 1}, {0, 0, 1, 5}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CovFixture fx;
    buildLayout(fx, k.layout);
    std::vector<double> G;
    ASSERT_EQ(readInStep(fx, k.csv, &G), 0);
    // Comparing whole vectors also checks the length, 3 for a diagonal and 10 for the repeated
    // block. The equality is exact because the values are expected to arrive without rescaling.
    EXPECT_EQ(G, k.want);
    // Form 0 marks G itself; the last test expects 2 after the inverse and 1 after the root.
    EXPECT_EQ(fx.ctx()->gMatrixForm, 0);
  }
}

TEST(Gdata, ColumnNamesBeyondFourDigits) {
  // A single observation for row 1000 carries 0 in all columns but the last. If _Col1000 were cut
  // short to _Col100, a 0 would be read in place of the 7.
  std::string header = "_Row_", row = "1000";
  for (int c = 1; c <= 1000; ++c) {
    header += ",_Col" + std::to_string(c);
    row += c == 1000 ? ",7" : ",0";
  }
  CovFixture fx;
  buildLayout(fx, kDiag1000);
  std::vector<double> G;
  ASSERT_EQ(readInStep(fx, header + "\n" + row + "\n", &G), 0);
  ASSERT_EQ(G.size(), 1000u);
  EXPECT_EQ(G[999], 7.0);
  EXPECT_EQ(G[998], 0.0);
}

// The first read rescales by the residual variance as the options say;
// later calls copy the unscaled cache and apply the rule that respects
// gUnscaled, without reading the data set.
TEST(Gdata, CacheAndRescaling) {
  const std::string csv = "Row,Col1,Col2,Col3\n1,4,,\n2,1,6,\n3,0,2,8\n";
  const std::vector<double> G0 = packed({{4, 1, 0}, {1, 6, 2}, {0, 2, 8}});
  struct Case {
    const char* name;
    double sigma2;
    int residualMethod, relative;
    double first, cachedScaled, cachedUnscaled;  // factors on G0
  };
  // With sigma2 = 2 the first case halves G, so the element 6 becomes 3, and returns it as 6 once
  // gUnscaled is set. In the last case dividing by 1e-13 would blow G up, so the factor stays 1.
  const Case cases[] = {
      {"profiled, absolute", 2.0, 2, 0, 0.5, 0.5, 1.0},
      {"a parameter, relative", 2.0, 1, 1, 2.0, 2.0, 2.0},
      {"profiled, relative", 2.0, 2, 1, 1.0, 1.0, 2.0},
      {"sigma2 of 1", 1.0, 2, 0, 1.0, 1.0, 1.0},
      {"sigma2 below the floor", 1e-13, 2, 0, 1.0, 1.0, 1.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CovFixture fx;
    buildLayout(fx, kUn3);
    NrvContext* c = fx.ctx();
    c->sigma2 = k.sigma2;
    c->residualMethod = k.residualMethod;
    c->gdataRelative = (int16_t)k.relative;
    std::vector<double> G;
    ASSERT_EQ(readInStep(fx, csv, &G), 0);
    ASSERT_NE(c->gdataCache, nullptr);
    for (size_t e = 0; e < G0.size(); ++e) EXPECT_DOUBLE_EQ(G[e], k.first * G0[e]);
    // The cache must hold the values as read, before any factor. If it held scaled ones, the next
    // call would apply the factor twice.
    for (size_t e = 0; e < G0.size(); ++e) EXPECT_EQ(c->gdataCache[e], G0[e]);
    // A different data set now: the cached values still win.
    for (int unscaled = 0; unscaled < 2; ++unscaled) {
      c->gUnscaled = (int16_t)unscaled;
      // Reading this data set would put 100 times the factor in the first element; the cached 4
      // times the factor is expected.
      ASSERT_EQ(readInStep(fx, "Row,Col1,Col2,Col3\n1,100,,\n", &G), 0);
      double f = unscaled ? k.cachedUnscaled : k.cachedScaled;
      for (size_t e = 0; e < G0.size(); ++e) EXPECT_DOUBLE_EQ(G[e], f * G0[e]) << "gUnscaled " << unscaled;
    }
  }
}

TEST(Gdata, ErrorsNameTheProblemAndEndTheStep) {
  struct Case {
    const char* name;
    std::string csv;
    bool byGroups;
    int number;
    std::vector<std::string> args;  // 140: the variable named in the text
  };
  // The last case has a well-formed matrix and fails only because the input is in BY groups while
  // the GDATA= file lacks the variable g.
  const Case cases[] = {
      {"no row variable", "R,Col1,Col2,Col3\n1,2,3,4\n", false, 90, {"3"}},
      {"a dense column missing", "Row,Col1,Col3\n1,2,3\n", false, 90, {"3"}},
      {"sparse without Value", "Row,Col\n1,1\n", false, 90, {"3"}},
      {"character row", "Row,Col,Value\na,1,2\n", false, 140, {"Row"}},
      {"character Value", "Row,Col,Value\n1,1,x\n", false, 140, {"Value"}},
      {"missing row", "Row,Col,Value\n,1,2\n", false, 155, {"GDATA="}},
      {"missing value, sparse", "Row,Col,Value\n1,1,\n", false, 155, {"GDATA="}},
      {"missing value in the lower triangle", "Row,Col1,Col2,Col3\n2,1,.,\n", false, 155, {"GDATA="}},
      {"no BY variable to synchronise with", "Row,Col,Value\n1,1,2\n", true, 152, {"GDATA="}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CovFixture fx;
    buildLayout(fx, kUn3);
    std::vector<double> G;
    EXPECT_EQ(readInStep(fx, k.csv, &G, k.byGroups), QOR_RC_ERROR);
    const qor::host::LogEntry* m = qortest::findMessage(337, k.number);
    ASSERT_NE(m, nullptr);
    if (k.number == 140) {
      ASSERT_FALSE(m->args.empty());
      EXPECT_EQ(m->args.back(), "GDATA=");
      // The space after the name makes the match end there, so a longer name that begins the same
      // way does not pass.
      EXPECT_NE(m->text.find("variable " + k.args[0] + " "), std::string::npos) << m->text;
    } else {
      EXPECT_EQ(m->args, k.args);
    }
    // A failed read leaves no cache behind; otherwise a later call would take a partly filled
    // matrix for a complete one.
    EXPECT_EQ(fx.ctx()->gdataCache, nullptr);
  }
}

// The inverse and root of a G read from the data set, which is read once.
TEST(Gdata, InverseAndRootOfTheMatrixRead) {
  const std::string csv = "Row,Col,Value\n1,1,4\n2,1,1\n2,2,6\n3,2,2\n3,3,8\n";
  covtest::Dense G = {{4, 1, 0}, {1, 6, 2}, {0, 2, 8}};
  double ld = 0;
  // The reference inverse also returns the log determinant. Here the determinant is 4 * 44 - 1 * 8
  // = 168, so ld is about 5.124.
  covtest::Dense Gi = covtest::inverse(G, &ld);
  CovFixture fx;
  buildLayout(fx, kUn3);
  NrvContext* c = fx.ctx();
  std::vector<double> out;
  ASSERT_EQ(readInStep(fx, csv, &out, false, nrvgi), 0);
  EXPECT_EQ(c->gMatrixForm, 2);
  EXPECT_EQ(c->gPosDef, 1);
  EXPECT_EQ(c->gSingular, 0);
  EXPECT_NEAR(c->logDetG, ld, 1e-12);
  covtest::Dense got = covtest::unpack(out.data(), 3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], Gi[i][j], 1e-13) << i << ", " << j;
  // From the cache now, whatever the data set says.
  ASSERT_EQ(readInStep(fx, "Row,Col,Value\n1,1,100\n", &out, false, nrvgc), 0);
  EXPECT_EQ(c->gMatrixForm, 1);
  covtest::Dense L = covtest::unpack(out.data(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->gRootExtent[i], i + 1);
    // unpack mirrors the packed values into both triangles, so the upper part is cleared before L
    // is multiplied by its transpose.
    for (int j = i + 1; j < 3; ++j) L[i][j] = 0.0;
  }
  covtest::Dense LLt = covtest::multiply(L, covtest::transpose(L));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(LLt[i][j], G[i][j], 1e-13) << i << ", " << j;
}
