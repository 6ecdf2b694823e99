// RANDOM statements: random-effect records with their covariance structures,
// the side, subject and group models, the smoother settings.
#include "random/tvl_random.h"

#include <cmath>
#include <cstring>

#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/effects/parsed_effect.h"
#include "qor/hypotheses/containment.h"
#include "qor/services.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// Classification entries at or below this value refer to constructed effects. The distance from
// the base is the index: -10000003 means constructed effect 3. Ordinary variable indices lie above
// it.
const int32_t kConstructedBase = -10000000;

// Builds the missing value from its bits, 0xFFF0FE0000000000 once the letter byte is in. The
// exponent bits are all set and the mantissa isn't zero, so std::isnan recognizes it. memcpy moves
// the bits without breaking the aliasing rules.
double missingValue() {
  double m;
  uint64_t bits = 0xFFF0000000000000ull;
  bits |= (uint64_t)(uint8_t)(-2) << 40;  // the plain missing value carries letter position 2
  std::memcpy(&m, &bits, sizeof m);
  return m;
}

// The variables the random models share with the MODEL statement's model.
void shareVariables(LevelizeModel* m, const LevelizeModel* fixed) {
  // A model that has variables of its own is left as it is, so a repeated call for each statement
  // does no harm.
  if (!fixed || m->classVars || m->contVars) return;
  // The lists are shared by pointer and not copied. A variable index therefore means the same in
  // the MODEL statement's model and in the side, subject and group models, and a change to a
  // shared entry shows in all of them.
  m->classCount = fixed->classCount;
  m->classVars = fixed->classVars;
  m->contCount = fixed->contCount;
  m->contVars = fixed->contVars;
  m->maxFormatWidth = fixed->maxFormatWidth;
  m->totalFormatWidth = fixed->totalFormatWidth;
  m->maxEffectNameLength = fixed->maxEffectNameLength;
  m->formatWidthOption = fixed->formatWidthOption;
  m->defaultOrder = fixed->defaultOrder;
  m->defaultRef = fixed->defaultRef;
  m->levelSeparator = fixed->levelSeparator;
  if (fixed->eftCount > 0) {
    m->eftCount = fixed->eftCount;
    m->efts = fixed->efts;
    m->eftStatements = fixed->eftStatements;
  }
  m->effectStatementsDone = 1;
}

// Grows the model's effect array by k records, keeping the present ones (one
// spare record in front, as the model builder makes it).
int32_t constructedEntries(const LevelizeEffect* e) {
  // Counts the entries that CheckEft has to refuse or move; it changes nothing.
  int32_t n = 0;
  for (int32_t i = 0; i < e->classCount; i++)
    if (e->classVars[i] <= kConstructedBase) n++;
  return n;
}

// Constructed entries of the classification list: refused (switch 0, result
// 1) or moved into the effect's constructed-component list (switch 1).
int32_t CheckEft(LevelizeEffect* e, int32_t allow) {
  // Result 0 covers two cases: there was nothing constructed, or it has been moved. Only a refusal
  // gives 1, and it leaves the effect unchanged.
  int32_t n = constructedEntries(e);
  if (n == 0) return 0;
  if (!allow) return 1;
  int32_t* efts = tvlNew<int32_t>(e->eftCount + n);
  for (int32_t i = 0; i < e->eftCount; i++) efts[i] = e->efts[i];
  int32_t kept = 0, k = e->eftCount;
  // Ordinary entries close up in place, which works because kept never runs ahead of i. From 2,
  // -10000003, 5 the classification list becomes 2, 5 and the constructed list gains a 3 behind
  // the entries it had.
  for (int32_t i = 0; i < e->classCount; i++) {
    if (e->classVars[i] <= kConstructedBase) efts[k++] = -(e->classVars[i] - kConstructedBase);
    else e->classVars[kept++] = e->classVars[i];
  }
  e->efts = efts;
  e->eftCount = k;
  e->classCount = kept;
  e->allClassCount = kept;
  // An effect made up of constructed entries alone ends with null lists, matching its count of 0.
  if (kept == 0) e->classVars = e->allClassVars = nullptr;
  return 0;
}

// The name alone doesn't decide: an effect built on a variable called Intercept has a
// classification, continuous or constructed entry and is not the keyword.
bool namedIntercept(const LevelizeEffect* e) {
  return e->name && std::strcmp(e->name, "Intercept") == 0 && e->classCount == 0 && e->contCount == 0 &&
         e->eftCount == 0;
}

// A data-set variable named like a keyword effect: 839/689 (R side) or 690.
void WarnNameCollision(TvlProcState* s, const char* name, int32_t length, int32_t side) {
  int32_t number = 0;
  // A result of 0 from xvfind means that the name was found. The message is the whole consequence;
  // the keyword meaning stands.
  if (s->inputData && xvfind(s->inputData, name, length, &number, 0) == 0)
    xpmlog(839, side ? 689 : 690, length, name);
}

// Position of the effect in a subject or group model; appended when new.
int32_t placeEffect(TvlProcState* s, LevelizeModel** model, EffectSpec* parsed, const char* option,
                    bool checkShared) {
  LevelizeEffect probe;
  // The effect is parsed into a zeroed local record first, so a duplicate never enters the model
  // and its array grows for new effects alone.
  std::memset(&probe, 0, sizeof probe);
  if (!*model) {
    *model = tvlNew<LevelizeModel>();
    (*model)->flags = 0x01 | 0x20;
  }
  LevelizeModel* m = *model;
  shareVariables(m, s->levelizer.model);
  zlevEffectFromParsed(m, &probe, parsed);
  // SUBJECT= and GROUP= don't take constructed effects, so CheckEft is called to refuse them.
  if (CheckEft(&probe, 0)) {
    xpmlog(839, 783, option);
    tvlStop(s, 3000);
  }
  if (namedIntercept(&probe)) WarnNameCollision(s, "Intercept", 9, 0);
  // Statements that name the same effect share one entry and so get the same index.
  for (int32_t i = 0; i < m->effectCount; i++)
    if (zlevefc(&m->effects[i], &probe) == ZLEV_SAME) {
      // Repeating a SUBJECT= effect stops the step when the shared-subjects setting is on. GROUP=
      // calls with checkShared false and may repeat freely.
      if (checkShared && s->likeControl && s->likeControl->sharedSubjects) {
        xpmlog(839, 413);
        tvlStop(s, 3000);
      }
      return i;
    }
  LevelizeEffect* at = zlevAppendEffects(m, 1, tvlStepAlloc);
  *at = probe;
  // The copied probe takes the model it now belongs to. The caller gets an index and not a
  // pointer, because a later append may move the array.
  at->model = m;
  return m->effectCount - 1;
}

// The effect's one continuous entry that is not a data-set variable, matched
// to the model's variable symbols by name.
void FindVarNum(TvlProcState* s, const LevelizeEffect* e) {
  const LevelizeModel* m = e->model;
  if (!m) return;
  // An entry is unknown if its index is negative or if its symbol has no data set variable behind
  // it.
  int32_t unknown = 0;
  for (int32_t i = 0; i < e->contCount; i++) {
    int32_t v = e->contVars[i];
    if (v < 0 || (v < m->contCount && m->contVars && !m->contVars[v].hostVar)) unknown++;
  }
  if (unknown == 0) return;
  const int32_t length = e->name ? (int32_t)std::strlen(e->name) : 0;
  // Message 19 is for a single unknown entry without CLASS variables beside it, 18 for the other
  // cases. Both stop the step.
  xpmlog(839, unknown > 1 || e->classCount > 0 ? 18 : 19, length, e->name ? e->name : "");
  tvlStop(s, 3000);
}

const char* residualName(int32_t code) {
  switch (code) {
    case TVL_COV_VC: return "Residual (VC)";
    case TVL_COV_SP: return "Residual (SP)";
    case TVL_COV_AR: return "Residual (AR)";
    case TVL_COV_TOEP: return "Residual (TOEP)";
    default: return "Residual";
  }
}

bool secondDerivativeCode(int32_t c) {
  return c == 4 || c == 5 || c == 7 || c == 13 || c == 14 || c == 17 || c == 18 || c == 19 || c == 20 ||
         c == 21 || c == 27;
}

// The structure code and order of TYPE=; a bad order ends the step (839/20).
void structureOf(TvlProcState* s, const ParsedStatement* st, int32_t* code, int32_t* order, int32_t* variant) {
  *code = tvlHas(st, TVL_R_TYPE) ? (int32_t)tvlNum(st, TVL_R_TYPE, 1) : TVL_COV_VC;
  *variant = 0;
  const bool given = tvlHas(st, TVL_R_ORDER);
  const double q = tvlNum(st, TVL_R_ORDER, 0);
  // An order below 1 is bad for whatever structure, but only if it was given. The default 0 isn't
  // an error; structures such as FA or LIN then simply take order 0.
  bool bad = given && q < 1;
  switch (*code) {
    case TVL_COV_UN: case TVL_COV_TOEP: case TVL_COV_TOEPH: case TVL_COV_UNR: case TVL_COV_CHOL:
      *order = given ? (int32_t)q : TVL_FULL_ORDER;
      break;
    // These structures know order 1 alone, so ORDER= may be left out or repeat the 1.
    case TVL_COV_AR: case TVL_COV_ARH: case TVL_COV_ANTE: case TVL_COV_UN_AR:
      *order = 1;
      bad = bad || (given && q != 1);
      break;
    // For spatial structures the order field carries the number of the SP type instead of an
    // order.
    case TVL_COV_SP:
      *order = (int32_t)tvlNum(st, TVL_R_SP_TYPE, 1);
      break;
    case TVL_COV_ARMA: case TVL_COV_ARMAH:
      *order = 1;
      // ARMA is accepted with exactly the two orders 1 and 1. This verdict replaces the one on
      // ORDER= above.
      bad = tvlCount(st, TVL_R_ARMA) != 2 || tvlItem(st, TVL_R_ARMA, 0) != 1 || tvlItem(st, TVL_R_ARMA, 1) != 1;
      break;
    case TVL_COV_FA: {
      *order = (int32_t)q;
      // Setting 1 gives variant 0, setting 2 variant 1, and 3 or any other value the full form,
      // which is also the default.
      int32_t v = (int32_t)tvlNum(st, TVL_R_FA, 3);
      *variant = v == 1 ? 0 : v == 2 ? 1 : TVL_FULL_ORDER;
      break;
    }
    case TVL_COV_LIN: case TVL_COV_GANTE:
      *order = (int32_t)q;
      break;
    case TVL_COV_UN_CS: case TVL_COV_UN_UN:
      *order = TVL_FULL_ORDER;
      break;
    case TVL_COV_RSMOOTH:
      *order = tvlHas(st, TVL_R_RSM_ORDER) ? (int32_t)tvlNum(st, TVL_R_RSM_ORDER, 1) : 1;
      break;
    case TVL_COV_PSPLINE:
      *order = tvlHas(st, TVL_R_PS_DEGREE) ? (int32_t)tvlNum(st, TVL_R_PS_DEGREE, 1) : 1;
      break;
    default:
      *order = 1;
      break;
  }
  // The check waits until after the switch, so all structures share one message.
  if (bad) {
    xpmlog(839, 20);
    tvlStop(s, 3000);
  }
}

TvlSmoothInfo* smootherSet(TvlProcState* s, const ParsedStatement* st) {
  // One set serves all smoothers of the step. noResidualDf comes from the statement that creates
  // the set; later statements leave it unchanged.
  if (!s->smoothers) {
    s->smoothers = tvlNew<TvlSmoothInfo>();
    s->smoothers->noResidualDf = tvlBit(st, TVL_RB_NORESDF) ? 1 : 0;
  }
  return s->smoothers;
}

// Adds one entry to the three parallel arrays of the set by copying them into longer ones. The set
// must exist already, so psplineOf or radialOf runs before this.
void addSmootherEffect(TvlProcState* s, int32_t effectIndex, const ParsedStatement* st, int32_t position,
                       bool radial) {
  TvlSmoothInfo* set = s->smoothers;
  int32_t n = set->effectCount;
  double* mins = tvlNew<double>(n + 1);
  double* maxs = tvlNew<double>(n + 1);
  int32_t* idx = tvlNew<int32_t>(n + 1);
  for (int32_t i = 0; i < n; i++) {
    mins[i] = set->knotMin[i];
    maxs[i] = set->knotMax[i];
    idx[i] = set->effectIndex[i];
  }
  // Missing means that no bound was given. Values pair with effects by position: KNOTMIN= with two
  // values on three effects leaves the third without a lower bound. P-splines never take bounds
  // from here.
  mins[n] = maxs[n] = missingValue();
  if (radial && position < tvlCount(st, TVL_R_KNOTMIN)) mins[n] = tvlItem(st, TVL_R_KNOTMIN, position);
  if (radial && position < tvlCount(st, TVL_R_KNOTMAX)) maxs[n] = tvlItem(st, TVL_R_KNOTMAX, position);
  idx[n] = effectIndex;
  set->knotMin = mins;
  set->knotMax = maxs;
  set->effectIndex = idx;
  set->effectCount = n + 1;
}

TvlPSpline* psplineOf(TvlProcState* s, const ParsedStatement* st, const LevelizeEffect* e, int32_t t) {
  if (e->eftCount > 0) {
    xpmlog(839, 784, "PSPLINE");
    tvlStop(s, 3000);
  }
  if (e->contCount == 0) {
    xpmlog(839, 33);
    tvlStop(s, 3000);
  }
  // A P-spline stands on a single effect, so a statement with several is stopped.
  if (t > 1) {
    xpmlog(839, 574);
    tvlStop(s, 3000);
  }
  smootherSet(s, st)->psplinePresent = 1;
  // Knot method 2, equally spaced knots, is the one accepted here; leaving the option out comes to
  // the same.
  if (tvlHas(st, TVL_R_KNOTMETHOD) && tvlNum(st, TVL_R_KNOTMETHOD, 0) != 2) {
    xpmlog(839, 574);
    tvlStop(s, 3000);
  }
  TvlPSpline* p = tvlNew<TvlPSpline>();
  double cond = tvlNum(st, TVL_R_PS_COND, 500);
  // A condition bound of 1 or less could not be met by a matrix, as a condition number is at least
  // 1, so it is lifted just above that.
  p->maxCondition = cond <= 1 ? 1.01 : cond;
  p->interiorKnots = 10;
  if (tvlCount(st, TVL_R_EQUAL) > 0) {
    double k = tvlItem(st, TVL_R_EQUAL, 0);
    if (!std::isnan(k)) p->interiorKnots = (int32_t)k;
  }
  p->degree = (int32_t)tvlNum(st, TVL_R_PS_DEGREE, 3);
  p->diffOrder = (int32_t)tvlNum(st, TVL_R_PS_DIFF, 3);
  p->diffType = (int32_t)tvlNum(st, TVL_R_PS_DIFFTYPE, 2);
  p->knotInfo = tvlBit(st, TVL_RB_KNOTINFO) ? 1 : 0;
  if (p->interiorKnots < 1) {
    xpmlog(839, 575);
    tvlStop(s, 3000);
  }
  // With the defaults of degree 3, 10 interior knots and difference order 3 there are 3 + 1 + 10 =
  // 14 basis functions.
  p->basisCount = p->degree + 1 + p->interiorKnots;
  const bool subtract = p->diffType == 2 || p->diffType == 3 || p->diffType == 5;
  // The difference order is taken off the columns for types 2, 3 and 5 and added for the others:
  // 14 - 3 = 11 at the default type 2, else 17.
  p->columnCount = subtract ? p->basisCount - p->diffOrder : p->basisCount + p->diffOrder;
  p->knotCount = (p->degree > 1 ? p->degree : 1) + p->degree + p->interiorKnots;
  // The defaults give 3 + 3 + 10 = 16 knots against the 6 required. Degree 0 with one interior
  // knot has 2 basis functions, so difference order 3 would leave -1 columns and the step stops.
  const bool spanOk = p->degree == 0 ? p->knotCount > 0 : p->knotCount >= 2 * p->degree;
  if (!spanOk || p->columnCount < 1) {
    xpmlog(839, 577);
    tvlStop(s, 3000);
  }
  return p;
}

// d is the number of effects in the statement: together they are the coordinates of one smoother.
// Each call adds a record to the set, so REffects calls it once per statement.
TvlRSmooth* radialOf(TvlProcState* s, const ParsedStatement* st, int32_t d) {
  TvlSmoothInfo* set = smootherSet(s, st);
  set->radialPresent = 1;
  TvlRSmooth* r = tvlNew<TvlRSmooth>();
  r->treeInfo = tvlBit(st, TVL_RB_TREEINFO) ? 1 : 0;
  r->knotInfo = tvlBit(st, TVL_RB_KNOTINFO) ? 1 : 0;
  r->nearest = tvlBit(st, TVL_RB_NEAREST) ? 1 : 0;
  r->noLog = tvlBit(st, TVL_RB_NOLOG) ? 1 : 0;
  r->dim = d;
  r->knotMethod = (int32_t)tvlNum(st, TVL_R_KNOTMETHOD, 0);
  r->knotType = (int32_t)tvlNum(st, TVL_R_KNOTTYPE, 0);
  r->bucketSize = tvlHas(st, TVL_R_BUCKET) ? tvlNum(st, TVL_R_BUCKET, 0) : missingValue();
  r->initialKnotCount = tvlHas(st, TVL_R_KNOTS) ? (int64_t)tvlNum(st, TVL_R_KNOTS, 0) : -1;
  r->knotData = static_cast<QorDataSet*>(tvlRef(st, TVL_R_KNOTDATA));
  if (r->knotMethod == 2) {
    // One count per coordinate, 10 in one dimension and 5 in more. A missing value keeps the
    // default, values beyond d are ignored and a count below 2 stops the step.
    r->equalCounts = tvlNew<int32_t>(d);
    tvlfil(d == 1 ? 10 : 5, r->equalCounts, d);
    const int32_t given = tvlCount(st, TVL_R_EQUAL);
    for (int32_t i = 0; i < given && i < d; i++) {
      double v = tvlItem(st, TVL_R_EQUAL, i);
      if (std::isnan(v)) continue;
      if (v < 2) {
        xpmlog(839, 576);
        tvlStop(s, 3000);
      }
      r->equalCounts[i] = (int32_t)v;
    }
  }
  if (tvlHas(st, TVL_R_RSM_ORDER)) {
    r->exponent = tvlNum(st, TVL_R_RSM_ORDER, 0);
    // The exponent has to exceed d/2. Written as a negation, the test stops on a missing value
    // too.
    if (!(r->exponent > d / 2.0)) {
      xpmlog(839, 698);
      tvlStop(s, 3000);
    }
  } else {
    // The default satisfies the same rule: 2 is above 1.5 for d = 3, and d = 5 gives 3.5 against
    // 2.5.
    r->exponent = d <= 3 ? 2 : d / 2.0 + 1;
  }
  // The list of pointers is copied into a longer one; the records themselves stay where they are,
  // so pointers held by random effects remain good.
  TvlRSmooth** list = tvlNew<TvlRSmooth*>(set->radialCount + 1);
  for (int32_t i = 0; i < set->radialCount; i++) list[i] = set->radial[i];
  list[set->radialCount++] = r;
  set->radial = list;
  return r;
}

// The R-side scale decision for one record (only while the flag is 0).
void decideScale(TvlProcState* s, int32_t code, bool group, bool subject, int32_t t) {
  // Once a record has set rSideScale, later records can't change it. The outcome therefore depends
  // on the order of the statements.
  if (s->rSideScale) return;
  auto vcRule = [&](int16_t u) {
    if (s->scaleOptimized) {
      s->scaleHandling = 1;
      s->rSideScale = u;
    } else {
      s->scaleHandling = 2;
      s->rSideScale = 0;
    }
  };
  const bool simple = code == TVL_COV_VC || code == TVL_COV_CS || code == TVL_COV_AR || code == TVL_COV_TOEP ||
                      code == TVL_COV_SP || code == TVL_COV_ARMA;
  // The other structures bring their own variances: scale handling is dropped, and rSideScale is
  // set only with GROUP=.
  if (!simple) {
    s->scaleHandling = 0;
    s->rSideScale = group ? 1 : 0;
  } else if (s->scaleHandling == 1 || group) {
    // For VC without GROUP=, u is 1 when the scale is optimized and the statement has a subject or
    // an effect. A bare residual statement gives 0. The other simple structures, and VC with
    // GROUP=, give 1.
    int16_t u = (code == TVL_COV_VC && !group && !(s->scaleOptimized && (subject || t > 0))) ? 0 : 1;
    if (code == TVL_COV_VC && !group) vcRule(u);
    else {
      s->scaleHandling = 0;
      s->rSideScale = u;
    }
  } else if (s->scaleHandling == 0) {
    // Without a scale parameter the structure doesn't matter: the flag follows from whether the
    // scale is optimized.
    if (!s->scaleParameter) {
      if (s->scaleOptimized) {
        s->scaleHandling = 1;
        s->rSideScale = 1;
      } else {
        s->scaleHandling = 2;
        s->rSideScale = 0;
      }
    } else if (code == TVL_COV_VC) {
      vcRule(0);
    } else {
      s->rSideScale = 0;
    }
  } else if (code == TVL_COV_VC) {
    vcRule(0);
  } else {
    s->rSideScale = 0;
  }
}

}  // namespace

// Any of the three bits makes the statement R-side, whether the option or one of the residual
// keywords was used.
bool tvlIsRSide(const ParsedStatement* st) {
  return tvlBit(st, TVL_RB_RSIDE) || tvlBit(st, TVL_RB_RESIDUAL_ITEM) || tvlBit(st, TVL_RB_RESID_ITEM);
}


// Element 0 is the count, followed by zero-based numbers in ascending order. The list given must
// already be in that form; it is replaced by a longer one, not extended in place.
void SortList(const ParsedStatement* st, int32_t k, int32_t** list) {
  const int32_t given = tvlCount(st, k);
  const int32_t n = *list ? (*list)[0] : 0;
  const int32_t add = given > 0 ? given : 1;
  int32_t* fresh = tvlNew<int32_t>(n + add + 1);
  // An option without values asks for the first matrix: number 0 goes in front, where the order
  // holds because no valid number is smaller.
  if (given == 0) {
    fresh[1] = 0;
    for (int32_t i = 0; i < n; i++) fresh[2 + i] = (*list)[1 + i];
    fresh[0] = n + 1;
  } else {
    int32_t count = n;
    for (int32_t i = 0; i < n; i++) fresh[1 + i] = (*list)[1 + i];
    for (int32_t j = 0; j < given; j++) {
      int32_t v = (int32_t)tvlItem(st, k, j) - 1;
      int32_t at = count;
      // Insertion from the end, with larger numbers moving up one place. Values 3 and 1 on an
      // empty list give 2, 0, 2: the count and then numbers 0 and 2. Duplicates are kept.
      while (at > 0 && fresh[at] > v) {
        fresh[at + 1] = fresh[at];
        at--;
      }
      fresh[at + 1] = v;
      count++;
    }
    fresh[0] = count;
  }
  *list = fresh;
}

void RandPrint(TvlProcState* s, const TvlRandomEffect* record, const ParsedStatement* st) {
  if (!s->printRequests) s->printRequests = tvlNew<TvlPrintRequests>();
  TvlPrintRequests* p = s->printRequests;
  // The G tables belong to G-side statements, whereas the V tables below can be requested from
  // either side.
  if (record->side == 0) {
    if (tvlBit(st, TVL_RB_G)) p->g = 1;
    if (tvlBit(st, TVL_RB_GC)) p->gc = 1;
    if (tvlBit(st, TVL_RB_GCI)) p->gci = 1;
    if (tvlBit(st, TVL_RB_GCORR)) p->gcorr = 1;
    if (tvlBit(st, TVL_RB_GI)) p->gi = 1;
  }
  // Flags, bits, slots and the lists of vList run in parallel. A new V table has to take the same
  // position in all of them.
  int16_t* flags[5] = {&p->v, &p->vc, &p->vci, &p->vcorr, &p->vi};
  const int bits[5] = {TVL_RB_V, TVL_RB_VC, TVL_RB_VCI, TVL_RB_VCORR, TVL_RB_VI};
  const int slots[5] = {TVL_R_V, TVL_R_VC, TVL_R_VCI, TVL_R_VCORR, TVL_R_VI};
  for (int i = 0; i < 5; i++) {
    if (!tvlBit(st, bits[i])) continue;
    *flags[i] = 1;
    if (s->requests) s->requests->vMatrix = 1;
    SortList(st, slots[i], &p->vList[i]);
  }
}

void REffects(TvlProcState* s, TvlRandomModels* models, ParsedStatement* st, int32_t sideNumber, int32_t number,
              int32_t side) {
  const int32_t t = tvlCount(st, TVL_R_EFFECTS);
  const bool residualItem = tvlBit(st, TVL_RB_RESIDUAL_ITEM) || tvlBit(st, TVL_RB_RESID_ITEM);
  // r is 1 for an R-side statement without effects: one implicit residual record is made for it.
  // An R-side statement may list at most one effect, and not beside a residual keyword. A G-side
  // statement without effects does nothing.
  int32_t r = 0;
  if (side == 1) {
    if (t == 0) r = 1;
    else if (t > 1) {
      xpmlog(839, 540);
      tvlStop(s, 2000);
    } else if (residualItem) {
      xpmlog(839, 555);
      tvlStop(s, 2000);
    }
  } else if (t == 0) {
    return;
  }
  const int32_t nSubject = tvlCount(st, TVL_R_SUBJECT), nGroup = tvlCount(st, TVL_R_GROUP);
  if (nSubject > 1 || nGroup > 1) {
    xpmlog(839, 101, nSubject > 1 ? "SUBJECT=" : "GROUP=");
    tvlStop(s, 2000);
  }
  const int32_t added = t + r;
  const int32_t before = s->randomRecordCount;
  // The counters are raised before the records exist; the allocation below uses the new total, and
  // before marks where this statement's records begin.
  s->randomRecordCount += added;
  if (side == 0) s->gSideEffectCount += t;
  else s->rSideRecordCount += added;
  // These count uses and not distinct effects, since placeEffect may give two statements the same
  // entry.
  s->subjectEffectCount += nSubject;
  s->groupEffectCount += nGroup;

  LevelizeModel*& sideModel = models->side[side];
  if (!sideModel) {
    sideModel = tvlNew<LevelizeModel>();
    sideModel->flags = 0x01 | 0x20;
  }
  // Noted before the append, because the Intercept rule at the end needs to know whether the side
  // was empty.
  const bool firstOfSide = sideModel->effectCount == 0;
  shareVariables(sideModel, s->levelizer.model);
  const int32_t firstIndex = sideModel->effectCount;
  LevelizeEffect* at = zlevAppendEffects(sideModel, added, tvlStepAlloc);

  // The records grow; every earlier record takes its effect again, as the
  // side models' arrays may have moved.
  // One record more than the statements fill: the block set-up may append
  // the residual's.
  TvlRandomEffect* records = tvlNew<TvlRandomEffect>(s->randomRecordCount + 1);
  if (s->randomRecords && before > 0) std::memcpy(records, s->randomRecords, sizeof(TvlRandomEffect) * (size_t)before);
  int32_t next[2] = {0, 0};
  // Within a side, records and effects were added in the same order, so the k-th record of a side
  // takes its k-th effect. Sides 0, 1, 0 get G effect 0, R effect 0 and G effect 1.
  for (int32_t i = 0; i < before; i++) {
    int16_t sd = records[i].side;
    if (models->side[sd] && next[sd] < models->side[sd]->effectCount)
      records[i].effect = &models->side[sd]->effects[next[sd]++];
  }
  s->randomRecords = records;

  int32_t subjectIndex = -1, groupIndex = -1;
  if (nSubject) {
    subjectIndex = placeEffect(s, &models->subjects, tvlPointers<EffectSpec>(st, TVL_R_SUBJECT)[0], "SUBJECT=", true);
    FindVarNum(s, &models->subjects->effects[subjectIndex]);
  }
  if (nGroup) {
    groupIndex = placeEffect(s, &models->groups, tvlPointers<EffectSpec>(st, TVL_R_GROUP)[0], "GROUP=", false);
    FindVarNum(s, &models->groups->effects[groupIndex]);
  }

  int32_t code = 0, order = 0, variant = 0;
  structureOf(s, st, &code, &order, &variant);
  const double alphaGiven = tvlNum(st, TVL_R_ALPHA, 0.05);
  const bool hasAlpha = tvlHas(st, TVL_R_ALPHA);
  const bool cl = tvlBit(st, TVL_RB_CL);
  // An ALPHA= outside (0, 1) is reported and 0.05 used, but it still counts as given and so still
  // asks for the solution and its limits below.
  if (hasAlpha && !(alphaGiven > 0 && alphaGiven < 1)) xpmlog(839, 757, "RANDOM");
  const double alpha = hasAlpha && alphaGiven > 0 && alphaGiven < 1 ? alphaGiven : 0.05;
  EffectSpec* const* listed = tvlPointers<EffectSpec>(st, TVL_R_EFFECTS);
  bool intercept = false;
  TvlRSmooth* radial = nullptr;
  const int32_t coordinates = code == TVL_COV_SP ? tvlCount(st, TVL_R_SP_COORDS) : 0;
  // Coordinates are counted once per statement, ahead of the loop, so all its records compute the
  // same first position from the total.
  s->coordinateCount += coordinates;

  for (int32_t i = 0; i < added; i++) {
    TvlRandomEffect* rec = &records[before + i];
    LevelizeEffect* e = &at[i];
    if (i < t) {
      zlevEffectFromParsed(sideModel, e, listed[i]);
      // On the G side constructed entries move to the effect's own list and the call gives 0. On
      // the R side they are refused.
      if (CheckEft(e, side == 0 ? 1 : 0)) {
        xpmlog(839, 783, "R-side RANDOM");
        tvlStop(s, 3000);
      }
      if (namedIntercept(e)) {
        WarnNameCollision(s, "Intercept", 9, side);
        intercept = true;
      }
      if (e->contCount > 0) FindVarNum(s, e);
      if (e->eftCount > 0) s->singleVc = 0;
    } else {
      if (tvlBit(st, TVL_RB_RESID_ITEM)) WarnNameCollision(s, "RESID", 5, side);
      else if (tvlBit(st, TVL_RB_RESIDUAL_ITEM)) WarnNameCollision(s, "RESIDUAL", 8, side);
      const char* name = residualName(code);
      e->name = tvlNew<char>((int64_t)std::strlen(name) + 1);
      std::memcpy(e->name, name, std::strlen(name));
      e->model = sideModel;
      rec->implicitResidual = 1;
    }
    rec->structure = code;
    rec->order = order;
    rec->faVariant = code == TVL_COV_FA ? variant : 0;
    if (side == 1) {
      if (e->contCount > 0) {
        xpmlog(839, 541);
        tvlStop(s, 3000);
      }
      if (code == TVL_COV_RSMOOTH || code == TVL_COV_PSPLINE) {
        xpmlog(839, code == TVL_COV_RSMOOTH ? 32 : 573);
        tvlStop(s, 3000);
      }
      // VC, UN(1) and TOEP(1) have no covariance between observations. The others do, so without
      // SUBJECT= all observations would be correlated; the message goes out once per statement.
      const bool plain = code == TVL_COV_VC || ((code == TVL_COV_UN || code == TVL_COV_TOEP) && order == 1);
      if (!plain && nSubject == 0 && i == 0) xpmlog(839, 543);
    }
    // Knot bounds have a use with radial smoothers alone. For other structures they draw a
    // warning, on the first effect so that it isn't repeated.
    if (code != TVL_COV_RSMOOTH && i == 0) {
      if (tvlListGiven(st, TVL_R_KNOTMAX)) {
        xpmlog(839, 749, "KNOTMAX=");
        tvlRaise(s, 4);
      }
      if (tvlListGiven(st, TVL_R_KNOTMIN)) {
        xpmlog(839, 749, "KNOTMIN=");
        tvlRaise(s, 4);
      }
    }
    rec->firstOfStatement = i == 0;
    rec->lastOfStatement = i == added - 1;
    rec->effectIndex = firstIndex + i;
    rec->effect = e;
    if (code == TVL_COV_PSPLINE) {
      rec->pspline = psplineOf(s, st, e, t);
      addSmootherEffect(s, rec->effectIndex, st, i, false);
    } else if (code == TVL_COV_RSMOOTH) {
      if (e->eftCount > 0) {
        xpmlog(839, 784, "RSMOOTH");
        tvlStop(s, 3000);
      }
      if (e->contCount == 0) {
        xpmlog(839, 33);
        tvlStop(s, 3000);
      }
      // The first effect creates the smoother and the later ones point to the same record, while
      // the knot bounds are still added effect by effect.
      if (!radial) radial = radialOf(s, st, t);
      rec->radial = radial;
      addSmootherEffect(s, rec->effectIndex, st, i, true);
    }
    if (code == TVL_COV_SP && e->eftCount > 0) {
      xpmlog(839, 786, (int32_t)std::strlen(e->name ? e->name : ""), e->name ? e->name : "", "TYPE=SP");
      tvlStop(s, 3000);
    }
    if (side == 1) {
      // The decision has to come before carriesScale is copied from it. A G-side record always
      // carries the scale.
      decideScale(s, code, nGroup > 0, nSubject > 0, t);
      // "random _residual_;" as VC without SUBJECT= and GROUP=: its one
      // parameter is the residual variance, and no second "Residual"
      // parameter is added beside it.
      if (code == TVL_COV_VC && nGroup == 0 && nSubject == 0 && t == 0) s->residualSuppressed = 1;
      rec->carriesScale = s->rSideScale;
    } else {
      rec->carriesScale = 1;
    }
    // The matrices belong to the statement, so its last record alone holds them. LDATA= is
    // required here; with another structure it only draws a message.
    if (code == TVL_COV_LIN && rec->lastOfStatement) {
      rec->lin = tvlNew<TvlLinData>();
      rec->lin->order = order;
      rec->lin->data = static_cast<QorDataSet*>(tvlRef(st, TVL_R_LDATA));
      if (!rec->lin->data) {
        xpmlog(839, 808, order);
        tvlStop(s, 3000);
      }
      rec->lin->work = tvlNew<double>(order);
      if (s->inputData && xbylist(s->inputData, rec->lin->data) != 0) xpmlog(839, 711, "LDATA=");
    } else if (rec->lastOfStatement && tvlRef(st, TVL_R_LDATA)) {
      xpmlog(839, 813);
    }
    rec->side = (int16_t)side;
    rec->statementNumber = number;
    rec->effectCount = t;
    rec->subjectIndex = subjectIndex;
    rec->groupIndex = groupIndex;
    rec->linear = s->linkCode == 1 || side == 1;
    rec->continuous = e->contCount > 0;
    rec->coordinateCount = coordinates;
    if (code == TVL_COV_SP) {
      rec->coordinateMode = side == 0 ? (int32_t)tvlNum(st, TVL_R_GCOORD, 2) : 2;
      // The running total already includes this statement. After an earlier statement with 2
      // coordinates, one with 3 starts at 5 - 3 = 2.
      rec->firstCoordinate = s->coordinateCount - coordinates;
      // The names the coordinate parameters of SP(POWA) are named by.
      if (rec->lastOfStatement && coordinates > 0) {
        rec->coordNames = tvlNew<char*>(coordinates);
        rec->coordNumbers = tvlNew<int32_t>(coordinates);
        for (int32_t c = 0; c < coordinates; c++) {
          rec->coordNumbers[c] = (int32_t)tvlItem(st, TVL_R_SP_COORDS, c);
          QorVarDesc desc{};
          // A coordinate number may be negative. The sign is kept in coordNumbers and dropped for
          // the name lookup; a variable that isn't found gets an empty name.
          const int32_t number = (int32_t)std::fabs(tvlItem(st, TVL_R_SP_COORDS, c));
          const bool named = s->inputData && xvname(s->inputData, number, &desc) == 0 && desc.name;
          const int32_t length = named ? desc.nameLength : 0;
          rec->coordNames[c] = tvlNew<char>(length + 1);
          if (length > 0) std::memcpy(rec->coordNames[c], desc.name, (size_t)length);
        }
      }
    }
    if (side == 0) {
      // CL or ALPHA= alone is enough to request the solution, as limits have no place to be shown
      // without it.
      rec->solution = tvlBit(st, TVL_RB_SOLUTION) || cl || hasAlpha;
      rec->limits = cl || hasAlpha;
      rec->alpha = alpha;
      // One bit per table, so a statement with G and GCORR gives 2 + 16 = 18.
      rec->gPrint = (tvlBit(st, TVL_RB_G) ? 2 : 0) | (tvlBit(st, TVL_RB_GC) ? 4 : 0) |
                    (tvlBit(st, TVL_RB_GCI) ? 8 : 0) | (tvlBit(st, TVL_RB_GCORR) ? 16 : 0) |
                    (tvlBit(st, TVL_RB_GI) ? 32 : 0);
      // The table requests the later stages read.
      if (TvlRequestFlags* q = s->requests) {
        // Requests are switched on and never off, so one statement asking for a table is enough.
        if (rec->solution) q->randomSolution = 1;
        if (!q->randomCl) q->randomCl = (int16_t)(rec->limits ? 1 : 0);
        if (rec->gPrint) q->gMatrix = 1;
      }
    }
    rec->secondDerivative = secondDerivativeCode(code);
    // Once per statement, on the last record: a call for each effect would enter the same V
    // numbers again and again.
    if (rec->lastOfStatement) RandPrint(s, rec, st);
  }
  (void)sideNumber;
  // The first effect keeps all levels unless the side lists Intercept.
  if (intercept) sideModel->flags &= (uint8_t)~0x40;
  else if (firstOfSide) sideModel->flags |= 0x40;
}
