// ANOVAF beside REPEATED structures: the ANOVA-type denominator df,
// 2 trace(MC)^2 / g'Wg with g_k = trace(M P_k), reads the derivative terms of
// the fixed-effects covariance, which the fit forms under every df method
// when ANOVAF asks for them. So the ANOVA columns are the same under the
// default df method as under Satterthwaite's, and for a one-df effect the
// ANOVA denominator df is the Satterthwaite df itself.
#include <cmath>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace {

using qor::host::OutputTable;
using fitdense::Cell;

OutputTable Tests3(const std::string& type, const std::string& ddfm) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") +
                           "' anovaf; class Subject Sex age; model distance = Sex age Sex*age" +
                           (ddfm.empty() ? std::string() : " / ddfm=" + ddfm) +
                           "; repeated age / subject=Subject type=" + type + ";";
  EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0) << type << " " << ddfm;
  const OutputTable* t = qor::host::currentDocument().findTable("Tests3");
  return t ? *t : OutputTable{};
}

TEST(AnovaF, DenominatorDfReadsTheDerivativeTermsUnderEveryDfMethod) {
  for (const char* type : {"cs", "ar(1)", "un", "csh", "arh(1)", "toep", "toeph", "unr", "ante(1)", "hf",
                           "arma(1,1)", "fa(1)", "sp(exp)(age)"}) {
    SCOPED_TRACE(type);
    const OutputTable plain = Tests3(type, ""), sat = Tests3(type, "satterthwaite");
    ASSERT_EQ(plain.rows.size(), 3u);
    ASSERT_EQ(sat.rows.size(), 3u);
    for (size_t r = 0; r < 3; ++r)
      for (const char* column : {"ANOVANumDF", "ANOVADenDF", "ANOVAFValue", "ANOVAProbF"}) {
        const double want = Cell(sat, r, column);
        EXPECT_NEAR(Cell(plain, r, column), want, 1e-9 * std::fabs(want)) << r << " " << column;
      }
    // Sex has one df: the ANOVA-type df is Satterthwaite's, and well above 1.
    EXPECT_NEAR(Cell(plain, 0, "ANOVADenDF"), Cell(sat, 0, "DenDF"), 1e-8 * Cell(sat, 0, "DenDF"));
    EXPECT_GT(Cell(plain, 0, "ANOVADenDF"), 10.0);
  }
}

}  // namespace
