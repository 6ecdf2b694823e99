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
// Bodyweight (weight ~ Time * Diet) with one REPEATED structure of that
// shape per Rat on the coordinate Time; with `interceptVar` > 0 also a RANDOM
// intercept per Rat (its variance first in theta, likelihoodForm 2). With
// allColumns the random effects of all subjects are columns of every
// subject's Z (one G over all subjects, each subject's columns its own), as
// when the equations are formed once for the BY group.
std::unique_ptr<LikFixture> bodyweight(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                       int profile, double interceptVar = 0.0, bool allColumns = false);
// Spatial36 (z ~ x + y) with one REPEATED structure of that shape on the
// coordinates (x, y): one block of 36 sites, or one per grp.
std::unique_ptr<LikFixture> spatial36(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                      int profile, bool byGroup);
// Spatial100 (z ~ x), one block of 100 sites, the same way.
std::unique_ptr<LikFixture> spatial100(const covtest::Shape& shape, const std::vector<double>& parms, int method,
                                       int profile);
// Oats (yield ~ nitro_f * Variety) with one REPEATED structure of that shape
// per Block, its rows at Variety x 4 + nitro level.
std::unique_ptr<LikFixture> oats(const covtest::Shape& shape, const std::vector<double>& parms, int method);
// Sleepstudy with a RANDOM UN(2) intercept and slope and a REPEATED AR(1) on
// Days per Subject (likelihoodForm 2); theta = UN(2) elements, then the AR(1)
// variance and rho.
std::unique_ptr<LikFixture> sleepstudyUnAr1(const std::vector<double>& theta, int method, int profile,
                                            bool allColumns = false);
nlohmann::json readReference(const std::string& relative);
// Rows of a CSV whose quoted fields may hold commas, by column name.
std::vector<std::map<std::string, std::string>> readQuotedCsv(const std::string& relative);
// "name=value; name=value" as a map.
std::map<std::string, double> parmList(const std::string& text);
// The values of such a list in its order.
std::vector<double> parmValues(const std::string& text);

}  // namespace liktest
