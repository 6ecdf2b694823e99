// Per subject: the empirical Bayes estimate by safeguarded Newton steps on
// f(u) = -log f(y | u) + u'G^-1 u / 2, its Hessian and the inversion of the
// Hessian; once per point the preparation of G.
#include <cmath>
#include <algorithm>
#include <cstring>

#include <vector>

#include "state/tvl_cov_codes.h"
#include "state/tvl_subject_index.h"
#include "names/tvl_names.h"
#include "tables/tvl_table_columns.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "covariance/tvl_rgv.h"
#include "random/tvl_random.h"
#include "state/tvl_requests.h"
#include "qor/linalg/eigen.h"
#include "laplace/tvl_lap_block.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const double kLn2 = 0.6931471805599454;

// The log entry of a subject whose EBE could not be found, with its reason.
void reportFailure(TvlProcState* s, int64_t subject, int32_t result, bool noLogDet, bool subStepsSpent, int32_t step,
                   double largest) {
  const TvlLapWork* w = s->lapWork;
  char reason[256];
  int64_t length = 0;
  if (noLogDet) length = xpmstr(reason, sizeof reason, 839, 777);
  else if (subStepsSpent)
    length = xpmstr(reason, sizeof reason, 839, 778, w->ebSubSteps, w->ebStepFraction, w->ebSubStepTol);
  else if (step < w->ebSteps)
    length = result == 42 ? xpmstr(reason, sizeof reason, 839, 780, step) : 0;
  else
    length = xpmstr(reason, sizeof reason, 839, 779, w->ebSteps, largest, w->ebTol);
  if (length < 0) length = 0;
  const int32_t iteration = (s->parmBlock ? s->parmBlock->iterations : 0) + 1;
  int32_t effect = -1;
  const LevelizeEffect* named = tvlNamedSubjectEffect(s, &effect);
  const bool hasSubject = s->subjectIndex && s->subjectIndex->primary >= 0;
  if (!hasSubject) {
    xpmlog(839, 776, iteration, (int32_t)length, reason);
  } else if (named && named->name) {
    // Named levels: the effect's name and the subject's formatted value.
    std::vector<char> value((size_t)s->subjectModel->maxEffectNameLength + 200);  // tvlname's width
    const int32_t n = std::max(0, tvlname(value.data(), s->subjectModel, effect, (int32_t)subject, 1));
    xpmlog(839, 774, iteration, (int32_t)std::strlen(named->name), named->name, n, value.data(), (int32_t)length,
           reason);
  } else {
    xpmlog(839, 775, iteration, (long long)(subject + 1), (int32_t)length, reason);
  }
}

// The factor of a diagonal G as tvlLapChol forms it (its diagonal, the
// same pivot test and log determinant) without the q^3 work: the diagonal
// of the factor into root (q values).
bool diagonalFactor(const TvlLapWork* w, double* root, double tol, double* logDet) {
  double ld = 0;
  for (int64_t j = 0; j < w->q; j++) {
    const double d = w->gFull[tvlLapGDiagAt(w, j)];
    if (!(d > tol * (d != 0 ? std::fabs(d) : 1.0))) return false;
    root[j] = std::sqrt(d);
    ld += std::log(d);
  }
  *logDet = ld;
  return true;
}

// H (cleared) -= d2_o z_o z_o' over the observations in the set's order:
// the diagonal in a vector of q (the elements of an effect are far apart
// in H), the other elements in the order of their memory. at(i, j) is the
// place of element (i, j), i > j, and diag(i) that of (i, i).
template <class At, class Diag>
void sumHessianInOrder(const TvlLapWork* w, const TvlLapSparseSet* set, const double* d2, At&& at,
                       const Diag& diagAt) {
  std::vector<double> diag((size_t)w->q, 0.0);
  for (int64_t k = 0; k < w->observations; k++) {
    const int64_t o = set->hessianOrder[k];
    const int32_t* loaded = nullptr;
    const double* zv = nullptr;
    const int64_t count = tvlLapLoadedEffects(w, o, &loaded, &zv);
    for (int64_t x1 = 0; x1 < count; x1++) {
      const int64_t i = loaded[x1];
      const double f = d2[o] * zv[x1];
      diag[(size_t)i] -= f * zv[x1];
      for (int64_t x2 = 0; x2 < x1; x2++) *at(i, loaded[x2]) -= f * zv[x2];
    }
  }
  for (int64_t i = 0; i < w->q; i++) *diagAt(i) += diag[(size_t)i];
}

// The places of H's elements: packed, or held by the block factor.
struct PackedPlaces {
  double* H;
  double* operator()(int64_t i, int64_t j) const { return H + lapAt(i, j); }
};
struct HeldPlaces {
  TvlLapBlockFactor* b;
  double* operator()(int64_t i, int64_t j) const { return tvlLapBlockHeldAt(b, i, j); }
};
// The held elements of the pairs in the order of the sum, from their slots.
struct HeldSlots {
  double* held;
  const int32_t* next;
  double* operator()(int64_t, int64_t) { return held + *next++; }
};

}  // namespace

bool tvlLapGDiagonalBlocks(const TvlProcState* s) {
  const TvlMatrixCache* c = s->matrixCache;
  if (!c || c->gBlockCount <= 0) return false;
  for (int32_t b = 0; b < c->gBlockCount; b++) {
    const bool diagonal = c->gDiagStored && c->gDiagStored[b];
    // Variance components are diagonal whatever their storage.
    const TvlRandomEffect* r = c->gBlockRecords ? c->gBlockRecords[b] : nullptr;
    if (!(diagonal || c->gBlockDims[b] == 1 || (r && r->structure == TVL_COV_VC))) return false;
  }
  return true;
}

void tvlLapBuildG(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  // (Held by the diagonal when the areas cannot be had.)
  if (w->fullGForms) tvlLapHoldGPacked(s);
  std::memset(w->gFull, 0, sizeof(double) * (size_t)tvlLapGValues(w));
  TvlMatrixCache* c = s->matrixCache;
  if (!c || c->gBlockCount <= 0) return;
  c->gStateA = c->gStateB = 17;
  c->rvState = 17;
  tvlgmat(s, 2);
  int64_t at = 0;
  for (int32_t b = 0; b < c->gBlockCount; b++) {
    const int64_t d = c->gBlockDims[b];
    const double* g = c->gSet2Blocks[b];
    const bool diagonal = c->gDiagStored && c->gDiagStored[b];
    for (int64_t i = 0; i < d && at + i < q; i++) {
      if (w->gByDiagonal) {
        w->gFull[at + i] = diagonal ? g[i] : g[i * (i + 1) / 2 + i];
        continue;
      }
      for (int64_t j = 0; j <= i; j++)
        w->gFull[lapAt(at + i, at + j)] = diagonal ? (i == j ? g[i] : 0.0) : g[i * (i + 1) / 2 + j];
    }
    at += d;
  }
  w->diagonalG = w->gByDiagonal || (tvlLapGDiagonalBlocks(s) && !w->fullGForms) ? 1 : 0;
}

int32_t PrepareLapQuad(TvlProcState* s, int64_t) {
  TvlLapWork* w = s->lapWork;
  if (w->prepared) return 0;
  const int64_t q = w->q;
  // The last point's EBEs in the coordinates of u, the Z rows whole.
  tvlLapLeaveRootCoords(s, 0);
  // A variance held at 0 stays 0 at the trial points of difference
  // derivatives (which may step outside the held bounds).
  const double* heldZero = tvlLapPinHeldZeros(s);
  tvlLapBuildG(s);
  tvlLapUnpinHeldZeros(s, heldZero);
  tvlLapLeaveOutNullEffects(s);
  // (A diagonal G's factor is its diagonal, in a vector.)
  double* L = w->work + 2 * q;
  // The factorization says whether G is positive definite (pdG of the
  // convergence status).
  const double cholTol = s->cholTol > 0 ? s->cholTol : 1e-12;
  const bool factored = w->diagonalG ? diagonalFactor(w, L, cholTol, &w->logDetG)
                                     : tvlLapChol(w->gFull, L, q, cholTol, &w->logDetG) == 0;
  if (s->matrixCache) s->matrixCache->gPositive = factored ? 1 : 0;
  // A pivot below 1e-8 of its diagonal: G^-1 is too large for the Newton
  // steps of the modes (they fail next to a singular G).
  bool poor = false;
  for (int64_t j = 0; j < q && factored && !poor; j++) {
    const double pivot = L[w->diagonalG ? j : lapAt(j, j)];
    poor = pivot * pivot < 1e-8 * std::fabs(w->gFull[tvlLapGDiagAt(w, j)]);
  }
  if (!factored || poor) {
    // Positive semi-definite: evaluated in the coordinates of a root (of
    // the G with the held zeros).
    const double* held = tvlLapPinHeldZeros(s);
    const int32_t rc = tvlLapSingularRoot(s);
    tvlLapUnpinHeldZeros(s, held);
    if (rc == 0) {
      w->prepared = 1;
      return 0;
    }
    if (!factored) return 33;
  }
  if (w->diagonalG) {
    // Element by element (q^3 work saved with many effects in one subject).
    std::memset(w->gInv, 0, sizeof(double) * (size_t)tvlLapGValues(w));
    for (int64_t j = 0; j < q; j++) w->gInv[tvlLapGDiagAt(w, j)] = 1 / w->gFull[tvlLapGDiagAt(w, j)];
  } else {
    tvlLapInverse(L, w->gInv, q, w->work);
  }
  w->prepared = 1;
  return 0;
}

void FormInvGu(TvlProcState* s, double* out, const double* in) {
  TvlLapWork* w = s->lapWork;
  // (A G held by its diagonal keeps G^-1 = I there at a singular point.)
  if (w->gByDiagonal || (w->diagonalG && !w->singularG)) {
    for (int64_t i = 0; i < w->q; i++) out[i] = w->gInv[tvlLapGDiagAt(w, i)] * in[i];
    return;
  }
  tvlLapSymTimes(w->gInv, in, out, w->q);
}

int32_t Functional(TvlProcState* s, int64_t subject) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  if (PrepareLapQuad(s, subject) != 0) return 33;
  // H on the block factor's pattern, or packed.
  TvlLapBlockFactor* held = tvlLapHessianHeld(w) ? w->sparseSet->block : nullptr;
  double* H = held ? nullptr : tvlLapPackedHessian(s);
  double* g = w->hgGradient;
  if (!held && !H) return 31;
  if (held) tvlLapBlockHeldClear(held);
  else std::memset(H, 0, sizeof(double) * (size_t)(q * (q + 1) / 2));
  std::memset(g, 0, sizeof(double) * (size_t)q);
  const auto at = [&](int64_t i, int64_t j) { return held ? tvlLapBlockHeldAt(held, i, j) : H + lapAt(i, j); };
  const double* u = w->ebe + subject * q;
  double f = 0;
  if (s->distCode == 14 && tvlMultiFunctionalRows(s, subject, &f, g, H) != 0) return 31;
  // One subject of every effect sums f with its rounding error carried:
  // over 10^6 observations the plain sum moves by more than the sub-step
  // tolerance between two points a rounding apart, and the mode would fail.
  double fError = 0;
  const bool carry = w->sparseSet != nullptr;
  auto add = [&](double x) {
    if (!carry) {
      f += x;
      return;
    }
    const double t = f + x;
    fError += std::fabs(f) >= std::fabs(x) ? (f - t) + x : (x - t) + f;
    f = t;
  };
  // One subject of many effects: the observations' terms of H are summed
  // afterwards in the order of H's memory.
  const TvlLapSparseSet* set = w->sparseSet;
  double* later = set && set->secondDerivs && w->zLoadStart ? set->secondDerivs : nullptr;
  for (int64_t o = w->subjectStart[subject]; o < w->subjectStart[subject + 1] && s->distCode != 14; o++) {
    const int32_t* loaded = nullptr;
    const double* zv = nullptr;
    const int64_t count = tvlLapLoadedEffects(w, o, &loaded, &zv);
    const double* z = count < 0 ? w->zRows + o * q : nullptr;
    double zu = 0;
    if (count < 0) {
      for (int64_t j = 0; j < q; j++) zu += z[j] * u[j];
    } else {
      // The terms of the effects the observation does not load are 0 and
      // leave the sums as they are.
      for (int64_t x = 0; x < count; x++) zu += zv[x] * u[loaded[x]];
    }
    tvlLapLoadObservation(s, o);
    const double l = GetCMPlogl(tvlLapXbeta(s, o), zu, s, 2);
    if (std::isnan(l) || std::isnan(w->obsD1) || std::isnan(w->obsD2)) return 31;
    add(-l);
    if (count < 0) {
      if (!H) return 31;  // (rows of q are never held with H)
      for (int64_t i = 0; i < q; i++) {
        if (z[i] == 0) continue;
        g[i] -= w->obsD1 * z[i];
        for (int64_t j = 0; j <= i; j++) H[lapAt(i, j)] -= w->obsD2 * z[i] * z[j];
      }
      continue;
    }
    if (later) {
      for (int64_t x1 = 0; x1 < count; x1++) g[loaded[x1]] -= w->obsD1 * zv[x1];
      later[o] = w->obsD2;
      continue;
    }
    for (int64_t x1 = 0; x1 < count; x1++) {
      const int64_t i = loaded[x1];
      g[i] -= w->obsD1 * zv[x1];
      for (int64_t x2 = 0; x2 <= x1; x2++) *at(i, loaded[x2]) -= w->obsD2 * zv[x1] * zv[x2];
    }
  }
  if (later && s->distCode != 14) {
    // (The slots are those of the effects as set up: none left out.)
    const auto diagAt = [&](int64_t i) { return at(i, i); };
    if (held && held->heldOrderSlot && w->nullCount == 0)
      sumHessianInOrder(w, set, later, HeldSlots{held->heldDiag, held->heldOrderSlot}, diagAt);
    else if (held) sumHessianInOrder(w, set, later, HeldPlaces{held}, diagAt);
    else sumHessianInOrder(w, set, later, PackedPlaces{H}, [&](int64_t i) { return H + lapAt(i, i); });
  }
  if (w->ridge != 0)
    for (int64_t i = 0; i < q; i++) *at(i, i) += w->ridge;
  double* v = w->work;
  FormInvGu(s, v, u);
  // A diagonal G^-1 adds nothing off its diagonal.
  const bool diagonal = w->gByDiagonal || (w->diagonalG && !w->singularG);
  for (int64_t i = 0; i < q; i++) {
    add(0.5 * u[i] * v[i]);
    g[i] += v[i];
    if (diagonal) {
      *at(i, i) += w->gInv[tvlLapGDiagAt(w, i)];
      continue;
    }
    for (int64_t j = 0; j <= i; j++) H[lapAt(i, j)] += w->gInv[lapAt(i, j)];
  }
  w->subjObjective = f + fError;
  return 0;
}

double ridgmat(double* A, int32_t n, double x) {
  // The positive-definiteness test on the tridiagonal form: p(0) = d(0),
  // p(i) = d(i) - e(i)^2 / p(i-1), every p above 1.053671212772351e-8.
  std::vector<double> copy(A, A + (size_t)n * (n + 1) / 2), work(3 * (size_t)n);
  ztred3(n, copy.data(), work.data());
  std::vector<double> d(work.begin(), work.begin() + n);
  const double* e = work.data() + n;
  auto definite = [&] {
    double p = d[0];
    if (!(p > 1.053671212772351e-8)) return false;
    for (int32_t i = 1; i < n; i++) {
      p = d[(size_t)i] - e[i] * e[i] / p;
      if (!(p > 1.053671212772351e-8)) return false;
    }
    return true;
  };
  if (definite()) return 0;
  double total = 0, step = 0.25 * x;
  while (step < 8.988465674311578e307) {
    step *= 4;
    for (auto& v : d) v += step;
    total += step;
    if (definite()) break;
  }
  total *= 1.05;
  for (int32_t i = 0; i < n; i++) A[lapAt(i, i)] += total;
  return total;
}

double InvertHessian(TvlProcState* s, int32_t newton, int64_t) {
  TvlLapWork* w = s->lapWork;
  if (w->sparseSet) return tvlLapInvertStored(s, newton);
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  double* H = w->hg;
  double* L = w->work + 2 * q;
  double ld = 0;
  const double tol = s->cholTol > 0 ? s->cholTol : 1e-12;
  if (tvlLapChol(H, L, q, tol, &ld) != 0) {
    // Not positive definite: ridged once by the smallest of x, 4x, 16x, ...
    // that makes it so (times 1.05), the ridge kept for the subject's later
    // evaluations; a second failure fails the subject.
    const double x = s->likeControl && s->likeControl->ridge > 0 ? s->likeControl->ridge : 1e-6;
    w->ridge += ridgmat(H, (int32_t)q, x);
    if (tvlLapChol(H, L, q, tol, &ld) != 0) return NAN;
  }
  tvlLapInverse(L, w->hInv, q, w->work);
  if (newton) tvlLapSymTimes(w->hInv, H + qq, w->step, q);
  return -ld;
}

int32_t GetEBES(TvlProcState* s, int64_t subject) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  double* x = w->ebe + subject * q;
  w->subjObjective = 0;
  w->logDetInverse = 0;
  w->ridge = 0;
  double ld = NAN;
  const bool subSteps = w->ebSubSteps != 0;
  double t = 1.7976931348623157e308;
  if (subSteps) std::memcpy(w->saved, x, sizeof(double) * (size_t)q);
  int32_t i = 0, result = 0;
  bool converged = false;
  w->lastSubSteps = 0;
  for (; i < w->ebSteps; i++) {
    if (PrepareLapQuad(s, subject) != 0 || Functional(s, subject) != 0) {
      result = 42;
      break;
    }
    if (subSteps) {
      if (w->subjObjective > t) {
        bool better = false;
        for (int32_t k = 0; k < w->ebSubSteps && !better; k++) {
          for (int64_t j = 0; j < q; j++) x[j] = w->ebStepFraction * x[j] + (1 - w->ebStepFraction) * w->saved[j];
          w->lastSubSteps = k + 1;
          if (Functional(s, subject) != 0) {
            result = 42;
            break;
          }
          better = w->subjObjective < t;
        }
        if (result != 0) break;
        if (!better) {
          i = w->ebSteps;
          break;
        }
      }
      t = w->subjObjective + w->ebSubStepTol;
      std::memcpy(w->saved, x, sizeof(double) * (size_t)q);
    }
    if (w->hessians) std::memcpy(w->hessians + subject * qq, w->hg, sizeof(double) * (size_t)qq);
    ld = InvertHessian(s, 1, subject);
    if (std::isnan(ld)) {
      result = 31;
      break;
    }
    w->logDetInverse = ld;
    double m = 0;
    for (int64_t j = 0; j < q; j++) m = std::fmax(m, std::fabs(w->step[j]));
    if (m < w->ebTol) {
      // The sparse factor's dense inverse, of the converged step alone.
      if (w->sparseSet && !tvlLapCompleteStoredInverse(s)) {
        ld = NAN;
        result = 31;
        break;
      }
      converged = true;
      break;
    }
    for (int64_t j = 0; j < q; j++) x[j] -= w->step[j];
  }
  w->lastSteps = i + 1;
  w->solveCount++;
  if (result == 0 && !converged) result = 31;
  if (result != 0 && w->reportFailures) {
    double largest = 0;
    for (int64_t j = 0; j < q; j++) largest = std::fmax(largest, std::fabs(w->step[j]));
    reportFailure(s, subject, result, std::isnan(ld), subSteps && w->lastSubSteps >= w->ebSubSteps, i + 1, largest);
  }
  // (A due inverse of the sparse factor is copied when it is formed.)
  const bool due = w->sparseSet && w->sparseSet->inverseDue;
  if (result == 0 && !due) {
    double* inverses = tvlLapInverseArea(s);
    const double* hInv = tvlLapHInvArea(s);
    if (inverses && hInv) std::memcpy(inverses + subject * qq, hInv, sizeof(double) * (size_t)qq);
    else result = QOR_RC_NO_MEMORY;
  }
  if (result != 0) return result;
  const double term = w->logDetInverse + 2 * (double)q * 0.3465735902799727;
  if (s->method == 6) {
    if (w->deferQuad) return 0;
    QuadScale(s);
    if (QuadAccum(s, subject, 0) != 0) return 31;
  } else {
    w->sumLogDetTerm += term;
    w->sumSubjObjective += w->subjObjective;
  }
  (void)kLn2;
  return 0;
}
