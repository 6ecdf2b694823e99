// The SSCP matrices of the multivariate tests, read from the fit kept in the
// context (never changed here), with their degrees of freedom and headers.
#include <cstdio>
#include <cstring>
#include <string>

#include "hypotheses/ktl_hypotheses.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

// Only kinds 1 to 6 index the names in the context; every other number gives "Unknown" instead of
// a read outside that range.
const char* typeName(KtlContext* ctx, int32_t t) { return t >= 1 && t <= 6 ? ctx->sourceKinds[t] : "Unknown"; }

void header(char* out, KtlContext* ctx, int32_t first, int32_t type, const char* name) {
  std::string h = vepgstr(vepmsg(172, first));
  h += " ";
  h += typeName(ctx, type);
  h += " ";
  h += vepgstr(vepmsg(172, 211));
  if (name && *name) {
    h += " ";
    h += name;
  }
  // With the terminator at most 500 bytes are copied, so the buffer passed as out must hold at
  // least 500.
  if (h.size() > 499) h.resize(499);
  std::memcpy(out, h.c_str(), h.size() + 1);
}

const char* effectName(KtlContext* ctx, int32_t e) {
  const char* n = ctx->pass.model->effects[e - ctx->pass.firstEffect].name;
  return n ? n : "Intercept";
}

}  // namespace

double ktlrmss(KtlContext* ctx, int32_t request, int32_t subject, int32_t* type, MultTestRequest* req) {
  const int32_t n = ctx->n;
  // Length of a packed lower triangle: n = 3 gives 3 * 4 / 2 = 6 doubles.
  const int64_t len = (int64_t)n * (n + 1) / 2;
  const bool anova = (ctx->procFlags & KTL_PROC_ANOVA) != 0;
  // A contrast is numbered from 1, and its matrix always goes to H.
  if (request == KTL_RMSS_CONTRAST) {
    const KtlContrastResult* c = ctx->contrastList[subject - 1];
    req->q = (int32_t)c->df;
    *type = anova ? 6 : 5;
    header(req->hypothesisHeader, ctx, 209, *type, c->label);
    std::memcpy(req->H, c->ss, sizeof(double) * (size_t)len);
    return 0;
  }
  // An unknown request only sets q to 0; the matrices, headers and *type keep their values.
  if (request != KTL_RMSS_ERROR && request != KTL_RMSS_EFFECT) {
    req->q = 0;
    return 0;
  }
  // The same lookup serves both sides of a test, so an effect can also be the error term: only the
  // target matrix and header differ.
  double* out = request == KTL_RMSS_ERROR ? req->T : req->H;
  double df;
  // A negative subject selects the residual SSCP of the fit, for either side, and leaves *type
  // alone.
  if (subject < 0) {
    df = ctx->errorDf;
    if (request == KTL_RMSS_ERROR) {
      std::string h = vepgstr(vepmsg(172, 199));
      std::snprintf(req->errorHeader, sizeof req->errorHeader, "%s", h.c_str());
    } else {
      std::string h = vepgstr(vepmsg(172, 199));
      std::snprintf(req->hypothesisHeader, sizeof req->hypothesisHeader, "%s", h.c_str());
    }
    std::memcpy(out, ctx->errorSSCP, sizeof(double) * (size_t)len);
  } else {
    // ANOVA forces kind 6 and a request for 5 is taken as it is. Types 1 to 4 count only when
    // their bit is set: type 2 with just bit 3 set falls back to defaultSsType.
    const int32_t t = *type;
    int32_t used;
    if (anova) used = 6;
    else if (t == 5) used = 5;
    else if (t >= 1 && t <= 4 && (ctx->ssTypeBits & ktlSsBit(t))) used = t;
    else used = ctx->defaultSsType;
    // The degrees of freedom come from the type actually used.
    const int32_t* dfs = ktlKindDf(ctx, used);
    const double* ss = ktlKindSS(ctx, used);
    df = dfs ? dfs[subject] : -9999;
    *type = used;
    header(request == KTL_RMSS_ERROR ? req->errorHeader : req->hypothesisHeader, ctx,
           request == KTL_RMSS_ERROR ? 210 : 209, used, effectName(ctx, subject));
    // Matrices lie one after another: with n = 2, len is 3 and subject 2 starts at element 6. A
    // kind without stored SS gives a zero matrix.
    if (ss) std::memcpy(out, ss + len * subject, sizeof(double) * (size_t)len);
    else std::memset(out, 0, sizeof(double) * (size_t)len);
  }
  if (request == KTL_RMSS_ERROR) {
    // Only an error request returns its df; the others return 0 and leave the df, cut to an
    // integer, in q.
    req->errorDf = df;
    return df;
  }
  req->q = (int32_t)df;
  return 0;
}
