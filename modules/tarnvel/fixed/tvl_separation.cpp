// Whether the maximum likelihood estimates of a binary, binomial or count
// model without random effects exist. They do not when a direction d of the
// parameters raises the log likelihood without end: x'd = 0 on every
// observation that is not at the bound of its response, and x'd moves every
// observation that is at its bound further toward it. The optimizer then
// stops on a small gradient far out along d, and the point it reports is no
// estimate. The observations at their bound are found from the fitted means;
// d is the part of the solution in the null space of the crossproducts of
// the others, and the signs of x'd prove the separation.
#include "fixed/tvl_separation.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "loader/tvl_loader.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// How close a fitted mean must come to the bound its response attains to
// put the observation at the bound: the optimizer may stop anywhere out
// along the direction (a pre-fit after a few iterations), so a ladder of
// thresholds is tried. Only the signs of x'd prove a separation.
const double kAtBound[] = {1e-3, 1e-2, 0.1, 0.3};
// Rows kept for the ladder, times their columns (32 MB); a larger fit is not
// checked.
const int64_t kKeptCells = 4000000;

bool boundedFamily(int32_t code) { return code == 2 || code == 3 || code == 4 || code == 7 || code == 8; }

struct Row {
  double y, mu;
};

// -1 at the lower bound, 1 at the upper, 0 inside or not at a bound.
int32_t boundSide(int32_t code, const Row& r, double near) {
  if (std::isnan(r.y) || std::isnan(r.mu)) return 0;
  if (r.y == 0 && r.mu < near) return -1;
  if ((code == 3 || code == 4) && r.y == 1 && r.mu > 1 - near) return 1;
  return 0;
}

// The design row of the loaded observation over the non-singular columns.
void packRow(const TvlProcState* s, double* x) {
  for (int64_t j = 0, r = 0; j < s->xColumns; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') x[r++] = s->subjX[j];
}

// The direction along which the likelihood rises without end when the
// observations nearer than `near` to their bound are put at it, or false.
bool separatingDirection(const TvlProcState* s, const std::vector<Row>& rows, const std::vector<double>& X,
                         double near, std::vector<double>* d, int64_t* lower, int64_t* upper) {
  const int32_t p = s->rank;
  const int32_t code = s->distCode;
  std::vector<double> cross((size_t)p * (p + 1) / 2, 0.0);
  *lower = *upper = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const int32_t side = boundSide(code, rows[i], near);
    if (side == 0) zscp(&X[i * p], p, cross.data(), 1.0);
    else (side < 0 ? *lower : *upper)++;
  }
  if (*lower + *upper == 0) return false;
  // The part of the solution in the null space of the crossproducts of the
  // observations inside.
  std::vector<double> values((size_t)p), vectors((size_t)p * p), work((size_t)9 * p);
  if (zeigen2(p, cross.data(), values.data(), p, vectors.data(), work.data()) > 0) return false;
  const double largest = std::max(0.0, values[0]);
  d->assign((size_t)p, 0.0);
  const double* b = s->curParms;
  for (int32_t k = 0; k < p; k++) {
    if (largest > 0 && values[k] > 1e-9 * largest) continue;
    const double* v = &vectors[(size_t)k * p];
    double c = 0;
    for (int32_t j = 0; j < p; j++) c += v[j] * b[j];
    for (int32_t j = 0; j < p; j++) (*d)[j] += c * v[j];
  }
  double dNorm = 0, bNorm = 0;
  for (int32_t j = 0; j < p; j++) {
    dNorm = std::max(dNorm, std::fabs((*d)[j]));
    bNorm = std::max(bNorm, std::fabs(b[j]));
  }
  if (!(dNorm > 1e-8 * std::max(1.0, bNorm))) return false;
  // Every observation at its bound moves toward it along d, one at least
  // by a margin.
  bool strict = false;
  for (size_t i = 0; i < rows.size(); i++) {
    const int32_t side = boundSide(code, rows[i], near);
    if (side == 0) continue;
    double xd = 0, xNorm = 0;
    for (int32_t j = 0; j < p; j++) {
      xd += X[i * p + j] * (*d)[j];
      xNorm = std::max(xNorm, std::fabs(X[i * p + j]));
    }
    const double toward = side * xd, scale = xNorm * dNorm;
    if (toward < -1e-6 * scale) return false;
    if (toward > 1e-3 * scale) strict = true;
  }
  return strict;
}

}  // namespace

int32_t tvlSeparation(TvlProcState* s, TvlSeparation* out) {
  *out = TvlSeparation();
  if (!(s->noRandomEffects || s->fixedFitMode) || !boundedFamily(s->distCode) || s->byobsDistSymbol ||
      !s->curParms || s->rank <= 0 || s->recordsWritten * s->rank > kKeptCells)
    return 0;
  const int32_t p = s->rank;
  std::vector<double> X, x((size_t)p);
  std::vector<Row> rows;
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  const int32_t savedLevel = s->fitDerivLevel;
  s->obsLoadMode = 1;
  s->seqFileLoad = 0;
  s->fitDerivLevel = 1;
  tvlLoadPassBegin(s);
  int32_t failure = 0;
  for (int64_t r = 0; r < s->recordsWritten; r++) {
    s->obsIndex = r;
    if (tvlObsLoad(s, 0) != 0) {
      failure = 1;
      break;
    }
    const double w = s->cellW ? *s->cellW : 1, f = s->cellF ? *s->cellF : 1;
    if (!(w > 0) || !(f > 0)) continue;
    Row row;
    row.y = s->cellY ? *s->cellY : NAN;
    if (s->eventsTrials && s->cellT) row.y /= *s->cellT;
    row.mu = s->cellMu ? *s->cellMu : NAN;
    packRow(s, x.data());
    rows.push_back(row);
    X.insert(X.end(), x.begin(), x.end());
  }
  tvlLoadPassEnd(s);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  s->fitDerivLevel = savedLevel;
  if (failure) return 1;
  std::vector<double> d;
  int64_t lower = 0, upper = 0;
  bool found = false;
  for (double near : kAtBound)
    if ((found = separatingDirection(s, rows, X, near, &d, &lower, &upper))) break;
  if (!found) return 0;
  const int64_t used = (int64_t)rows.size();
  out->kind = lower + upper < used          ? TVL_SEPARATION_QUASI
              : lower > 0 && upper > 0 ? TVL_SEPARATION_COMPLETE
                                       : TVL_SEPARATION_CONSTANT;
  out->allAtUpper = upper > 0 && lower == 0;
  double dNorm = 0;
  for (double v : d) dNorm = std::max(dNorm, std::fabs(v));
  // The effects whose estimates run off along d.
  const LevelizeModel* m = s->levelizer.model;
  std::vector<int32_t> parameterOf((size_t)s->xColumns, -1);
  for (int64_t j = 0, r = 0; j < s->xColumns; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') parameterOf[(size_t)j] = (int32_t)r++;
  for (int32_t e = 0; m && e < m->effectCount; e++) {
    const LevelizeEffect& E = m->effects[e];
    bool runs = false;
    for (int32_t c = E.firstColumn; c < E.firstColumn + E.columnCount && c < s->xColumns; c++) {
      const int32_t k = c >= 0 ? parameterOf[(size_t)c] : -1;
      if (k >= 0 && std::fabs(d[k]) > 1e-3 * dNorm) runs = true;
    }
    if (!runs || !E.name) continue;
    if (!out->effects.empty()) out->effects += ", ";
    out->effects += E.name;
  }
  return 0;
}
