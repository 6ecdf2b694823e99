// The PRIOR statement's driver: options, the Posterior and Prior tables, the
// density and matrix data sets, the fit's state for repeated evaluation,
// the set-up and the sampling loop, and the restore of the converged fit.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "estimation/nrv_estimation.h"
#include "tables/nrv_table_helpers.h"
#include "posterior/nrv_post_run.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

namespace {

QorDataSet* dataSetOf(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present ? static_cast<QorDataSet*>(o->ref) : nullptr;
}

// "library.member" of a data set into a blank-padded cell of width bytes.
void dataSetName(QorDataSet* ds, char* cell, int32_t width) {
  char lib[9] = {0}, mem[33] = {0};
  xoinfo(ds, QOR_INFO_LIBRARY, lib);
  xoinfo(ds, QOR_INFO_MEMBER, mem);
  int32_t ll = 8, ml = 32;
  while (ll > 0 && (lib[ll - 1] == ' ' || lib[ll - 1] == 0)) --ll;
  while (ml > 0 && (mem[ml - 1] == ' ' || mem[ml - 1] == 0)) --ml;
  char text[64];
  int len = std::snprintf(text, sizeof text, "%.*s.%.*s", ll, lib, ml, mem);
  std::memcpy(cell, text, len < width ? len : width);
}

void messageText(char* cell, int32_t width, int32_t number) {
  char buf[128];
  int64_t len = xpmstr(buf, sizeof buf, 337, number);
  if (len > width) len = width;
  if (len > 0) std::memcpy(cell, buf, (size_t)len);
}

void posteriorTable(NrvPostRun* run, QorDataSet* data, QorDataSet* mdata) {
  NrvContext* ctx = run->w.ctx;
  NrvTableRec* t = ctx->tableRec;
  if (!t) return;
  char descr[25], value[40];
  nrvtsu(t, nullptr, 600, "Posterior", 0);
  nrvtas(t, 25, descr, 12, "Descr");
  nrvtas(t, 40, value, 13, "Value");
  nrvtini(t);
  nrvtout(t, "Anvo.Norva.Posterior");
  auto row = [&](int32_t label, auto fill) {
    std::memset(descr, ' ', sizeof descr);
    std::memset(value, ' ', sizeof value);
    messageText(descr, 25, label);
    fill();
    nrvtput(t);
  };
  row(571, [&] {
    if (run->w.priorKind == nrvPriorData && data)
      dataSetName(data, value, 40);
    else
      messageText(value, 40, run->w.priorKind == nrvPriorFlat ? 603 : 602);
  });
  if (mdata) row(604, [&] { dataSetName(mdata, value, 40); });
  if (run->tdata) row(605, [&] { dataSetName(run->tdata, value, 40); });
  if (run->bdata) row(617, [&] { dataSetName(run->bdata, value, 40); });
  row(606, [&] { messageText(value, 40, 606 + run->alg); });
  row(615, [&] {
    char b[48];
    int len = std::snprintf(b, sizeof b, "%g", run->nSample);
    std::memcpy(value, b, len < 40 ? len : 40);
  });
  row(616, [&] {
    char b[48];
    int len = std::snprintf(b, sizeof b, "%ld", (long)ctx->priorSeed);
    std::memcpy(value, b, len < 40 ? len : 40);
  });
  nrvtcls(t);
}

void priorTable(NrvPostRun* run, int32_t K) {
  nrvPostDensityTable(run->w.ctx, "Prior", "Anvo.Norva.Prior", run->w.priorDens, run->w.priorCount, K, false);
}

double option(const ParsedStatement* s, int k, double absent) { return nrvNum(s, k, absent); }

// A method-of-moments fit never evaluates the likelihood: the sampler needs
// the restricted one, evaluated the way a REML fit of the model evaluates
// it. The moments analysis leaves the fixed-effects sweep to itself (after
// a negative estimate) and drops the log determinant of X'V^-1X; the passes
// reload the crossproducts as accumulated, before any sweep of the moments.
struct MomentsSettings {
  int16_t skipXpxSweep, skipXpxSweep2, xpxKept, remlTerm;
  int32_t xSweepByPd;
};

MomentsSettings momentsSettings(const NrvContext* ctx) {
  return {ctx->skipXpxSweep, ctx->skipXpxSweep2, ctx->xpxKept, ctx->remlTerm, ctx->xSweepByPd};
}

// The settings go back after the sampling: the stages of the next BY group
// find them as the moments analysis left them.
void restoreMomentsSettings(NrvContext* ctx, const MomentsSettings& m) {
  ctx->skipXpxSweep = m.skipXpxSweep;
  ctx->skipXpxSweep2 = m.skipXpxSweep2;
  ctx->xSweepByPd = m.xSweepByPd;
  ctx->xpxKept = m.xpxKept;
  ctx->remlTerm = m.remlTerm;
}

void momentsSwitchOver(NrvContext* ctx) {
  if (ctx->typeMethod < 1 || ctx->typeMethod > 3) return;
  ctx->skipXpxSweep = 0;
  ctx->skipXpxSweep2 = 0;
  ctx->xSweepByPd = 0;
  ctx->xpxKept = 0;
  ctx->remlTerm = 1;
  if (ctx->crossprodCopy && ctx->utRaw && ctx->mmeyPackedSize > 0)
    nrvutWrite(ctx, NRV_UT_RAW, 0, ctx->crossprodCopy, ctx->mmeyPackedSize * 8);
}

}  // namespace

void nrvPostDensityTable(NrvContext* ctx, const char* name, const char* path, const NrvDensityRec* recs,
                         int32_t count, int32_t K, bool numbered) {
  NrvTableRec* t = ctx->tableRec;
  if (!t) return;
  std::vector<double> cells(K + 1);
  char type[10];
  double number = 0;
  nrvtsu(t, nullptr, 584, name, 0);
  if (numbered) nrvtad(t, &number, 589, "Density");
  nrvtas(t, 10, type, 587, "Type");
  for (int32_t k = 0; k < K; ++k) {
    char col[16];
    std::snprintf(col, sizeof col, "Parm%d", k + 1);
    nrvtadg(t, &cells[k], nullptr, 588, k + 1, col, "Parm");
  }
  nrvtini(t);
  nrvtout(t, path);
  static const char* names[] = {"", "ig", "n", "t", "iw"};
  for (int32_t r = 0; r < count; ++r) {
    const NrvDensityRec& d = recs[r];
    number = r + 1;
    std::memset(type, ' ', sizeof type);
    std::memcpy(type, names[d.type], std::strlen(names[d.type]));
    for (int32_t k = 0; k < K; ++k) cells[k] = k < d.valueCount ? d.values[k] : qorMissing();
    nrvtput(t);
  }
  nrvtcls(t);
}

int32_t nrvPostStart(NrvContext* ctx, ParsedStatement* s, NrvPostRun& run) {
  NrvPostWork* w = &run.w;
  w->ctx = ctx;
  w->posterior = Posterior;
  w->fitObjective = nrvf;
  w->fitDerivatives = nrvgh;
  run.stmt = s;
  momentsSwitchOver(ctx);

  // Dimensions and the structures the sampler knows.
  const int32_t c = ctx->nCovParms;
  const bool profiled = ctx->residualMethod >= 2;
  const int32_t n = profiled ? c + 1 : c;
  run.n = n;
  run.Q = n - 1;
  if (n <= 0) return 1;
  for (int32_t k = 0; k < ctx->nCovStructs; ++k) {
    const int32_t code = ctx->covStructs[k].code;
    // The sampler's base densities and effect draws know variances and
    // unstructured blocks only: a sample asked for under another structure
    // cannot be drawn, and the step ends as one whose request failed.
    if (code != NRV_COV_VC && code != NRV_COV_UN && !nrvPostVarianceBlock(ctx->covStructs[k])) {
      xpmlog(337, 501);
      xexit(QOR_RC_ERROR, 0);
    }
    if (code == NRV_COV_UN && !ctx->allowTypeUn) {
      xpmlog(337, 502);
      return 1;
    }
  }
  run.fitScale = nrvPostResidualScale(ctx);
  if (std::isnan(run.fitScale) || run.fitScale < ctx->residVarMin) {
    xpmlog(337, 505);
    return 1;
  }
  if (2.0 * n * n > 9007199254740992.0 || 16.0 * n * n > 18446744073709551616.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
  // The fit's estimate, kept for the restore.
  ctx->postThetaSaved = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)n));
  if (profiled) ctx->theta[c] = run.fitScale;
  std::memcpy(ctx->postThetaSaved, ctx->theta, 8 * (size_t)n);
  run.theta0 = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)n));
  std::memcpy(run.theta0, ctx->theta, 8 * (size_t)n);
  w->point = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)n));
  w->clampBound = 5.643803094122264e+102 / ((double)n * n);
  w->optCount = n;
  w->convTol = 0.000001;

  // Options.
  w->priorKind = (int32_t)option(s, 1, 1);
  const int32_t nNs = nrvListCount(s, 4);
  const double* ns = nrvNumbers(s, 4);
  run.nSample = nNs > 0 && ns ? ns[0] : 1000;
  run.alg = (int32_t)option(s, 10, 3);
  if (n == 1 && run.alg == nrvAlgIndChain) run.alg = nrvAlgImportance;
  run.sFactor = option(s, 9, 2);
  w->searchPoints = (int32_t)option(s, 12, 20);
  if (w->searchPoints < 2) {
    xpmlog(337, 530);
    xexit(QOR_RC_ERROR, 0);
  }
  run.haveLogRBound = nrvHas(s, 15);
  run.logBound = option(s, 15, 0);
  run.logNoteEvery = option(s, 16, 0);
  run.maxIter = (int32_t)option(s, 20, 100);
  run.startMin = option(s, 23, 0.01);
  run.acceptLow = option(s, 25, 0.01);
  run.acceptMin = (int32_t)option(s, 28, 100);
  run.fuzz = option(s, 27, 0.00001);
  run.scale = option(s, 36, 1);
  run.trans = (int32_t)option(s, 37, 1);
  w->printIter = (int32_t)option(s, 18, 0);
  run.oneChain = nrvBit(s, 1);
  run.vcdf = nrvBit(s, 2);
  run.printTrans = nrvBit(s, 3);
  w->printSearch = nrvBit(s, 4);
  run.out = dataSetOf(s, 33);
  run.tdata = dataSetOf(s, 17);
  run.bdata = dataSetOf(s, 14);
  QorDataSet* data = dataSetOf(s, 2);
  QorDataSet* mdata = dataSetOf(s, 13);
  QorDataSet* ptdata = dataSetOf(s, 24);
  if (w->priorKind == nrvPriorData && !data) w->priorKind = nrvPriorJeffreys;
  const bool rejectionType = run.alg == nrvAlgRejection || run.alg == nrvAlgImportance;

  // Progress notes: the PROC LOGNOTE switch is consumed here.
  run.progress = ctx->logNote || run.logNoteEvery != 0;
  ctx->logNote = 0;
  if (run.progress) {
    xpmlog(337, 513);
    if (run.logNoteEvery == 0) run.logNoteEvery = rejectionType ? 1000 : 100;
  }

  QorDataSet* input = nrvInputDataSet(&ctx->levelizer);
  const struct {
    QorDataSet* ds;
    const char* text;
  } byChecks[] = {{data, "PRIOR DATA="}, {run.bdata, "BDATA="}, {run.tdata, "TDATA="}};
  for (const auto& b : byChecks)
    if (b.ds && input && xbylist(input, b.ds) != 0) xpmlog(337, 314, b.text);

  posteriorTable(&run, data, mdata);

  int32_t maxBlock = n;
  if (w->priorKind == nrvPriorData) {
    const int32_t K = ReadDen(w, data, input, 0);
    AllocDenPrior(ctx, w);
    nrvPostScratch(w, n, n > K ? n : K);
    CalcDenPrior(ctx, w);
    w->priorTheta = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)n));
    priorTable(&run, K);
  }
  if (ptdata) {
    double* area = static_cast<double*>(nrvPostAlloc(ctx, 8 * ((int64_t)n + (int64_t)n * n)));
    std::vector<int32_t> index(n + 1);
    std::vector<double> row(n + 1);
    ReadData(ctx, ptdata, "PTDATA=", input, n, 0, index.data(), row.data(), area + n);
    w->priorPoint = area;
    w->priorTransform = area + n;
  }
  if (run.bdata) {
    const int32_t K = ReadDen(w, run.bdata, input, 1);
    if (K > maxBlock) maxBlock = K;
    w->baseFromData = 1;
    AllocDenBase(ctx, w);
  }
  // The fixed effects' information of MDATA=: a covariance and, in its last
  // row, a mean; swept to information form once.
  const int32_t p = ctx->nFixedColumns;
  if (mdata && p > 0) {
    const int64_t size = (int64_t)(p + 1) * (p + 2) / 2;
    run.mdata = static_cast<double*>(nrvPostAlloc(ctx, 8 * size));
    std::vector<int32_t> index(p + 1);
    std::vector<double> row(p + 1), work(2 * (size_t)(p + 1));
    ReadData(ctx, mdata, "MDATA=", input, p, 1, index.data(), row.data(), run.mdata);
    // The sampler draws the intercept of the shifted response.
    if (!qorIsMissing(run.mdata[(int64_t)p * (p + 1) / 2])) run.mdata[(int64_t)p * (p + 1) / 2] -= ctx->responseShift;
    std::vector<char> status(p + 1, '0');
    nrvhkswp(ctx, run.mdata, 0, p, p + 1, status.data(), ctx->singularTol, work.data(), work.data() + p + 1, nullptr,
             1);
  }
  if (!w->info) nrvPostScratch(w, n, maxBlock);
  w->optParms = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)n));
  w->gradient = static_cast<double*>(nrvPostAlloc(ctx, 8 * (int64_t)n));
  w->hessian = static_cast<double*>(nrvPostAlloc(ctx, 8 * ((int64_t)n * (n + 1) / 2)));
  return 0;
}

void nrvPostRunSampler(NrvContext* ctx, NrvPostRun& run) {
  const int32_t n = run.n;

  // The fit evaluates at any parameter vector, without tables or notes:
  // the residual variance is an explicit parameter (mode 3).
  const int32_t savedMode = ctx->residualMethod;
  const int32_t savedState = ctx->iterState;
  const int16_t savedFinal = ctx->finalPass;
  // What an evaluation leaves in the context, put back with theta.
  const double savedSigma2 = ctx->sigma2, savedObjective = ctx->objective;
  const double savedP[3] = {ctx->p1, ctx->p2, ctx->p3};
  const double savedLogDetG = ctx->logDetG;
  const int32_t savedResidDf = ctx->residDf, savedStop = ctx->stopCode, savedSubject = ctx->currentSubject;
  const int64_t savedEvals = ctx->funcEvalCount;
  double* const savedGradient = ctx->gradient;
  if (savedMode == 2) ctx->residualMethod = 3;
  ctx->posteriorSampling = 1;
  ctx->finalPass = 0;
  if (run.progress) xpmlog(337, 515);

  nrvPostSetup(&run);
  if (!run.stopped) nrvPostSample(&run);

  // Restore the converged fit.
  std::memcpy(ctx->theta, ctx->postThetaSaved, 8 * (size_t)n);
  ctx->residualMethod = savedMode;
  ctx->iterState = savedState;
  ctx->finalPass = savedFinal;
  ctx->sigma2 = savedSigma2;
  ctx->objective = savedObjective;
  ctx->p1 = savedP[0];
  ctx->p2 = savedP[1];
  ctx->p3 = savedP[2];
  // The bound search stops its optimizer and the derivative passes move
  // the gradient area: the next BY group must find the fit's own values.
  ctx->logDetG = savedLogDetG;
  ctx->residDf = savedResidDf;
  ctx->stopCode = savedStop;
  ctx->currentSubject = savedSubject;
  ctx->funcEvalCount = savedEvals;
  ctx->gradient = savedGradient;
  ctx->derivsCurrent = 0;
  ctx->posteriorSampling = 0;
}

extern "C" int32_t nrvpost(NrvContext* ctx) {
  ParsedStatement* s = nullptr;
  nrvfst("PRIOR", &s);
  NrvPostRun run{};
  const MomentsSettings moments = momentsSettings(ctx);
  if (nrvPostStart(ctx, s, run) == 0) nrvPostRunSampler(ctx, run);
  restoreMomentsSettings(ctx, moments);
  return 0;
}
