// Density records of the PRIOR statement: reading them from a DATA= or
// BDATA= data set, their areas and coverage, their factors and log
// normalizing constants.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/nrv_threaded_chol.h"
#include "posterior/nrv_post_work.h"
#include "qor/dataset.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/hk_handle.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "statements/stmt_access.h"

namespace {

// Callers rely on this not returning: ReadDen goes on to use the reader and the bound variables
// with no further check after a refusal.
[[noreturn]] void refuse(int32_t number, const char* option) {
  xpmlog(337, number, option);
  xexit(QOR_RC_ERROR, 0);
}

// Dimension q of a record from its type and value count v.
int32_t recordDim(int32_t type, int32_t v) {
  switch (type) {
    case nrvDensIG: return 1;
    case nrvDensN: return (int32_t)((std::sqrt(8.0 * v + 9.0) - 3.0) / 2.0);
    case nrvDensT: return (int32_t)((std::sqrt(8.0 * (v - 1) + 9.0) - 3.0) / 2.0);
    default: return (int32_t)((std::sqrt(8.0 * (v - 1) + 1.0) - 1.0) / 2.0);
  }
}

// Values a record of this type and dimension uses.
int32_t valuesNeeded(int32_t type, int32_t q) {
  const int32_t packed = q * (q + 1) / 2;
  switch (type) {
    case nrvDensIG: return 2;
    case nrvDensN: return q + packed;
    case nrvDensT: return q + packed + 1;
    default: return 1 + packed;
  }
}

// Type from the leading characters; 0 when not accepted.
int32_t typeOf(const char* t) {
  if (t[0] == 'i' && t[1] == 'g') return nrvDensIG;
  if (t[0] == 'i' && t[1] == 'w') return nrvDensIW;
  if (t[0] == 't') return nrvDensT;
  if (t[0] == 'n') return nrvDensN;
  return 0;
}

}  // namespace

// Memory comes back zeroed, and callers depend on it: an entry of held that is not set later reads
// as not held. A request of zero bytes or fewer yields null, so sizes that may be zero get one
// element added by the callers that need a real area.
void* nrvPostAlloc(NrvContext* ctx, int64_t bytes) {
  if (bytes <= 0) return nullptr;
  HKPool* pool = ctx->workPool;
  void* p = pool->ops->allocate(pool, bytes, HK_ALLOC_ZERO);
  if (!p) qorOutOfMemory();
  return p;
}

// The sources are tried in order: the last covariance parameter under method 1, then sigma2 unless
// it is missing or zero, then residualVariance.
double nrvPostResidualScale(const NrvContext* ctx) {
  if (ctx->residualMethod == 1 && ctx->nCovParms > 0) return ctx->theta[ctx->nCovParms - 1];
  if (!std::isnan(ctx->sigma2) && ctx->sigma2 != 0) return ctx->sigma2;
  return ctx->residualVariance;
}

// Under methods 2 and above the residual variance is a parameter of its own, stored in theta just
// after the nCovParms covariance parameters.
int32_t nrvPostCount(const NrvContext* ctx) {
  return ctx->nCovParms + (ctx->residualMethod >= 2 ? 1 : 0);
}

void nrvPostScratch(NrvPostWork* work, int32_t n, int32_t maxBlock) {
  NrvContext* ctx = work->ctx;
  // The vector and square areas must also hold the widest record read from a data set, which can
  // exceed the number of parameters. The info and jacobian areas depend on n alone.
  const int32_t m = n > maxBlock ? n : maxBlock;
  work->info = static_cast<double*>(nrvPostAlloc(ctx, 8 * ((int64_t)n * (n + 1) / 2 + 1)));
  work->jacobian = static_cast<double*>(nrvPostAlloc(ctx, 8 * ((int64_t)n * n + 1)));
  work->scratchVec = static_cast<double*>(nrvPostAlloc(ctx, 8 * ((int64_t)2 * m + 2)));
  work->scratchMat = static_cast<double*>(nrvPostAlloc(ctx, 8 * ((int64_t)m * m + 1)));
  work->sweepStatus = static_cast<char*>(nrvPostAlloc(ctx, m + 1));
}

// Reads the records in two passes over the current BY group, one to count them so that a single
// array can be allocated, one to fill it. Returns K, the number of Parm variables, which the
// driver uses for scratch sizes and table columns. Factors and constants are left to the Alloc and
// Calc functions.
int32_t ReadDen(NrvPostWork* work, QorDataSet* data, QorDataSet* byRef, int32_t list) {
  NrvContext* ctx = work->ctx;
  const char* option = list == 0 ? "PRIOR DATA=" : "BDATA=";
  int32_t typeVar = 0;
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvfind(data, "Type", 4, &typeVar, 0) != 0 || xvname(data, typeVar, &desc) != 0 ||
      desc.type != QOR_VAR_CHARACTER) {
    xpmlog(337, 563);
    xexit(QOR_RC_ERROR, 0);
  }
  int32_t numbers[1024];
  int32_t K = 0;
  // Parm variables must be numbered without gaps: with Parm1, Parm2 and Parm4 the search ends at K
  // = 2 and Parm4 is not read. The search also stops at 1024, the size of numbers.
  for (;;) {
    char name[16];
    int len = std::snprintf(name, sizeof name, "Parm%d", K + 1);
    int32_t v = 0;
    if (K >= 1024 || xvfind(data, name, len, &v, 0) != 0) break;
    std::memset(&desc, 0, sizeof desc);
    if (xvname(data, v, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) {
      xpmlog(337, 563);
      xexit(QOR_RC_ERROR, 0);
    }
    numbers[K++] = v;
  }
  if (K == 0) {
    xpmlog(337, 563);
    xexit(QOR_RC_ERROR, 0);
  }
  char type[8];
  // The read group is bound to type and row, so each xyvget below refills these same two buffers.
  double* row = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)K));
  QorReadGroup* group = nullptr;
  bool ok = xvsele(data) == 0 && xvgeti(data, K + 1, &group) == 0 &&
            xvgetd(group, typeVar, 0, type, 8, 8, 0, 0) == 0;
  for (int32_t k = 0; ok && k < K; ++k) ok = xvgetd(group, numbers[k], 0, row + k, 8, 8, 0, 0) == 0;
  if (ok) ok = xvgete(group) == 0;
  if (!ok || xbysync(byRef, data) != 0) refuse(152, option);
  QorDataReader* reader = xoreadr(data);
  if (!reader) refuse(152, option);

  // First pass: count and check the types.
  xbyrwnd(data, 66);
  int32_t count = 0;
  bool badType = false;
  while (xybyget(reader) == 0) {
    std::memset(type, ' ', sizeof type);
    if (xyvget(group, nullptr) != 0) refuse(152, option);
    if (typeOf(type) == 0) badType = true;
    ++count;
  }
  // The first pass runs to its end even after a bad type, and the data set is rewound before the
  // refusal.
  if (badType) {
    xbyrwnd(data, 66);
    refuse(155, option);
  }
  NrvDensityRec* recs =
      count > 0 ? static_cast<NrvDensityRec*>(nrvPostAlloc(ctx, (int64_t)sizeof(NrvDensityRec) * count)) : nullptr;
  if (list == 0) {
    work->priorDens = recs;
    work->priorCount = count;
  } else {
    work->baseDens = recs;
    work->baseCount = count;
  }

  // Second pass: the values.
  xbyrwnd(data, 66);
  bool bad = false;
  int32_t first = 0;
  for (int32_t r = 0; r < count && !bad && xybyget(reader) == 0; ++r) {
    std::memset(type, ' ', sizeof type);
    if (xyvget(group, nullptr) != 0) refuse(152, option);
    NrvDensityRec* d = recs + r;
    d->type = typeOf(type);
    // Records cover the parameter vector consecutively, in data set order. An "ig" followed by an
    // "iw" with 4 values starts at 0 and 1, and a third record starts at 4.
    d->first = first;
    // Trailing missing values are padding, since records of different types share the same K
    // columns. A missing value before the last present one is an error, caught in the loop below.
    int32_t v = K;
    while (v > 0 && std::isnan(row[v - 1])) --v;
    d->valueCount = v;
    d->dim = recordDim(d->type, v);
    // The count is the number of parameters covered, not the dimension: an "iw" covers each
    // element of its packed matrix, so v = 4 gives q = 2 but count = 3.
    d->count = d->type == nrvDensIG ? 1 : d->type == nrvDensIW ? v - 1 : d->dim;
    if (d->count < 0) d->count = 0;
    d->values = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)(v > 0 ? v : 1)));
    for (int32_t k = 0; k < v; ++k) {
      double x = row[k];
      // Both values of an "ig" must be positive, and so must the degrees of freedom of a "t",
      // which are its last value.
      if (std::isnan(x) || (d->type == nrvDensIG && !(x > 0)) || (d->type == nrvDensT && k == v - 1 && !(x > 0))) {
        bad = true;
        break;
      }
      d->values[k] = x;
    }
    // A record too short for its type and dimension would be read past its
    // end by the evaluations (an "ig" with one value, an "n" with none).
    if (!bad && v < valuesNeeded(d->type, d->dim)) bad = true;
    first += d->count;
  }
  xbyrwnd(data, 66);
  if (bad) refuse(155, option);
  return K;
}

namespace {

// Must run after ReadDen and before calcRecord, which writes into the factor areas and uses
// packedSize set here. The counts of the records must add up to the number of parameters exactly,
// otherwise the step ends with the given message.
int32_t allocDen(NrvContext* ctx, NrvDensityRec* recs, int32_t count, int32_t message) {
  const int32_t n = nrvPostCount(ctx);
  int64_t covered = 0;
  for (int32_t r = 0; r < count; ++r) {
    NrvDensityRec* d = recs + r;
    const int64_t q = d->dim;
    if (d->type == nrvDensIW) {
      // The area is sized by the larger of dimension and count, with m more doubles behind it as
      // work. For q = 2 and count = 3, m = 3, packedSize = 6 and work starts at element 6 of 9.
      const int64_t m = d->dim > d->count ? d->dim : d->count;
      d->packedSize = m * (m + 1) / 2;
      d->factor = static_cast<double*>(nrvPostAlloc(ctx, 8 * (d->packedSize + m)));
      d->work = d->factor + d->packedSize;
    } else if (d->type != nrvDensIG) {
      d->packedSize = q * (q + 1) / 2;
      // Two packed matrices lie back to back: the factor, and from packedSize on the copy that
      // calcRecord passes to zinvlo.
      d->factor = static_cast<double*>(nrvPostAlloc(ctx, 8 * 2 * d->packedSize));
    }
    if (d->count > 0) d->held = static_cast<int32_t*>(nrvPostAlloc(ctx, 4 * (int64_t)d->count));
    if (ctx->holdPresent && ctx->parmHeld) {
      for (int32_t k = 0; k < d->count; ++k) {
        const int32_t i = d->first + k;
        // The residual variance kept after the covariance parameters has no entry in parmHeld,
        // hence the range test. A held parameter gets both bounds set to its current value, which
        // pins it there.
        if (i < ctx->nCovParms && ctx->parmHeld[i]) {
          d->held[k] = ctx->parmHeld[i];
          if (ctx->optLower) ctx->optLower[i] = ctx->theta[i];
          if (ctx->optUpper) ctx->optUpper[i] = ctx->theta[i];
        }
      }
    }
    covered += d->count;
  }
  if (covered != n) {
    xpmlog(337, message, n, (int32_t)covered);
    xexit(QOR_RC_ERROR, 0);
  }
  return 0;
}

// Factors the packed matrix A of order q in place; log|A| from the pivots
// that pass. *positive is cleared when a pivot fails its tolerance.
double factorPacked(NrvContext* ctx, double* A, int32_t q, bool* positive) {
  const double t = ctx->singcholTol;
  *positive = true;
  // Large matrices take the threaded routine, which reports failed pivots as '0' flags; a
  // threadedCholMin of zero or less turns it off.
  if (ctx->laEnv && ctx->threadedCholMin > 0 && q >= ctx->threadedCholMin) {
    char* flags = static_cast<char*>(nrvPostAlloc(ctx, q + 1));
    double logDet = 0.0;
    int rank = 0;
    nrvThreadedCholesky(ctx, A, q, &rank, flags, &logDet);
    for (int32_t i = 0; i < q; ++i)
      if (flags[i] == '0') *positive = false;
    ctx->workPool->ops->free(ctx->workPool, flags);
    return logDet;
  }
  double logDet = 0.0;
  for (int32_t i = 0; i < q; ++i) {
    // Diagonal i of a packed lower triangle is at i(i+3)/2, that is 0, 2, 5 and so on. It is read
    // before zchol changes it, so the tolerance is relative to the original diagonal; a zero
    // diagonal falls back to the plain tolerance.
    const double aii = std::fabs(A[(int64_t)i * (i + 3) / 2]);
    const double tol = aii > 0 ? t * aii : t;
    double p = zchol(i, A, tol);
    if (p < tol) *positive = false;
    const double lii = A[(int64_t)i * (i + 3) / 2];
    // The factor's diagonal is the square root of the pivot, hence the 2. Tiny values are left out
    // so that the logarithm stays finite for a singular matrix.
    if (lii > t) logDet += 2.0 * std::log(lii);
  }
  return logDet;
}

// Completes one record; false when its matrix is not positive definite.
bool calcRecord(NrvContext* ctx, NrvDensityRec* d) {
  d->logConst = 0.0;
  const int32_t q = d->dim;
  const int64_t packed = (int64_t)q * (q + 1) / 2;
  bool positive = true;
  if (d->type == nrvDensIG) {
    const double a = d->values[0], b = d->values[1];
    if (a != 0 && b != 0) d->logConst = a * std::log(b) - zlgamma(a);
  } else if (d->type == nrvDensN || d->type == nrvDensT) {
    // The matrix is factored in a copy, so values keeps the numbers as read; the Prior table
    // prints them after this step.
    std::memcpy(d->factor, d->values + q, 8 * packed);
    const double logDet = factorPacked(ctx, d->factor, q, &positive);
    double* inv = d->factor + d->packedSize;
    // zinvlo works in place, so it gets a second copy and the factor itself survives. The "iw"
    // branch below passes the factor directly and keeps just the result.
    std::memcpy(inv, d->factor, 8 * packed);
    double* w = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)(q + 1)));
    zinvlo(inv, q, w, ctx->singcholTol);
    ctx->workPool->ops->free(ctx->workPool, w);
    if (d->type == nrvDensN) {
      d->logConst = -0.5 * (q * nrvLog2Pi + logDet);
    } else {
      const double nu = d->values[d->valueCount - 1];
      d->logConst = zlgamma((q + nu) / 2) - zlgamma(nu / 2) - (q / 2.0) * std::log(nu * M_PI) - 0.5 * logDet;
    }
  } else {
    // An "iw" record has its degrees of freedom first and its packed matrix from values[1] on.
    const double nu = d->values[0];
    double c = -q * nu * 0.34657359027997264 - q * (q - 1) * 0.28618247146235004;
    for (int32_t i = 0; i < q; ++i) c -= zlgamma((nu - i) / 2);
    std::memcpy(d->factor, d->values + 1, 8 * packed);
    const double logDet = factorPacked(ctx, d->factor, q, &positive);
    c -= (q + 1) / 2.0 * logDet;
    d->logConst = c;
    double* w = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)(q + 1)));
    zinvlo(d->factor, q, w, ctx->singcholTol);
    ctx->workPool->ops->free(ctx->workPool, w);
  }
  return positive;
}

}  // namespace

int32_t AllocDenPrior(NrvContext* ctx, NrvPostWork* work) {
  return allocDen(ctx, work->priorDens, work->priorCount, 526);
}

int32_t AllocDenBase(NrvContext* ctx, NrvPostWork* work) {
  return allocDen(ctx, work->baseDens, work->baseCount, 527);
}

int32_t CalcDenPrior(NrvContext* ctx, NrvPostWork* work) {
  // A prior whose matrix is not positive definite is refused: its density
  // would come from the pivots that pass, a different distribution.
  for (int32_t r = 0; r < work->priorCount; ++r)
    if (!calcRecord(ctx, work->priorDens + r)) refuse(155, "PRIOR DATA=");
  return 0;
}

// Divisors pair with records by position. A missing, zero or negative divisor, or a record beyond
// the end of the list, leaves the record as it is. The scaling overwrites values, so a second call
// would apply it again.
int32_t CalcDenBase(NrvContext* ctx, NrvPostWork* work, const ParsedStatement* prior) {
  const int32_t nDiv = prior ? nrvListCount(prior, 19) : 0;
  const double* div = prior ? nrvNumbers(prior, 19) : nullptr;
  for (int32_t r = 0; r < work->baseCount; ++r) {
    NrvDensityRec* d = work->baseDens + r;
    if (div && r < nDiv && !std::isnan(div[r]) && div[r] > 0) {
      const double f = 1.0 / div[r];
      const int32_t q = d->dim;
      const int64_t packed = (int64_t)q * (q + 1) / 2;
      if (d->type == nrvDensIG) {
        // An "ig" has both values divided: a divisor of 4 turns (8, 12) into (2, 3). The other
        // types scale just their matrix, leaving the mean or degrees of freedom alone.
        d->values[0] *= f;
        d->values[1] *= f;
      } else if (d->type == nrvDensIW) {
        for (int64_t k = 0; k < packed; ++k) d->values[1 + k] *= f;
      } else {
        for (int64_t k = 0; k < packed; ++k) d->values[q + k] *= f;
      }
    }
    const bool positive = calcRecord(ctx, d);
    // An "iw" base record that is not positive definite stays in use, with a constant from the
    // pivots that pass. The note is given once, however many records need it.
    if (!positive && d->type == nrvDensIW) {
      if (!work->noteGiven) {
        xpmlog(337, 506);
        work->noteGiven = 1;
      }
    } else if (!positive && work->baseFromData) {
      // An n or t base record read from BDATA= draws through its factor:
      // a singular one would sample a degenerate density.
      refuse(155, "BDATA=");
    }
  }
  return 0;
}
