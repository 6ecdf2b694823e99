// The covariance parameters of the reference fits (reference/models), in the
// order of the CovParms table of the same model.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qortest {

// The reference values of fit NAME (the name of its example program) as
// variances, covariances and correlation parameters in CovParms order; a
// parameter the reference lacks is a test failure.
std::vector<double> referenceCovParms(const std::string& name, const nlohmann::json& reference);

}  // namespace qortest
