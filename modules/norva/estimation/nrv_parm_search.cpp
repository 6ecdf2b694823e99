// PARMS: every point of the listed grid (or of PDATA=) is evaluated with the
// objective callback; the ParmSearch table shows each, the best one starts
// the fit.
#include "estimation/nrv_parm_search.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_loglik_plot.h"
#include "estimation/nrv_start_values.h"
#include "tables/nrv_table_helpers.h"
#include "qor/dataset.h"
#include "qor/hk_handle.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "statements/stmt_access.h"

// Runs a search over listed starting values and leaves the best point in ctx->theta for the fit.
// ThetaParms decodes the statement into a request, and nrvParmSearch takes points either from the
// value groups, advanced by ThetaUpdate, or from PDATA= observations. Each point is loaded into
// theta, rescaled if needed, evaluated through this callback table, written as a table row and put
// back to its listed values before the next one. The best point is held in thetaPrev while the
// loop runs. Optional side work per point is the log determinant of the Hessian and a listing of
// numerical derivatives.
NrvSearchCalls nrvSearchCalls = {nrvf, nrvgh};

namespace {

const double kLog2Pi = 1.8378770664093453;
// An objective above this limit counts as singular in the numerical derivatives; DBL_MAX, the
// value for a failed evaluation, lies above it.
const double kSingular = 8.988465674311578e307;

double objective(NrvContext* ctx) { return nrvSearchCalls.objective(ctx); }

// Returns zeroed memory from the work pool, or null when n is not positive. A missing pool is
// treated like exhausted memory.
double* workArray(NrvContext* ctx, int64_t n) {
  HKPool* pool = ctx->workPool;
  double* a = pool && n > 0 ? static_cast<double*>(pool->ops->allocate(pool, 8 * n, HK_ALLOC_ZERO)) : nullptr;
  if (n > 0 && !a) qorOutOfMemory();
  return a;
}

void listVector(const char* caption, const double* v, int32_t n) {
  xpslog("%s\n", caption);
  for (int32_t i = 0; i < n; ++i) xpslog(" %.10g", v[i]);
  xpslog("\n");
}
void listPacked(const char* caption, const double* a, int32_t n) {
  xpslog("%s\n", caption);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j <= i; ++j) xpslog(" %.10g", a[(int64_t)i * (i + 1) / 2 + j]);
    xpslog("\n");
  }
}

// Central differences of the objective and its three terms at theta: the
// gradient and Hessian of each, listed; then the detail listing is on and
// the fit stops after this point.
void numericalDerivatives(NrvContext* ctx, double f0, double step) {
  const int32_t n = ctx->nCovParms;
  // The terms at the centre point must be saved first, since each evaluation below overwrites p1
  // to p3. The caller must therefore have just evaluated f0 at this theta.
  const double t0[3] = {ctx->p1, ctx->p2, ctx->p3};
  const int64_t hs = (int64_t)n * (n + 1) / 2;
  // The arrays are allocated at the first point and reused later; numGrad1 stands for the whole
  // set.
  if (!ctx->numGrad1) {
    ctx->numGrad1 = workArray(ctx, n);
    ctx->numGrad2 = workArray(ctx, n);
    ctx->numGrad3 = workArray(ctx, n);
    ctx->numHess1 = workArray(ctx, hs);
    ctx->numHess2 = workArray(ctx, hs);
    ctx->numHess3 = workArray(ctx, hs);
    ctx->numHessGrad = workArray(ctx, (int64_t)(n + 1) * (n + 2) / 2);
    // The gradient is the last row of a triangle of order n + 1. For n = 3 the Hessian takes slots
    // 0 to 5, the gradient 6 to 8, and slot 9 stays 0.
    ctx->numGradient = ctx->numHessGrad + hs;
  }
  double* grad[4] = {ctx->numGradient, ctx->numGrad1, ctx->numGrad2, ctx->numGrad3};
  double* hess[4] = {ctx->numHessGrad, ctx->numHess1, ctx->numHess2, ctx->numHess3};
  double* theta = ctx->theta;
  // the residual variance the point's evaluation left stays for its row
  const int32_t all = ctx->nCovParmsAll > n ? ctx->nCovParmsAll : n + 1;
  std::vector<double> kept(theta, theta + all);
  auto eval = [&](double* out) {
    out[0] = objective(ctx);
    out[1] = ctx->p1;
    out[2] = ctx->p2;
    out[3] = ctx->p3;
    // The comparison is false for NaN as well, so both kinds of failed evaluation are reported as
    // singular.
    return out[0] <= kSingular;
  };
  xpslog("\nNumerical derivatives for %d parameters:\n", n);
  for (int32_t i = 0; i < n; ++i) {
    xpslog(" %d", i + 1);
    // The step grows with the parameter but cannot vanish: with step 1e-5 a value of 3 moves by
    // 4e-5, a value of 0 by 1e-5.
    const double ti = theta[i], hi = (std::fabs(ti) + 1) * step;
    for (int32_t j = 0; j < i; ++j) {
      const double tj = theta[j], hj = (std::fabs(tj) + 1) * step;
      double v[4][4];
      const double si[4] = {1, -1, -1, 1}, sj[4] = {1, 1, -1, -1};
      bool ok = true;
      for (int k = 0; k < 4 && ok; ++k) {
        theta[i] = ti + si[k] * hi;
        theta[j] = tj + sj[k] * hj;
        ok = eval(v[k]);
      }
      theta[i] = ti;
      theta[j] = tj;
      if (!ok) {
        xpslog("singularity ");
        continue;
      }
      for (int t = 0; t < 4; ++t)
        hess[t][(int64_t)i * (i + 1) / 2 + j] = (v[0][t] - v[1][t] - v[2][t] + v[3][t]) * 0.25 / hi / hj;
    }
    double up[4], dn[4];
    theta[i] = ti + hi;
    bool ok = eval(up);
    theta[i] = ti - hi;
    ok = eval(dn) && ok;
    theta[i] = ti;
    // A parameter that fails here has neither its gradient nor its diagonal entry written.
    if (!ok) {
      xpslog("singularity ");
      continue;
    }
    const double base[4] = {f0, t0[0], t0[1], t0[2]};
    for (int t = 0; t < 4; ++t) {
      // For f = t * t at t = 3 with hi = 0.1 the values are 9.61 and 8.41: the gradient is 1.2 *
      // 0.5 / 0.1 = 6, and the second difference below is 0.02 / 0.01 = 2.
      grad[t][i] = (up[t] - dn[t]) * 0.5 / hi;
      hess[t][(int64_t)i * (i + 1) / 2 + i] = (up[t] - 2 * base[t] + dn[t]) / hi / hi;
    }
  }
  xpslog("\n");
  // Only theta is put back; p1 to p3 keep the terms of the last shifted evaluation.
  for (int32_t i = 0; i < all; ++i) theta[i] = kept[i];
  const bool reml = ctx->estMethod == 0;
  listVector("grad1", ctx->numGrad1, n);
  listVector("grad2", ctx->numGrad2, n);
  if (reml) listVector("grad3", ctx->numGrad3, n);
  listPacked("hess1", ctx->numHess1, n);
  listPacked("hess2", ctx->numHess2, n);
  if (reml) listPacked("hess3", ctx->numHess3, n);
  listPacked("Hessian|Gradient", ctx->numHessGrad, n + 1);
  ctx->printDerivatives = 1;
  ctx->maxIter = 0;
}

QorDataSet* pdataOf(const ParsedStatement* s) {
  const OptionSlot* o = qorStatementSlot(s, 3);
  return o && o->present && !o->isList ? static_cast<QorDataSet*>(o->ref) : nullptr;
}

// The return code only rises, so a later warning cannot hide an earlier error.
void raiseRc(NrvContext* ctx, int32_t rc) {
  if (ctx->stepReturnCode < rc) ctx->stepReturnCode = rc;
}

// An absent variable gives -1, which lets the caller try another name; a variable that exists but
// is not numeric is an error.
int32_t numericVar(QorDataSet* ds, const char* name) {
  int32_t number = 0;
  if (xvfind(ds, name, (int64_t)std::strlen(name), &number, 0) != 0) return -1;
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  if (xvname(ds, number, &desc) != 0 || desc.type != QOR_VAR_NUMERIC) {
    xpmlog(337, 140, desc.nameLength, desc.name ? desc.name : name, "PDATA=");
    xexit(QOR_RC_ERROR, 0);
  }
  return number;
}

// Log determinant of the packed Hessian of order n by a row-wise Cholesky.
double hessianLogDet(NrvContext* ctx, int32_t n) {
  // The factorization overwrites its input, so it works on a copy and ctx->hessian stays intact.
  std::vector<double> a(ctx->hessian, ctx->hessian + (int64_t)n * (n + 1) / 2);
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    double di = a[(int64_t)i * (i + 1) / 2 + i];
    double tol = di != 0 ? ctx->singcholTol * std::fabs(di) : ctx->singcholTol;
    double piv = zchol(i, a.data(), tol);
    // A pivot not above the tolerance adds nothing, which leaves singular directions out. Factor
    // diagonals 2 and 3 give 2 * (log 2 + log 3) = log 36.
    if (piv > tol) sum += std::log(a[(int64_t)i * (i + 1) / 2 + i]);
  }
  return 2 * sum;
}

// Iteration needs at least one covariance parameter and neither of the two switches against it.
// This runs after failed searches too.
void finish(NrvContext* ctx, int32_t noIter) {
  ctx->iterate = !noIter && !ctx->skipIteration && ctx->nCovParms != 0;
  ctx->iteration = 1;
  ctx->iterState = 1;
  ctx->gridActive = 0;
}

}  // namespace

int32_t ThetaParms(NrvContext* ctx, ParsedStatement* p) {
  NrvParmsRequest req{};
  req.noIter = nrvBit(p, 1);
  req.ratios = nrvBit(p, 3);
  req.noTable = nrvBit(p, 4);
  req.explicitResidual = nrvBit(p, 6);
  req.defaults = nrvBit(p, 8);
  req.values = nrvNumbers(p, 1);
  req.valueCount = nrvListCount(p, 1);
  // without groups every value is its own group
  std::vector<int32_t> ends;
  if (nrvBit(p, 10)) {
    // The reader stores the group ends as codes; a list of numbers serves too.
    const double* e = nrvNumbers(p, 2);
    const int32_t* codes = nrvCodes(p, 2);
    for (int32_t i = 0; i < nrvListCount(p, 2); ++i) {
      if (e) ends.push_back((int32_t)e[i]);
      else if (codes) ends.push_back(codes[i]);
    }
  } else {
    // Three values without groups give the ends 1, 2, 3, which is a grid of a single point.
    for (int32_t i = 0; i < req.valueCount; ++i) ends.push_back(i + 1);
  }
  // The request borrows the storage of the local vectors, so they must not grow after this and the
  // request is valid only during the call below.
  req.groupEnds = ends.data();
  req.groupCount = (int32_t)ends.size();
  req.pdata = pdataOf(p);
  std::vector<int32_t> hold;
  const double* h = nrvNumbers(p, 5);
  for (int32_t i = 0; h && i < nrvListCount(p, 5); ++i) hold.push_back((int32_t)h[i]);
  req.hold = hold.data();
  req.holdCount = (int32_t)hold.size();
  req.step = nrvNum(p, 4, 1e-5);
  return nrvParmSearch(ctx, &req);
}

int32_t nrvParmSearch(NrvContext* ctx, const NrvParmsRequest* q) {
  const int32_t noIter = q->noIter, ratios = q->ratios, noTable = q->noTable;
  const int32_t explicitResidual = q->explicitResidual, defaults = q->defaults;
  const double* values = q->values;
  const int32_t nValues = q->valueCount;
  QorDataSet* pdata = q->pdata;
  // Kept as it was on entry, because residualMethod may be raised during the search while the
  // tests below need the original value.
  const int32_t profile = ctx->residualMethod;
  const int32_t N = profile >= 2 ? ctx->nCovParmsAll : ctx->nCovParms;
  // The last parameter; under a profiled residual variance, this is the slot that holds it.
  const int32_t r = N - 1;
  double* theta = ctx->theta;

  if (defaults) {
    nrvset(ctx);
    ctx->iterate = !noIter && !ctx->skipIteration && ctx->nCovParms != 0;
    ctx->iteration = 0;
    ctx->iterState = 1;
    ctx->mivque0 = 0;
    ctx->mivque0Pending = 0;
    ctx->mivque0Pieces = 0;
    return 0;
  }
  // With nothing to search the start values from nrvset stand.
  if ((nValues == 0 || !values) && !pdata) {
    nrvset(ctx);
    return 0;
  }
  if (N <= 0) return 0;
  ctx->iterate = 0;
  // No MIVQUE0 pass runs after a PARMS start: its pieces are not gathered,
  // and a G that is not positive definite takes the subject-wise
  // derivatives, not those of the mixed model equations.
  ctx->mivque0Pending = 0;
  ctx->mivque0Pieces = 0;
  ctx->gridActive = 1;
  ctx->evalOnly = 1;
  if (ctx->subjCacheOff) {
    nrvset(ctx);
    objective(ctx);
  }
  theta[r] = 1.0;
  const double step = ctx->numDerivCheck && q->step > 0 ? q->step : 1e-5;

  // The value groups: starts and ends of each parameter's values.
  std::vector<int32_t> ends(N), pos(N);
  int64_t points = 1;
  if (!pdata) {
    if (q->groupCount != N) {
      xpmlog(337, 162, N, q->groupCount);
      xexit(QOR_RC_ERROR, 0);
    }
    for (int32_t i = 0; i < N; ++i) {
      // Ends 2, 3, 6 mean that the first parameter takes values 0 and 1, the second value 2, the
      // third values 3 to 5, which makes 2 * 1 * 3 = 6 points. Ends must rise strictly, as an
      // empty group would leave a parameter without a value.
      ends[i] = q->groupEnds[i];
      int32_t start = i ? ends[i - 1] : 0;
      if (ends[i] <= start) {
        xpmlog(337, 163, i + 1);
        xexit(QOR_RC_ERROR, 0);
      }
      pos[i] = start;
      theta[i] = values[start];
      points *= ends[i] - start;
    }
  }

  // PDATA= readers.
  std::vector<int32_t> numbers;
  std::vector<double> readValues;
  QorReadGroup* group = nullptr;
  QorDataReader* reader = nullptr;
  bool estimateForm = false;
  if (pdata) {
    // Two layouts are accepted: one estimate column with N observations per point, or columns
    // CovP1 to CovPN with one observation per point. The estimate column wins if both exist.
    int32_t v = numericVar(pdata, "Estimate");
    if (v < 0) v = numericVar(pdata, "Est");
    if (v >= 0) {
      estimateForm = true;
      numbers.push_back(v);
    } else {
      char name[24];
      for (int32_t i = 1; i <= N; ++i) {
        std::snprintf(name, sizeof name, "CovP%d", i);
        int32_t k = numericVar(pdata, name);
        if (k < 0) {
          xpmlog(337, 160, N);
          xexit(QOR_RC_ERROR, 0);
        }
        numbers.push_back(k);
      }
    }
    // Sized before the read group is built, because the group is given the addresses of these
    // elements; resizing later would leave them dangling.
    readValues.assign(numbers.size(), 0.0);
    bool ok = xvsele(pdata) == 0 && xvgeti(pdata, (int64_t)numbers.size(), &group) == 0;
    for (size_t k = 0; ok && k < numbers.size(); ++k)
      ok = xvgetd(group, numbers[k], 0, &readValues[k], 8, 8, 0, 0) == 0;
    if (ok) ok = xvgete(group) == 0;
    if (!ok || xbysync(nrvInputDataSet(&ctx->levelizer), pdata) != 0) {
      xpmlog(337, 152, "PDATA=");
      xexit(QOR_RC_ERROR, 0);
    }
    reader = xoreadr(pdata);
    if (estimateForm) {
      points = 1;
    } else {
      // Counting uses up the observations, so the data set is rewound, matched to the current BY
      // group again and reopened before the real pass.
      points = 0;
      while (reader && xybyget(reader) == 0) ++points;
      xbyrwnd(reader, 0);
      if (xbysync(nrvInputDataSet(&ctx->levelizer), pdata) != 0) {
        xpmlog(337, 152, "PDATA=");
        xexit(QOR_RC_ERROR, 0);
      }
      reader = xoreadr(pdata);
    }
  }

  // The table and the stored grid.
  NrvTableRec* rec = noTable ? nullptr : ctx->tableRec;
  // The grid is kept only for the plot, as rows of N parameters followed by the -2 log likelihood.
  const bool store = rec && ctx->plotRequest != nullptr;
  std::vector<double> grid;
  if (store && points > 0 && points < 1000000) grid.reserve((size_t)points * (N + 1));
  double varianceCell = 0, logLike = 0, m2 = 0, logDetH = 0;
  const bool reml = ctx->estMethod == 0;
  if (rec) {
    char name[16];
    nrvtsu(rec, nullptr, 120, "ParmSearch", 0);
    for (int32_t i = 0; i < N; ++i) {
      std::snprintf(name, sizeof name, "CovP%d", i + 1);
      // The table is given addresses, not values, so theta and the cells below must hold exactly
      // what a row should show when nrvtput is called.
      nrvtadg(rec, &theta[i], nullptr, 573, i + 1, name, "CovP");
    }
    if (profile > 1) nrvtad(rec, &varianceCell, 121, "Variance");
    nrvtad(rec, &logLike, reml ? 122 : 123, reml ? "ResLogLike" : "LogLike");
    nrvtad(rec, &m2, reml ? 114 : 115, reml ? "M2ResLogLike" : "M2LogLike");
    if (ctx->logDetH) nrvtad(rec, &logDetH, 124, "LogDetH");
    nrvtini(rec);
    nrvtout(rec, "Anvo.Norva.ParmSearch");
  }
  if (ctx->mivque0) {
    xpmlog(337, 164);
    ctx->mivque0 = 0;
  }
  double best = DBL_MAX;
  // Method 3 treats the residual variance as one more parameter, which the Hessian of order N
  // needs. Both the success and the failure path set it back to 2.
  const bool raised = (explicitResidual || ctx->logDetH) && profile == 2;
  if (raised) ctx->residualMethod = 3;

  std::vector<double> saved(N);
  bool anyValid = false, failed = false;
  int64_t evaluated = 0, valuesRead = 0;
  for (;;) {
    bool valid = true, readFailed = false;
    if (pdata) {
      // one observation per point, or N of them in the Estimate form
      int32_t need = estimateForm ? N : 1;
      int32_t got = 0;
      for (; got < need; ++got) {
        if (!reader || xybyget(reader) != 0 || xyvget(group, nullptr) != 0) break;
        ++valuesRead;
        if (estimateForm) {
          theta[got] = readValues[0];
          if (std::isnan(readValues[0])) valid = false;
        } else {
          for (int32_t i = 0; i < N; ++i) {
            theta[i] = readValues[i];
            if (std::isnan(readValues[i])) valid = false;
          }
        }
      }
      // Running out exactly between points is the normal end. It is an error if no point has been
      // evaluated yet or a point is incomplete: with N = 4 and two observations, two are missing.
      if (got < need) {
        if (evaluated == 0 || got > 0) {
          int32_t missing = estimateForm ? need - got : 1;
          if (missing == 1)
            xpmlog(337, 153, "PDATA=");
          else
            xpmlog(337, 166, missing, (int32_t)got);
          raiseRc(ctx, 108);
          failed = true;
        }
        break;
      }
      if (!valid) {
        xpmlog(337, 156, "PDATA=");
        raiseRc(ctx, 4);
        readFailed = true;
      }
    }
    // Saved because the evaluation may leave another residual variance in this slot.
    const double listed = theta[r];
    bool scaled = false;
    if (profile == 0) {
      ctx->sigma2 = 1.0;
    } else if (std::isnan(listed)) {
      ctx->sigma2 = 1.0;
    } else {
      ctx->sigma2 = listed;
      if (listed < ctx->residVarMin) {
        xpmlog(337, 168);
        raiseRc(ctx, 4);
        valid = false;
      }
      // A listed variance of 1 is skipped, as each operation below would change nothing. With 4
      // listed, a ratio of 2 becomes 8 and scale code 1 brings it back to 2; without ratios, code
      // 1 turns 2 into 0.5, and any other nonzero code turns 6 into 3.
      if (valid && listed != 1.0) {
        scaled = true;
        for (int32_t i = 0; i < r; ++i) {
          saved[i] = theta[i];
          if (ratios) theta[i] *= listed;
          if (ctx->residualMethod > 1 && ctx->profileScale) {
            int32_t code = ctx->profileScale[i];
            if (code == 1) theta[i] /= listed;
            else if (code != 0) theta[i] /= std::sqrt(listed);
          }
        }
      }
    }
    // anisotropy scale ratios and Matern smoothness must be positive
    for (int32_t s = 0; valid && s < ctx->nCovStructs; ++s) {
      const NrvCovStruct* cs = &ctx->covStructs[s];
      if (cs->code != NRV_COV_SP) continue;
      const int v = cs->hasVariance ? 1 : 0;
      const double* q = theta + cs->parmOffset;
      // The negated comparison rejects a missing value together with zero and negative ones.
      if ((cs->order == NRV_SP_MATERN || cs->order == NRV_SP_MATHSW) && !(q[v + 1] > 0)) valid = false;
      if (cs->order >= NRV_SP_EXPGA && cs->order <= NRV_SP_SPHGA && !(q[v + 1] > 0)) valid = false;
    }
    double f = DBL_MAX;
    if (valid) {
      f = objective(ctx);
      ++evaluated;
      if (f == DBL_MAX || std::isnan(f)) valid = false;
    }
    if (valid) {
      anyValid = true;
      if (ctx->logDetH) {
        // The derivatives callback has to run first, since hessianLogDet reads ctx->hessian.
        nrvSearchCalls.derivatives(ctx);
        logDetH = hessianLogDet(ctx, N);
      }
      if (ctx->numDerivCheck) numericalDerivatives(ctx, f, step);
      // With nstar = 10 and f = 5 this is 18.379 + 5 = 23.379, and the log likelihood is -11.689.
      m2 = ctx->nstar * kLog2Pi + f;
      // On a tie the later point wins. The copy is made before the scaling is undone, so thetaPrev
      // holds the parameters on the scale the objective used, with the residual variance the
      // evaluation left.
      if (m2 <= best) {
        best = m2;
        for (int32_t i = 0; i < N; ++i) ctx->thetaPrev[i] = theta[i];
      }
      logLike = -0.5 * m2;
    } else {
      m2 = logLike = logDetH = qorMissing();
    }
    // The row, the stored grid and the step to the next point all work on the listed values, so
    // the scaling is undone before any of them.
    if (scaled)
      for (int32_t i = 0; i < r; ++i) theta[i] = saved[i];
    if (profile != 0) {
      // A valid point shows the variance left by the evaluation, a point with missing input shows
      // missing, and any other rejected point shows the listed value.
      varianceCell = valid ? theta[r] : (readFailed ? qorMissing() : listed);
      theta[r] = listed;
    }
    if (rec) nrvtput(rec);
    // Tested after the row is written, so the point at which the run was stopped still appears in
    // the table.
    if (ctx->stopCode) break;
    if (store && (int64_t)grid.size() / (N + 1) < points) {
      for (int32_t i = 0; i < N; ++i) grid.push_back(theta[i]);
      // A rejected point still takes a row, with a missing value, so the stored rows stay in step
      // with the points.
      grid.push_back(valid && std::isfinite(m2) ? m2 : qorMissing());
    }
    if (!pdata && !ThetaUpdate(r, theta, pos.data(), ends.data(), values)) break;
  }
  if (group) xvgett(group);
  if (rec) nrvtcls(rec);

  int32_t result = 0;
  if (failed) {
    result = 1;
  } else if (ctx->stopCode) {
    xpmlog(337, 169);
    result = 1;
  } else if (!anyValid) {
    xpmlog(337, 171);
    result = 1;
  }
  if (result) {
    raiseRc(ctx, 108);
  } else {
    // Reached only if at least one point was valid, so thetaPrev holds a point of this search.
    for (int32_t i = 0; i < N; ++i) theta[i] = ctx->thetaPrev[i];
    ctx->m2LogLikeStart = best;
    ctx->oldObjective = best;
    ctx->sigma2 = theta[r];
    int64_t stored = (int64_t)grid.size() / (N + 1);
    // A single point gives nothing to plot. The call comes before the method is set back, so it
    // still sees the raised one.
    if (store && stored > 1) LogLikePlot(ctx, grid.data(), (int32_t)stored);
    if (raised) ctx->residualMethod = 2;
    for (int32_t k = 0; k < q->holdCount && ctx->parmHeld; ++k) {
      // Held parameters are numbered from 1: hold 3 marks parmHeld[2]. Numbers outside 1 to N are
      // ignored.
      int32_t h = q->hold[k];
      if (h >= 1 && h <= N) {
        ctx->parmHeld[h - 1] = 1;
        ctx->holdPresent = 1;
      }
    }
  }
  if (raised && result) ctx->residualMethod = 2;
  finish(ctx, noIter);
  (void)valuesRead;
  return result;
}
