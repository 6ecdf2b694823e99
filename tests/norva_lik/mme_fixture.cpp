/*
 * Builds small subjects, points an NrvContext at work areas owned by the fixture, and runs nrvw
 * and nrvwd over the subjects one at a time. The context is shared state: load puts one subject's
 * weighted crossproduct into it and has to come before that subject's nrvw call. The ref functions
 * go another way, through V = Z G Z' + R and dense inverses. sweepFixedDensely overwrites xpxV,
 * while objective reads it unswept, so objective belongs after a likelihood pass and before the
 * sweep.
 */
#include "mme_fixture.h"

#include <cmath>
#include <cstring>

#include "covariance/nrv_gmatrix.h"
#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

namespace mmetest {

using covtest::inverse;
using covtest::multiply;
using covtest::transpose;

// One generator serves the subjects in turn, so adding or reordering a next() call changes the
// data after it. With count 3 and n 5 the subjects have 5, 6 and 5 rows.
std::vector<Subject> makeSubjects(int count, int n, int p, int q, unsigned seed, double rScale) {
  std::vector<Subject> out((size_t)count);
  mmetest::Draws next{seed * 2654435761u + 12345u};
  for (int s = 0; s < count; ++s) {
    Subject& sb = out[(size_t)s];
    sb.n = n + (s % 2);  // unequal sizes
    for (int k = 0; k < sb.n; ++k) {
      double t = k + 0.5 * next();
      for (int j = 0; j < p; ++j) sb.X.push_back(j == 0 ? 1.0 : std::pow(t, j) + next());
      for (int i = 0; i < q; ++i) sb.Z.push_back(i == 0 ? 1.0 : (i % 2 ? t : next() - 0.5));
      sb.y.push_back(10.0 + 0.8 * t + 2.0 * (next() - 0.5) + 0.3 * s);
      // With a positive rScale, r is at least half of it, so the later 1 / r and log r are finite.
      sb.r.push_back(rScale * (0.5 + next()));
    }
  }
  return out;
}

// The context receives raw data() pointers, so the fixture must outlive their use, and a vector
// resized later needs its pointer set again.
MmeFixture::MmeFixture(covtest::CovFixture& fx, int p, std::vector<Subject> subjects, bool denseAreas)
    : ctx_(fx.ctx()), fx_(fx), p_(p), subj_(std::move(subjects)) {
  NrvContext* c = ctx_;
  q_ = c->nColsZ;
  const int64_t nY = p_ + q_ + 1, h = c->gPackedSize, S = (int64_t)subj_.size();
  c->fitForm = 1;
  c->nFixedColumns = p_;
  c->mmeOrderY = (int32_t)nY;
  // Symmetric matrices are packed lower triangles by rows, entry (a, b) at a(a+1)/2 + b. With p =
  // 2 and q = 2, nY is 5, the packed size 15 and the y row starts at 10; in xpxV it starts at 3.
  c->mmePackedSize = nY * (nY + 1) / 2;
  c->mmeyPackedSize = c->mmePackedSize;
  c->mmeYRow = (int64_t)(p_ + q_) * (p_ + q_ + 1) / 2;
  c->xpxYRow = (int64_t)p_ * (p_ + 1) / 2;
  c->xpxSize = (int64_t)(p_ + 1) * (p_ + 2) / 2;
  c->nSubjects = (int32_t)S;
  c->nColsMme = (int32_t)(p_ + S * q_);
  c->singcholTol = 1e-12;
  int32_t n = 0;
  double logW = 0.0;
  for (const Subject& sb : subj_) {
    n += sb.n;
    for (double r : sb.r) logW -= std::log(r);
  }
  c->nObsUsed = n;
  c->logWeightSum = logW;  // the data pass's sum of log weights, W = R^-1
  // A zero d removes the areas that grow with the square of q. The extra element in the sizes
  // keeps data() pointing at an element even when q or d is 0.
  const int64_t d = denseAreas ? 1 : 0;
  mmeXpx_.assign((size_t)(d * c->mmePackedSize) + 1, 0.0);
  xpxV_.assign((size_t)c->xpxSize, 0.0);
  mMatrix_.assign((size_t)(d * h) + 1, 0.0);
  zRows_.assign((size_t)(d * (q_ * nY + q_ * (p_ + 1))) + 1, 0.0);
  mmeRow_.assign((size_t)(nY + q_) + 1, 0.0);
  empRow_.assign((size_t)(nY + c->nColsMme + 1) + 1, 0.0);
  status_.assign((size_t)nY + 1, '0');
  zVy_.assign((size_t)q_ + 1, 0.0);
  zVx_.assign((size_t)(q_ * p_) + 1, 0.0);
  zVz_.assign((size_t)(d * h) + 1, 0.0);
  randSol_.assign((size_t)(S * q_) + 1, 0.0);
  mStore_.assign((size_t)(d * S * h) + 1, 0.0);
  crossStore_.assign((size_t)(S * q_ * p_) + 1, 0.0);
  crossWork_.assign((size_t)(q_ * p_) + 1, 0.0);
  beta_.assign((size_t)p_ + 1, 0.0);
  xpxRoot_.assign((size_t)c->xpxSize, 0.0);
  empXpx_.assign((size_t)c->xpxYRow + 1, 0.0);
  c->mmeXpx = mmeXpx_.data();
  c->xpxV = xpxV_.data();
  c->mMatrix = mMatrix_.data();
  c->mmeZRows = zRows_.data();
  c->mmeRow = mmeRow_.data();
  c->empiricalRow = empRow_.data();
  yvxRow_.assign((size_t)nY + 1, 0.0);
  c->yvxRow = yvxRow_.data();
  c->sweepStatus = status_.data();
  c->zVy = zVy_.data();
  c->zVx = zVx_.data();
  c->zVz = zVz_.data();
  c->randSolution = randSol_.data();
  c->subjMStore = mStore_.data();
  c->subjCrossStore = crossStore_.data();
  c->crossWork = crossWork_.data();
  c->fixedSolution = beta_.data();
  c->xpxRoot = xpxRoot_.data();
  c->empiricalXpx = empXpx_.data();
  // Derivative accumulators.
  const int64_t cp = c->nCovParms, H = cp * (cp + 1) / 2;
  c->hessSize = H;
  for (auto& g : grad_) g.assign((size_t)cp + 1, 0.0);
  for (auto& hh : hess_) hh.assign((size_t)H + 1, 0.0);
  for (auto& a : aux_) a.assign((size_t)H + 1, 0.0);
  hess2add_.assign((size_t)H + 1, 0.0);
  derivResidX_.assign((size_t)(cp * p_) + 1, 0.0);
  derivXpx_.assign((size_t)(cp * c->xpxYRow) + 1, 0.0);
  rSide_.assign((size_t)cp + 1, 0);
  c->gradTrace = grad_[0].data();
  c->gradQuad = grad_[1].data();
  c->gradReml = grad_[2].data();
  c->hessTrace = hess_[0].data();
  c->hessQuad = hess_[1].data();
  c->hessReml = hess_[2].data();
  c->hessAux1 = aux_[0].data();
  c->hessAux2 = aux_[1].data();
  c->hess2add = hess2add_.data();
  c->derivResidX = derivResidX_.data();
  c->derivXpx = derivXpx_.data();
  c->parmSide = rSide_.data();
  c->needGradient = 1;
  c->needHessian = 1;
  c->gNonlinear = 1;
  c->remlTerm = 1;
}

void MmeFixture::load(int s) {
  const Subject& sb = subj_[(size_t)s];
  const int nY = p_ + q_ + 1;
  std::vector<double> row((size_t)nY);
  // nrvw leaves its reduced crossproduct in mmeXpx, and the loop below adds to what is there, so
  // the previous subject must be cleared first.
  std::fill(mmeXpx_.begin(), mmeXpx_.end(), 0.0);
  for (int k = 0; k < sb.n; ++k) {
    for (int j = 0; j < p_; ++j) row[(size_t)j] = sb.X[(size_t)(k * p_ + j)];
    for (int i = 0; i < q_; ++i) row[(size_t)(p_ + i)] = sb.Z[(size_t)(k * q_ + i)];
    row[(size_t)(p_ + q_)] = sb.y[(size_t)k];
    const double w = 1.0 / sb.r[(size_t)k];
    for (int a = 0; a < nY; ++a)
      for (int b = 0; b <= a; ++b) mmeXpx_[(size_t)(a * (a + 1) / 2 + b)] += row[(size_t)a] * row[(size_t)b] * w;
  }
  ctx_->currentSubject = s;
  ctx_->nObsLoaded = sb.n;
  // The context points at the subject's own Z, not a copy; a write through it would also change
  // later passes and the dense references.
  ctx_->zRows = const_cast<double*>(sb.Z.data());
  // assign may reallocate when this subject has more rows than the last, which is why the context
  // pointer is set on every load.
  weights_.assign((size_t)sb.n, 0.0);
  for (int k = 0; k < sb.n; ++k) weights_[(size_t)k] = 1.0 / sb.r[(size_t)k];
  ctx_->weights = weights_.data();
  ctx_->haveWeight = 1;
}

// A nonzero code from nrvw ends the pass at once, with later subjects unvisited and the sums
// partial.
int MmeFixture::likelihoodPass() {
  ctx_->accumulateLike = 1;
  for (int s = 0; s < subjects(); ++s) {
    load(s);
    int rc = nrvw(ctx_);
    if (rc) return rc;
  }
  return 0;
}

// Each subject needs nrvw directly before nrvwd, since the next load overwrites the reduced
// crossproduct that the derivatives read.
void MmeFixture::derivativePass() {
  ctx_->accumulateLike = 0;
  for (int s = 0; s < subjects(); ++s) {
    load(s);
    nrvw(ctx_);
    nrvwd(ctx_);
  }
  ctx_->accumulateLike = 1;
}

// unpack copies xpxV before anything is written back. A second call without a new likelihood pass
// would take the inverse for the crossproduct.
void MmeFixture::sweepFixedDensely() {
  const int p = p_;
  Dense A = covtest::unpack(xpxV_.data(), p + 1);
  Dense X(p, std::vector<double>(p));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) X[i][j] = A[i][j];
  Dense Ai = inverse(X);
  std::vector<double> b(p);
  for (int i = 0; i < p; ++i) {
    b[i] = 0;
    for (int j = 0; j < p; ++j) b[i] += Ai[i][j] * A[j][p];
  }
  double rss = A[p][p];
  for (int i = 0; i < p; ++i) rss -= A[p][i] * b[i];
  // With p = 2, the inverse goes to entries 0 to 2, beta to 3 and 4, and the residual quadratic
  // form to 5.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) xpxV_[(size_t)(i * (i + 1) / 2 + j)] = Ai[i][j];
  for (int j = 0; j < p; ++j) xpxV_[(size_t)(ctx_->xpxYRow + j)] = b[j];
  xpxV_[(size_t)(ctx_->xpxSize - 1)] = rss;
  for (int j = 0; j < p; ++j) beta_[(size_t)j] = b[j];
  // Lower root of (X'V^-1X)^-1.
  Dense L(p, std::vector<double>(p, 0.0));
  // Row-wise Cholesky: L[j][j] is ready before row i divides by it, and Ai must be positive
  // definite for the square root. For Ai = [[4, 2], [2, 5]] the rows of L are 2 and 1, 2.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = Ai[i][j];
      for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
      L[i][j] = i == j ? std::sqrt(s) : s / L[j][j];
    }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) xpxRoot_[(size_t)(i * (i + 1) / 2 + j)] = L[i][j];
}

double MmeFixture::objective(bool reml) {
  const int p = p_;
  Dense A = covtest::unpack(xpxV_.data(), p + 1);
  Dense X(p, std::vector<double>(p));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) X[i][j] = A[i][j];
  double ldx = 0;
  Dense Ai = inverse(X, &ldx);
  double rss = A[p][p];
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) rss -= A[p][i] * Ai[i][j] * A[j][p];
  double ldr = 0;
  for (const Subject& sb : subj_)
    for (double r : sb.r) ldr += std::log(r);
  // p1 holds log|V| - log|R|, so adding log|R| restores log|V|; the REML form also adds
  // log|X'V^-1X|.
  return ctx_->p1 + ldr + rss + (reml ? ldx : 0.0);
}

Dense MmeFixture::G() {
  // A likelihood pass leaves G^-1 in gMatrix, so G is rebuilt from the parameters before it is
  // read.
  nrvg(ctx_);
  Dense g = ctx_->gDiagonal ? covtest::diagonalMatrix(ctx_->gMatrix, q_) : covtest::unpack(ctx_->gMatrix, q_);
  return g;
}

Dense MmeFixture::V(int s) {
  const Subject& sb = subj_[(size_t)s];
  Dense Z(sb.n, std::vector<double>(q_));
  for (int k = 0; k < sb.n; ++k)
    for (int i = 0; i < q_; ++i) Z[k][i] = sb.Z[(size_t)(k * q_ + i)];
  Dense V(sb.n, std::vector<double>(sb.n, 0.0));
  if (q_ > 0) V = multiply(multiply(Z, G()), transpose(Z));
  for (int k = 0; k < sb.n; ++k) V[k][k] += sb.r[(size_t)k];
  return V;
}

double MmeFixture::refLogDetVMinusR() {
  double t = 0;
  for (int s = 0; s < subjects(); ++s) {
    double ld = 0;
    inverse(V(s), &ld);
    t += ld;
    for (double r : subj_[(size_t)s].r) t -= std::log(r);
  }
  return t;
}

Dense MmeFixture::refXVX() {
  Dense out(p_ + 1, std::vector<double>(p_ + 1, 0.0));
  for (int s = 0; s < subjects(); ++s) {
    const Subject& sb = subj_[(size_t)s];
    Dense W(sb.n, std::vector<double>(p_ + 1));
    for (int k = 0; k < sb.n; ++k) {
      for (int j = 0; j < p_; ++j) W[k][j] = sb.X[(size_t)(k * p_ + j)];
      W[k][p_] = sb.y[(size_t)k];
    }
    // Subjects are independent, so V is block diagonal and the whole crossproduct is the sum of
    // the subjects' parts.
    Dense part = multiply(multiply(transpose(W), inverse(V(s))), W);
    for (int i = 0; i <= p_; ++i)
      for (int j = 0; j <= p_; ++j) out[i][j] += part[i][j];
  }
  return out;
}

Dense MmeFixture::refXpxInverse() {
  Dense A = refXVX();
  Dense X(p_, std::vector<double>(p_));
  for (int i = 0; i < p_; ++i)
    for (int j = 0; j < p_; ++j) X[i][j] = A[i][j];
  return inverse(X);
}

std::vector<double> MmeFixture::refBeta() {
  Dense A = refXVX();
  Dense Ai = refXpxInverse();
  std::vector<double> b(p_, 0.0);
  for (int i = 0; i < p_; ++i)
    for (int j = 0; j < p_; ++j) b[i] += Ai[i][j] * A[j][p_];
  return b;
}

double MmeFixture::refObjective(bool reml) {
  double ldv = 0;
  for (int s = 0; s < subjects(); ++s) {
    double ld = 0;
    inverse(V(s), &ld);
    ldv += ld;
  }
  Dense A = refXVX();
  Dense X(p_, std::vector<double>(p_));
  for (int i = 0; i < p_; ++i)
    for (int j = 0; j < p_; ++j) X[i][j] = A[i][j];
  double ldx = 0;
  Dense Ai = inverse(X, &ldx);
  // Taking the part explained by the fixed effects from y'V^-1y leaves r'V^-1r at the estimated
  // beta.
  double rss = A[p_][p_];
  for (int i = 0; i < p_; ++i)
    for (int j = 0; j < p_; ++j) rss -= A[p_][i] * Ai[i][j] * A[j][p_];
  return ldv + rss + (reml ? ldx : 0.0);
}

}  // namespace mmetest
