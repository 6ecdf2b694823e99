// The INFLUENCE analysis of one BY group: the options checked against the
// fitted model, the deletion candidates from the group's records, the tuple
// bookkeeping, and the engine that fits the model's form.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "driver/nrv_stages.h"
#include "influence/nrv_influence.h"
#include "state/nrv_utility_records.h"
#include "names/nrv_names.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/mempool.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"
#include "tables/nrv_table_rec.h"

namespace {

// The natural logarithm of the largest finite double. nrvinf compares a logarithmic count with it
// before calling exp, because a larger argument would overflow to infinity; the count then becomes
// DBL_MAX.
const double kLogMaxDouble = 709.782712893384;

// A null plot request counts as no plots. The answer decides whether EffectCandidates prepares
// display texts for the levels and whether nrvinf calls InfGraphs.
bool PlotsRequested(const NrvContext* c) {
  const NrvPlotRequest* r = c->plotRequest;
  return r && (r->influenceStatRequested || r->influenceEstRequested || r->distanceRequested || r->pressRequested);
}

// Maps a row in reading order to its zero-based position in per-record arrays such as obsExcluded.
// The position is stored as an 8-byte double, so it is read into a double first and then narrowed.
int32_t StoragePosition(NrvContext* c, int32_t i) {
  double d = 0;
  nrvutRead(c, NRV_UT_OBS, i, &d, 8);
  return (int32_t)d;
}

// The checks of the options against the fitted model; false after a refusal.
bool OptionsFit(NrvContext* c, InfluenceOptions* o) {
  // At least one used observation must remain: with 10 used, size 9 passes this test and size 10
  // is refused.
  if (o->tupleSize >= c->nObsUsed) {
    xpmlog(337, 943);
    return false;
  }
  // The observations left after a deletion must not be fewer than the fixed-effect columns. With
  // 10 used and 7 columns, size 3 leaves 7 and passes, while size 4 leaves 6 and is refused.
  if (o->tupleMode && c->nObsUsed - o->tupleSize < c->nFixedColumns) {
    xpmlog(337, 944);
    return false;
  }
  const bool covarianceModel = c->randomModel || c->repeatedModel;
  // This changes the options themselves: nrvinf and InfGraphs read the iteration count later and
  // must see 0 for a model with neither random nor repeated effects.
  if (!covarianceModel) o->iterations = 0;
  if (o->iterations > 0) {
    // Refits need at least one covariance parameter that is not held; with 3 parameters and 3 held
    // the request is refused.
    if ((!c->iterate && !c->typeMethod) || c->numHeldCovParms >= c->nCovParms) {
      xpmlog(337, 937);
      return false;
    }
  } else if (c->ddfMethod == 4 || c->ddfMethod == 5) {
    // This refusal and the next one concern requests without refits only, because a positive
    // iteration count has already taken the branch above.
    xpmlog(337, 938);
    return false;
  } else if (c->empirical) {
    xpmlog(337, 939);
    return false;
  }
  return true;
}

// The deletion sets are the levels of the effect's CLASS variables. A
// continuous variable has no levels, and an effect without CLASS variables
// (the intercept, a variable missing from CLASS) has one level holding every
// record, which is no deletion set.
bool DefinesLevels(const LevelizeModel* em) {
  if (em->effectCount < 1) return false;
  const LevelizeEffect* e = &em->effects[0];
  return e->classCount > 0 && e->contCount == 0;
}

// Candidates of effect-level deletion: the level of every record; false
// when the effect cannot be levelized or has no levels to delete.
bool EffectCandidates(NrvContext* c, InfluenceOptions* o) {
  LevelizeModel* em = o->effectModel;
  LevelizeHandle* h = &c->levelizer;
  LevelizeModel* fixed = h->model;
  em->flags |= 0x01 | 0x20;
  // The levelizer belongs to the context and is only borrowed here. Its own model waits in "fixed"
  // and must be put back on every way out, or later users would levelize with the deletion effect.
  h->model = em;
  const int32_t rc = zlevrgi(h);
  if (rc != ZLEV_READY || em->status != 0 || !DefinesLevels(em)) {
    h->model = fixed;
    xpmlog(337, 950);
    return false;
  }
  // The level texts take the class-value width of the name builders, which
  // set it the same way when they run first.
  if (c->classColWidth <= 0) c->classColWidth = fixed && fixed->maxFormatWidth > 1 ? fixed->maxFormatWidth : 1;
  const int32_t classes = em->classCount > 0 ? em->classCount : 1;
  o->levelValueText = static_cast<char*>(InfluenceAlloc(o, (int64_t)classes * (c->classColWidth > 0 ? c->classColWidth : 1)));
  o->levelValueLength = static_cast<int32_t*>(InfluenceAlloc(o, 4 * (int64_t)classes));
  o->levelValueWidth = static_cast<int32_t*>(InfluenceAlloc(o, 4 * (int64_t)classes));
  o->tupleObsNumbers = static_cast<double*>(InfluenceAlloc(o, 8 * (int64_t)classes));
  if (!o->levelValueText || !o->levelValueLength || !o->levelValueWidth || !o->tupleObsNumbers) {
    h->model = fixed;
    xpmlog(337, 933);
    return false;
  }
  int32_t i = 0;
  if (h->iterInit) h->iterInit(h);
  // The iterator and StoragePosition advance together, one row per step. The bound on i protects
  // recordOfRow and setOfRecord, which have room for nObsRead rows.
  while (h->iterNext && h->iterNext(h) && i < c->nObsRead) {
    const int32_t at = StoragePosition(c, i);
    o->recordOfRow[i] = at;
    // Negative codes mark rows that belong to no set: -1 for an excluded record, -3 when its level
    // cannot be determined. Other rows carry their level as the set number.
    if (c->obsExcluded[at]) o->setOfRecord[i] = -1;
    else if (zlevrgd(h, nullptr, nullptr, nullptr) != 0) o->setOfRecord[i] = -3;
    else o->setOfRecord[i] = (int32_t)em->effectValues[0].level;
    i++;
  }
  o->numSets = em->effects[0].levelCount;
  // With a selection list the maximum stays at the 1 that nrvinf stored before this call.
  if (!o->selectList) o->maxLevelNumber = o->numSets;
  h->model = fixed;
  // The widths of the class-value columns over the effect's levels.
  NrvClassColumns cols{o->levelValueText, o->levelValueLength, o->tupleObsNumbers, c->classColWidth, 0, em};
  char name[256];
  o->effectValueWidth = 1;
  for (int32_t lv = 0; lv < o->numSets; lv++) {
    nrvnam1(name, sizeof name, &cols, em, 0, lv, 0);
    for (int32_t k = 0; k < em->classCount; k++)
      if (o->levelValueLength[k] > o->levelValueWidth[k]) o->levelValueWidth[k] = o->levelValueLength[k];
    // The plots name each level by its display text after the effect name.
    if (o->plotsRequested) {
      // The returned length covers effect name, one separator and level text. For a name of 3
      // characters and a length of 9, the level text has 9 - 3 - 1 = 5 characters. The width is
      // capped at kEffectValueRoom, which also sizes the buffer below.
      const int32_t n = nrvname(name, sizeof name, em, 0, lv, 0) - o->effectNameLen - 1;
      if (n > o->effectValueWidth) o->effectValueWidth = n < kEffectValueRoom ? n : kEffectValueRoom;
    }
  }
  if (o->plotsRequested) {
    o->effectValueText = static_cast<char*>(InfluenceAlloc(o, o->effectNameLen + 1 + kEffectValueRoom + 1));
    if (!o->effectValueText) {
      xpmlog(337, 933);
      return false;
    }
  }
  return true;
}

// Candidates of observation and tuple deletion; the count of candidates.
int32_t RecordCandidates(NrvContext* c, InfluenceOptions* o) {
  // In tuple mode with a selection, setOfRecord becomes a dense list of chosen rows; otherwise it
  // keeps one entry per row. Selected values 3, 3 and 7 are stored as 2, 2 and 6. The search stops
  // at the first match, so the repeated value adds nothing: the count is 2 and the dense list
  // holds 2 and 6.
  int32_t count = 0;
  for (int32_t i = 0; i < c->nObsRead; i++) {
    const int32_t at = StoragePosition(c, i);
    o->recordOfRow[i] = at;
    if (o->selectList) {
      bool selected = false;
      for (int32_t j = 0; j < o->selectCount && !selected; j++) selected = o->selectList[j] == i;
      if (!selected) {
        if (!o->tupleMode) o->setOfRecord[i] = -1;
        continue;
      }
      // The number is the storage position counted from one. nrvinf starts the maximum at 100 when
      // there is a selection, so it only grows from there.
      if (at + 1 > o->maxObsNumber) o->maxObsNumber = at + 1;
      count++;
      if (o->tupleMode) o->setOfRecord[count - 1] = i;
      else o->setOfRecord[i] = c->obsExcluded[at] ? -2 : i;
    } else {
      o->setOfRecord[i] = c->obsExcluded[at] ? -2 : i;
      if (!c->obsExcluded[at]) count++;
    }
  }
  return count;
}

}  // namespace

// Returns 1 when there is no request, the analysis is skipped or the pool cannot be created, and
// 100 when RemovalIIDSets reports 100. The other ends return 0, including refusals and failures
// that were only logged.
extern "C" int16_t nrvinf(NrvContext* c) {
  InfluenceOptions* o = c->influenceReq;
  if (!o || c->influenceSkip) return 1;
  c->influenceActive = 1;
  if (!OptionsFit(c, o)) return 0;
  const bool covarianceModel = c->randomModel || c->repeatedModel;

  o->pool = xmpoolc(0, 1024, 0x4004);
  if (!o->pool) return 1;
  int16_t status = 0;
  // If the context has no result pool, it borrows the pool of this call. The flag remembers the
  // loan, so that the end of the function withdraws only a pointer that was set here.
  const bool ownResultPool = c->resultPool == nullptr;
  if (ownResultPool) c->resultPool = o->pool;
  o->plotsRequested = PlotsRequested(c);
  if (c->plotRequest && c->plotRequest->influenceEstRequested) o->showEstimates = 1;
  o->rowsWithStatistics = 0;
  o->maxSetSize = 0;
  o->maxLikDistance = 0;
  o->skippedTuples = 0;
  o->fullPivots = nullptr;
  o->selectList = nullptr;
  o->levelValueText = o->effectValueText = nullptr;
  o->tupleObsNumbers = nullptr;
  // Room for at least one entry is requested even when no row was read, so the size is never zero.
  o->setOfRecord = static_cast<int32_t*>(InfluenceAlloc(o, 4 * (int64_t)(c->nObsRead > 0 ? c->nObsRead : 1)));
  o->recordOfRow = static_cast<int32_t*>(InfluenceAlloc(o, 4 * (int64_t)(c->nObsRead > 0 ? c->nObsRead : 1)));
  if (!o->setOfRecord || !o->recordOfRow) {
    xpmlog(337, 933);
    goto done;
  }
  if (o->effectModel && !o->tupleMode) {
    const char* name = o->effectModel->effects[0].name ? o->effectModel->effects[0].name : "";
    o->effectNameLen = (int32_t)std::strlen(name);
    o->effectName = static_cast<char*>(InfluenceAlloc(o, o->effectNameLen + 1));
    if (!o->effectName) {
      xpmlog(337, 933);
      goto done;
    }
    std::memcpy(o->effectName, name, (size_t)o->effectNameLen);
    // Effect deletion turns observation deletion off. This steers a model without covariance
    // structure to RemovalIIDSets below and selects the effect-level axis and texts in the plots.
    o->obsDeletion = 0;
    if (o->effectCount > 1) xpmlog(337, 940, o->effectName);
  }

  // EstimatePlots chooses its covariance parameter count by the same rule, so the two must change
  // together.
  o->numCovEstimates = c->residualMethod > 1 ? c->nCovParmsAll : c->nCovParms;
  o->numFixedEstimates = c->nFixedColumns;
  o->maxObsNumber = o->selectCount > 0 ? 100 : c->nObsRead;
  o->maxLevelNumber = 1;
  if (o->selectCount > 0) {
    o->selectList = static_cast<int32_t*>(InfluenceAlloc(o, 4 * (int64_t)o->selectCount));
    if (!o->selectList) {
      xpmlog(337, 933);
      goto done;
    }
    // The user's numbers count from one, the row loop in RecordCandidates from zero. A null
    // selectList later means that no selection was made.
    for (int32_t j = 0; j < o->selectCount; j++) o->selectList[j] = (int32_t)(o->selectValues[j] - 1);
  }
  {
    // The braces limit the scope of N and the other constants. Without them, the earlier jumps to
    // "done" would cross initialised declarations, which C++ rejects.
    const int32_t N = o->selectList ? o->selectCount : c->nObsUsed;
    if (o->effectModel && !o->tupleMode) {
      if (!EffectCandidates(c, o)) goto done;
    } else {
      const int32_t count = RecordCandidates(c, o);
      if (count == 0) {
        xpmlog(337, 951);
        goto done;
      }
      // For a tuple selection this is the length of the dense list. Otherwise it is the number of
      // rows, including those whose code is negative.
      o->numSets = o->tupleMode && o->selectList ? count : c->nObsRead;
    }
    if (o->tupleMode) {
      int32_t largest = 0;
      for (int32_t j = 0; j < o->numSets; j++)
        if (o->setOfRecord[j] > largest) largest = o->setOfRecord[j];
      // Digits of the largest one-based number: row 99 gives log10(100) + 1 = 3. With size 2, the
      // text length below is (3 + 2) * 2 - 2 = 8, enough for two numbers and a two-character
      // separator.
      o->obsNumberWidth = (int32_t)std::log10((double)largest + 1) + 1;
      const int32_t textLen = (o->obsNumberWidth + 2) * o->tupleSize - 2;
      o->tupleTextLen = textLen < 256 ? textLen : 256;
      o->tupleText = static_cast<char*>(InfluenceAlloc(o, o->tupleTextLen + 1));
      o->tupleObsNumbers = static_cast<double*>(InfluenceAlloc(o, 8 * (int64_t)o->tupleSize));
      if (!o->tupleText || !o->tupleObsNumbers) {
        xpmlog(337, 933);
        goto done;
      }
      if (o->selectList && o->numSets < o->tupleSize) {
        xpmlog(337, 946);
        goto done;
      }
      const int32_t k = o->tupleSize;
      // The number of tuples, N choose k, is formed from log gamma values because the factorials
      // would overflow early. N = 10 and k = 2 give about 45.
      const double L = zlgamma(N + 1.0) - zlgamma(k + 1.0) - zlgamma(N - k + 1.0);
      const double C = L < kLogMaxDouble ? std::exp(L) : DBL_MAX;
      // Both messages only report the amount of work, and the analysis goes on. The limit is lower
      // with refits.
      if (o->iterations == 0 && C > 5000) xpmlog(337, 930, k, C);
      if (o->iterations > 0 && C > 1000) xpmlog(337, 931, k, C);
      // Zero asks for the default: every tuple when there are fewer than 50, else 50. The added 1
      // covers a count that exp leaves just below a whole number.
      if (o->keepOption == 0) {
        o->keepCount = C < 50 ? (int32_t)C + 1 : 50;
      } else if (o->keepOption < 0 || o->keepOption > 2147483646 || C > 2147483646) {
        o->keepCount = 50;
      } else {
        // The limit tested above keeps this sum within 2147483647, so the cast to a 32-bit integer
        // cannot overflow. A request for 200 gives 121 when C is 120.5, and 200 when C is 5000.
        const double all = std::floor(C) + 1;
        o->keepCount = all < o->keepOption ? (int32_t)all : o->keepOption;
      }
    }
  }
  c->influenceObsInfo = nullptr;
  c->subjSkippedRows = nullptr;
  c->influenceRefit = nullptr;
  {
    int32_t engine = 0;
    if (covarianceModel) {
      const bool iterative = o->iterations > 0;
      // The full-data cross-products that the posterior sampling reads.
      if (iterative && c->havePrior && c->sscpMethod && c->sscpMatrix && c->sscpSaved)
        std::memcpy(c->sscpSaved, c->sscpMatrix, sizeof(double) * (size_t)c->sscpLength);
      if (iterative) {
        // Per record: the loader byte of a member while its set is refitted.
        c->influenceRefit = InfluenceAlloc(o, c->nObsRead > 0 ? c->nObsRead : 1);
        if (!c->influenceRefit) {
          xpmlog(337, 933);
          goto done;
        }
      }
      engine = Influence(c);
      // Puts the full-data matrix back whether or not the engine succeeded. The condition must
      // match the one at the save, or an unsaved copy would overwrite the matrix.
      if (iterative && c->havePrior && c->sscpMethod && c->sscpMatrix && c->sscpSaved)
        std::memcpy(c->sscpMatrix, c->sscpSaved, sizeof(double) * (size_t)c->sscpLength);
      if (engine != 0) xpmlog(337, 933);
    } else if (o->obsDeletion) {
      // This engine reports no result code, so "engine" stays 0 and requested plots are drawn.
      InfluenceIIDObs(c);
    } else {
      engine = RemovalIIDSets(c);
      if (engine == 100) status = 100;
      else if (engine != 0) xpmlog(337, 290);
    }
    if (engine == 0 && o->plotsRequested) InfGraphs(c);
    // The kept table serves these plots only.
    if (c->tableRec) c->tableRec->keptData = nullptr;
  }

done:
  // The pool goes first as a whole; the pointers cleared after it would otherwise refer to
  // released memory in the next call.
  xmpoold(o->pool);
  o->pool = nullptr;
  o->setOfRecord = o->recordOfRow = o->selectList = nullptr;
  o->fullPivots = nullptr;
  c->influenceRefit = nullptr;
  c->subjSkippedRows = nullptr;
  c->influenceObsInfo = nullptr;
  if (ownResultPool) c->resultPool = nullptr;
  c->refitStopEarly = 0;
  return status;
}
