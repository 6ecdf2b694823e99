// The linear predictor of a mean under the built-in links.
#include <cmath>

#include "driver/tvl_stages.h"
#include "qor/distributions/normal.h"
#include "qor/status.h"
#include "state/tvl_state.h"

extern "C" double tvletmu(double, double mean, TvlProcState* s, int32_t) {
  const double mu = mean;
  switch (s->linkCode) {
    case 1: return mu;
    case 2: return std::log(mu / (1 - mu));
    case 3: return zprobit(mu);
    case 4: return std::log(mu);
    case 5: return std::log(-std::log1p(-mu));
    case 6: return -std::log(-std::log(mu));
    case 7: return 1 / mu;
    case 8: return 1 / (mu * mu);
    case 9: return s->linkPower == 0 ? std::log(mu) : std::pow(mu, s->linkPower);
    default:
      // A link the programming statements define is inverted by the fit.
      tvlStageNotAvailable(s, "link evaluation");
      return qorMissing();
  }
}
