// Steps of the influence analysis over the shared data sets. The fit of a
// model without RANDOM and REPEATED is done here by least squares from the
// data pass's own records (a dense sweep written in the test), so that the
// influence stage runs on the levelized data whether or not the fit stages
// are open; everything after the fit is the procedure's own.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "output/document.h"

struct NrvContext;

namespace infltest {

struct StepResult {
  int64_t rc = -1;
  // The fit the stand-in left: full-data estimates, rank, residual variance.
  // It reads the records, whose response is less the shift of the data pass:
  // the reported intercept is beta[0] + shift.
  std::vector<double> beta;
  double shift = 0;
  int rank = 0;
  double s2 = 0;
  // Snapshots of the context fields the later stages read, before and after
  // the influence stage.
  std::vector<double> covbBefore, covbAfter, betaAfter;
  int covbScaledBefore = -1, covbScaledAfter = -1;
  // What nrvinf returned; -1 when it did not run.
  int inf = -1;
};

// Runs NORVA DATA=<shared data file, or an absolute path> <options>; with the statements; the fit
// is the least-squares stand-in (REML, or ML under METHOD=ML).
StepResult runLeastSquares(const std::string& dataFile, const std::string& statements,
                           const std::string& options = "");

// The same step with every stage the procedure's own; its return code (1012
// while the fit of the model's form is not open).
int64_t runProcedure(const std::string& dataFile, const std::string& statements, const std::string& options = "");

// Writes a CSV file under the test's temporary directory; its path.
std::string writeCsv(const std::string& name, const std::string& text);

// The columns of a table by name, and the rows of a reference CSV by header.
std::vector<double> column(const qor::host::OutputTable* t, const std::string& name);
std::vector<std::string> textColumn(const qor::host::OutputTable* t, const std::string& name);
std::map<std::string, std::vector<double>> referenceColumns(const std::string& file);
std::map<std::string, std::vector<std::string>> referenceText(const std::string& file);

// |a - b| <= tol * max(1e-3, |b|): relative, absolute near zero.
bool closeRel(double a, double b, double tol);

}  // namespace infltest
