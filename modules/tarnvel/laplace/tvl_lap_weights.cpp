// The level and observation weights of a quadrature fit, read from the
// cached records: the weight of a subject's own level multiplies the
// subject's -log L_i; the weights of nested levels and the observation
// weight multiply each observation's log likelihood (w_o). LWEIGHT= scales
// the observation weights within their innermost cluster (the observations
// of a subject with the same levels of every SUBJECT= effect): NONE keeps
// them, VAR scales them to sum to the cluster's effective size
// (sum w)^2 / sum w^2, FIRSTORDER to its number of observations.
#include <cmath>
#include <cstring>
#include <vector>

#include "state/tvl_data_records.h"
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

// The scale of each observation weight of the subject's observations
// first..last (the weight in cell obsCell of the record).
void clusterScales(const TvlProcState* s, const TvlLapWork* w, int64_t first, int64_t last, int32_t obsCell,
                   std::vector<double>* scale) {
  const int32_t keyCells = s->recordSubject >= 0 ? tvlEffectCells(s->subjectModel, true) : 0;
  auto key = [&](int64_t o) { return w->records + o * w->recordDoubles + s->recordSubject; };
  auto weight = [&](int64_t o) { return w->records[o * w->recordDoubles + s->recordWeights + obsCell]; };
  scale->assign((size_t)(last - first), 0.0);
  std::vector<char> done((size_t)(last - first), 0);
  for (int64_t a = first; a < last; a++) {
    if (done[(size_t)(a - first)]) continue;
    std::vector<int64_t> members;
    for (int64_t b = a; b < last; b++)
      if (!done[(size_t)(b - first)] &&
          (keyCells == 0 || std::memcmp(key(a), key(b), sizeof(double) * (size_t)keyCells) == 0)) {
        members.push_back(b);
        done[(size_t)(b - first)] = 1;
      }
    double sum = 0, squares = 0;
    for (int64_t o : members) {
      sum += weight(o);
      squares += weight(o) * weight(o);
    }
    const double k = s->lweight == 2 ? (double)members.size() / sum : sum / squares;
    for (int64_t o : members) (*scale)[(size_t)(o - first)] = k;
  }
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
  for (int32_t k = 0; k < s->weightVarCount; k++)
    if (s->weightLevels[k] < 0) obsCell = k;
  std::vector<double> scale;
  for (int64_t i = 0; i < w->subjects; i++) {
    const int64_t first = w->subjectStart[i], last = w->subjectStart[i + 1];
    if (obsCell >= 0 && s->lweight != 0) clusterScales(s, w, first, last, obsCell, &scale);
    // The subject's level weight is that of its first observation.
    w->subjectWeight[i] = 1;
    for (int64_t o = first; o < last; o++) {
      const double* cells = w->records + o * w->recordDoubles + s->recordWeights;
      double f = 1;
      for (int32_t k = 0; k < s->weightVarCount; k++) {
        if (s->weightLevels[k] == 0) {
          if (o == first) w->subjectWeight[i] *= cells[k];
        } else {
          f *= k == obsCell && s->lweight != 0 ? scale[(size_t)(o - first)] * cells[k] : cells[k];
        }
      }
      w->obsFactor[o] = f;
    }
  }
  w->weighted = 1;
  return 0;
}
