// MODEL / COVBI: the InvCovB table is [X y]'V^-1[X y] at the final estimates,
// on the scale of the profiled residual variance: its leading p x p block is
// the inverse of CovB, and its last row, the response's, is X'V^-1 y, which
// the leading block maps to the fixed-effects solution. Held over the fit
// forms: least squares, variance components of the whole data set (with an
// aliased column, whose CovB row and column are 0: the inverse holds over
// the others), RANDOM with SUBJECT= fitted subject by subject, a REPEATED
// structure, and RANDOM beside REPEATED.
#include <cmath>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace {

using qor::host::OutputTable;
using namespace fitdense;

TEST(InverseCovB, IsTheBorderedCrossproductOfEveryFitForm) {
  const struct {
    const char* data;
    const char* statements;
  } cases[] = {
      {"sleepstudy", "class Subject; model Reaction = Days / solution covb covbi;"},
      {"sleepstudy", "class Subject; model Reaction = Days / solution covb covbi; random Subject Days*Subject;"},
      {"oats", "class Block Variety; model yield = nitro Variety / solution covb covbi; random Block Block*Variety;"},
      {"sleepstudy",
       "class Subject; model Reaction = Days / solution covb covbi; random intercept Days / subject=Subject type=un;"},
      {"orthodont", "class Subject; model distance = age / solution covb covbi; repeated / subject=Subject type=ar(1);"},
      {"orthodont",
       "class Subject; model distance = age / solution covb covbi; random intercept / subject=Subject; "
       "repeated / subject=Subject type=ar(1);"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.statements);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step =
        "NORVA DATA='" + qortest::sharedPath(std::string("data/") + k.data + ".csv") + "'; " + k.statements;
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable *inv = doc.findTable("InvCovB"), *covb = doc.findTable("CovB"), *sol = doc.findTable("SolutionF");
    ASSERT_TRUE(inv && covb && sol);
    const int p = (int)covb->rows.size();
    ASSERT_EQ(inv->rows.size(), (size_t)(p + 1));
    Mat A(p, p), C(p, p);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        A(i, j) = Cell(*inv, (size_t)i, "Col" + std::to_string(j + 1));
        C(i, j) = Cell(*covb, (size_t)i, "Col" + std::to_string(j + 1));
      }
    std::vector<int> kept;
    for (int i = 0; i < p; ++i)
      if (C(i, i) != 0.0) kept.push_back(i);
    const int k = (int)kept.size();
    Mat Ak(k, k), Ck(k, k);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) Ak(i, j) = A(kept[i], kept[j]), Ck(i, j) = C(kept[i], kept[j]);
    const Mat I = mul(Ak, Ck);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) EXPECT_NEAR(I(i, j), i == j ? 1.0 : 0.0, 1e-9) << kept[i] << "," << kept[j];
    for (int i = 0; i < p; ++i) {
      double xvy = 0;
      for (int j = 0; j < p; ++j) xvy += A(i, j) * Cell(*sol, (size_t)j, "Estimate");
      const double got = Cell(*inv, (size_t)p, "Col" + std::to_string(i + 1));
      EXPECT_NEAR(got, xvy, 1e-8 * std::fabs(xvy)) << "response row, column " << i + 1;
      EXPECT_EQ(Cell(*inv, (size_t)i, "Col" + std::to_string(p + 1)), got) << "symmetric";
    }
  }
}

}  // namespace
