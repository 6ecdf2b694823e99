// The statistics of the conditional distribution after a Laplace or
// quadrature fit: -2 log L of the data given the random effects at their
// modes, and the Pearson chi-square of the conditional means.
#include <cmath>

#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// The variance function of a distribution without a scale parameter at the
// mean; 0 for the distributions that have one (their Pearson statistic
// needs the scale).
double variance(int32_t code, double mu) {
  switch (code) {
    case 2: return mu;
    case 3: case 4: return mu * (1 - mu);
    default: return 0;
  }
}

}  // namespace

int32_t tvlLapConditionalFit(TvlProcState* s, double* minus2LogL, double* pearson) {
  *minus2LogL = *pearson = qorMissing();
  TvlLapWork* w = s->lapWork;
  if (!w || !w->records || !w->subjectStart || !w->ebe || !s->fixedSolution) return 1;
  const int64_t q = w->q;
  // A multinomial response: its log probabilities (no Pearson statistic).
  if (s->distCode == 14) {
    double logL = 0;
    for (int64_t i = 0; i < w->subjects; i++) {
      const double l = tvlMultiCondLogLik(s, i, w->ebe + i * q);
      if (std::isnan(l)) return 1;
      logL += l;
    }
    *minus2LogL = -2 * logL;
    return 0;
  }
  double logL = 0, chi = 0;
  bool pearsonKnown = true;
  for (int64_t i = 0; i < w->subjects; i++) {
    const double* u = w->ebe + i * q;
    for (int64_t o = w->subjectStart[i]; o < w->subjectStart[i + 1]; o++) {
      double zu = 0;
      const int32_t* loaded = nullptr;
      const double* values = nullptr;
      const int64_t count = tvlLapLoadedEffects(w, o, &loaded, &values);
      for (int64_t k = 0; k < count; k++) zu += values[k] * u[loaded[k]];
      for (int64_t j = 0; j < q && count < 0; j++) zu += w->zRows[o * q + j] * u[j];
      tvlLapLoadObservation(s, o);
      const double l = GetCMPlogl(tvlLapXbeta(s, o), zu, s, 0);
      if (std::isnan(l)) return 1;
      logL += l;
      const double mu = s->cellMu ? *s->cellMu : NAN;
      const double v = variance(s->distCode, mu);
      if (!(v > 0) || std::isnan(mu)) {
        pearsonKnown = false;
        continue;
      }
      const double t = s->cellT ? *s->cellT : 1, f = s->cellF ? *s->cellF : 1, wt = s->cellW ? *s->cellW : 1;
      const double y = s->cellY ? *s->cellY : 0;
      // Events over trials: the proportion, with the trials as its weight.
      const double yy = s->eventsTrials && t > 0 ? y / t : y, n = s->eventsTrials ? t : 1;
      chi += f * wt * n * (yy - mu) * (yy - mu) / v;
    }
  }
  *minus2LogL = -2 * logL;
  if (pearsonKnown) *pearson = chi;
  return 0;
}
