// The level and observation weights of a quadrature fit, read from the
// cached records: the weight of a subject's own level multiplies the
// subject's -log L_i; the weights of nested levels and the observation
// weight multiply each observation's log likelihood (w_o). LWEIGHT= scales
// the observation weights within their subject: NONE keeps them, VAR
// scales them to sum to the subject's effective size (sum w)^2 / sum w^2,
// FIRSTORDER to its number of observations.
#include <cmath>

#include "laplace/tvl_laplace.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

double* take(TvlProcState* s, int64_t n, bool* failed) {
  void* p = vmalcp_handler(s->byGroupPool, (int64_t)sizeof(double) * (n > 0 ? n : 1), 0x3006);
  if (!p) *failed = true;
  return static_cast<double*>(p);
}

}  // namespace

int32_t tvlLapWeights(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  if (!w || s->weightVarCount <= 0 || s->recordWeights < 0) return 0;
  bool failed = false;
  w->obsFactor = take(s, w->observations, &failed);
  w->subjectWeight = take(s, w->subjects, &failed);
  if (failed) return QOR_RC_NO_MEMORY;
  int32_t obsCell = -1;
  for (int32_t k = 0; k < s->weightVarCount; k++) {
    if (s->weightLevels[k] < 0) obsCell = k;
  }
  for (int64_t i = 0; i < w->subjects; i++) {
    const int64_t first = w->subjectStart[i], last = w->subjectStart[i + 1];
    // The scale of the subject's observation weights.
    double scale = 1;
    if (obsCell >= 0 && s->lweight != 0 && last > first) {
      double sum = 0, squares = 0;
      for (int64_t o = first; o < last; o++) {
        const double v = w->records[o * w->recordDoubles + s->recordWeights + obsCell];
        sum += v;
        squares += v * v;
      }
      scale = s->lweight == 2 ? (double)(last - first) / sum : sum / squares;
    }
    // The subject's level weight is that of its first observation.
    w->subjectWeight[i] = 1;
    for (int64_t o = first; o < last; o++) {
      const double* cells = w->records + o * w->recordDoubles + s->recordWeights;
      double f = 1;
      for (int32_t k = 0; k < s->weightVarCount; k++) {
        if (s->weightLevels[k] == 0) {
          if (o == first) w->subjectWeight[i] *= cells[k];
        } else {
          f *= k == obsCell ? scale * cells[k] : cells[k];
        }
      }
      w->obsFactor[o] = f;
    }
  }
  w->weighted = 1;
  return 0;
}
