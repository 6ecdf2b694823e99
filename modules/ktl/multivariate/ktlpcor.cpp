// Partial correlations of an error SSCP matrix with the two-sided p-values of
// zero correlation, as one matrix table of two layers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fit/ktl_vectors.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

double ktlPartialCorrProb(double r, double df) {
  const double q = r * r;
  if (q == 0 || df == 0) return qorMissing();
  if (q >= 1) return 0;
  // A failure of the t probability is not a p-value of 0.
  const double t = zpgt2f(df * q / (1 - q), df);
  return t < 0 ? qorMissing() : t;
}

void ktlpcor(KtlContext* ctx, const double* E, double* scratch, double* sd, int32_t e, int32_t transformed,
             const char* names, double dfe, int32_t width) {
  if (ctx->procFlags & KTL_PROC_NOPRINT) return;
  const int64_t len = (int64_t)e * (e + 1) / 2;
  std::memcpy(scratch, E, sizeof(double) * (size_t)len);
  zcovcor(e, scratch, sd);
  const double df = std::max(dfe - 1, 0.0);
  std::vector<double> p((size_t)len, qorMissing());
  for (int32_t i = 0; i < e; i++)
    for (int32_t j = 0; j < i; j++)
      p[(size_t)((int64_t)i * (i + 1) / 2 + j)] = ktlPartialCorrProb(scratch[(int64_t)i * (i + 1) / 2 + j], df);
  // The correlations as a full matrix ("sf"), the p-values packed ("sp").
  std::vector<double> full((size_t)e * e);
  for (int32_t i = 0; i < e; i++)
    for (int32_t j = 0; j < e; j++) {
      const int32_t a = std::max(i, j), b = std::min(i, j);
      full[(size_t)i * e + j] = scratch[(int64_t)a * (a + 1) / 2 + b];
    }
  KtlMatrixLayer layers[2] = {{full.data(), "sf", nullptr}, {p.data(), "sp", "P_"}};
  char dfText[64];
  std::snprintf(dfText, sizeof dfText, "%g", df);
  const std::string corner = vepgstr(vepmsgs(172, 403, dfText));
  const std::string head = vepgstr(vepmsg(172, transformed ? 245 : 244));
  ktlMatrixTable(ctx, "PartialCorr", 361, "Anvo.KTL.PartialCorr", e, e, names, width, names, width, layers, 2,
                 head.c_str(), corner.c_str(), "DF", dfText);
}
