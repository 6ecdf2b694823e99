// The cbpp Laplace step at the reference optimum of tarnvel-fit/laplace.json
// with a bridge double whose covariance operation returns half the
// reference covariance; the body runs where the fit's after-fit stage would.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct TvlProcState;
struct TvlLapWork;
struct TvlBridgeLink;

namespace tvllaptest {

// The packed covariance the double returns (15 values); a body may change it.
std::vector<double>& cbppHalfCovariance();

// The step on data (cbpp's layout) with the RANDOM statement given; body gets
// the state, its Laplace work and the reference point's record.
void cbppAtOptimum(const std::string& data, const std::string& random,
                   const std::function<void(TvlProcState*, TvlLapWork*, const nlohmann::json&)>& body);

}  // namespace tvllaptest
