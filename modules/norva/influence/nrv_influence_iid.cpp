// Deletion diagnostics for models with independent errors, in closed form:
// one observation at a time, or sets of observations (tuples, the records of
// one level of an effect). C below is covb brought to the unscaled form
// (X'WX)^-, s2 the residual variance, r the rank of X.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/nrv_sweep.h"
#include "state/nrv_utility_records.h"
#include "influence/nrv_influence.h"
#include "names/nrv_names.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/mempool.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// At leverage 1 the fit passes through the observation and 1 - h, a divisor in the deletion
// formulas, vanishes; from this value on the case counts as 1.
const double kLeverageLimit = 0.999999999999;
// 2^53, the end of the range in which a double holds each integer exactly.
const double kTwo53 = 9007199254740992.0;

bool Present(double v) { return !std::isnan(v); }

// Brings covb to (X'WX)^- for the computation, and back afterwards.
void UnscaleCovb(NrvContext* c) {
  const double s2 = c->residualVariance;
  // covbScaled tells which form the array is in, so a second call changes nothing. A missing, zero
  // or unit s2 leaves both the array and the flag alone.
  if (c->covbScaled && c->residualMethod >= 2 && Present(s2) && s2 != 0 && s2 != 1) {
    for (int64_t i = 0; i < c->fixedCovSize; i++) c->solutionCov[i] /= s2;
    c->covbScaled = 0;
  }
}
void RescaleCovb(NrvContext* c) {
  const double s2 = c->residualVariance;
  if (!c->covbScaled && c->residualMethod >= 2 && Present(s2) && s2 != 1) {
    for (int64_t i = 0; i < c->fixedCovSize; i++) c->solutionCov[i] *= s2;
    c->covbScaled = 1;
  }
}

// One observation's record: its design row, the response the fit sees (less
// the shift of the data pass) and its weight.
struct ObsValues {
  const double* x;
  double y, w;
};

// The returned x points into buffer, so the next read into the same buffer replaces it; a caller
// that needs the row longer must copy it. Without a weight variable the weight is 1, which lets
// the formulas carry w unconditionally.
ObsValues ReadObs(NrvContext* c, const NrvUtDataLayout& l, int32_t row, double* buffer) {
  nrvutRead(c, NRV_UT_DATA, row, buffer, (int64_t)l.width * 8);
  ObsValues v{buffer, buffer[l.responseOffset] - c->responseShift, 1.0};
  if (c->haveWeight && l.weightOffset >= 0) v.w = buffer[l.weightOffset];
  return v;
}

double Inner(const double* a, const double* b, int32_t n) {
  double s = 0;
  for (int32_t i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

// x'Cx over the nonzero elements of x, C packed.
double QuadNonzero(const double* x, const double* C, int32_t p) {
  // Row i of the packed lower triangle starts at i(i+1)/2. Each off-diagonal element stands for
  // two of the full matrix, hence the factor 2. For x = (1, 0, 2) the sum is C[0] + 2 * (2 * C[3]
  // + 2 * C[5]) = C[0] + 4 C[3] + 4 C[5].
  double s = 0;
  for (int32_t i = 0; i < p; i++) {
    if (x[i] == 0) continue;
    const double* row = C + (int64_t)i * (i + 1) / 2;
    double t = 0;
    for (int32_t j = 0; j < i; j++)
      if (x[j] != 0) t += row[j] * x[j];
    s += x[i] * (2 * t + row[i] * x[i]);
  }
  return s;
}

// out = C v, C packed p x p.
void PackedTimes(const double* C, const double* v, double* out, int32_t p) {
  for (int32_t i = 0; i < p; i++) {
    double s = 0;
    // Only the lower triangle is stored, so an element above the diagonal is read from its mirror
    // image. v is read again for each row, so out must not overlap it.
    for (int32_t j = 0; j < p; j++) s += C[i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i] * v[j];
    out[i] = s;
  }
}

double* Doubles(InfluenceOptions* o, int64_t n) {
  // At least one double is requested, so a model without fixed effects does not ask for zero bytes
  // and a null result can be treated as a refusal.
  return static_cast<double*>(InfluenceAlloc(o, (int64_t)sizeof(double) * (n > 0 ? n : 1)));
}

void CheckPackedOrder(int64_t order) {
  // The product is formed in double so that it cannot overflow an integer. Order 134217727 still
  // passes; 134217728 gives 2^53 + 2^26 elements and ends the step.
  if ((double)order * (double)(order + 1) / 2 > kTwo53) {
    xpmlog(337, 349);
    xexit(QOR_RC_NO_MEMORY, 0);
  }
}

// The text of a catalog message, without trailing blanks; its length.
int64_t Trimmed(char* buffer, int64_t size) {
  // The terminator is forced into the last byte first, which keeps strlen inside the buffer even
  // if the text filled it. An all-blank text gives length 0.
  buffer[size - 1] = 0;
  int64_t n = (int64_t)std::strlen(buffer);
  while (n > 0 && buffer[n - 1] == ' ') n--;
  buffer[n] = 0;
  return n;
}

// Title of the table from a catalog message.
int64_t Title(char* buffer, int64_t size, int32_t number, const char* arg, int32_t count) {
  std::memset(buffer, 0, (size_t)size);
  // Message 956 takes the count before the text; the others take the text alone or nothing.
  if (number == 956) xpmstr(buffer, size - 1, 337, number, count, arg);
  else if (arg) xpmstr(buffer, size - 1, 337, number, arg);
  else xpmstr(buffer, size - 1, 337, number);
  return Trimmed(buffer, size);
}

// The sweep of a packed p x p copy in all pivots: its rank; logDet and the
// pivot characters on request.
int32_t SweepAll(NrvContext* c, InfluenceOptions* o, double* A, int32_t n, char* status, double* logDet) {
  // An empty matrix has rank 0 and determinant 1, so the log determinant is 0.
  if (n <= 0) {
    if (logDet) *logDet = 0;
    return 0;
  }
  // One block serves as two work vectors of length n. A refusal goes to qorOutOfMemory because the
  // return value already carries the rank. The sweep works in place: callers find the inverse
  // where A was.
  double* work = Doubles(o, 2 * (int64_t)n);
  if (!work) qorOutOfMemory();
  return nrvhkswp(c, A, 0, n, n, status, c->singularTol, work, work + n, logDet, 1);
}

// Note text into the 40-character buffer.
void Note(char* notes, int32_t number) {
  // The column is blank-padded and carries no terminator; a text beyond 40 characters is cut.
  std::memset(notes, ' ', 40);
  char text[64] = {};
  xpmstr(text, sizeof text - 1, 337, number);
  const int64_t n = Trimmed(text, sizeof text);
  std::memcpy(notes, text, (size_t)(n > 0 ? (n < 40 ? n : 40) : 0));
}

}  // namespace

// A. Single observations.
void InfluenceIIDObs(NrvContext* c) {
  // The model is fitted once. Each observation's deletion statistics follow from its residual, its
  // weight and its leverage h = w x'Cx, with C the unscaled covariance, so nothing is refitted.
  // Rows are written in record order, and covb returns to its scaled form after the last.
  InfluenceOptions* o = c->influenceReq;
  const int32_t p = c->nFixedColumns;
  const double s2 = c->residualVariance, tol = o->zeroTol;
  const bool s2Present = Present(s2);
  const int32_t r = c->xRank;
  // m is the divisor behind s2, so s2 * m is the residual sum of squares. With 20 observations and
  // rank 3, m is 20 when estMethod is 1 and 17 otherwise.
  const double k = c->estMethod == 1 ? 0 : r, m = c->nObsUsed - k;
  UnscaleCovb(c);
  const double* C = c->solutionCov;
  const double* beta = c->fixedSolution;
  // Denominator of Cook's D. Zero stands for a missing or negligible s2 and turns the statistic
  // off through the Q > tol test.
  const double Q = s2Present && s2 > tol ? r * s2 : 0;
  InfluenceRow row{};
  if (o->showEstimates) {
    row.estimates = Doubles(o, p);
    if (!row.estimates) qorOutOfMemory();
  }
  double* wex = Doubles(o, p);
  double* shift = Doubles(o, p);
  if (!wex || !shift) qorOutOfMemory();
  char title[256] = {};
  const int64_t titleLength = Title(title, sizeof title, 959, nullptr, 0);
  // The table is given the address of this one row, which is refilled for each observation; its
  // estimates array is therefore attached beforehand.
  TableSetup(c, &row, title, titleLength, nullptr);
  const NrvUtDataLayout l = nrvUtDataLayout(c);
  double* record = Doubles(o, l.width);
  if (!record) qorOutOfMemory();
  const bool haveList = o->selectList != nullptr;
  for (int32_t i = 0; i < c->nObsRead; i++) {
    const int32_t code = o->setOfRecord[i];
    // Negative codes mark records that get no deletion statistics. Without a list they still get a
    // short row; with a list only those coded -2 do.
    if (code < 0 && haveList && code != -2) continue;
    const int32_t at = o->recordOfRow[i];
    const ObsValues v = ReadObs(c, l, at, record);
    // The shorter paths below fill only a few fields and rely on this reset. The estimates array
    // is filled or blanked explicitly on each path.
    DiagInit(&row);
    row.obsNumber = i + 1;
    row.observed = v.y;
    if (code < 0) {
      if (row.estimates)
        for (int32_t j = 0; j < p; j++) row.estimates[j] = qorMissing();
      PutInfluenceRow(c, &row);
      continue;
    }
    const double yhat = p > 0 ? Inner(v.x, beta, p) : 0;
    row.predicted = yhat;
    if (row.estimates) std::memcpy(row.estimates, beta, sizeof(double) * p);
    const double w = v.w;
    // A record without a usable weight shows its prediction and plain residual, and its estimates
    // stay the full-data beta. With s2 missing this branch is passed over, and the leverage of 1
    // set below withholds the statistics instead.
    if (s2Present && (!Present(w) || w <= 0)) {
      if (Present(v.y)) row.residual = v.y - yhat;
      if (s2 > tol) row.rmse = std::sqrt(s2);
      PutInfluenceRow(c, &row);
      continue;
    }
    // A missing or negligible s2 is mapped to leverage 1, which sends the observation to the
    // branch without deletion statistics.
    const double h = !s2Present || s2 <= tol ? 1.0 : w * QuadNonzero(v.x, C, p);
    // Leverage depends on the design and weight alone, so it can be shown without a response. The
    // rmse here is that of the full data.
    if (!Present(v.y)) {
      if (p > 0) row.leverage = h;
      if (s2Present && s2 > tol) row.rmse = std::sqrt(s2);
      PutInfluenceRow(c, &row);
      continue;
    }
    const double e0 = v.y - yhat;
    row.residual = e0;
    row.leverage = h;
    if (h >= kLeverageLimit || !s2Present) {
      // The array already holds the full-data beta from above, which must not pass for estimates
      // without this observation.
      if (row.estimates)
        for (int32_t j = 0; j < p; j++) row.estimates[j] = qorMissing();
    } else {
      // Residual from the fit that leaves this observation out. With e0 = 2 and h = 0.2 it is 2.5;
      // the examples below go on with these numbers, w = 1, s2 = 4, r = 2 and m = 10.
      const double e = e0 / (1 - h);
      row.pressResidual = e;
      // The residual's variance is s2 (1 - h) / w: here the root of 3.2, about 1.789, and student
      // is about 1.118.
      const double root = std::sqrt(s2 * (1 - h) / w);
      if (w > tol && root > tol) row.student = e0 / root;
      // In the example 0.2 * 6.25 / 8 = 0.156.
      if (Q > tol) row.cookD = w * h * e * e / Q;
      if (m > 1 + tol) {
        // Residual sum of squares without the observation: 40 - 4 / 0.8 = 35. Divided by m - 1 = 9
        // it gives the variance 3.889, which is why m must exceed 1.
        const double D = s2 * m - w * e0 * e0 / (1 - h);
        if (D > tol && s2 > tol) {
          const double si = std::sqrt(D / (m - 1));
          row.rmse = si;
          row.rstudent = std::sqrt(w / (1 - h)) * e0 / si;
          row.dffits = row.rstudent * std::sqrt(h / (1 - h));
          const double ratio = si * si / s2;
          // Ratio of the covariance determinants without and with the observation: the variance
          // enters once per rank, and removing the row enlarges the determinant of C by 1 / (1 -
          // h). Here 0.9722^2 / 0.8 is about 1.18.
          if (r != 0) row.covRatio = std::pow(ratio, r) / (1 - h);
          // Over all the data, the squared residuals about the deleted estimates sum to (m - 1)
          // si^2 + w e^2. Dividing by si^2 and subtracting m leaves the first two terms. The
          // example gives 1.607 - 1 - 0.282, about 0.325.
          row.likDistance = w * e * e / (si * si) - 1 + m * std::log(ratio);
        }
      }
      if (row.estimates) {
        // Beta without the observation is beta - C x w e, so one product with C replaces a refit.
        for (int32_t j = 0; j < p; j++) wex[j] = v.x[j] * w * e;
        PackedTimes(C, wex, shift, p);
        for (int32_t j = 0; j < p; j++) row.estimates[j] = beta[j] - shift[j];
      }
      // Without fixed effects there is no leverage, so the h of 0 computed from an empty row is
      // withdrawn along with dffits.
      if (p == 0) {
        row.dffits = qorMissing();
        row.leverage = qorMissing();
      }
    }
    PutInfluenceRow(c, &row);
    if (Present(row.cookD)) o->rowsWithStatistics++;
    if (Present(row.likDistance) && row.likDistance > o->maxLikDistance) o->maxLikDistance = row.likDistance;
  }
  nrvtcls(c->tableRec);
  RescaleCovb(c);
}

// B. Sets of observations.
int32_t RemovalIIDSets(NrvContext* c) {
  // Evaluates either all tuples of a given size, keeping the best ranked, or one set per effect
  // level. Each set costs a system of its own size rather than a refit. Returns 0 when done, 1
  // when memory is refused and 100 when no observation falls in a set.
  InfluenceOptions* o = c->influenceReq;
  const int32_t p = c->nFixedColumns, r = c->xRank, n = c->nObsUsed;
  const double s2 = c->residualVariance, tol = o->zeroTol;
  const bool s2Present = Present(s2), ml = c->estMethod == 1;
  // Eight statistics and, on request, the p estimates. The loop that reads the kept tuples back
  // depends on this layout.
  o->statWidth = 8 + (o->showEstimates ? p : 0);
  CheckPackedOrder(p);
  char notes[40];
  std::memset(notes, ' ', sizeof notes);
  InfluenceRow row{};
  if (o->showEstimates && !(row.estimates = Doubles(o, p))) return 1;

  // The sets.
  DeletionSet* sets = nullptr;
  TupleCombination comb{};
  KeptTuples kept{};
  int32_t setCount = 0;
  if (o->tupleMode) {
    comb.n = o->numSets;
    comb.k = o->tupleSize;
    comb.members = static_cast<int32_t*>(InfluenceAlloc(o, sizeof(int32_t) * (comb.k > 0 ? comb.k : 1)));
    kept.keepCount = o->keepCount;
    kept.threshold = -1;
    // Each row holds the tuple's members followed by its statistics, with room for one row more
    // than are kept.
    kept.rows = Doubles(o, (int64_t)(o->keepCount + 1) * (o->tupleSize + o->statWidth));
    if (!comb.members || !kept.rows) return 1;
    o->maxSetSize = o->tupleSize;
  } else {
    setCount = o->numSets;
    sets = static_cast<DeletionSet*>(InfluenceAlloc(o, (int64_t)sizeof(DeletionSet) * (setCount > 0 ? setCount : 1)));
    if (!sets) return 1;
    SetMember* block = nullptr;
    int32_t used = 0, joined = 0;
    for (int32_t i = 0; i < c->nObsRead; i++) {
      const int32_t code = o->setOfRecord[i];
      if (code < 0 || code >= setCount) continue;
      if (o->selectList) {
        bool listed = false;
        for (int32_t j = 0; j < o->selectCount && !listed; j++) listed = o->selectList[j] == code;
        if (!listed) continue;
      }
      if (AddObsToList(o->pool, i, sets, &block, &used, 100, code) != 0) return 1;
      joined++;
    }
    // This return comes before covb is unscaled and the table opened, so there is nothing to undo.
    if (joined == 0) {
      xpmlog(337, o->selectList ? 952 : 953, o->effectName);
      return 100;
    }
    // The largest set fixes the work areas, which are allocated once and reused for each set.
    for (int32_t s = 0; s < setCount; s++)
      if (sets[s].count > o->maxSetSize) o->maxSetSize = sets[s].count;
  }
  const int32_t S = o->maxSetSize;
  CheckPackedOrder(S);

  // From here on an exit has to rescale covb, and once the table is set up also close it, as the
  // error returns below do.
  UnscaleCovb(c);
  double* C = c->solutionCov;
  const double* beta = c->fixedSolution;
  char title[256] = {};
  int64_t titleLength;
  if (o->tupleMode) {
    char label[64] = {};
    xpmstr(label, sizeof label - 1, 337, c->residualMethod == 2 ? 976 : 983);
    Trimmed(label, sizeof label);
    titleLength = Title(title, sizeof title, 956, label, o->tupleSize);
  } else {
    titleLength = Title(title, sizeof title, 957, o->effectName, 0);
  }
  TableSetup(c, &row, title, titleLength, notes);
  bool noteWritten = false;

  // Work areas of the largest set.
  const int64_t pp = (int64_t)p * (p + 1) / 2, ss = (int64_t)S * (S + 1) / 2;
  double* Cinv = Doubles(o, pp);
  double* CU = Doubles(o, pp);
  double* XU = Doubles(o, (int64_t)S * p);   // sqrt(w)-scaled design rows
  double* XC = Doubles(o, (int64_t)S * p);   // rows of X_U C
  double* X0 = Doubles(o, (int64_t)S * p);   // unscaled design rows
  double* yU = Doubles(o, S);
  double* wU = Doubles(o, S);
  double* eU = Doubles(o, S);
  double* A = Doubles(o, ss);
  double* t = Doubles(o, S);
  double* d = Doubles(o, p);
  double* delta = Doubles(o, p);
  double* bU = Doubles(o, p);
  char* pivots = static_cast<char*>(InfluenceAlloc(o, (p > S ? p : S) + 1));
  o->fullPivots = static_cast<char*>(InfluenceAlloc(o, p + 1));
  if (!Cinv || !CU || !XU || !XC || !X0 || !yU || !wU || !eU || !A || !t || !d || !delta || !bU || !pivots ||
      !o->fullPivots) {
    nrvtcls(c->tableRec);
    RescaleCovb(c);
    return 1;
  }
  // Sweeping a copy of C gives the inverse that Cook's D and the covariance trace need. The pivot
  // characters are kept as the full-data pattern against which each reduced fit is compared.
  std::memcpy(Cinv, C, sizeof(double) * pp);
  SweepAll(c, o, Cinv, p, o->fullPivots, nullptr);

  const NrvUtDataLayout l = nrvUtDataLayout(c);
  double* record = Doubles(o, l.width);
  // Column by which tuples are ranked, counted after the members: statistic 7, the likelihood
  // distance, when residualMethod is 2, otherwise statistic 1, press.
  const int32_t rankAt = c->residualMethod == 2 ? o->tupleSize + 7 : o->tupleSize + 1;
  int32_t* tupleRecords = o->tupleMode ? static_cast<int32_t*>(InfluenceAlloc(o, sizeof(int32_t) * S)) : nullptr;
  int32_t* current = o->tupleMode ? static_cast<int32_t*>(InfluenceAlloc(o, sizeof(int32_t) * S)) : nullptr;
  if (!record || (o->tupleMode && (!tupleRecords || !current))) {
    nrvtcls(c->tableRec);
    RescaleCovb(c);
    return 1;
  }
  int32_t setIndex = -1;
  bool more = true;
  if (o->tupleMode) CombInit(&comb);
  while (more) {
    int32_t members = 0;
    if (o->tupleMode) {
      bool ok = true;
      std::memcpy(current, comb.members, sizeof(int32_t) * comb.k);
      for (int32_t m = 0; m < comb.k && ok; m++) {
        // Combination members count from 1. In tuple mode setOfRecord maps a member to its record:
        // member 3 reads entry 2. In set mode the same array is indexed by record and gives the
        // set. One excluded record drops the whole tuple.
        const int32_t rec = o->setOfRecord[comb.members[m] - 1];
        ok = rec >= 0 && !c->obsExcluded[o->recordOfRow[rec]];
        if (ok) tupleRecords[members++] = rec;
      }
      // Advancing before the evaluation lets each later continue move on to the next tuple; the
      // members were copied for that reason.
      more = CombNext(&comb) == 0;
      if (!ok) continue;
    } else {
      setIndex++;
      if (setIndex >= setCount) break;
      if (sets[setIndex].count == 0) continue;
      members = sets[setIndex].count;
    }
    DiagInit(&row);
    std::memset(notes, ' ', sizeof notes);
    if (row.estimates) std::memcpy(row.estimates, beta, sizeof(double) * p);
    if (!o->tupleMode) {
      row.levelNumber = setIndex + 1;
      if (o->effectModel && o->levelValueText) {
        NrvClassColumns cols{o->levelValueText, o->levelValueLength, o->tupleObsNumbers, c->classColWidth, 0,
                             o->effectModel};
        char name[256];
        nrvnam1(name, sizeof name, &cols, o->effectModel, 0, setIndex, 0);
        InfluenceEffectValue(o, setIndex);
      }
    }
    // The members' records.
    int32_t usable = 0, answering = 0;
    const SetMember* node = o->tupleMode ? nullptr : static_cast<const SetMember*>(sets[setIndex].head);
    for (int32_t m = 0; m < members; m++) {
      const int32_t rec = o->tupleMode ? tupleRecords[m] : node->record;
      if (node) node = node->next;
      const ObsValues v = ReadObs(c, l, o->recordOfRow[rec], record);
      // answering counts the members with a response, usable those that also have a positive
      // weight. The two select the note when nothing can be computed.
      if (!Present(v.y)) continue;
      answering++;
      if (c->haveWeight && (!Present(v.w) || v.w <= 0)) continue;
      const double sw = std::sqrt(v.w);
      // Usable members are packed without gaps. The copy is needed because the next read
      // overwrites the record.
      std::memcpy(X0 + (int64_t)usable * p, v.x, sizeof(double) * p);
      // Scaling rows and residuals by the root of the weight lets the algebra below run as if
      // unweighted. The unscaled copies serve the press sums.
      for (int32_t j = 0; j < p; j++) XU[(int64_t)usable * p + j] = v.x[j] * sw;
      yU[usable] = v.y;
      wU[usable] = v.w;
      eU[usable] = (v.y - (p > 0 ? Inner(v.x, beta, p) : 0)) * sw;
      usable++;
    }
    // A tuple counts only if all its members are usable. A level is evaluated on what remains: of
    // 5 members with 2 responses missing, 3 are removed and nobs is 3.
    if (usable < members && (o->tupleMode || usable == 0)) {
      if (o->tupleMode) continue;
      Note(notes, answering == 0 ? 994 : members == 1 ? 992 : 993);
      row.nobs = 0;
      noteWritten = true;
      PutInfluenceRow(c, &row);
      continue;
    }
    const int32_t U = usable;
    row.nobs = U;
    // A = I - X_U C X_U'.
    for (int32_t a = 0; a < U; a++) PackedTimes(C, XU + (int64_t)a * p, XC + (int64_t)a * p, p);
    // Since C is symmetric, C times a row of X_U is the matching row of X_U C. These rows are used
    // again for C_U.
    for (int32_t a = 0; a < U; a++)
      for (int32_t b = 0; b <= a; b++)
        A[(int64_t)a * (a + 1) / 2 + b] = (a == b ? 1.0 : 0.0) - Inner(XU + (int64_t)a * p, XC + (int64_t)b * p, p);
    // A is the matrix form of 1 - h. Afterwards it holds its own inverse, u its rank and logA its
    // log determinant. A single member needs no sweep; if its 1 - h is negligible, u stays 0 and
    // it takes the singular path.
    int32_t u = 0;
    double logA = 0;
    if (U > 1) {
      u = SweepAll(c, o, A, U, pivots, &logA);
    } else if (A[0] > tol) {
      logA = std::log(A[0]);
      A[0] = 1.0 / A[0];
      u = 1;
    }
    // Residual variance without the set.
    const double kk = ml ? 0 : r;
    // With 20 observations, rank 3 and 2 removed, this is 18 under ml and 15 otherwise.
    const double df = ml ? n - U : n - u - r;
    double s2U = qorMissing();
    if (df > tol && s2Present) {
      // q = e'A^-1 e is the drop in the residual sum of squares when the set leaves. For one
      // member with e = 2 and A = 0.8 it is 4 / 0.8 = 5, as for a single observation.
      double q = 0;
      for (int32_t a = 0; a < U; a++)
        for (int32_t b = 0; b < U; b++)
          q += eU[a] * A[a >= b ? (int64_t)a * (a + 1) / 2 + b : (int64_t)b * (b + 1) / 2 + a] * eU[b];
      s2U = ((n - kk) * s2 - q) / df;
      if (s2U > c->singresTol) row.rmse = std::sqrt(s2U);
    }
    // A singular A means the remaining data no longer determine all that the full data did. Tuples
    // are only counted, for the message after the loop; a level keeps its row, with a note and the
    // rmse set above withdrawn.
    if (u < U) {
      if (o->tupleMode) {
        o->skippedTuples += 1;
        continue;
      }
      Note(notes, 991);
      noteWritten = true;
      row.rmse = row.covRatio = qorMissing();
      if (row.estimates)
        for (int32_t j = 0; j < p; j++) row.estimates[j] = qorMissing();
      PutInfluenceRow(c, &row);
      continue;
    }
    // C_U = C + (X_U C)' A^-1 (X_U C); t = A^-1 e; delta = C X_U' t.
    for (int32_t a = 0; a < U; a++) {
      double s = 0;
      for (int32_t b = 0; b < U; b++)
        s += A[a >= b ? (int64_t)a * (a + 1) / 2 + b : (int64_t)b * (b + 1) / 2 + a] * eU[b];
      t[a] = s;
    }
    for (int32_t j = 0; j < p; j++) {
      double s = 0;
      for (int32_t a = 0; a < U; a++) s += XU[(int64_t)a * p + j] * t[a];
      d[j] = s;
    }
    PackedTimes(C, d, delta, p);
    // Estimates without the set, used by the press sums whether or not they are displayed.
    for (int32_t j = 0; j < p; j++) bU[j] = beta[j] - delta[j];
    for (int32_t i = 0; i < p; i++)
      for (int32_t j = 0; j <= i; j++) {
        double s = 0;
        for (int32_t a = 0; a < U; a++)
          for (int32_t b = 0; b < U; b++)
            s += XC[(int64_t)a * p + i] * A[a >= b ? (int64_t)a * (a + 1) / 2 + b : (int64_t)b * (b + 1) / 2 + a] *
                 XC[(int64_t)b * p + j];
        CU[(int64_t)i * (i + 1) / 2 + j] = C[(int64_t)i * (i + 1) / 2 + j] + s;
      }
    // press is the plain sum of squared prediction errors; wpress is the weighted one for the
    // likelihood distance.
    double press = 0, wpress = 0;
    for (int32_t a = 0; a < U; a++) {
      const double f = yU[a] - Inner(X0 + (int64_t)a * p, bU, p);
      press += f * f;
      wpress += wU[a] * f * f;
    }
    row.press = press;
    // Measures the shift in the estimates in the metric of C^-1, per unit of r * s2.
    if (r != 0 && s2Present && r * s2 > tol) row.cookD = zmxq1(delta, Cinv, p, 1) / (r * s2);
    // The trace needs C_U itself; the sweep turns the copy into its inverse.
    const double traceCinvCU = zmxins(Cinv, CU, p);
    // pivots is overwritten here; the characters from the sweep of A are no longer needed, since u
    // and logA hold its result.
    SweepAll(c, o, CU, p, pivots, nullptr);
    // The estimates and covariance statistics of the reduced fit are given only if its sweep
    // agrees with the full-data pivots, as otherwise the two fits would not share the same
    // parameters.
    if (CompareSweeps(pivots, o->fullPivots, p)) {
      if (row.estimates) std::memcpy(row.estimates, bU, sizeof(double) * p);
      // rmse was set only if s2U exceeded its tolerance, so its presence vouches for the divisions
      // by s2U.
      if (Present(row.rmse) && s2Present) {
        const double ratio = s2U / s2;
        // Set form of the single-observation formula, with u in place of 1.
        if (s2 > tol && ratio > tol) row.likDistance = wpress / s2U - u + (n - kk) * std::log(ratio);
        if (r != 0 && s2 > tol) {
          // Zero when removing the set leaves the covariance unchanged, as the trace then equals
          // r.
          row.covTrace = std::fabs(ratio * traceCinvCU - r);
          // CU holds the inverse of C_U by now, so this is Cook's distance measured with the
          // reduced fit's own variance and covariance.
          row.mdffits = zmxq1(delta, CU, p, 1) / (s2U * r);
          // exp(-logA) is 1 / det A, which for one member is 1 / (1 - h).
          row.covRatio = std::pow(ratio, r) * std::exp(-logA);
        }
      }
    } else {
      row.covRatio = qorMissing();
    }
    if (o->tupleMode) {
      // The combination just evaluated: CombNext has moved on already.
      TupleCombination evaluated{current, comb.n, comb.k};
      // A tuple is only offered to the kept list here. Its table row, the count and the largest
      // likelihood distance are settled after the loop.
      CheckTuples(&kept, rankAt, o, &row, &evaluated, p, 0);
      continue;
    }
    PutInfluenceRow(c, &row);
    o->rowsWithStatistics++;
    if (Present(row.likDistance) && row.likDistance > o->maxLikDistance) o->maxLikDistance = row.likDistance;
  }

  if (o->tupleMode) {
    if (o->skippedTuples >= 1) xpmlog(337, 932, o->tupleSize, (int32_t)o->skippedTuples);
    const int32_t width = o->tupleSize + o->statWidth;
    for (int32_t kr = 0; kr < kept.count; kr++) {
      const double* kr0 = kept.rows + (int64_t)kr * width;
      DiagInit(&row);
      char text[300] = {};
      int32_t len = 0;
      for (int32_t m = 0; m < o->tupleSize; m++) {
        // The kept row stores members as doubles. The map leads back to the record, and adding 1
        // gives the observation number shown.
        const int32_t number = o->setOfRecord[(int32_t)kr0[m]] + 1;
        o->tupleObsNumbers[m] = number;
        char num[32];
        std::snprintf(num, sizeof num, "%d", number);
        len += std::snprintf(text + len, sizeof text - (size_t)len, m == 0 ? "%*s" : ", %*s", o->obsNumberWidth, num);
        if (len >= 256) break;
      }
      // The text column has a fixed width: blanks first, then as much of the list as fits.
      std::memset(o->tupleText, ' ', (size_t)o->tupleTextLen);
      std::memcpy(o->tupleText, text, (size_t)(len < o->tupleTextLen ? len : o->tupleTextLen));
      // The order read here has to match the one in which the statistics were stored, and the
      // ranking column chosen above counts in it too.
      const double* s = kr0 + o->tupleSize;
      row.nobs = (int32_t)s[0];
      row.press = s[1];
      row.cookD = s[2];
      row.mdffits = s[3];
      row.covRatio = s[4];
      row.covTrace = s[5];
      row.rmse = s[6];
      row.likDistance = s[7];
      if (row.estimates) std::memcpy(row.estimates, s + 8, sizeof(double) * p);
      if (Present(row.likDistance) && row.likDistance > o->maxLikDistance) o->maxLikDistance = row.likDistance;
      PutInfluenceRow(c, &row);
    }
    // Only the kept tuples reach the table, so they are the rows counted, not all the tuples
    // evaluated.
    o->rowsWithStatistics = kept.count;
  }
  InfluenceTableClose(c, noteWritten);
  RescaleCovb(c);
  return 0;
}
