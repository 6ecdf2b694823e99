/*
 * Places the rows of one BY group so that rows of the same subject can be stored together. A first
 * read of the data, in nrvSubjectsFirstPass, gives each usable row its subject and group indexes,
 * counts rows per subject and tests whether the input already comes grouped. From the counts it
 * derives start positions, which nrvStoragePosition then uses up row by row in the second read.
 * NrvSubjectPass carries the indexes, counts and running totals between the two, so the second
 * read must deliver the rows under the same numbers as the first. Results that outlive the pass go
 * into the context and its subject lists; nrvSubjectPassFree returns the rest.
 */
#include "subjects/nrv_subject_pass.h"

#include <algorithm>
#include <cstring>

#include "memory/nrv_area.h"
#include "qor/effects/levelize.h"
#include "qor/hypotheses/containment.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "subjects/nrv_subject_helpers.h"

namespace {

int32_t CountOf(const SubjectEffectList* l) { return l ? l->count : 0; }

// The levels of all entries together, summed in 64 bits; a null list gives 0. Arrays of this size
// hold one block per entry, laid end to end.
int64_t LevelsOf(const SubjectEffectList* l) {
  int64_t n = 0;
  for (int32_t i = 0; l && i < l->count; i++) n += l->levelCount[i];
  return n;
}

// n is a double so that products such as N * o are formed in floating point and cannot wrap before
// the pool sees them. A fill of -1 marks "not assigned" in index arrays.
int32_t* Ints(NrvContext* c, double n, int32_t fill) {
  int32_t* a = nrvTakeInts(c, c->workPool, n);
  if (a && fill == 0) std::memset(a, 0, sizeof(int32_t) * (size_t)n);
  else if (a) std::fill(a, a + (int64_t)n, fill);
  return a;
}

// Start positions from counts: running sums.
void Starts(const int32_t* counts, int32_t n, int32_t* start) {
  // Counts {3, 2, 4} give starts {0, 3, 5}. The sum runs in 64 bits and is narrowed only when
  // stored.
  int64_t s = 0;
  for (int32_t i = 0; i < n; i++) {
    start[i] = (int32_t)s;
    s += counts[i];
  }
}

// Outer subject and nesting (the R SUBJECT list with zlevefc).
void OuterSubject(NrvContext* c, NrvSubjectPass* sp) {
  c->outerSubjectIndex = -1;
  sp->nest = 0;
  if (c->nRandomStructs <= 0 || sp->o == 0) return;
  // nest begins as true and is only ever cleared: by one random-side structure without a subject
  // entry, or by a pair of effects for which zlevefc answers 999.
  sp->nest = 1;
  for (int32_t k = 0; k < c->nCovStructs; k++)
    if (!c->covStructs[k].residualSide && c->covStructs[k].subjectEntry < 0) sp->nest = 0;
  const SubjectEffectList* l = c->randomSubjects;
  const LevelizeEffect* effects = c->randomModel->effects;
  int32_t candidate = 0;
  // Walks the list once, comparing the best entry so far with the next one; an answer of 1 moves
  // the candidate on. The candidate is stored even when nest was cleared, so an outer index of 0
  // or more does not by itself mean that the subjects nest.
  for (int32_t k = 1; k < l->count; k++) {
    const int32_t r = zlevefc(&effects[l->effectIndex[candidate]], &effects[l->effectIndex[k]]);
    if (r == 999) {
      sp->nest = 0;
      break;
    }
    if (r == 1) candidate = k;
  }
  c->outerSubjectIndex = candidate;
}

// Inserts level v into the sorted segment of one outer subject; the map
// holds each level's rank inside its outer subject.
void Insert(int32_t* segment, int32_t* filled, int32_t v, int32_t* map) {
  // Inserting 7, 3, 7, 5 leaves the segment 3, 5, 7 and the ranks map[3] = 0, map[5] = 1, map[7] =
  // 2. The repeated 7 returns early and changes nothing.
  int32_t lo = 0;
  while (lo < *filled && segment[lo] < v) lo++;
  if (lo < *filled && segment[lo] == v) return;
  // Shifting from the top keeps values from being overwritten, and each level moved up one place
  // has its rank raised with it. The map is shared by all outer subjects, so a rank is meaningful
  // only while a level belongs to one of them.
  for (int32_t j = *filled; j > lo; j--) {
    segment[j] = segment[j - 1];
    map[segment[j]]++;
  }
  segment[lo] = v;
  map[v] = lo;
  (*filled)++;
}

void NestedLevelMaps(NrvContext* c, NrvSubjectPass* sp) {
  const SubjectEffectList* l = c->randomSubjects;
  const int32_t outer = c->outerSubjectIndex;
  c->nestedLevelMaps = static_cast<int32_t**>(nrvTake(c, c->workPool, l->count, sizeof(int32_t*), NRV_AREA_CLEAR));
  for (int32_t k = 0; k < l->count; k++) {
    c->nestedLevelMaps[k] = Ints(c, std::max(l->levelCount[k], 1), 0);
    // The outer entry's own map stays all zero.
    if (k == outer) continue;
    // One scratch array serves all outer subjects: each one's sorted segment begins at its
    // outerStart, which must therefore be computed before this function runs.
    int32_t* segments = Ints(c, (double)std::max<int64_t>(sp->N, 1), -1);
    int32_t* filled = Ints(c, std::max(sp->outerLevels, 1), 0);
    for (int64_t i = 0; i < sp->N; i++) {
      const int32_t s = sp->rSubjects[i * sp->o + outer];
      const int32_t v = sp->rSubjects[i * sp->o + k];
      if (s < 0 || v < 0 || v >= l->levelCount[k]) continue;
      Insert(segments + sp->outerStart[s], filled + s, v, c->nestedLevelMaps[k]);
    }
    c->workPool->ops->free(c->workPool, segments);
    c->workPool->ops->free(c->workPool, filled);
  }
}

}  // namespace

void nrvSubjectColumns(NrvContext* ctx) {
  NrvContext* c = ctx;
  struct Kind {
    LevelizeModel* model;
    const SubjectEffectList* lists[2];
  } kinds[2] = {{c->randomModel, {c->randomSubjects, c->randomGroups}},
                {c->repeatedModel, {c->repeatedSubjects, c->repeatedGroups}}};
  for (const Kind& k : kinds) {
    if (!k.model) continue;
    // Only the model's total is lowered; the effects keep their own counts, and a negative count
    // is taken as 0. The subtraction is not repeatable: a second call would take the same columns
    // off again.
    int32_t columns = k.model->columnCount;
    for (const SubjectEffectList* l : k.lists)
      for (int32_t i = 0; l && i < l->count; i++) columns -= std::max(k.model->effects[l->effectIndex[i]].columnCount, 0);
    k.model->columnCount = columns;
  }
}

int32_t nrvOuterSubject(const NrvContext* ctx, const NrvSubjectPass* sp, int64_t l) {
  // After nrvSubjectPassFree has cleared sp, rSubjects is null and the answer is -1.
  if (ctx->outerSubjectIndex < 0 || !sp->rSubjects) return -1;
  return sp->rSubjects[l * sp->o + ctx->outerSubjectIndex];
}

// Expects sp zeroed apart from rowsAhead: arrays are taken only for lists that have entries, and
// the null pointers of the others are tested later. stored and fromEnd are not set here either.
void nrvSubjectsFirstPass(NrvContext* ctx, NrvSubjectPass* sp) {
  NrvContext* c = ctx;
  LevelizeHandle* h = &c->levelizer;
  // The loop below switches h->model between the random and repeated models; the model found on
  // entry is kept so that it can be put back.
  LevelizeModel* fixed = h->model;
  const double N = c->nObsRead;
  sp->N = c->nObsRead;
  sp->o = CountOf(c->randomSubjects);
  sp->og = CountOf(c->randomGroups);
  sp->n = CountOf(c->repeatedSubjects);
  sp->ng = CountOf(c->repeatedGroups);
  const int32_t o = sp->o, og = sp->og, n = sp->n, ng = sp->ng;
  sp->excluded = static_cast<uint16_t*>(nrvTake(c, c->workPool, N, 2, NRV_AREA_CLEAR));

  // Index arrays and counters; each element count is checked before it is taken.
  if (o) sp->rSubjects = Ints(c, N * o, -1);
  if (og) sp->rGroups = Ints(c, N * og, -1);
  if (n) sp->pSubjects = Ints(c, N * n, -1);
  if (ng) sp->pGroups = Ints(c, N * ng, -1);
  if (o) sp->rCounts = Ints(c, (double)LevelsOf(c->randomSubjects), 0);
  sp->pLevels = (int32_t)LevelsOf(c->repeatedSubjects);
  if (n) {
    sp->pAll = Ints(c, sp->pLevels, 0);
    sp->pComplete = Ints(c, sp->pLevels, 0);
    if (o) sp->pToR = Ints(c, sp->pLevels, -1);
  }
  OuterSubject(c, sp);
  const int32_t outer = c->outerSubjectIndex;
  if (outer >= 0) {
    // rCounts holds the entries' blocks one after the other. With level counts 4 and 12 and outer
    // entry 1, outerCounts points at rCounts + 4 and covers 12 levels.
    int64_t block = 0;
    for (int32_t i = 0; i < outer; i++) block += c->randomSubjects->levelCount[i];
    sp->outerCounts = sp->rCounts + block;
    sp->outerLevels = c->randomSubjects->levelCount[outer];
  }

  // First pass.
  bool rFailed = false, pFailed = false;
  if (o + og + n + ng > 0) {
    int32_t firstR = 1, firstP = 1;
    int32_t prevK = -1, maxK = -1, prevR = -1, maxR = -1;
    // Largest P subject index met so far inside each outer subject, -1 before the first.
    int32_t* maxPInR = (o && n) ? Ints(c, std::max(sp->outerLevels, 1), -1) : nullptr;
    double* y = nrvTakeDoubles(c, c->workPool, std::max(h->responseCount, 1));
    if (h->iterInit) h->iterInit(h);
    // Without REPEATED subjects the rows' levels of the random model are found
    // ahead on the threads; the subjects are still numbered here, in the order
    // of the rows. Those rows are levelized with their responses and weight:
    // what the two add to the status is not this pass's.
    void* ahead = nullptr;
    if (o + og > 0 && n + ng == 0 && sp->rowsAhead) {
      h->model = c->randomModel;
      ahead = sp->rowsAhead->open(c, c->randomModel, sp->N);
    }
    for (int64_t i = 0; h->iterNext && h->iterNext(h); i++) {
      if (i >= sp->N) break;  // the group cannot grow between the passes
      int32_t k = -1;
      bool newR = false;
      if (o + og > 0) {
        h->model = c->randomModel;
        double w = 1.0;
        const uint32_t status = ahead ? sp->rowsAhead->take(ahead, i, y, &w) & ~(uint32_t)(ZLEV_OBS_RESPONSE | ZLEV_OBS_WEIGHT)
                                      : zlevrgd(h, nullptr, nullptr, nullptr);
        // A row dropped here never reaches ParSG, so its indexes stay -1 and no counter is raised
        // for it.
        if (status != 0) {
          sp->excluded[i] = 1;
          sp->notUsedSeen = 1;
        } else {
          k = ParSG(h, c->randomSubjects, c->randomGroups, i, &firstR, sp->rSubjects, c->singularTol, sp->rCounts,
                    nullptr, sp->rGroups, c->randomSubjectKeys, c->randomGroupKeys, outer, 0);
        }
        // Input counts as grouped when each change of outer subject leads to one not seen before
        // (its count has just become 1) with a higher index than all earlier ones. Indexes 0, 0,
        // 1, 2 pass; 0, 1, 0 fails because the count of 0 is then 2. A failure here also rules out
        // grouping of the P subjects. With key arrays the test is skipped.
        if (!c->randomSubjectKeys && !rFailed && k >= 0 && k != prevK && sp->outerCounts) {
          if (sp->outerCounts[k] == 1 && k > maxK) newR = true;
          else rFailed = pFailed = true;
        }
        if (k >= 0) {
          prevK = k;
          maxK = std::max(maxK, k);
        }
      }
      // An observation the RANDOM check excluded takes no REPEATED position
      // either: counted there, it would shift the later positions of its
      // subject onto those of the next one.
      if (n + ng > 0 && !sp->excluded[i]) {
        h->model = c->repeatedModel;
        const uint32_t flags = zlevrgd(h, y, nullptr, nullptr);
        int32_t r = -1;
        if (flags & ZLEV_OBS_UNUSABLE) {
          sp->excluded[i] = 1;
          sp->notUsedSeen = 1;
        } else {
          // A nonzero status that is still usable raises pAll but not pComplete, so their
          // difference is the number of incomplete rows of a P subject.
          r = ParSG(h, c->repeatedSubjects, c->repeatedGroups, i, &firstP, sp->pSubjects, c->singularTol, sp->pAll,
                    sp->pComplete, sp->pGroups, c->repeatedSubjectKeys, c->repeatedGroupKeys, 0, flags != 0);
        }
        if (!c->repeatedSubjectKeys && !pFailed && r >= 0 && n) {
          // A row that continues the previous P subject, or opens a new outer subject, needs no
          // further test.
          if (r == prevR || newR) {
          } else if (sp->pAll[r] == 1) {
            // A P subject seen for the first time must lie above the earlier ones of its own outer
            // subject, or above all earlier ones when no outer subject is known. If outer subject
            // 1 already had P subject 4, a first row of P subject 3 fails.
            const int32_t larger = maxPInR && k >= 0 ? maxPInR[k] : maxR;
            if (larger > r) pFailed = true;
          } else {
            pFailed = true;
          }
        }
        if (r >= 0) {
          // The maxima are raised only after the test, which must see earlier rows alone.
          prevR = r;
          maxR = std::max(maxR, r);
          if (maxPInR && k >= 0) maxPInR[k] = std::max(maxPInR[k], r);
          if (sp->pToR && k >= 0) sp->pToR[r] = k;
        }
      }
    }
    if (ahead) sp->rowsAhead->close(ahead);
    h->model = fixed;
  }
  sp->rGrouped = (int16_t)(c->randomSubjectKeys || !rFailed);
  sp->pGrouped = (int16_t)(c->repeatedSubjectKeys || !pFailed);
  // Must stay below the two flags above, which read these pointers to tell whether subjects were
  // numbered by key.
  c->randomSubjectKeys = c->randomGroupKeys = c->repeatedSubjectKeys = c->repeatedGroupKeys = nullptr;

  // Nesting and the subject-wise form.
  c->rSubjectNested = (int16_t)(c->fitForm == 2 && sp->nest &&
                                (n == 0 || zlevefc(&c->randomModel->effects[c->randomSubjects->effectIndex[outer]],
                                                   &c->repeatedModel->effects[c->repeatedSubjects->effectIndex[0]]) < 1));
  c->bySubject = (int16_t)((c->fitForm == 1 && sp->nest) || c->rSubjectNested);
  // With RANDOM and REPEATED inside one RANDOM subject, V is block diagonal
  // by that subject, and the mixed model equations of each subject are
  // formed and solved on their own (q is the columns of one subject).
  c->mmePerSubject = c->rSubjectNested;
  const bool B = c->bySubject != 0;
  // The random columns of the equations go subject by subject: the
  // derivative matrices of the fixed effects come from each subject's V.
  c->krWithRandomCols = (int16_t)(c->fitForm == 1 && B);
  // Their Kenward-Roger and Satterthwaite terms read each subject's rows.
  if (c->krWithRandomCols && (c->ddfMethod == 2 || c->ddfMethod == 4)) c->fullRandomForm = 1;

  // Counts.
  if (n) {
    c->maxRespObsPerRSubject = MaxElt(sp->pComplete, sp->pLevels);
    c->maxObsPerRSubject = MaxElt(sp->pAll, sp->pLevels);
    int32_t inc = 0;
    // The largest difference is not the difference of the maxima: pAll {5, 4} with pComplete {5,
    // 2} has maxima 5 and 5, yet inc is 2.
    for (int32_t r = 0; r < sp->pLevels; r++) inc = std::max(inc, sp->pAll[r] - sp->pComplete[r]);
    c->maxIncompletePerRSubject = inc;
  } else {
    c->maxRespObsPerRSubject = c->maxObsPerRSubject = 1;
    c->maxIncompletePerRSubject = 0;
  }
  if (B) c->maxObsPerSubject = MaxElt(sp->outerCounts, sp->outerLevels);
  else if (c->fitForm == 1 || c->fitForm == 2) c->maxObsPerSubject = c->nObsRead;
  else if (n) c->maxObsPerSubject = c->maxRespObsPerRSubject;
  else c->maxObsPerSubject = 1;
  if (B) c->nSubjects = sp->outerLevels;
  else if (c->fitForm == 1 || c->fitForm == 2) c->nSubjects = 1;
  else if (n) c->nSubjects = sp->pLevels;
  else c->nSubjects = c->nObsRead;

  // Storage order.
  sp->inputOrder = (int16_t)((c->rSubjectNested && sp->rGrouped && sp->pGrouped) ||
                             (B && !c->rSubjectNested && sp->rGrouped) || (c->fitForm == 0 && sp->pGrouped));
  if (sp->outerCounts) {
    sp->outerUsed = Ints(c, std::max(sp->outerLevels, 1), 0);
    std::memcpy(sp->outerUsed, sp->outerCounts, sizeof(int32_t) * (size_t)sp->outerLevels);
    sp->outerStart = Ints(c, std::max(sp->outerLevels, 1), 0);
    if (c->rSubjectNested && n) {
      // The segment of an outer subject holds its observations with a P
      // subject, P subject after P subject.
      sp->pOffset = Ints(c, std::max(sp->pLevels, 1), 0);
      // Sizes come from pAll and not from outerCounts, because rows without a P subject get no
      // place in the segment. If outer subject 0 holds P subjects of 3 and 2 rows, their offsets
      // are 0 and 3, and outer subject 1 starts at 5.
      int32_t* size = Ints(c, std::max(sp->outerLevels, 1), 0);
      for (int32_t r = 0; r < sp->pLevels; r++) {
        const int32_t s = sp->pToR[r];
        if (s < 0) continue;
        sp->pOffset[r] = size[s];
        size[s] += sp->pAll[r];
      }
      Starts(size, sp->outerLevels, sp->outerStart);
    } else {
      Starts(sp->outerCounts, sp->outerLevels, sp->outerStart);
    }
  }
  if (n && !c->rSubjectNested) {
    sp->pStart = Ints(c, std::max(sp->pLevels, 1), 0);
    Starts(sp->pAll, sp->pLevels, sp->pStart);
  }
  // Matches the keys nrvStoragePosition hands out: the outer subject, the P subject, or the single
  // key 0.
  sp->nKeys = B ? std::max(c->nSubjects, 1) : (n && !c->rSubjectNested) ? std::max(sp->pLevels, 1) : 1;

  // Per storage position levels, per subject stored counts.
  const SubjectEffectList* lists[4] = {c->randomSubjects, c->randomGroups, c->repeatedGroups, c->repeatedSubjects};
  // The repeated subject list gets one index per position, that of its first entry; the other
  // lists get one per entry.
  for (int j = 0; j < 4; j++) {
    SubjectEffectList* l = const_cast<SubjectEffectList*>(lists[j]);
    if (!l || l->count == 0) continue;
    l->levelIndex = Ints(c, N * (j == 3 ? 1 : l->count), -1);
  }
  // These counts start at zero and grow in the second read, where they give the next free place
  // within a subject.
  if (c->randomSubjects && o) c->randomSubjects->levelObsCount = Ints(c, std::max<int64_t>(LevelsOf(c->randomSubjects), 1), 0);
  if (c->repeatedSubjects && n) c->repeatedSubjects->levelObsCount = Ints(c, std::max(sp->pLevels, 1), 0);

  // Nested level maps and subject blocks.
  c->nestedLevelMaps = nullptr;
  if (B && o >= 2) NestedLevelMaps(c, sp);
  if (B)
    for (int32_t k = 0; k < c->nCovStructs; k++) {
      NrvCovStruct& d = c->covStructs[k];
      if (d.residualSide) continue;
      // With fewer than two entries no maps were built and nestedLevelMaps is null, so o < 2 has
      // to be tested first. Otherwise the count is the highest rank plus one: ranks 0 to 2 give 3.
      if (o < 2 || d.subjectEntry == outer) d.blockSubjects = 1;
      else d.blockSubjects = 1 + MaxElt(c->nestedLevelMaps[d.subjectEntry], c->randomSubjects->levelCount[d.subjectEntry]);
    }
}

// Call it once per observation of the second read: every call moves the counters that fix the next
// position.
int64_t nrvStoragePosition(NrvContext* ctx, NrvSubjectPass* sp, int64_t l, int32_t* key) {
  NrvContext* c = ctx;
  const int32_t outer = c->outerSubjectIndex;
  int64_t g = -1;
  int32_t k = -1;
  const int32_t s = outer >= 0 && sp->rSubjects && !sp->excluded[l] ? sp->rSubjects[l * sp->o + outer] : -1;
  const int32_t r = sp->n && sp->pSubjects ? sp->pSubjects[l * sp->n] : -1;
  SubjectEffectList* rs = c->repeatedSubjects;
  SubjectEffectList* os = c->randomSubjects;
  if (c->rSubjectNested) {
    // A row needs both its subjects to get a place here. With outerStart 10, pOffset 3 and one row
    // of that P subject already stored, it goes to position 14.
    if (s >= 0 && (sp->n == 0 || r >= 0)) {
      if (sp->inputOrder) g = sp->stored;
      else if (sp->n) g = (int64_t)sp->outerStart[s] + sp->pOffset[r] + rs->levelObsCount[r];
      else g = (int64_t)sp->outerStart[s] + os->levelObsCount[s];
      os->levelObsCount[s]++;
      if (sp->n) {
        rs->levelObsCount[r]++;
      }
      k = s;
    }
  } else if (sp->n == 1) {
    if (r >= 0) {
      g = sp->inputOrder ? sp->stored : (int64_t)sp->pStart[r] + rs->levelObsCount[r];
      rs->levelObsCount[r]++;
      k = r;
    }
  } else if (sp->nest) {
    if (s >= 0) {
      g = sp->inputOrder ? sp->stored : (int64_t)sp->outerStart[s] + os->levelObsCount[s];
      os->levelObsCount[s]++;
      k = s;
    }
  } else {
    // Without a subject to sort by, rows keep their input position and share key 0.
    g = l;
    k = 0;
  }
  // Rows without a subject fill the storage from the back: with N = 10 the first goes to 9 and the
  // next to 8, clear of the subject rows growing from the front.
  if (g < 0) {
    g = sp->N - (++sp->fromEnd);
  } else if (!(sp->nest == 0 && sp->n == 0 && !c->rSubjectNested)) {
    // Raised after g was taken from it, since with inputOrder stored is itself the next position.
    sp->stored++;
  }
  // A row put at the back is marked -1 here even if its P subject is known, while the copies below
  // keep whatever indexes the first pass found.
  if (rs && rs->levelIndex && sp->n) rs->levelIndex[g] = k >= 0 ? r : -1;
  for (int32_t i = 0; i < sp->o; i++) os->levelIndex[g * sp->o + i] = sp->rSubjects[l * sp->o + i];
  if (sp->og)
    for (int32_t i = 0; i < sp->og; i++) c->randomGroups->levelIndex[g * sp->og + i] = sp->rGroups[l * sp->og + i];
  if (sp->ng)
    for (int32_t i = 0; i < sp->ng; i++) c->repeatedGroups->levelIndex[g * sp->ng + i] = sp->pGroups[l * sp->ng + i];
  *key = k;
  return g;
}

void nrvSubjectPassFree(NrvContext* ctx, NrvSubjectPass* sp) {
  HKPool* pool = ctx->workPool;
  if (!pool) return;
  // outerCounts is left out because it points into rCounts and owns nothing.
  void* arrays[] = {sp->rSubjects, sp->rGroups, sp->pSubjects, sp->pGroups, sp->excluded, sp->rCounts,
                    sp->outerUsed, sp->pAll, sp->pComplete, sp->pToR, sp->outerStart, sp->pOffset, sp->pStart};
  for (void* a : arrays)
    if (a) pool->ops->free(pool, a);
  // Clears the counters and the rowsAhead pointer as well, so the caller has to set rowsAhead
  // again before another first pass that should use it.
  std::memset(sp, 0, sizeof *sp);
}
