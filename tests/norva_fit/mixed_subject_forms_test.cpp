// A RANDOM statement without SUBJECT= beside one with SUBJECT= makes the
// whole data set one subject of the mixed-model equations. The same model
// written with SUBJECT= in both statements (the effect without SUBJECT=
// becomes an intercept of its own subjects) is fitted subject by subject:
// the two forms give the same fit, in either order of the statements.
#include <cmath>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_mixed_subject_forms_test {

namespace {

using qor::host::OutputTable;
using fitdense::Cell;

struct Fit {
  double m2;
  std::vector<double> parms;
  std::vector<double> tests;  // F and DenDF of each Tests3 row
};

Fit FitOats(const std::string& statements, const std::string& method = "reml") {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/oats.csv") + "' method=" + method +
                           "; class Block Variety; model yield = nitro Variety; " + statements;
  Fit f{NAN, {}, {}};
  EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0) << statements;
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                    *tests = doc.findTable("Tests3");
  EXPECT_TRUE(parms && fit && tests) << statements;
  if (!parms || !fit || !tests) return f;
  f.m2 = Cell(*fit, 0, "Value");
  for (size_t r = 0; r < parms->rows.size(); ++r) f.parms.push_back(Cell(*parms, r, "Estimate"));
  for (size_t r = 0; r < tests->rows.size(); ++r) {
    f.tests.push_back(Cell(*tests, r, "FValue"));
    f.tests.push_back(Cell(*tests, r, "DenDF"));
  }
  return f;
}

void ExpectSameFit(const Fit& a, const Fit& b) {
  EXPECT_NEAR(a.m2, b.m2, 1e-8 * std::fabs(b.m2));
  ASSERT_EQ(a.parms.size(), b.parms.size());
  for (size_t i = 0; i < a.parms.size(); ++i)
    EXPECT_NEAR(a.parms[i], b.parms[i], 1e-8 * std::fabs(b.parms[i]) + 1e-9) << "parameter " << i;
  ASSERT_EQ(a.tests.size(), b.tests.size());
  for (size_t i = 0; i < a.tests.size(); ++i) EXPECT_NEAR(a.tests[i], b.tests[i], 1e-8 * std::fabs(b.tests[i])) << i;
}

TEST(MixedSubjectForms, RandomWithoutSubjectBesideSubjectBlocksFitsAsTheSubjectForm) {
  const std::string un = "random intercept nitro / subject=Block type=un; ";
  for (const char* method : {"reml", "ml", "mivque0"}) {
    SCOPED_TRACE(method);
    // Block*Variety without SUBJECT=, and as an intercept of Variety(Block).
    ExpectSameFit(FitOats(un + "random Block*Variety;", method),
                  FitOats(un + "random intercept / subject=Variety(Block);", method));
    // The other order: the parameters are listed in the order of the
    // statements, and the containment df follow the order of the effects.
    ExpectSameFit(FitOats("random Block*Variety; " + un, method),
                  FitOats("random intercept / subject=Variety(Block); " + un, method));
  }
  // Both orders reach the same optimum.
  const Fit first = FitOats(un + "random Block*Variety;"), second = FitOats("random Block*Variety; " + un);
  EXPECT_NEAR(first.m2, second.m2, 1e-8 * std::fabs(first.m2));
}

}  // namespace

}  // namespace norva_fit_mixed_subject_forms_test
