// The HESSIAN table of a fit with covariance parameters: the optimizer's
// Hessian of the objective at the final point, before any inversion.
#include "iterations/tvl_fit_hessian.h"

#include <algorithm>
#include <vector>

#include "state/tvl_stages.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_step.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

void tvlKeepFitHessian(TvlProcState* s, const double* packed, int32_t n) {
  const int64_t size = (int64_t)n * (n + 1) / 2;
  s->fitHessian = tvlNew<double>(size + 1);
  std::copy(packed, packed + size, s->fitHessian);
  s->fitHessianOrder = n;
}

void tvlFitHessianTable(TvlProcState* s, int32_t tableCode) {
  TvlBridgeLink* area = s->nloBridge;
  TvlParmBlock* pb = s->parmBlock;
  if (!area || !pb || !s->nloOps || !s->nloOps->slot[10] || !area->resultMatrix) return;
  const int32_t n = pb->parmCount;
  // The request evaluates around the point: the final point stays.
  std::vector<double> final(pb->point, pb->point + n);
  TvlLapWork* w = s->lapWork;
  if (w) w->acceptOutOfBounds = 1;
  // EXPHESSIAN asks for the expected information.
  const int16_t expected = s->expectedHessian;
  if (s->expHessian) s->expectedHessian = 1;
  area->requestMode = 1;
  const int32_t rc = s->nloOps->slot[10](area);
  s->expectedHessian = expected;
  if (w) w->acceptOutOfBounds = 0;
  std::copy(final.begin(), final.end(), pb->point);
  if (rc != 0) return;
  tvlKeepFitHessian(s, area->resultMatrix, n);
  tvloutm(s, tableCode);
}
