// The saved fit of the iterative influence analysis. A refit rewrites much of
// the context (the iteration state, theta, beta, covb, G, the mixed model
// equations and their solution, the asymptotic covariance, the Kenward-Roger
// matrices, the cross-products); the stages after the analysis read all of
// it, so the whole record and the arrays behind it are saved once and put
// back after every refit.
#include "influence/nrv_influence_refit.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "influence/nrv_influence.h"
#include "qor/effects/levelize_model.h"
#include "state/nrv_context.h"
#include "state/nrv_df_record.h"

static_assert(std::is_trivially_copyable<NrvContext>::value, "the context is saved as bytes");
static_assert(std::is_trivially_copyable<NrvDfRecord>::value, "the df record is saved as bytes");

namespace {

void Keep(InfluenceOptions* o, SavedFitState* s, double** field, int64_t length, bool* ok) {
  if (!*field || length <= 0 || s->arrayCount >= (int32_t)(sizeof s->arrays / sizeof *s->arrays)) return;
  double* copy = static_cast<double*>(InfluenceAlloc(o, 8 * length));
  if (!copy) {
    *ok = false;
    return;
  }
  std::memcpy(copy, *field, sizeof(double) * (size_t)length);
  s->arrays[s->arrayCount++] = {field, length, copy};
}

}  // namespace

int32_t SaveFitState(NrvContext* c, InfluenceOptions* o, SavedFitState* s) {
  bool ok = true;
  s->arrayCount = 0;
  s->imageSize = (int64_t)sizeof(NrvContext);
  s->image = static_cast<unsigned char*>(InfluenceAlloc(o, s->imageSize));
  if (!s->image) return 1;
  std::memcpy(s->image, c, sizeof(NrvContext));
  const int64_t p = c->nFixedColumns;
  const int32_t nAll = c->nCovParmsAll > c->nCovParms ? c->nCovParmsAll : c->nCovParms;
  const int64_t nAsy = c->residualMethod > 1 ? c->nCovParmsAll : c->nCovParms;
  Keep(o, s, &c->theta, nAll, &ok);
  Keep(o, s, &c->thetaPrev, nAll, &ok);
  Keep(o, s, &c->fixedSolution, p, &ok);
  Keep(o, s, &c->solutionCov, c->denseMmeSolution && c->solutionCovSize > c->fixedCovSize ? c->solutionCovSize
                                                                                          : c->fixedCovSize, &ok);
  Keep(o, s, &c->covbUnadjusted, c->fixedCovSize, &ok);
  Keep(o, s, &c->asyCovParms, nAsy * (nAsy + 1) / 2, &ok);
  // The bounds the optimizer works with (the statement's own values are read only).
  if (c->lowerBounds == c->optLower) Keep(o, s, &c->lowerBounds, c->nCovParmsAll + 1, &ok);
  if (c->upperBounds == c->optUpper) Keep(o, s, &c->upperBounds, c->nCovParmsAll + 1, &ok);
  Keep(o, s, &c->gMatrix, c->gDiagonal ? c->nColsZ : c->gPackedSize, &ok);
  Keep(o, s, &c->mmeInverse, c->mmeInverseLen, &ok);
  Keep(o, s, &c->sscpMatrix, c->sscpLength, &ok);
  Keep(o, s, &c->crossprod, c->mmeyPackedSize, &ok);
  const LevelizeModel* m = c->levelizer.model;
  if (m) Keep(o, s, &c->effectDenDf, m->effectCount, &ok);
  s->dfRecordImage = nullptr;
  if (NrvDfRecord* d = c->dfRecord) {
    s->dfRecordImage = static_cast<unsigned char*>(InfluenceAlloc(o, sizeof(NrvDfRecord)));
    if (!s->dfRecordImage) return 1;
    std::memcpy(s->dfRecordImage, d, sizeof(NrvDfRecord));
    if (d->krDerivs)
      for (int64_t k = 0; k < d->krCount; k++) Keep(o, s, &d->krDerivs[k], d->krSize, &ok);
    if (d->krPairs)
      for (int64_t k = 0; k < d->krCount * (d->krCount + 1) / 2; k++) Keep(o, s, &d->krPairs[k], d->krSize, &ok);
  }
  s->excluded = static_cast<uint8_t*>(InfluenceAlloc(o, c->nObsRead > 0 ? c->nObsRead : 1));
  if (!s->excluded) return 1;
  if (c->obsExcluded) std::memcpy(s->excluded, c->obsExcluded, (size_t)c->nObsRead);
  return ok ? 0 : 1;
}

namespace {

// The work arrays of the subject-wise passes: a refit may free and replace
// them (when the fit itself never allocated them), so the image's pointers
// can be stale; the live ones stay.
struct SubjectWork {
  double *blockV, *wY, *wX, *blockDeriv, *wDerivResid, *blockDeriv2, *blockDiag, *wZ, *wXWork, *krStorage,
      *subjResid, *likWork, *likQWork, *tailFactor, *rawLeadKept;
  int64_t blockVCap, tailFactorCap, rawLeadKeptCap, rawLeadRows, rawLeadSubject;
  int16_t allocated;
  explicit SubjectWork(const NrvContext* c)
      : blockV(c->blockV), wY(c->wY), wX(c->wX), blockDeriv(c->blockDeriv), wDerivResid(c->wDerivResid),
        blockDeriv2(c->blockDeriv2), blockDiag(c->blockDiag), wZ(c->wZ), wXWork(c->wXWork), krStorage(c->krStorage),
        subjResid(c->subjResid), likWork(c->likWork), likQWork(c->likQWork), tailFactor(c->mmeTailFactor),
        rawLeadKept(c->rawLeadKept), blockVCap(c->blockVCap), tailFactorCap(c->mmeTailFactorCap),
        rawLeadKeptCap(c->rawLeadKeptCap), rawLeadRows(c->rawLeadRows), rawLeadSubject(c->rawLeadSubject),
        allocated(c->qWorkAllocated) {}
  void putBack(NrvContext* c) const {
    c->blockV = blockV;
    c->wY = wY;
    c->wX = wX;
    c->blockDeriv = blockDeriv;
    c->wDerivResid = wDerivResid;
    c->blockDeriv2 = blockDeriv2;
    c->blockDiag = blockDiag;
    c->wZ = wZ;
    c->wXWork = wXWork;
    c->krStorage = krStorage;
    c->subjResid = subjResid;
    c->likWork = likWork;
    c->likQWork = likQWork;
    c->blockVCap = blockVCap;
    c->qWorkAllocated = allocated;
    // The factor of the equations' block form grows on demand from the work
    // pool too: a restore must not forget an area taken after the image.
    c->mmeTailFactor = tailFactor;
    c->mmeTailFactorCap = tailFactorCap;
    // What the reload keeps describes the utility record as it is now, which
    // the refits may have rewritten since the image.
    c->rawLeadKept = rawLeadKept;
    c->rawLeadKeptCap = rawLeadKeptCap;
    c->rawLeadRows = rawLeadRows;
    c->rawLeadSubject = rawLeadSubject;
  }
};

void RestoreImage(NrvContext* c, const SavedFitState* s) {
  // What the step has logged and must end with stays as it is now.
  const int32_t returnCode = c->stepReturnCode;
  const int16_t missingLogged = c->stageMissingLogged;
  const SubjectWork work(c);
  std::memcpy(static_cast<void*>(c), s->image, sizeof(NrvContext));
  work.putBack(c);
  if (returnCode > c->stepReturnCode) c->stepReturnCode = returnCode;
  c->stageMissingLogged = missingLogged;
  if (c->dfRecord && s->dfRecordImage) std::memcpy(static_cast<void*>(c->dfRecord), s->dfRecordImage, sizeof(NrvDfRecord));
  for (int32_t k = 0; k < s->arrayCount; k++) {
    const SavedArray& a = s->arrays[k];
    if (*a.field) std::memcpy(*a.field, a.values, sizeof(double) * (size_t)a.length);
  }
  if (c->obsExcluded) std::memcpy(c->obsExcluded, s->excluded, (size_t)c->nObsRead);
}

}  // namespace

void RestoreMx(NrvContext* c, const SavedFitState* s) {
  RestoreImage(c, s);
  // The next refit starts where the first did: a profiled residual variance
  // keeps the other parameters as ratios to it.
  if (c->residualMethod < 2 || !c->profileScale || !c->theta) return;
  const double t = c->theta[c->nCovParms];
  if (std::isnan(t) || t <= 0) return;
  for (int32_t i = 0; i < c->nCovParms; i++) {
    if (c->profileScale[i] == 1) c->theta[i] /= t;
    else if (c->profileScale[i] != 0) c->theta[i] /= std::sqrt(t);
  }
}

void RestoreMxFinal(NrvContext* c, const SavedFitState* s) { RestoreImage(c, s); }
