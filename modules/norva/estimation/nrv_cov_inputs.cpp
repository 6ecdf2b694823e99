// The data sets that give fixed parts of the covariance model: LDATA= (the
// coefficient matrices of LIN(q) structures), the fixed-effect estimates of
// the POM local model and the random-effect values of BDATA=.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "estimation/nrv_cov_inputs.h"
#include "qor/dataset.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// Callers go straight on to use what the failed call should have set up, so this must not return.
[[noreturn]] void refuse(int32_t number, const char* label) {
  xpmlog(337, number, label);
  xexit(QOR_RC_ERROR, 0);
}

// The variable's number when it exists (0 found), -1 when not; a variable
// that is not numeric ends the step.
int32_t numericVariable(QorDataSet* ds, const char* name, const char* label) {
  int32_t number = 0;
  // A name that isn't found gives -1 without a message, which leaves the caller to decide whether
  // the variable was required.
  if (xvfind(ds, name, (int64_t)std::strlen(name), &number, 0) != 0) return -1;
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvname(ds, number, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) {
    xpmlog(337, 140, desc.nameLength, desc.name ? desc.name : name, label);
    xexit(QOR_RC_ERROR, 0);
  }
  return number;
}

// Packed-storage limits: 2^53 elements, 2^64 bytes.
void checkPackedSize(double elements) {
  if (elements > 9007199254740992.0 || elements * 8.0 > 18446744073709551616.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
}

}  // namespace

// Two layouts are accepted and both fill the same packed lower triangles, stored one matrix after
// another. Storage comes from workPool, so the result lives as long as that pool's contents and is
// not freed here.
double* ReadLIN(NrvContext* ctx, QorDataSet* data, int32_t m, int32_t q, int32_t* error) {
  *error = 0;
  const char* label = "LDATA=";
  int32_t parm = numericVariable(data, "Parm", label);
  int32_t row = parm >= 0 ? numericVariable(data, "Row", label) : -1;
  if (parm < 0 || row < 0) {
    xpmlog(337, 143, m);
    xexit(QOR_RC_ERROR, 0);
  }
  int32_t colNumber = 0;
  // The presence of Col picks the layout: Parm, Row, Col, Value with one element per observation,
  // or else Parm, Row, Col1 to Colm with one matrix row per observation.
  const bool sparse = xvfind(data, "Col", 3, &colNumber, 0) == 0;
  const int32_t slots = sparse ? 4 : 2 + m;
  int32_t* numbers = static_cast<int32_t*>(nrvStepTemp(ctx, 4 * (int64_t)slots, 0x3006));
  double* values = static_cast<double*>(nrvStepTemp(ctx, 8 * (int64_t)slots, 0x3006));
  numbers[0] = parm;
  numbers[1] = row;
  if (sparse) {
    numbers[2] = numericVariable(data, "Col", label);
    numbers[3] = numericVariable(data, "Value", label);
    if (numbers[3] < 0) {
      xpmlog(337, 143, m);
      xexit(QOR_RC_ERROR, 0);
    }
  } else {
    char name[24];
    for (int32_t c = 1; c <= m; ++c) {
      std::snprintf(name, sizeof name, "Col%d", c);
      // Slots 0 and 1 hold Parm and Row, so Col1 lands in slot 2 and Colm in slot 1 + m, the last
      // one.
      numbers[1 + c] = numericVariable(data, name, label);
      if (numbers[1 + c] < 0) {
        xpmlog(337, 143, m);
        xexit(QOR_RC_ERROR, 0);
      }
    }
  }
  // The count is formed in double so that it cannot wrap before the size check; up to 2^53 the
  // later cast to an integer is exact. For m = 3 and q = 2 it is 6 * 2 = 12 elements.
  const double tri = (double)m * (m + 1) / 2;
  checkPackedSize(tri * q);
  const int64_t len = (int64_t)(tri * q);
  HKPool* pool = ctx->workPool;
  // Zeroed storage matters: an element that no observation supplies stays 0.
  double* mats = pool && len > 0 ? static_cast<double*>(pool->ops->allocate(pool, 8 * len, HK_ALLOC_ZERO)) : nullptr;
  if (len > 0 && !mats) qorOutOfMemory();

  QorReadGroup* group = nullptr;
  bool ok = xvsele(data) == 0 && xvgeti(data, slots, &group) == 0;
  // Ties each variable to its slot, so that every later xyvget on the group refills values. The
  // array must therefore stay allocated until the group is released.
  for (int32_t k = 0; ok && k < slots; ++k) ok = xvgetd(group, numbers[k], 0, values + k, 8, 8, 0, 0) == 0;
  if (ok) ok = xvgete(group) == 0;
  if (!ok || xbysync(nrvInputDataSet(&ctx->levelizer), data) != 0) refuse(152, label);
  QorDataReader* reader = xoreadr(data);
  bool bad = false;
  while (!bad && reader && xybyget(reader) == 0) {
    if (xyvget(group, nullptr) != 0) refuse(152, label);
    if (std::isnan(values[0]) || std::isnan(values[1])) {
      bad = true;
      break;
    }
    const double k = values[0], r = values[1];
    // An observation for a matrix or row outside 1..q and 1..m is skipped without a message. The
    // test comes before the casts, which keeps the offsets below inside the allocation.
    if (k < 1 || k > q || r < 1 || r > m) continue;
    double* mat = mats + (int64_t)(k - 1) * (int64_t)tri;
    const int64_t ri = (int64_t)r - 1;
    if (!sparse) {
      // Only columns up to the diagonal are read, so a missing value above it does no harm. With m
      // = 3, Parm 2, Row 3, Col2 goes to offset 6 in the whole array plus 2 * 3 / 2 + 1 = 4,
      // element 10.
      for (int64_t c = 0; c <= ri; ++c) {
        if (std::isnan(values[2 + c])) {
          bad = true;
          break;
        }
        mat[ri * (ri + 1) / 2 + c] = values[2 + c];
      }
      continue;
    }
    if (std::isnan(values[2]) || std::isnan(values[3])) {
      bad = true;
      break;
    }
    const double c = values[2];
    if (c < 1 || c > m) continue;
    // Either triangle may be given: (1,3) and (3,1) both map to row 3, column 1. If both occur,
    // the later observation wins.
    int64_t ci = (int64_t)c - 1, hi = ri > ci ? ri : ci, lo = ri > ci ? ci : ri;
    mat[hi * (hi + 1) / 2 + lo] = values[3];
  }
  if (group) xvgett(group);
  // Unlike the failures above, a missing value does not end the step. The partly filled matrices
  // are still returned, so the caller has to test *error before using them.
  if (bad) {
    xpmlog(337, 155, label);
    if (ctx->stepReturnCode < 108) ctx->stepReturnCode = 108;
    *error = 1;
  }
  nrvStepFree(ctx, values, 8 * (int64_t)slots, 0x3006);
  nrvStepFree(ctx, numbers, 4 * (int64_t)slots, 0x3006);
  return mats;
}

// Observations are taken by position: the i-th one read in the BY group becomes out[i], and those
// after the first n are not read.
void ReadPB(NrvContext* ctx, QorDataSet* data, const char* label, int32_t n, double* out) {
  int32_t number = 0;
  if (xvfind(data, "Estimate", 8, &number, 0) != 0) refuse(151, label);
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvname(data, number, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) {
    xpmlog(337, 140, desc.nameLength, desc.name ? desc.name : "Estimate", label);
    xexit(QOR_RC_ERROR, 0);
  }
  double value = 0;
  QorReadGroup* group = nullptr;
  bool ok = xvsele(data) == 0 && xvgeti(data, 1, &group) == 0 &&
            xvgetd(group, number, 0, &value, 8, 8, 0, 0) == 0 && xvgete(group) == 0;
  if (!ok || xbysync(nrvInputDataSet(&ctx->levelizer), data) != 0) refuse(152, label);
  QorDataReader* reader = xoreadr(data);
  for (int32_t i = 0; i < n; ++i) {
    if (!reader || xybyget(reader) != 0 || xyvget(group, nullptr) != 0) {
      // With n = 5 and a failed read at i = 3, two values are reported as missing.
      int32_t missing = n - i;
      if (missing == 1)
        xpmlog(337, 153, label);
      else
        xpmlog(337, 154, label, missing);
      xexit(QOR_RC_ERROR, 0);
    }
    // A missing estimate ends the step here, where ReadLIN would hand an error back.
    if (std::isnan(value)) refuse(155, label);
    out[i] = value;
  }
  if (group) xvgett(group);
}

int32_t nrvCovInputs(NrvContext* ctx) {
  // The matrices live in the group's work pool: nothing of an earlier group stays.
  ctx->linMatrices = nullptr;
  // These are cleared before anything can return early, so a refused data set leaves no pointers
  // from the previous group.
  ctx->linRMatrices = nullptr;
  ctx->linGInverse = nullptr;
  ctx->linGLogDet = 0.0;
  HKPool* pool = ctx->workPool;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    NrvCovStruct* cs = &ctx->covStructs[s];
    // First pass: LIN structures that are not on the residual side. Those on the residual side
    // follow in the second loop.
    if (cs->code != NRV_COV_LIN || cs->residualSide) continue;
    QorDataSet* data = ctx->ldataSets ? static_cast<QorDataSet*>(ctx->ldataSets[cs->linIndex]) : nullptr;
    if (!data || !pool) continue;
    if (!ctx->linMatrices) {
      // One pointer per RANDOM statement, at least one, indexed by linIndex. The zero fill makes a
      // null entry mean "not read yet", which the sharing test below relies on.
      int64_t bytes = 8 * (int64_t)(ctx->randomStatementCount > 0 ? ctx->randomStatementCount : 1);
      ctx->linMatrices = static_cast<double**>(pool->ops->allocate(pool, bytes, HK_ALLOC_ZERO));
      if (!ctx->linMatrices) qorOutOfMemory();
    }
    // The GROUP= blocks of one statement share its matrices.
    if (ctx->linMatrices[cs->linIndex]) continue;
    int32_t error = 0;
    ctx->linMatrices[cs->linIndex] = ReadLIN(ctx, data, cs->dim, cs->order, &error);
    // The inputs that come after this one are then left unread.
    if (error) return 1;
    // The inverse is prepared only when this structure is the model's only one and has a single
    // coefficient matrix.
    if (cs->order == 1 && ctx->nCovStructs == 1) nrvLinGInverse(ctx, cs, ctx->linMatrices[cs->linIndex]);
  }
  // Only the first residual-side LIN structure is served; the loop ends there whether or not a
  // data set was given.
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    NrvCovStruct* cs = &ctx->covStructs[s];
    if (cs->code != NRV_COV_LIN || !cs->residualSide) continue;
    if (!ctx->repeatedLdata) break;
    ctx->linRDim = cs->dim;
    int32_t error = 0;
    ctx->linRMatrices = ReadLIN(ctx, ctx->repeatedLdata, ctx->linRDim, cs->order, &error);
    if (error) return 1;
    break;
  }
  if (ctx->pomData && ctx->pomBeta) ReadPB(ctx, ctx->pomData, "POM", ctx->nFixedColumns, ctx->pomBeta);
  // The random effects follow the fixed columns in the count: with 12 columns in all and 4 fixed,
  // 8 values are required.
  if (ctx->bdata && ctx->subjRandEffects)
    ReadPB(ctx, ctx->bdata, "BDATA=", ctx->nColsMme - ctx->nFixedColumns, ctx->subjRandEffects);
  return 0;
}
