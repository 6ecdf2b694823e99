// BY groups read from the public data sets: orthodont with a REPEATED AR(1)
// per Subject (distance ~ age * Sex) and sleepstudy with a RANDOM UN(2)
// intercept and slope per Subject (Reaction ~ Days).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lik_fixture.h"

namespace liktest {

// Subjects in file order, rows of a subject by age.
std::unique_ptr<LikFixture> orthodontAr1(double var, double rho, int method, int profile);
// theta = the UN(2) elements (relative to the residual variance when profiled).
std::unique_ptr<LikFixture> sleepstudyUn(double g11, double g21, double g22, int method);
// Orthodont with one REPEATED structure of that shape per Subject.
std::unique_ptr<LikFixture> orthodont(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                      int profile);
nlohmann::json readReference(const std::string& relative);
// Rows of a CSV whose quoted fields may hold commas, by column name.
std::vector<std::map<std::string, std::string>> readQuotedCsv(const std::string& relative);
// "name=value; name=value" as a map.
std::map<std::string, double> parmList(const std::string& text);
// The values of such a list in its order.
std::vector<double> parmValues(const std::string& text);

}  // namespace liktest
