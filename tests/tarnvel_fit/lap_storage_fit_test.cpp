// Laplace fits of cbpp whose random effects are written without a SUBJECT=
// effect (one subject holding every herd, its Hessian by its diagonal or as
// a sparse factor, or dense with DENSE) equal the fits per herd: the same
// model, so the same likelihood, estimates and standard errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit_program.h"
#include "table_cells.h"

namespace tarnvel_fit_lap_storage_fit_test {

namespace {

using qortest::cellNumber;

void expectSameFit(const qor::host::Document& a, const qor::host::Document& b, size_t covParms) {
  const double m2ll = cellNumber(b, "FitStatistics", 0, "Value");
  EXPECT_NEAR(cellNumber(a, "FitStatistics", 0, "Value"), m2ll, 1e-9 * m2ll);
  for (size_t r = 0; r < 4; r++)
    for (const char* column : {"Estimate", "StdErr"}) {
      const double want = cellNumber(b, "ParameterEstimates", r, column);
      EXPECT_NEAR(cellNumber(a, "ParameterEstimates", r, column), want, 1e-6 * std::fmax(1.0, std::fabs(want)))
          << r << " " << column;
    }
  for (size_t r = 0; r < covParms; r++)
    for (const char* column : {"Estimate", "StdErr"}) {
      const double want = cellNumber(b, "CovParms", r, column), got = cellNumber(a, "CovParms", r, column);
      // A held parameter has no standard error in either.
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << r << " " << column;
      else EXPECT_NEAR(got, want, 1e-6 * std::fmax(1.0, std::fabs(want))) << r << " " << column;
    }
}

TEST(TarnvelLaplaceStorage, FitsWithoutSubjectsEqualTheFitsPerHerd) {
  const std::string head = "proc tarnvel data=cbpp nothreads method=laplace";
  const std::string model = "; class herd period; model incidence/size = period / dist=binomial link=logit solution; ";
  struct Case {
    const char* name;
    const char* perHerd;
    const char* flat;
    size_t covParms;
  } cases[] = {
      // One herd effect per observation: the diagonal.
      {"herd", "random intercept / subject=herd;", "random herd;", 1},
      // Herd and herd by period per observation: the sparse factor.
      {"herd and period", "random intercept period / subject=herd;", "random herd herd*period;", 2},
      // The herd by period variance held at 0: its effects are left out,
      // and the flat fit evaluates the index of the herds alone.
      {"period held at 0", "random intercept period / subject=herd; parms (0.4) (0) / hold=2;",
       "random herd herd*period; parms (0.4) (0) / hold=2;", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc[3] = {-1, -1, -1};
    const auto perHerd = tarnvelfit::runProgram("lap_storage_herd", head + model + c.perHerd + " run;", &rc[0]);
    const auto flat = tarnvelfit::runProgram("lap_storage_flat", head + model + c.flat + " run;", &rc[1]);
    const auto dense = tarnvelfit::runProgram("lap_storage_dense", head + "(dense)" + model + c.flat + " run;", &rc[2]);
    for (int k = 0; k < 3; k++) EXPECT_EQ(rc[k], 0) << k;
    expectSameFit(flat, perHerd, c.covParms);
    expectSameFit(dense, perHerd, c.covParms);
  }
}

}  // namespace

}  // namespace tarnvel_fit_lap_storage_fit_test
