// The influence analysis of a model with covariance parameters, the
// parameters held at their estimates: one pass over the subjects keeps each
// subject's rows, V and V^-1; every deletion set then takes the rows of V^-1
// at its members, subject by subject, for the update formulas.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_sweep.h"
#include "covariance/nrv_vmatrix.h"
#include "data/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "influence/nrv_influence.h"
#include "influence/nrv_influence_update.h"
#include "names/nrv_names.h"
#include "output/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/mempool.h"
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

// The pass over the subjects; false when a work area is refused.
bool SubjectPass(Run& r) {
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
  if (c->nColsZ > 0) nrvg(c);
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
    nrvload(c);
    const int32_t n = c->nObsLoaded;
    SubjectRows& sr = r.subjects[s];
    sr.rows = n;
    start += records;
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

// The statistics of the set of members (records, in set order), written or ranked.
void EvaluateSet(Run& r, int32_t m, InfluenceRow* row, KeptTuples* kept, TupleCombination* comb, int32_t rankAt) {
  NrvContext* c = r.c;
  InfluenceOptions* o = r.o;
  const int32_t p = c->nFixedColumns;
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
  const int32_t flags = GlsSetStatistics(c, &r.full, &r.work, o->obsDeletion, vii, row);
  row->nobs = m;
  if (o->tupleMode) {
    if (flags & 1) o->skippedTuples += 1;
    else CheckTuples(kept, rankAt, o, row, comb, p, 0);
    return;
  }
  if (flags & 1) Note(r, 991);
  else if (flags & 2) Note(r, 1001);
  nrvtput(c->tableRec);
  o->rowsWithStatistics++;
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

  // C in full scale; theta in the ratio scale of G and V.
  const int16_t covbScaledAtEntry = c->covbScaled;
  if (c->residualMethod >= 2 && !c->covbScaled && Present(s2) && s2 != 1) {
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
  o->statWidth = 8 + (o->showEstimates ? o->numCovEstimates + o->numFixedEstimates : 0);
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
      for (int32_t i = 0; i < c->nObsRead; i++) {
        const int32_t lv = o->setOfRecord[i];
        if (lv < 0 || lv >= o->numSets || !usable(o->recordOfRow[i]) || (haveList && !listed(lv))) continue;
        levelSize[lv]++;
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
    TableSetup(c, &row, title, titleLength, o->obsDeletion ? nullptr : r.notes);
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
        if (!usable(rec)) {
          nrvutRead(c, NRV_UT_DATA, rec, r.record, (int64_t)l.width * 8);
          row.observed = r.record[l.responseOffset];
          if (row.estimates)
            for (int32_t j = 0; j < p; j++) row.estimates[j] = qorMissing();
          nrvtput(c->tableRec);
          continue;
        }
        r.memberRecords[0] = rec;
        EvaluateSet(r, 1, &row, nullptr, nullptr, 0);
      }
    } else if (!o->tupleMode) {
      NrvClassColumns cols{o->levelValueText, o->levelValueLength, o->tupleObsNumbers, c->classColWidth, 0,
                           o->effectModel};
      for (int32_t lv = 0; lv < o->numSets; lv++) {
        if (levelSize[lv] == 0) continue;
        int32_t m = 0;
        for (int32_t i = 0; i < c->nObsRead && m < maxSet; i++)
          if (o->setOfRecord[i] == lv && usable(o->recordOfRow[i])) r.memberRecords[m++] = o->recordOfRow[i];
        presetRow(lv);
        if (o->levelValueText) {
          char name[256];
          nrvnam1(name, sizeof name, &cols, o->effectModel, 0, lv, 0);
        }
        EvaluateSet(r, m, &row, nullptr, nullptr, 0);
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
      const int32_t rankAt = c->residualMethod == 2 ? o->tupleSize + 7 : o->tupleSize + 1;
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
        EvaluateSet(r, o->tupleSize, &row, &kept, &evaluated, rankAt);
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
        row.nobs = (int32_t)s[0];
        row.press = s[1];
        row.cookD = s[2];
        row.mdffits = s[3];
        row.covRatio = s[4];
        row.covTrace = s[5];
        row.rmse = s[6];
        row.likDistance = s[7];
        if (row.estimates) std::memcpy(row.estimates, s + 8, sizeof(double) * (size_t)p);
        if (Present(row.likDistance) && row.likDistance > o->maxLikDistance) o->maxLikDistance = row.likDistance;
        nrvtput(c->tableRec);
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
  return status;
}
