/*
 * Builds the state the likelihood passes run on from in-memory subjects, and recomputes the
 * objective with dense matrices as a reference. The arrays hang off one shared context but are
 * owned by the fixture, so the fixture has to outlive every pass. Structures, subjects and p come
 * first, then prepare, then the evaluations, which call load once per subject as the passes ask
 * for it. subjectVs uses the same load to extract each V, which denseObjective can turn into the
 * value to compare with.
 */
#include "lik_fixture.h"

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstring>

#include "../norva_cov/dense_ref.h"
#include "covariance/nrv_vmatrix.h"
#include "likelihood/nrv_lik_util.h"

namespace liktest {

// Reads p, crossproducts and the subject list to size everything, so a longer subject or another
// column added afterwards needs a new call.
void LikFixture::prepare(int form, int method, int profile, bool diagonalG) {
  NrvContext* c = cov.ctx();
  cov.publishStructures();
  bool haveG = false;
  for (int s = 0; s < c->nCovStructs; ++s) {
    if (c->covStructs[s].residualSide) {
      // Keeps the first residual-side structure only; load serves this one and all that follow it.
      if (rIndex < 0) rIndex = s;
    } else {
      haveG = true;
    }
  }
  if (haveG) {
    cov.setupG(diagonalG);
  } else {
    // Without a G the sizes are zero, yet the pointers still refer to real storage.
    c->nColsZ = 0;
    c->gPackedSize = 0;
    c->gMatrix = doubles(1);
    c->gDeriv = doubles(1);
    c->gDeriv2 = doubles(1);
    c->mmeRow = doubles(1);
    c->gPivotFlags = chars(1);
    c->gRootExtent = reinterpret_cast<int32_t*>(doubles(1));
    c->singcholTol = 1e-12;
  }
  const int q = c->nColsZ, k = c->nCovParms;
  // The copy has one slot beyond the k parameters, and the context is pointed at it only after
  // push_back, which could move the storage. Tests change parameters through theta().
  theta_.assign(cov.theta(), cov.theta() + k);
  theta_.push_back(0.0);
  c->theta = theta_.data();
  c->fitForm = form;
  c->estMethod = method;
  c->residualMethod = profile;
  c->nCovParmsAll = profile >= 2 ? k + 1 : k;
  c->nFixedColumns = p;
  c->nSubjects = (int)subjects.size();
  int m = 0, nObs = 0;
  for (const Subject& s : subjects) {
    m = std::max(m, s.n());
    nObs += s.n();
  }
  c->maxObsPerSubject = m;
  c->nObsUsed = nObs;
  // Offset of the y row in the packed lower triangle of [X y]. With p = 4 it is 10, and the whole
  // triangle has 15 elements: 10 for X'X, 4 for y'X and 1 for y'y.
  c->xpxYRow = (int64_t)p * (p + 1) / 2;
  c->xpxSize = (int64_t)(p + 1) * (p + 2) / 2;
  c->fixedCovSize = c->xpxYRow;
  c->hessSize = (int64_t)k * (k + 1) / 2;
  c->nColsMme = p + q;
  c->mmeOrderY = p + q + 1;
  c->mmePackedSize = (int64_t)(p + q + 1) * (p + q + 2) / 2;
  c->mmeyPackedSize = c->mmePackedSize;
  c->remlTerm = method == 0 ? 1 : 0;
  c->iterate = 1;
  c->needGradient = 1;
  c->needHessian = 1;
  c->maxFunc = 1 << 30;
  c->npdNoteIteration = -1;
  c->xpxV = doubles(c->xpxSize);
  c->sweepStatus = chars(p + 1);
  c->savedSweepStatus = chars(p + 1);
  // As if the first iteration had found X of full rank.
  for (int j = 0; j < p; ++j) c->savedSweepStatus[j] = '1';
  c->iteration = 1;
  c->fixedSolution = doubles(p);
  c->xpxRoot = doubles(c->xpxSize);
  c->empiricalRow = doubles(p + q + 1);
  c->yvxRow = doubles(p + 1);
  c->empiricalXpx = doubles(c->xpxYRow);
  c->mmeXpx = doubles(c->mmePackedSize);
  for (double** a : {&c->gradTrace, &c->gradQuad, &c->gradReml}) *a = doubles(k);
  for (double** a : {&c->hessTrace, &c->hessQuad, &c->hessReml, &c->hess2add}) *a = doubles(c->hessSize);
  c->derivResidX = doubles((size_t)k * p);
  c->derivXpx = doubles((size_t)k * c->xpxYRow);
  i_.emplace_back(k + 1, 0);
  c->parmSide = i_.back().data();
  for (int j = 0; j < k; ++j) {
    NrvCovStruct* owner = nullptr;
    // The last structure starting at or before j owns it, which relies on ascending offsets: with
    // offsets 0 and 3, parameter 2 belongs to the first and parameter 3 to the second.
    for (int s = 0; s < c->nCovStructs; ++s)
      if (c->covStructs[s].parmOffset <= j) owner = &c->covStructs[s];
    c->parmSide[j] = owner && owner->residualSide ? 1 : 0;
  }
  // Filled with zero bytes rather than through chars(), whose '0' characters are nonzero and would
  // read as held.
  c_.emplace_back(k + 1, 0);
  c->parmHeld = reinterpret_cast<uint8_t*>(c_.back().data());
  i_.emplace_back(k + 1, 1);
  c->profileScale = i_.back().data();
  c->optWork = doubles(4 * (k + 1));
  c->zVy = doubles(q);
  c->zVx = doubles((size_t)q * p);
  c->zVz = doubles(c->gPackedSize);
  c->mMatrix = doubles(c->gPackedSize);
  c->crossWork = doubles((size_t)q * p);
  c->zDerivSlots = k;
  c->zDerivResid = doubles((size_t)k * q);
  c->zDerivZ = doubles((size_t)k * c->gPackedSize);
  c->zDerivX = doubles((size_t)k * q * p);
  c->noRDerivInSubject = chars(k);
  c->subjNameLen = 20;
  c->subjNameBuf = chars(20);
  // The passes size their own work arrays on the first call.
  c->blockV = nullptr;
  c->blockVCap = 0;
  c->blockDeriv2 = nullptr;
  c->qWorkAllocated = 0;
  c_.emplace_back(k + 1, 0);
  c->derivZero = c_.back().data();
  c->mmeYRow = (int64_t)(p + q) * (p + q + 1) / 2;
  // The work areas of the elimination, for the equations of either form.
  if (crossproducts || q > 0) {
    // Replaces the shorter mmeRow, empiricalRow and sweepStatus set above; the rows here span X, Z
    // and y together.
    const int64_t nY = p + q + 1;
    c->mmeZRows = doubles((size_t)(q * nY + q * (p + 1)));
    c->mmeRow = doubles((size_t)(nY + q));
    c->empiricalRow = doubles((size_t)(nY + c->nColsMme + 1));
    c->sweepStatus = chars((size_t)nY);
    c->randSolution = doubles((size_t)subjects.size() * q);
    c->subjMStore = doubles((size_t)subjects.size() * c->gPackedSize);
    c->subjCrossStore = doubles((size_t)subjects.size() * q * p);
  }
}

// Hands out pointers into the subject's own vectors, so they must not be resized while a pass is
// using them.
void LikFixture::load(NrvContext* c, int s) {
  Subject& sub = subjects[s];
  const int n = sub.n();
  // Defaults are stored in the subject on its first load and reused after that.
  if (sub.blocks.empty()) sub.blocks = {n};
  if (sub.present.empty()) {
    sub.present.assign(n, 1);
    sub.position.resize(n);
    for (int i = 0; i < n; ++i) sub.position[i] = i;
  }
  c->xRows = sub.x.data();
  c->yValues = sub.y.data();
  c->zRows = sub.z.empty() ? nullptr : sub.z.data();
  c->subjGivenResid = sub.given.empty() ? nullptr : sub.given.data();
  c->nObsLoaded = n;
  c->nBlocks = (int)sub.blocks.size();
  c->blockUsedCounts = sub.blocks.data();
  // Without weights the pointer keeps its previous value, so give weights to all subjects or to
  // none; the same goes for the POM means.
  if (!sub.w.empty()) c->weights = sub.w.data();
  if (!sub.pom.empty()) c->pomMeans = sub.pom.data();
  if (crossproducts) {
    const int p0 = p, q = c->nColsZ, nY = p + q + 1;
    // Cleared for each subject because the products below are added up. With p = 2 and q = 2, y is
    // row 4 and y'y lands in element 14.
    std::fill(c->mmeXpx, c->mmeXpx + c->mmePackedSize, 0.0);
    std::vector<double> row((size_t)nY);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p0; ++j) row[j] = sub.x[(size_t)i * p0 + j];
      for (int j = 0; j < q; ++j) row[p0 + j] = sub.z[(size_t)i * q + j];
      row[p0 + q] = sub.y[i];
      for (int a = 0; a < nY; ++a)
        for (int b = 0; b <= a; ++b) c->mmeXpx[a * (a + 1) / 2 + b] += row[a] * row[b];
    }
  }
  if (rIndex >= 0) {
    for (int st = rIndex; st < c->nCovStructs; ++st) {
      NrvCovStruct* cs = &c->covStructs[st];
      cs->obsPresent = sub.present.data();
      cs->obsIndex = sub.position.data();
      if (!sub.coords.empty()) cs->coordValues = sub.coords.data();
    }
  }
}

double LikFixture::objective() {
  int32_t rc = evaluateObjective(ctx(), loader());
  return rc ? DBL_MAX : ctx()->objective;
}

void LikFixture::derivatives(std::vector<double>* g, std::vector<double>* h) {
  NrvContext* c = ctx();
  evaluateDerivatives(c, loader());
  const int k = c->nCovParms;
  g->assign(k, 0.0);
  h->assign(c->hessSize, 0.0);
  // The REML part counts only when remlTerm is set, so under ML the contents of gradReml and
  // hessReml don't matter.
  for (int j = 0; j < k; ++j) (*g)[j] = c->gradTrace[j] + c->gradQuad[j] + (c->remlTerm ? c->gradReml[j] : 0.0);
  for (int64_t j = 0; j < c->hessSize; ++j)
    (*h)[j] = c->hessTrace[j] + c->hessQuad[j] + (c->remlTerm ? c->hessReml[j] : 0.0);
}

// Can be called again: the pointer lists are rebuilt over new zeroed arrays. Pair (k, l) with l <=
// k sits at k(k+1)/2 + l, so K = 2 gives three pair matrices.
void LikFixture::attachKr(int K, bool pairs, int order) {
  NrvContext* c = ctx();
  kr_.krOrder = order > 0 ? order : p;
  kr_.krSize = kr_.krOrder * (kr_.krOrder + 1) / 2;
  kr_.krCount = K;
  firstPtr_.clear();
  pairPtr_.clear();
  for (int k = 0; k < K; ++k) firstPtr_.push_back(doubles(kr_.krSize));
  if (pairs)
    for (int k = 0; k < K * (K + 1) / 2; ++k) pairPtr_.push_back(doubles(kr_.krSize));
  kr_.krDerivs = firstPtr_.data();
  kr_.krPairs = pairs ? pairPtr_.data() : nullptr;
  c->dfRecord = &kr_;
}

// Inverts X'V^-1X outright, so X needs full column rank.
DenseObjective denseObjective(const std::vector<std::vector<std::vector<double>>>& V,
                              const std::vector<Subject>& subjects, int p, bool reml, bool profiled) {
  using covtest::Dense;
  Dense XtVX(p, std::vector<double>(p, 0.0));
  std::vector<double> XtVy(p, 0.0);
  double ld = 0.0, yVy = 0.0;
  int N = 0;
  std::vector<Dense> inverses;
  for (size_t s = 0; s < subjects.size(); ++s) {
    const Subject& sub = subjects[s];
    int n = sub.n();
    N += n;
    double l = 0.0;
    Dense Vi = covtest::inverse(V[s], &l);
    ld += l;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double v = Vi[i][j];
        yVy += sub.y[i] * v * sub.y[j];
        for (int a = 0; a < p; ++a) {
          XtVy[a] += sub.x[i * p + a] * v * sub.y[j];
          for (int b = 0; b < p; ++b) XtVX[a][b] += sub.x[i * p + a] * v * sub.x[j * p + b];
        }
      }
  }
  double ldx = 0.0;
  Dense C = covtest::inverse(XtVX, &ldx);
  // y'V^-1y less the part explained by the fixed effects equals r'V^-1r, without forming the
  // residuals.
  double q = yVy;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) q -= XtVy[a] * C[a][b] * XtVy[b];
  int nstar = reml ? N - p : N;
  DenseObjective out{};
  if (profiled) {
    // With the variance at q / nstar the quadratic form becomes nstar. Scaling V adds N
    // log(sigma2), and under REML log|X'V^-1X| gives back p log(sigma2), hence the factor nstar =
    // N - p.
    out.sigma2 = q / nstar;
    out.value = nstar * std::log(out.sigma2) + ld + nstar + (reml ? ldx : 0.0);
  } else {
    // V already carries the residual variance here, so there is none to report.
    out.sigma2 = NAN;
    out.value = ld + q + (reml ? ldx : 0.0);
  }
  return out;
}

std::vector<std::vector<std::vector<double>>> subjectVs(LikFixture& fx) {
  NrvContext* c = fx.ctx();
  std::vector<std::vector<std::vector<double>>> out;
  int keepForm = c->fitForm;
  for (size_t s = 0; s < fx.subjects.size(); ++s) {
    fx.load(c, (int)s);
    // nrvvmat assembles R over the blocks and adds Z G Z' when there is a G.
    c->fitForm = c->nColsZ > 0 ? 2 : 0;
    c->curBlock = 0;
    nrvvmat(c);
    // Unpacked into a separate matrix before the next subject overwrites blockV.
    out.push_back(covtest::unpack(c->blockV, c->nObsLoaded));
  }
  // Puts back the form changed in the loop, and marks the covariance cache stale so that later
  // passes don't rely on what this loop left.
  c->fitForm = keepForm;
  c->covCacheStale = 1;
  return out;
}

}  // namespace liktest
