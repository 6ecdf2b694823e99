// Running a NORVA step on a shared data set and reading numbers back from
// the tables of the step's document.
#pragma once
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace inftest {

// Runs "NORVA DATA='<shared data>' <options>; <statements>" on a cleared log
// and document and returns the step's code.
inline int64_t runProgram(const std::string& data, const std::string& options, const std::string& statements) {
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "' " + options + "; " + statements;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
}

inline int64_t runProgram(const std::string& data, const std::string& statements) {
  return runProgram(data, "", statements);
}

// The code a fit that ended cleanly returns: 4 once it has warned that the
// asymptotic covariance of the covariance parameters is singular (a
// parameter on its bound, or more parameters than the block identifies),
// which leaves the df it applies to in doubt but the rest of the fit as it is.
inline int64_t cleanFitCode() { return qortest::findMessage(337, 422) ? 4 : 0; }

// The number in a row and column; missing (and a test failure) where the
// table has no such column.
inline double cell(const qor::host::OutputTable* t, long row, const std::string& column) {
  int c = t ? t->columnIndex(column) : -1;
  EXPECT_GE(c, 0) << column;
  return c < 0 || row < 0 || row >= (long)t->rows.size() ? std::nan("") : t->rows[(size_t)row][(size_t)c].number;
}

}  // namespace inftest
