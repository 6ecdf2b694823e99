// The influence analysis of a model with covariance parameters, the
// parameters held at their estimates: one pass over the subjects keeps each
// subject's rows, V and V^-1; every deletion set then takes the rows of V^-1
// at its members, subject by subject, for the update formulas.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_sweep.h"
#include "covariance/nrv_vmatrix.h"
#include "crossprod/nrv_accumulate.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "estimation/nrv_estimation.h"
#include "influence/nrv_influence.h"
#include "influence/nrv_influence_refit.h"
#include "influence/nrv_influence_sparse.h"
#include "influence/nrv_influence_update.h"
#include "names/nrv_names.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/mempool.h"
#include "qor/numerics/small_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

const double kTwo53 = 9007199254740992.0;

bool Present(double v) { return !std::isnan(v); }

// One subject as the pass leaves it.
struct SubjectRows {
  int32_t rows;
  double* X;     // rows x p
  double* y;     // rows
  double* vinv;  // packed rows x rows, full scale
  double* vdiag; // rows, full scale
};

// Where a record lies: its subject (-1 when the fit did not use it) and its
// row among the subject's loaded rows.
struct RecordPlace {
  int32_t subject, row;
};

struct Run {
  NrvContext* c;
  InfluenceOptions* o;
  SubjectRows* subjects;
  RecordPlace* place;  // by storage position
  GlsFullData full;
  GlsWork work;
  double* cinv;
  double* record;      // one UTDATA record
  double* vinvRows;    // rows of V^-1 at the set's members, by subject block
  int32_t* positions;
  int32_t* ordinals;
  int32_t* subjectOf;  // per member: subject
  GlsSubjectBlock* blocks;
  int32_t* memberRecords;
  char notes[40];
  bool notesWritten;
  // The refits: the saved fit, theta on the variance scale, and work areas.
  SavedFitState* saved;
  int32_t nTheta;
  double *thetaVar, *asyInverse, *cu, *cuWork, *asyWork, *refitBeta;
  char *cuPivots, *asyPivots;
  double asyLogDet;
  int32_t asyRank;
  int32_t maxRows;
  double *llV, *llWork, *llXVX, *llR, *llVr;
  char* llPivots;
  // The fit's cross-product records (one per subject, or one for the group)
  // as the fit left them: a refit subtracts its members from the working
  // records, and the saved ones are written back after it.
  double* rawCopy;
  int32_t rawRecords;
  // Sparse equations: their values as the fit left them, and the work of
  // taking the members out.
  double *sparseCopy, *sparseRow;
  int32_t* sparseNonZero;
};

// The sums of -2 log likelihood over the subjects.
struct LogLikSums {
  double logDetV, rVr;
  bool overflow;
  int32_t subject, row;  // the observation whose variance is asked for, or -1
  double variance;
};

void* Take(InfluenceOptions* o, int64_t bytes) { return InfluenceAlloc(o, bytes > 0 ? bytes : 8); }

void CheckPacked(int64_t m) {
  if ((double)m * (double)(m + 1) / 2 > kTwo53) {
    xpmlog(337, 349);
    xexit(QOR_RC_NO_MEMORY, 0);
  }
}

void Note(Run& r, int32_t number) {
  std::memset(r.notes, ' ', sizeof r.notes);
  char text[64];
  std::memset(text, 0, sizeof text);
  xpmstr(text, sizeof text - 1, 337, number);
  int32_t n = (int32_t)std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') n--;
  std::memcpy(r.notes, text, (size_t)(n < 40 ? n : 40));
  r.notesWritten = true;
}

// The stored records of each subject follow one another: their counts.
int32_t RecordsOfSubject(const NrvContext* c, int32_t s) {
  const SubjectEffectList* list = nullptr;
  if (c->bySubject && c->randomSubjects && c->randomSubjects->levelObsCount) list = c->randomSubjects;
  else if (c->fitForm == 0 && c->repeatedSubjects && c->repeatedSubjects->count > 0 &&
           c->repeatedSubjects->levelObsCount)
    list = c->repeatedSubjects;
  if (list) return list->levelObsCount[s];
  return c->nSubjects <= 1 ? c->nObsRead : 1;
}

void AddLogLik(Run& r, LogLikSums* ll, int32_t s, int32_t n);

// The pass over the subjects; false when a work area is refused. With ll the
// pass keeps nothing and sums the likelihood of every subject instead.
bool SubjectPass(Run& r, LogLikSums* ll = nullptr) {
  NrvContext* c = r.c;
  const int32_t p = c->nFixedColumns;
  const double s2 = c->residualVariance;
  const bool scale = c->residualMethod >= 2 && Present(s2) && s2 != 1;
  const NrvUtDataLayout l = nrvUtDataLayout(c);
  const int16_t fullRandom = c->fullRandomForm;
  c->fullRandomForm = 1;  // the rows of every subject, not only its crossproducts
  // Forms of the fit that never load rows have no row areas: the pass lends
  // them its own.
  double *xRows = c->xRows, *zRows = c->zRows, *yValues = c->yValues, *weights = c->weights;
  const int64_t most = c->maxObsPerSubject > 0 ? c->maxObsPerSubject : c->nObsRead;
  if (!c->xRows) c->xRows = static_cast<double*>(Take(r.o, 8 * most * (p > 0 ? p : 1)));
  if (!c->zRows && c->nColsZ > 0) c->zRows = static_cast<double*>(Take(r.o, 8 * most * c->nColsZ));
  if (!c->yValues) c->yValues = static_cast<double*>(Take(r.o, 8 * most));
  if (!c->weights && c->haveWeight) c->weights = static_cast<double*>(Take(r.o, 8 * most));
  if (!c->xRows || !c->yValues || (c->nColsZ > 0 && !c->zRows) || (c->haveWeight && !c->weights)) {
    c->fullRandomForm = fullRandom;
    c->xRows = xRows;
    c->zRows = zRows;
    c->yValues = yValues;
    c->weights = weights;
    return false;
  }
  if (c->nColsZ > 0) {
    c->covCacheStale = 1;
    nrvg(c);
  }
  int64_t start = 0;
  bool ok = true;
  for (int32_t s = 0; s < c->nSubjects && ok; s++) {
    const int32_t records = RecordsOfSubject(c, s);
    // The rows the loader keeps, in its order.
    int32_t kept = 0;
    for (int64_t g = start; g < start + records && g < c->nObsRead; g++) {
      r.place[g] = {-1, -1};
      if (c->obsExcluded[g] == 1) continue;
      nrvutRead(c, NRV_UT_DATA, g, r.record, (int64_t)l.width * 8);
      const double y = r.record[l.responseOffset];
      const double w = c->haveWeight ? r.record[l.weightOffset] : 1.0;
      if (std::isnan(y) || (c->haveWeight && (std::isnan(w) || w <= 0)) || c->obsExcluded[g] == 2) continue;
      r.place[g] = {s, kept++};
    }
    c->currentSubject = s;
    c->nextStoragePosition = start;
    // Sparse equations keep no rows of their own: the loader reads them
    // from the observation records as for the dense equations.
    const int16_t sparse = c->sparseMme;
    c->sparseMme = 0;
    nrvload(c);
    c->sparseMme = sparse;
    const int32_t n = c->nObsLoaded;
    start += records;
    if (ll) {
      if (n > 0) AddLogLik(r, ll, s, n);
      continue;
    }
    SubjectRows& sr = r.subjects[s];
    sr.rows = n;
    if (n > r.maxRows) r.maxRows = n;
    if (n <= 0) continue;
    CheckPacked(n);
    const int64_t packed = (int64_t)n * (n + 1) / 2;
    sr.X = static_cast<double*>(Take(r.o, 8 * (int64_t)n * p));
    sr.y = static_cast<double*>(Take(r.o, 8 * (int64_t)n));
    sr.vinv = static_cast<double*>(Take(r.o, 8 * packed));
    sr.vdiag = static_cast<double*>(Take(r.o, 8 * (int64_t)n));
    char* pivots = static_cast<char*>(Take(r.o, n + 1));
    double* work = static_cast<double*>(Take(r.o, 16 * (int64_t)n));
    if (!sr.X || !sr.y || !sr.vinv || !sr.vdiag || !pivots || !work) {
      ok = false;
      break;
    }
    std::memcpy(sr.X, c->xRows, sizeof(double) * (size_t)n * p);
    std::memcpy(sr.y, c->yValues, sizeof(double) * (size_t)n);
    nrvvmat(c);
    std::memcpy(sr.vinv, c->blockV, sizeof(double) * packed);
    if (scale)
      for (int64_t e = 0; e < packed; e++) sr.vinv[e] *= s2;
    for (int32_t k = 0; k < n; k++) sr.vdiag[k] = sr.vinv[(int64_t)k * (k + 3) / 2];
    nrvhkswp(c, sr.vinv, 0, n, n, pivots, c->singularTol, work, work + n, nullptr, 1);
  }
  c->fullRandomForm = fullRandom;
  c->xRows = xRows;
  c->zRows = zRows;
  c->yValues = yValues;
  c->weights = weights;
  return ok;
}


// V of the loaded subject at the context's parameters, full scale: log|V|,
// r'V^-1 r and X'V^-1 X with r = y - X beta.
void AddLogLik(Run& r, LogLikSums* ll, int32_t s, int32_t n) {
  NrvContext* c = r.c;
  const int32_t p = c->nFixedColumns;
  const double s2 = c->residualVariance;
  const bool scale = c->residualMethod >= 2 && Present(s2) && s2 != 1;
  nrvvmat(c);
  const int64_t packed = (int64_t)n * (n + 1) / 2;
  std::memcpy(r.llV, c->blockV, sizeof(double) * (size_t)packed);
  if (scale)
    for (int64_t e = 0; e < packed; e++) r.llV[e] *= s2;
  if (ll->subject == s && ll->row >= 0 && ll->row < n) ll->variance = r.llV[(int64_t)ll->row * (ll->row + 3) / 2];
  double logDet = 0;
  nrvhkswp(c, r.llV, 0, n, n, r.llPivots, c->singularTol, r.llWork, r.llWork + n, &logDet, 1);
  for (int32_t k = 0; k < n; k++)
    if (r.llPivots[k] != '1') ll->overflow = true;  // V is not positive definite
  if (!std::isfinite(logDet)) ll->overflow = true;
  const double half = DBL_MAX / 2;
  if (std::fabs(ll->logDetV) < half) ll->logDetV += logDet;
  else ll->overflow = true;
  auto at = [](int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; };
  for (int32_t i = 0; i < n; i++) {
    double f = c->yValues[i];
    for (int32_t j = 0; j < p; j++) f -= c->xRows[(int64_t)i * p + j] * c->fixedSolution[j];
    r.llR[i] = f;
  }
  for (int32_t i = 0; i < n; i++) {
    double v = 0;
    for (int32_t j = 0; j < n; j++) v += r.llV[at(i, j)] * r.llR[j];
    r.llVr[i] = v;
    ll->rVr += r.llR[i] * v;
  }
  // X'V^-1 X, row by row of V^-1 X.
  for (int32_t a = 0; a < p; a++) {
    for (int32_t i = 0; i < n; i++) {
      double v = 0;
      for (int32_t j = 0; j < n; j++) v += r.llV[at(i, j)] * c->xRows[(int64_t)j * p + a];
      r.llWork[i] = v;
    }
    for (int32_t b = 0; b <= a; b++) {
      double v = 0;
      for (int32_t i = 0; i < n; i++) v += c->xRows[(int64_t)i * p + b] * r.llWork[i];
      r.llXVX[at(a, b)] += v;
    }
  }
}

// -2 (restricted) log likelihood of all observations at the context's
// parameters, without the constant; DBL_MAX when it cannot be formed. Leaves
// (X'V^-1 X)^- in llXVX; variance: the marginal variance of the observation
// at row of subject, when asked.
double loglik(Run& r, int32_t subject, int32_t row, double* variance) {
  NrvContext* c = r.c;
  const int32_t p = c->nFixedColumns;
  const double s2 = c->residualVariance;
  if (c->residualMethod >= 2 && (!Present(s2) || s2 < r.o->zeroTol)) return DBL_MAX;
  std::memset(r.llXVX, 0, sizeof(double) * (size_t)p * (p + 1) / 2);
  LogLikSums ll{0, 0, false, subject, row, qorMissing()};
  if (!SubjectPass(r, &ll)) return qorMissing();
  if (variance) *variance = ll.variance;
  double term = 0;
  nrvhkswp(c, r.llXVX, 0, p, p, r.llPivots, c->singularTol, r.llWork, r.llWork + p, &term, 1);
  if (ll.overflow || !std::isfinite(term)) return DBL_MAX;
  if (c->estMethod == 1) term = 0;  // ML: no restricted term
  return ll.logDetV + ll.rVr + term;
}

// The fit's covb: the leading block of the swept mixed model equations when
// they exist.
double* FitCovb(NrvContext* c) { return c->mmeInverse ? c->mmeInverse : c->solutionCov; }

bool Profiled(const NrvContext* c) { return c->residualMethod >= 2 && c->profileScale; }

// theta from the variance scale to the ratio scale of a profiled residual
// variance (divide) or back (multiply).
void Rescale(NrvContext* c, double* theta, bool toRatio) {
  if (!Profiled(c) || !theta) return;
  const double t = theta[c->nCovParms];
  if (!Present(t) || t <= 0) return;
  for (int32_t i = 0; i < c->nCovParms; i++) {
    const double f = c->profileScale[i] == 1 ? t : c->profileScale[i] != 0 ? std::sqrt(t) : 1;
    theta[i] = toRatio ? theta[i] / f : theta[i] * f;
  }
}

int32_t NoteOfStatus(int32_t status, bool obsDeletion) {
  switch (status) {
    case 1: return obsDeletion ? 1003 : 994;
    case 2: return 991;
    case 3: return 1001;
    case 4: return 1000;
    case 5: return 995;
    case 6: return 996;
    case 7: return 999;
    case 9: return 1002;
    case 11: return 1005;
    case 100: return 1004;
    default: return 0;
  }
}

int32_t CrossRecordOf(const Run& r, int32_t record) { return r.c->bySubject ? r.place[record].subject : 0; }

// The members' weighted cross-products leave their subjects' records.
void SubtractMembers(Run& r, int32_t m) {
  NrvContext* c = r.c;
  const NrvUtDataLayout l = nrvUtDataLayout(c);
  const int64_t bytes = c->mmeyPackedSize * 8;
  int32_t loaded = -1;
  for (int32_t k = 0; k < m; k++) {
    const int32_t rec = r.memberRecords[k];
    const int32_t key = CrossRecordOf(r, rec);
    if (key < 0) continue;
    if (key != loaded) {
      if (loaded >= 0) nrvutWrite(c, NRV_UT_RAW, loaded, c->crossprod, bytes);
      nrvutRead(c, NRV_UT_RAW, key, c->crossprod, bytes);
      loaded = key;
    }
    nrvutRead(c, NRV_UT_DATA, rec, r.record, (int64_t)l.width * 8);
    const double w = c->haveWeight ? r.record[l.weightOffset] : 1.0;
    c->currentCrossSubject = key;
    nrvAccumulateBuffered(c, nullptr, r.record, -w, nullptr, nullptr, key);
    if (w != 1.0 && w > 0) c->logWeightSum -= std::log(w);
  }
  if (loaded >= 0) nrvutWrite(c, NRV_UT_RAW, loaded, c->crossprod, bytes);
}

// The saved records of the members' subjects go back.
void PutBackinUtilityFile(Run& r, int32_t m) {
  NrvContext* c = r.c;
  if (!r.rawCopy) return;
  for (int32_t k = 0; k < m; k++) {
    const int32_t key = CrossRecordOf(r, r.memberRecords[k]);
    if (key < 0 || key >= r.rawRecords) continue;
    nrvutWrite(c, NRV_UT_RAW, key, r.rawCopy + (int64_t)key * c->mmeyPackedSize, c->mmeyPackedSize * 8);
  }
}

// One Newton step on the free covariance parameters (not held, not at an
// active bound), from the gradient and Hessian the last derivative pass left;
// the Newton decrement g'H^-1 g in *decrement. False, theta untouched, when
// the Hessian of the free parameters is not positive definite or the step
// would leave the bounds.
bool NewtonStepOnFreeParameters(NrvContext* c, double* decrement) {
  const int32_t n = c->nCovParms;
  std::vector<int32_t> moving;
  for (int32_t i = 0; i < n; i++) {
    bool fixed = c->holdPresent && c->parmHeld && c->parmHeld[i];
    for (int32_t j = 0; j < n && c->activeBounds && !fixed; j++) fixed = c->activeBounds[j] == i;
    if (c->lowerBounds && c->upperBounds && c->lowerBounds[i] == c->upperBounds[i]) fixed = true;
    if (!fixed) moving.push_back(i);
  }
  const int32_t m = (int32_t)moving.size();
  if (m == 0) return false;
  auto packed = [](int64_t i, int64_t j) { return i * (i + 1) / 2 + j; };
  std::vector<double> L((size_t)m * (m + 1) / 2), step((size_t)m), next((size_t)m);
  for (int32_t a = 0; a < m; a++) {
    for (int32_t b = 0; b <= a; b++) L[(size_t)packed(a, b)] = c->hessian[packed(moving[a], moving[b])];
    step[(size_t)a] = c->gradient[moving[a]];
    if (!Present(step[(size_t)a])) return false;
  }
  for (int32_t a = 0; a < m; a++) {
    const double d = L[(size_t)packed(a, a)];
    const double tol = d != 0 ? c->singcholTol * std::fabs(d) : c->singcholTol;
    if (!(zchol(a, L.data(), tol) > tol)) return false;
  }
  zchol2(m, L.data(), step.data());
  zbaksub(m, L.data(), step.data());
  *decrement = 0;
  for (int32_t a = 0; a < m; a++) {
    const int32_t i = moving[a];
    next[(size_t)a] = c->theta[i] - step[(size_t)a];
    if (!Present(next[(size_t)a])) return false;
    if (c->lowerBounds && next[(size_t)a] < c->lowerBounds[i]) return false;
    if (c->upperBounds && next[(size_t)a] > c->upperBounds[i]) return false;
    *decrement += c->gradient[i] * step[(size_t)a];
  }
  for (int32_t a = 0; a < m; a++) c->theta[moving[a]] = next[(size_t)a];
  return true;
}

// The refit's optimizer stops once g'H^-1 g falls below the fit's criterion,
// which can leave the covariance parameters well short of the optimum of the
// data without the set (at the default criterion by about 1e-3 relative; the
// line search cannot resolve smaller decreases). From a converged end with a
// positive definite Hessian, Newton steps take them there. One suffices when
// its decrement is below 1e-12 of the objective (the error left is then of
// the order of its square); after a larger one the objective and derivatives
// are formed again and another step follows, unless the objective rose by
// more than its rounding, when the step is taken back. The state machine's
// final pass then runs at the parameters left here.
void NewtonStepsToTheOptimum(NrvContext* c) {
  const int32_t n = c->nCovParms;
  if (n <= 0 || c->residualMethod == 3 || c->fisherScoring || !c->hessian || !c->gradient || !c->theta) return;
  std::vector<double> before((size_t)n);
  double objective = c->objective;
  // At most three steps that need the objective again.
  for (int32_t k = 0; k < 3; k++) {
    std::memcpy(before.data(), c->theta, sizeof(double) * (size_t)n);
    double decrement = 0;
    if (!NewtonStepOnFreeParameters(c, &decrement) || decrement < 1e-12 * std::fabs(objective)) break;
    // The objective and derivatives at the new point, outside the final pass.
    c->finalPass = 0;
    c->refitStopEarly = 0;
    const double at = nrvf(c);
    const bool lower = Present(at) && at < DBL_MAX && at <= objective + 1e-12 * std::fabs(objective);
    if (lower) nrvgh(c);
    c->finalPass = 1;
    c->refitStopEarly = 1;
    if (!lower) {
      std::memcpy(c->theta, before.data(), sizeof(double) * (size_t)n);
      break;
    }
    objective = at;
  }
  c->derivsCurrent = 0;
  c->currentSubject = 0;
  c->subjectObsStart = 0;
  c->nextStoragePosition = 0;
  c->blockSubjectBase = 0;
  c->iterState = -3;
}

// One refit without the m members (records of the fit, memberRecords) and its
// statistics in row; the status of the refit. deleted: members the refit
// removes (the others have no usable response or weight).
int32_t InfluenceIter(Run& r, int32_t m, int32_t deleted, InfluenceRow* row) {
  NrvContext* c = r.c;
  InfluenceOptions* o = r.o;
  const SavedFitState* sv = r.saved;
  const int32_t p = c->nFixedColumns;
  const int32_t e = o->numCovEstimates;
  const bool single = o->obsDeletion != 0;
  auto at = [](int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; };
  row->nobs = deleted;
  if (o->showEstimates && row->estimates)
    for (int32_t j = 0; j < p + e; j++) row->estimates[j] = qorMissing();
  if (deleted == 0) {
    if (c->residualMethod != 0 && Present(sv->residualVariance) && sv->residualVariance > o->zeroTol)
      row->rmse = std::sqrt(sv->residualVariance);
    row->iter = 0;
    return 1;
  }
  // Sparse equations hold every observation's products: the members leave
  // them (RefitSet puts them back).
  if (r.sparseCopy && InfluenceSparseRemove(c, r.memberRecords, m, r.record, r.sparseRow, r.sparseNonZero) != 0) {
    row->iter = 0;
    return 11;
  }
  // The refit starts from the saved fit with the members hidden from the loader.
  uint8_t* hidden = static_cast<uint8_t*>(c->influenceRefit);
  for (int32_t k = 0; k < m; k++) {
    const int32_t rec = r.memberRecords[k];
    hidden[rec] = c->obsExcluded[rec];
    if (c->obsExcluded[rec] == 0) c->obsExcluded[rec] = 2;
  }
  // The refit's final pass sums its own sandwich meat: without this it
  // would add to the full fit's and every earlier refit's.
  if (c->empirical && c->empiricalXpx)
    std::memset(c->empiricalXpx, 0, sizeof(double) * (size_t)c->fixedCovSize);
  if (r.rawCopy) SubtractMembers(r, m);
  c->nObsUsed -= deleted;
  c->printIterations = 0;
  c->printAll = 0;
  c->qDetail = c->printXpx = c->debugStepShortening = c->debugMatrices = 0;
  c->progressNotes = 0;
  c->currentSubject = 0;
  c->subjectObsStart = 0;
  c->nextStoragePosition = 0;
  int32_t offset = 0;
  if (c->typeMethod) {
    c->estMethod = c->typeMethod + 2;
    c->iterState = 17;
    c->iteration = 1;
  } else {
    // A reload first: the cross-products of the fit are rebuilt from the
    // records left, with theta kept at the saved values by the start pass.
    c->iterState = -3;
    c->iteration = 0;
    c->mivque0Pending = 1;
    c->mivque0Pieces = 1;
    offset = 1;
  }
  c->skipMivque0Solve = 1;
  c->outmMode = 0;
  c->converged = 0;
  c->finalPass = 0;
  c->refitStopEarly = 0;
  c->halvingCount = 0;
  c->stopCode = 0;
  c->oldObjective = 1e15;
  c->derivsCurrent = 0;
  c->derivativesReady = 1;
  c->accumulateLike = 1;
  c->gMatrixForm = -1;
  c->covCacheStale = 1;
  c->nstar = c->nObsUsed;
  c->maxIter = o->iterations;
  c->gPosDef = 1;
  const int32_t savedRank = sv->rankX;
  bool halted = false;
  while (c->iterState != 0) {
    if (c->iterState < 0) nrvload(c);
    const bool optimizing = c->iterState == 16;
    c->iterState = nrvseq(c);
    if (optimizing && c->iterState == -3 && c->converged && c->optHessianUsable) NewtonStepsToTheOptimum(c);
    const bool halvingLimit = c->maxSubIter > 0 && c->halvingCount >= c->maxSubIter;
    if ((c->iterState == 5 && c->xRank != savedRank) || halvingLimit) {
      halted = halvingLimit;
      break;
    }
  }
  // The sparse factor's covb is that of its last final pass, which may
  // precede the last step of theta: one more pass at the refit's estimates.
  // That pass adds y'Py's gradient, which the information matrix reads,
  // once more: it starts from zero, as before any final pass.
  if (c->sparseMme && !halted) {
    c->finalPass = 1;
    if (c->gradQuad && c->nCovParms > 0) std::memset(c->gradQuad, 0, sizeof(double) * (size_t)c->nCovParms);
    nrvf(c);
  }
  const int32_t iterations = c->iteration - offset;
  row->iter = iterations > 0 ? iterations : 0;
  int32_t status;
  if (c->xRank < savedRank) status = 2;
  else if (halted) status = 4;
  else if (c->nColsZ > 0 && !c->gPosDef && !c->gDiagonal) status = 5;
  else if (c->iterate && !c->optHessianUsable && !c->typeMethod) status = 7;
  else if (c->iteration >= c->maxIter && !c->outmMode) status = 10;
  else status = c->outmMode ? 0 : 100;
  for (int32_t k = 0; k < m; k++) {
    const int32_t rec = r.memberRecords[k];
    c->obsExcluded[rec] = hidden[rec];
    hidden[rec] = 0;
  }
  PutBackinUtilityFile(r, m);
  if (status == 100 || status == 4 || (status == 2 && !single)) return status;

  // The fixed-effect solution of the refit, on the full scale.
  if (c->residualMethod >= 2 && c->theta && Present(c->theta[c->nCovParms]))
    c->residualVariance = c->theta[c->nCovParms];
  nrvasy(c);
  nrvmmeq(c);
  const double s2 = c->residualVariance;
  double* covbU = FitCovb(c);
  if (covbU == c->solutionCov && c->residualMethod >= 2 && !c->covbScaled && !c->sparseMme && Present(s2) &&
      s2 != 1) {
    for (int64_t i = 0; i < c->fixedCovSize; i++) c->solutionCov[i] *= s2;
    c->covbScaled = 1;
  }
  std::memcpy(r.refitBeta, c->fixedSolution, sizeof(double) * (size_t)p);
  const int64_t pp = (int64_t)p * (p + 1) / 2;
  std::memcpy(r.cu, covbU, sizeof(double) * (size_t)pp);
  double logDetCU = 0;
  nrvhkswp(c, r.cu, 0, p, p, r.cuPivots, c->singularTol, r.cuWork, r.cuWork + p, &logDetCU, 1);
  for (int32_t j = 0; j < p; j++) r.work.delta[j] = sv->beta[j] - r.refitBeta[j];
  const double* delta = r.work.delta;
  if (status != 2) {
    if (!CompareSweeps(r.cuPivots, o->fullPivots, p)) {
      status = 3;
    } else {
      const int32_t kX = sv->rankX;
      if (kX >= 1) row->cookD = zmxq1(const_cast<double*>(delta), sv->covbInverse, p, 1) / kX;
      if (kX != 0) {
        row->covTrace = std::fabs(zmxins(sv->covbInverse, covbU, p) - kX);
        row->covRatio = std::exp(logDetCU - sv->covbLogDet);
      }
      if (c->residualMethod != 0 && Present(s2) && s2 > o->zeroTol) row->rmse = std::sqrt(s2);
    }
  }
  c->nObsRead = sv->numObsRead;
  // Statistics of the deleted observations.
  if (single) {
    double pred = 0;
    const RecordPlace& pl = r.place[r.memberRecords[0]];
    const SubjectRows& sr = r.subjects[pl.subject];
    for (int32_t j = 0; j < p; j++) pred += sr.X[(int64_t)pl.row * p + j] * r.refitBeta[j];
    row->predictedDeleted = pred;
    if (Present(row->observed)) row->pressResidual = row->observed - pred;
  } else if (status != 3) {
    double press = 0;
    for (int32_t k = 0; k < m; k++) {
      const RecordPlace& pl = r.place[r.memberRecords[k]];
      if (pl.subject < 0) continue;
      const SubjectRows& sr = r.subjects[pl.subject];
      double f = sr.y[pl.row];
      for (int32_t j = 0; j < p; j++) f -= sr.X[(int64_t)pl.row * p + j] * r.refitBeta[j];
      press += f * f;
    }
    row->press = press;
    if (sv->rankX != 0) row->mdffits = zmxq1(const_cast<double*>(delta), r.cu, p, 1) / sv->rankX;
  }
  if (status != 2 && status != 3 && std::isfinite(sv->objective) && Present(s2) && s2 >= c->singresTol) {
    double v = qorMissing();
    const RecordPlace& pl = r.place[r.memberRecords[0]];
    // The likelihood of all data at the refit's parameters, theta in the ratio scale.
    Rescale(c, c->theta, true);
    const double lU = loglik(r, single ? pl.subject : -1, single ? pl.row : -1, single ? &v : nullptr);
    Rescale(c, c->theta, false);
    c->objective = lU;
    if (Present(lU) && lU < DBL_MAX) row->likDistance = lU - sv->objective;
    if (single) {
      const RecordPlace& p0 = pl;
      const double* x = r.subjects[p0.subject].X + (int64_t)p0.row * p;
      double q = 0;
      for (int32_t a = 0; a < p; a++)
        for (int32_t b = 0; b < p; b++) q += x[a] * r.llXVX[at(a, b)] * x[b];
      if (Present(row->residual) && Present(v)) {
        const double d = v - q;
        if (d > o->zeroTol && std::sqrt(d) > o->zeroTol) row->rstudent = row->residual / std::sqrt(d);
      }
      const double num = row->predicted - row->predictedDeleted;
      if (Present(num) && q > o->zeroTol && std::sqrt(q) > o->zeroTol) row->dffits = num / std::sqrt(q);
    }
    if (o->showEstimates && row->estimates) std::memcpy(row->estimates, r.refitBeta, sizeof(double) * (size_t)p);
    if (status != 5 && status != 6 && status != 7 && c->asyCovParms) {
      double* dtheta = r.asyWork;
      for (int32_t j = 0; j < e; j++) dtheta[j] = r.thetaVar[j] - c->theta[j];
      const int64_t ee = (int64_t)e * (e + 1) / 2;
      const double cookCP = zmxq1(dtheta, r.asyInverse, e, 1);
      const double traceCP = zmxins(r.asyInverse, c->asyCovParms, e);
      double* sw = r.asyWork + e;
      std::memcpy(sw, c->asyCovParms, sizeof(double) * (size_t)ee);
      double logDet = 0;
      nrvhkswp(c, sw, 0, e, e, r.asyPivots, c->singularTol, sw + ee, sw + ee + e, &logDet, 1);
      int32_t rank = 0;
      for (int32_t j = 0; j < e; j++) rank += r.asyPivots[j] == '1';
      if (rank == r.asyRank) {
        row->cookDCP = cookCP;
        row->covTraceCP = std::fabs(traceCP - rank);
        row->covRatioCP = std::exp(logDet - r.asyLogDet);
        if (!single) row->mdffitsCP = zmxq1(dtheta, sw, e, 1);
        if (o->showEstimates && row->estimates) std::memcpy(row->estimates + p, c->theta, sizeof(double) * (size_t)e);
      } else {
        status = 9;
      }
    }
  }
  if (status == 2 || status == 3) {
    row->rstudent = row->dffits = row->pressResidual = row->predictedDeleted = qorMissing();
  }
  return status;
}

// The statistics of the set of members (records, in set order), written or ranked.
// The statistics of the set with theta held (the flags of GlsSetStatistics).
int32_t GlsOfSet(Run& r, int32_t m, InfluenceRow* row) {
  NrvContext* c = r.c;
  InfluenceOptions* o = r.o;
  // Subjects in order of first appearance, each with its members.
  int32_t nBlocks = 0, filled = 0;
  int64_t rowsUsed = 0;
  for (int32_t k = 0; k < m; k++) {
    const int32_t s = r.place[r.memberRecords[k]].subject;
    bool seen = false;
    for (int32_t b = 0; b < nBlocks && !seen; b++) seen = r.subjectOf[b] == s;
    if (!seen) r.subjectOf[nBlocks++] = s;
  }
  for (int32_t b = 0; b < nBlocks; b++) {
    const int32_t s = r.subjectOf[b];
    const SubjectRows& sr = r.subjects[s];
    GlsSubjectBlock& blk = r.blocks[b];
    blk.rows = sr.rows;
    blk.X = sr.X;
    blk.y = sr.y;
    blk.positions = r.positions + filled;
    blk.ordinals = r.ordinals + filled;
    blk.vinvRows = r.vinvRows + rowsUsed;
    blk.count = 0;
    for (int32_t k = 0; k < m; k++) {
      const RecordPlace& pl = r.place[r.memberRecords[k]];
      if (pl.subject != s) continue;
      r.positions[filled] = pl.row;
      r.ordinals[filled] = k;
      CopyRows(sr.vinv, pl.row, sr.rows, r.vinvRows + rowsUsed, 0);
      rowsUsed += sr.rows;
      filled++;
      blk.count++;
    }
  }
  GlsBeginSet(&r.work, m);
  for (int32_t a = 0; a < nBlocks; a++) {
    GlsAddSubject(&r.work, &r.full, &r.blocks[a]);
    for (int32_t b = 0; b < a; b++) GlsAddCrossBlock(&r.work, &r.full, &r.blocks[b], &r.blocks[a]);
  }
  const RecordPlace& first = r.place[r.memberRecords[0]];
  const double vii = r.subjects[first.subject].vdiag[first.row];
  return GlsSetStatistics(c, &r.full, &r.work, o->obsDeletion, vii, row);
}

void EvaluateSet(Run& r, int32_t m, InfluenceRow* row, KeptTuples* kept, TupleCombination* comb, int32_t rankAt) {
  NrvContext* c = r.c;
  InfluenceOptions* o = r.o;
  const int32_t p = c->nFixedColumns;
  const int32_t flags = GlsOfSet(r, m, row);
  row->nobs = m;
  if (o->tupleMode) {
    if (flags & 1) o->skippedTuples += 1;
    else CheckTuples(kept, rankAt, o, row, comb, p, 0);
    return;
  }
  if (flags & 1) Note(r, 991);
  else if (flags & 2) Note(r, 1001);
  PutInfluenceRow(c, row);
  o->rowsWithStatistics++;
  if (Present(row->likDistance) && row->likDistance > o->maxLikDistance) o->maxLikDistance = row->likDistance;
}

// The set refitted: m members of the fit, deleted of them usable.
void RefitSet(Run& r, int32_t m, int32_t deleted, InfluenceRow* row, KeptTuples* kept, TupleCombination* comb,
              int32_t rankAt) {
  NrvContext* c = r.c;
  InfluenceOptions* o = r.o;
  if (o->obsDeletion && deleted > 0) {
    // Residual, Student and Leverage are those of the full fit.
    GlsOfSet(r, 1, row);
    const InfluenceRow kept1 = *row;
    DiagInit(row);
    row->obsNumber = kept1.obsNumber;
    row->levelNumber = kept1.levelNumber;
    row->observed = kept1.observed;
    row->predicted = kept1.predicted;
    row->residual = kept1.residual;
    row->student = kept1.student;
    row->leverage = kept1.leverage;
  }
  const int32_t status = InfluenceIter(r, m, deleted, row);
  if (r.sparseCopy) std::memcpy(c->spOrigValues, r.sparseCopy, sizeof(double) * (size_t)c->spNnz);
  RestoreMx(c, r.saved);
  if (o->tupleMode) {
    if (status == 0 || status == 10) CheckTuples(kept, rankAt, o, row, comb, c->nFixedColumns, 1);
    else o->skippedTuples += 1;
    return;
  }
  const int32_t note = NoteOfStatus(status, o->obsDeletion != 0);
  if (note) Note(r, note);
  PutInfluenceRow(c, row);
  if (!note) o->rowsWithStatistics++;
  if (Present(row->likDistance) && row->likDistance > o->maxLikDistance) o->maxLikDistance = row->likDistance;
}

}  // namespace

int32_t Influence(NrvContext* c) {
  InfluenceOptions* o = c->influenceReq;
  const int32_t p = c->nFixedColumns;
  const double s2 = c->residualVariance;
  Run r{};
  r.c = c;
  r.o = o;
  std::memset(r.notes, ' ', sizeof r.notes);
  CheckPacked(p);
  // The refits start from the fit as the analysis finds it, and leave it so.
  const bool iterative = o->iterations > 0;
  SavedFitState saved{};
  if (iterative && SaveFitState(c, o, &saved) != 0) return 1;

  // C in full scale (where the sparse factor's final pass leaves it); theta
  // in the ratio scale of G and V.
  const int16_t covbScaledAtEntry = c->covbScaled;
  if (c->residualMethod >= 2 && !c->covbScaled && !c->sparseMme && Present(s2) && s2 != 1) {
    for (int64_t i = 0; i < c->fixedCovSize; i++) c->solutionCov[i] *= s2;
    c->covbScaled = 1;
  }
  const int32_t nTheta = c->nCovParmsAll > c->nCovParms ? c->nCovParmsAll : c->nCovParms;
  double* thetaSaved = static_cast<double*>(Take(o, 8 * (int64_t)(nTheta + 1)));
  if (thetaSaved && c->theta) std::memcpy(thetaSaved, c->theta, sizeof(double) * (size_t)nTheta);
  if (c->residualMethod >= 2 && c->profileScale && c->theta) {
    const double t = c->theta[c->nCovParms];
    if (Present(t) && t > 0)
      for (int32_t i = 0; i < c->nCovParms; i++) {
        if (c->profileScale[i] == 1) c->theta[i] /= t;
        else if (c->profileScale[i] == 2) c->theta[i] /= std::sqrt(t);
      }
  }
  // G is rebuilt in the ratio scale for the pass; the fit's own G comes back.
  const int64_t gLength = c->gDiagonal ? c->nColsZ : c->gPackedSize;
  const int32_t gForm = c->gMatrixForm;
  double* gSaved = c->gMatrix && gLength > 0 ? static_cast<double*>(Take(o, 8 * gLength)) : nullptr;
  if (gSaved) std::memcpy(gSaved, c->gMatrix, sizeof(double) * (size_t)gLength);
  c->covCacheStale = 1;
  const int16_t loadRows = c->loadSubjectRows, skipCached = c->skipCachedBlock;
  const int32_t subjectAtEntry = c->currentSubject;
  const int64_t positionAtEntry = c->nextStoragePosition;
  o->statWidth = (iterative ? 13 : 8) + (o->showEstimates ? o->numCovEstimates + o->numFixedEstimates : 0);
  r.saved = &saved;
  r.thetaVar = thetaSaved;
  r.nTheta = nTheta;
  int32_t status = 0;
  bool tableOpen = false;
  InfluenceRow row{};
  const NrvUtDataLayout l = nrvUtDataLayout(c);

  r.subjects = static_cast<SubjectRows*>(Take(o, (int64_t)sizeof(SubjectRows) * (c->nSubjects > 0 ? c->nSubjects : 1)));
  r.place = static_cast<RecordPlace*>(Take(o, (int64_t)sizeof(RecordPlace) * c->nObsRead));
  r.record = static_cast<double*>(Take(o, 8 * (int64_t)l.width));
  if (o->showEstimates) row.estimates = static_cast<double*>(Take(o, 8 * (int64_t)(p + o->numCovEstimates)));
  r.cinv = static_cast<double*>(Take(o, 8 * (int64_t)p * (p + 1) / 2));
  o->fullPivots = static_cast<char*>(Take(o, p + 1));
  if (!r.subjects || !r.place || !r.record || (o->showEstimates && !row.estimates) || !r.cinv || !o->fullPivots) {
    status = 1;
    goto finish;
  }
  for (int32_t g = 0; g < c->nObsRead; g++) r.place[g] = {-1, -1};
  if (!SubjectPass(r)) {
    status = 1;
    goto finish;
  }
  if (iterative) {
    const int64_t n = r.maxRows > p ? r.maxRows : (p > 0 ? p : 1);
    const int64_t e = o->numCovEstimates, ee = e * (e + 1) / 2;
    r.llV = static_cast<double*>(Take(o, 8 * n * (n + 1) / 2));
    r.llWork = static_cast<double*>(Take(o, 8 * 2 * n));
    r.llXVX = static_cast<double*>(Take(o, 8 * (int64_t)p * (p + 1) / 2));
    r.llR = static_cast<double*>(Take(o, 8 * n));
    r.llVr = static_cast<double*>(Take(o, 8 * n));
    r.llPivots = static_cast<char*>(Take(o, n + 1));
    r.cu = static_cast<double*>(Take(o, 8 * (int64_t)p * (p + 1) / 2));
    r.cuWork = static_cast<double*>(Take(o, 16 * (int64_t)(p > 0 ? p : 1)));
    r.cuPivots = static_cast<char*>(Take(o, p + 1));
    r.refitBeta = static_cast<double*>(Take(o, 8 * (int64_t)(p > 0 ? p : 1)));
    r.asyInverse = static_cast<double*>(Take(o, 8 * ee));
    r.asyWork = static_cast<double*>(Take(o, 8 * (e + ee + 2 * e + 1)));
    r.asyPivots = static_cast<char*>(Take(o, e + 1));
    saved.beta = static_cast<double*>(Take(o, 8 * (int64_t)(p > 0 ? p : 1)));
    if (c->fitForm == 1 && c->crossprod && c->mmeyPackedSize > 0) {
      r.rawRecords = c->bySubject ? c->nSubjects : 1;
      r.rawCopy = static_cast<double*>(Take(o, 8 * c->mmeyPackedSize * r.rawRecords));
      if (!r.rawCopy) {
        status = 1;
        goto finish;
      }
      for (int32_t k = 0; k < r.rawRecords; k++)
        nrvutRead(c, NRV_UT_RAW, k, r.rawCopy + (int64_t)k * c->mmeyPackedSize, c->mmeyPackedSize * 8);
    }
    if (c->sparseMme && c->spOrigValues && c->spIndex && c->spNnz > 0) {
      const int64_t width = (int64_t)p + c->nColsZ + 1;
      r.sparseCopy = static_cast<double*>(Take(o, 8 * c->spNnz));
      r.sparseRow = static_cast<double*>(Take(o, 8 * width));
      r.sparseNonZero = static_cast<int32_t*>(Take(o, 4 * width));
      if (!r.sparseCopy || !r.sparseRow || !r.sparseNonZero) {
        status = 1;
        goto finish;
      }
      std::memcpy(r.sparseCopy, c->spOrigValues, sizeof(double) * (size_t)c->spNnz);
    }
    if (!r.llV || !r.llWork || !r.llXVX || !r.llR || !r.llVr || !r.llPivots || !r.cu || !r.cuWork || !r.cuPivots ||
        !r.refitBeta || !r.asyInverse || !r.asyWork || !r.asyPivots || !saved.beta || !thetaSaved) {
      status = 1;
      goto finish;
    }
  }

  {
    // The sets: records in set order.
    const bool haveList = o->selectList != nullptr;
    auto listed = [&](int32_t v) {
      for (int32_t j = 0; j < o->selectCount; j++)
        if (o->selectList[j] == v) return true;
      return false;
    };
    auto usable = [&](int32_t record) { return r.place[record].subject >= 0; };
    int32_t setCount = 0, maxSet = 0;
    int32_t* levelSize = nullptr;
    int32_t* levelCandidates = nullptr;
    if (o->tupleMode) {
      maxSet = o->tupleSize;
    } else if (o->obsDeletion) {
      for (int32_t i = 0; i < c->nObsRead; i++)
        if (o->setOfRecord[i] != -1 && usable(o->recordOfRow[i])) setCount++;
      maxSet = 1;
      if (setCount == 0) {
        xpmlog(337, haveList ? 955 : 954);
        goto finish;
      }
    } else {
      levelSize = static_cast<int32_t*>(Take(o, 4 * (int64_t)(o->numSets > 0 ? o->numSets : 1)));
      if (!levelSize) {
        status = 1;
        goto finish;
      }
      levelCandidates = static_cast<int32_t*>(Take(o, 4 * (int64_t)(o->numSets > 0 ? o->numSets : 1)));
      if (!levelCandidates) {
        status = 1;
        goto finish;
      }
      for (int32_t i = 0; i < c->nObsRead; i++) {
        const int32_t lv = o->setOfRecord[i];
        if (lv < 0 || lv >= o->numSets || (haveList && !listed(lv))) continue;
        levelCandidates[lv]++;
        if (usable(o->recordOfRow[i])) levelSize[lv]++;
      }
      for (int32_t lv = 0; lv < o->numSets; lv++) {
        if (levelSize[lv] > 0) setCount++;
        if (levelSize[lv] > maxSet) maxSet = levelSize[lv];
      }
      if (setCount == 0) {
        xpmlog(337, haveList ? 952 : 953, o->effectName);
        goto finish;
      }
    }
    o->maxSetSize = maxSet;
    CheckPacked(maxSet);
    if (GlsWorkInit(&r.work, o->pool, maxSet, p) != 0) {
      status = 1;
      goto finish;
    }
    int64_t rowDoubles = 0;
    for (int32_t s = 0; s < c->nSubjects; s++)
      if (r.subjects[s].rows > rowDoubles) rowDoubles = r.subjects[s].rows;
    r.vinvRows = static_cast<double*>(Take(o, 8 * rowDoubles * maxSet));
    r.positions = static_cast<int32_t*>(Take(o, 4 * (int64_t)maxSet));
    r.ordinals = static_cast<int32_t*>(Take(o, 4 * (int64_t)maxSet));
    r.subjectOf = static_cast<int32_t*>(Take(o, 4 * (int64_t)maxSet));
    r.memberRecords = static_cast<int32_t*>(Take(o, 4 * (int64_t)maxSet));
    r.blocks = static_cast<GlsSubjectBlock*>(Take(o, (int64_t)sizeof(GlsSubjectBlock) * maxSet));
    if (!r.vinvRows || !r.positions || !r.ordinals || !r.subjectOf || !r.memberRecords || !r.blocks) {
      status = 1;
      goto finish;
    }

    // Full-data quantities.
    std::memcpy(r.cinv, c->solutionCov, sizeof(double) * (size_t)p * (p + 1) / 2);
    double logDetC = 0;
    {
      double* work = static_cast<double*>(Take(o, 16 * (int64_t)(p > 0 ? p : 1)));
      if (!work) {
        status = 1;
        goto finish;
      }
      nrvhkswp(c, r.cinv, 0, p, p, o->fullPivots, c->singularTol, work, work + p, &logDetC, 1);
    }
    r.full = {c->fixedSolution, c->solutionCov, r.cinv, o->fullPivots, logDetC, s2, o->zeroTol, c->singularTol,
              c->singcholTol, c->singresTol, c->nObsUsed, c->xRank, c->residualMethod, c->estMethod == 1};
    if (iterative) {
      // What every refit is measured against.
      std::memcpy(saved.beta, c->fixedSolution, sizeof(double) * (size_t)p);
      // The refits are measured against the covb the fit reports.
      saved.covbInverse = r.cinv;
      saved.covbLogDet = logDetC;
      if (FitCovb(c) != c->solutionCov) {
        saved.covbInverse = static_cast<double*>(Take(o, 8 * (int64_t)p * (p + 1) / 2));
        char* pivots = static_cast<char*>(Take(o, p + 1));
        if (!saved.covbInverse || !pivots) {
          status = 1;
          goto finish;
        }
        std::memcpy(saved.covbInverse, FitCovb(c), sizeof(double) * (size_t)p * (p + 1) / 2);
        saved.covbLogDet = 0;
        nrvhkswp(c, saved.covbInverse, 0, p, p, o->fullPivots, c->singularTol, r.cuWork, r.cuWork + p,
                 &saved.covbLogDet, 1);
      }
      saved.objective = c->objective;
      saved.residualVariance = s2;
      saved.rankX = c->xRank;
      saved.numObsRead = c->nObsRead;
      saved.numObsUsed = c->nObsUsed;
      const int32_t e = o->numCovEstimates;
      const int64_t ee = (int64_t)e * (e + 1) / 2;
      r.asyRank = 0;
      r.asyLogDet = 0;
      if (c->asyCovParms && e > 0) {
        std::memcpy(r.asyInverse, c->asyCovParms, sizeof(double) * (size_t)ee);
        nrvhkswp(c, r.asyInverse, 0, e, e, r.asyPivots, c->singularTol, r.asyWork, r.asyWork + e, &r.asyLogDet, 1);
        for (int32_t j = 0; j < e; j++) r.asyRank += r.asyPivots[j] == '1';
      }
    }

    // Title and table.
    char title[256];
    std::memset(title, 0, sizeof title);
    if (o->obsDeletion) {
      xpmstr(title, sizeof title - 1, 337, 959);
    } else if (o->tupleMode) {
      char label[64];
      std::memset(label, 0, sizeof label);
      xpmstr(label, sizeof label - 1, 337, c->residualMethod == 2 ? 976 : 983);
      int32_t n = (int32_t)std::strlen(label);
      while (n > 0 && label[n - 1] == ' ') label[--n] = 0;
      xpmstr(title, sizeof title - 1, 337, 956, o->tupleSize, label);
    } else {
      xpmstr(title, sizeof title - 1, 337, 957, o->effectName);
    }
    int64_t titleLength = (int64_t)std::strlen(title);
    while (titleLength > 0 && title[titleLength - 1] == ' ') titleLength--;
    TableSetup(c, &row, title, titleLength, o->obsDeletion && !iterative ? nullptr : r.notes);
    tableOpen = true;
    if (c->residualMethod != 2) xpmlog(337, c->residualMethod == 3 ? 949 : c->residualMethod == 1 ? 948 : 947);

    auto presetRow = [&](int32_t index) {
      DiagInit(&row);
      std::memset(r.notes, ' ', sizeof r.notes);
      row.levelNumber = index + 1;
      if (index + 1 > o->maxLevelNumber) o->maxLevelNumber = index + 1;
      if (row.estimates) std::memcpy(row.estimates, c->fixedSolution, sizeof(double) * (size_t)p);
    };

    if (o->obsDeletion) {
      // Every selected record gets its row, whether the fit used it or not.
      for (int32_t i = 0; i < c->nObsRead; i++) {
        if (o->setOfRecord[i] == -1) continue;
        const int32_t rec = o->recordOfRow[i];
        presetRow(i);
        row.obsNumber = i + 1;
        if (!usable(rec) && iterative && !c->obsExcluded[rec]) {
          // Used by the fit but without a usable response or weight: nothing to delete.
          nrvutRead(c, NRV_UT_DATA, rec, r.record, (int64_t)l.width * 8);
          row.observed = r.record[l.responseOffset] - c->responseShift;
          RefitSet(r, 0, 0, &row, nullptr, nullptr, 0);
          continue;
        }
        if (!usable(rec)) {
          nrvutRead(c, NRV_UT_DATA, rec, r.record, (int64_t)l.width * 8);
          row.observed = r.record[l.responseOffset] - c->responseShift;
          if (row.estimates)
            for (int32_t j = 0; j < p; j++) row.estimates[j] = qorMissing();
          PutInfluenceRow(c, &row);
          continue;
        }
        r.memberRecords[0] = rec;
        if (iterative) RefitSet(r, 1, 1, &row, nullptr, nullptr, 0);
        else EvaluateSet(r, 1, &row, nullptr, nullptr, 0);
      }
    } else if (!o->tupleMode) {
      NrvClassColumns cols{o->levelValueText, o->levelValueLength, o->tupleObsNumbers, c->classColWidth, 0,
                           o->effectModel};
      for (int32_t lv = 0; lv < o->numSets; lv++) {
        // A refit level whose records all lack a usable response or weight
        // still gets its row.
        if (levelSize[lv] == 0 && !(iterative && levelCandidates[lv] > 0)) continue;
        int32_t m = 0;
        for (int32_t i = 0; i < c->nObsRead && m < maxSet; i++)
          if (o->setOfRecord[i] == lv && usable(o->recordOfRow[i])) r.memberRecords[m++] = o->recordOfRow[i];
        presetRow(lv);
        if (o->levelValueText) {
          char name[256];
          nrvnam1(name, sizeof name, &cols, o->effectModel, 0, lv, 0);
          InfluenceEffectValue(o, lv);
        }
        if (iterative) RefitSet(r, m, m, &row, nullptr, nullptr, 0);
        else EvaluateSet(r, m, &row, nullptr, nullptr, 0);
      }
    } else {
      TupleCombination comb{static_cast<int32_t*>(Take(o, 4 * (int64_t)o->tupleSize)), o->numSets, o->tupleSize};
      int32_t* current = static_cast<int32_t*>(Take(o, 4 * (int64_t)o->tupleSize));
      KeptTuples kept{};
      kept.keepCount = o->keepCount;
      kept.threshold = -1;
      kept.rows = static_cast<double*>(Take(o, 8 * (int64_t)(o->keepCount + 1) * (o->tupleSize + o->statWidth)));
      if (!comb.members || !current || !kept.rows) {
        status = 1;
        goto finish;
      }
      const int32_t rankAt = iterative ? o->tupleSize + 12 : c->residualMethod == 2 ? o->tupleSize + 7 : o->tupleSize + 1;
      CombInit(&comb);
      bool more = true;
      while (more) {
        std::memcpy(current, comb.members, sizeof(int32_t) * (size_t)o->tupleSize);
        more = CombNext(&comb) == 0;
        bool ok = true;
        for (int32_t k = 0; k < o->tupleSize && ok; k++) {
          const int32_t cand = o->setOfRecord[current[k] - 1];
          ok = cand >= 0 && usable(o->recordOfRow[cand]);
          if (ok) r.memberRecords[k] = o->recordOfRow[cand];
        }
        if (!ok) continue;
        presetRow(0);
        TupleCombination evaluated{current, comb.n, comb.k};
        if (iterative) RefitSet(r, o->tupleSize, o->tupleSize, &row, &kept, &evaluated, rankAt);
        else EvaluateSet(r, o->tupleSize, &row, &kept, &evaluated, rankAt);
      }
      if (o->skippedTuples >= 1) xpmlog(337, 932, o->tupleSize, (int32_t)o->skippedTuples);
      const int32_t width = o->tupleSize + o->statWidth;
      for (int32_t kr = 0; kr < kept.count; kr++) {
        const double* k0 = kept.rows + (int64_t)kr * width;
        DiagInit(&row);
        char text[300];
        std::memset(text, 0, sizeof text);
        int32_t len = 0;
        for (int32_t mm = 0; mm < o->tupleSize && len < 256; mm++) {
          const int32_t number = o->setOfRecord[(int32_t)k0[mm]] + 1;
          o->tupleObsNumbers[mm] = number;
          char num[32];
          std::snprintf(num, sizeof num, "%d", number);
          len += std::snprintf(text + len, sizeof text - (size_t)len, mm == 0 ? "%*s" : ", %*s", o->obsNumberWidth, num);
        }
        std::memset(o->tupleText, ' ', (size_t)o->tupleTextLen);
        std::memcpy(o->tupleText, text, (size_t)(len < o->tupleTextLen ? len : o->tupleTextLen));
        const double* s = k0 + o->tupleSize;
        int32_t j = 0;
        row.nobs = (int32_t)s[j++];
        if (iterative) row.iter = (int32_t)s[j++];
        row.press = s[j++];
        row.cookD = s[j++];
        row.mdffits = s[j++];
        row.covRatio = s[j++];
        row.covTrace = s[j++];
        if (iterative) {
          row.cookDCP = s[j++];
          row.mdffitsCP = s[j++];
          row.covRatioCP = s[j++];
          row.covTraceCP = s[j++];
        }
        row.rmse = s[j++];
        row.likDistance = s[j++];
        if (row.estimates)
          std::memcpy(row.estimates, s + j, sizeof(double) * (size_t)(p + (iterative ? o->numCovEstimates : 0)));
        if (Present(row.likDistance) && row.likDistance > o->maxLikDistance) o->maxLikDistance = row.likDistance;
        PutInfluenceRow(c, &row);
      }
      o->rowsWithStatistics = kept.count;
    }
  }

finish:
  if (tableOpen) InfluenceTableClose(c, r.notesWritten);
  if (thetaSaved && c->theta) std::memcpy(c->theta, thetaSaved, sizeof(double) * (size_t)nTheta);
  if (gSaved) std::memcpy(c->gMatrix, gSaved, sizeof(double) * (size_t)gLength);
  c->gMatrixForm = gForm;
  c->covCacheStale = 1;
  c->loadSubjectRows = loadRows;
  c->skipCachedBlock = skipCached;
  c->currentSubject = subjectAtEntry;
  c->nextStoragePosition = positionAtEntry;
  if (c->covbScaled != covbScaledAtEntry && c->residualMethod >= 2 && Present(s2) && s2 != 1) {
    const double f = c->covbScaled ? 1.0 / s2 : s2;
    for (int64_t i = 0; i < c->fixedCovSize; i++) c->solutionCov[i] *= f;
    c->covbScaled = covbScaledAtEntry;
  }
  // After the last refit the fit is as it was saved.
  if (iterative) RestoreMxFinal(c, &saved);
  return status;
}
