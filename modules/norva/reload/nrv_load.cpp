// Subject reload: the observations of the current subject (or of the whole BY
// group) come back from the UTDATA records into the fitting arrays, with the
// REPEATED-subject blocks counted on the way and the distance ranges of LEAR
// structures.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "crossprod/nrv_lead_store.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_stages.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "reload/nrv_load.h"

namespace {

bool IsLear(const NrvCovStruct& d) { return d.code == 7 && d.order == 12 && d.learWork; }

// Euclidean distance of two coordinate rows; missing when either has a missing value.
double Distance(const double* a, const double* b, int32_t n) {
  double s = 0;
  for (int32_t i = 0; i < n; i++) {
    if (qorIsMissing(a[i]) || qorIsMissing(b[i])) return qorMissing();
    const double d = a[i] - b[i];
    s += d * d;
  }
  return std::sqrt(s);
}

void Widen(double* range, double d) {
  if (qorIsMissing(d)) return;
  if (d < range[0]) range[0] = d;
  if (d > range[1]) range[1] = d;
}

int32_t LevelAt(const SubjectEffectList* list, int64_t pos, int32_t entry) {
  if (!list || entry < 0 || entry >= list->count || !list->levelIndex) return 0;
  return list->levelIndex[pos * list->count + entry];
}

// Where each residual block's values sit in the index and coordinate
// sections: blocks of later GROUP levels share those of GROUP level 0.
struct SectionOffsets {
  std::vector<int32_t> index, coords;
};

SectionOffsets ResidualOffsets(const NrvContext* c) {
  SectionOffsets o;
  o.index.assign((size_t)c->nCovStructs, 0);
  o.coords.assign((size_t)c->nCovStructs, 0);
  int32_t at = 0, co = 0, lastIndex = 0, lastCoords = 0, lastStatement = -1;
  for (int32_t b = 0; b < c->nCovStructs; b++) {
    const NrvCovStruct& d = c->covStructs[b];
    if (!d.residualSide) continue;
    if (d.groupLevel == 0 || d.statementNo != lastStatement) {
      lastIndex = at;
      lastCoords = co;
      lastStatement = d.statementNo;
      if (d.groupLevel == 0) {
        at += d.nEffects;
        co += d.nCoords;
      }
    }
    o.index[(size_t)b] = lastIndex;
    o.coords[(size_t)b] = lastCoords;
  }
  return o;
}

// Rank of the observation's subject in the G-side block: its place in the
// outer subject under nested maps, 0 when the subject is the loaded one,
// otherwise its subject index.
int32_t SubjectRank(const NrvContext* c, const NrvCovStruct& d, int64_t pos) {
  if (d.subjectEntry < 0) return 0;
  const int32_t level = LevelAt(c->randomSubjects, pos, d.subjectEntry);
  if (c->nestedLevelMaps && c->nestedLevelMaps[d.subjectEntry]) return level < 0 ? 0 : c->nestedLevelMaps[d.subjectEntry][level];
  if (c->bySubject) return 0;
  return level;
}

}  // namespace

void nrvPlaceRandomRow(const NrvContext* c, int64_t pos, const double* values, double* z) {
  const int32_t q = c->nColsZ;
  std::memset(z, 0, sizeof(double) * (size_t)q);
  int32_t src = 0, column = 0;
  for (int32_t b = 0; b < c->nCovStructs; b++) {
    const NrvCovStruct& d = c->covStructs[b];
    if (d.residualSide) continue;
    const int32_t group = d.groupEntry >= 0 ? LevelAt(c->randomGroups, pos, d.groupEntry) : 0;
    if (group == d.groupLevel) {
      const int32_t at = column + d.dim * SubjectRank(c, d, pos);
      if (at + d.dim <= q) std::memcpy(z + at, values + src, sizeof(double) * (size_t)d.dim);
      src += d.dim;
    }
    column += d.dim * d.blockSubjects;
  }
}

extern "C" int32_t nrvload(NrvContext* ctx) {
  NrvContext* c = ctx;
  // 1. Crossproducts of the subject. The sparse equations stay in memory
  // from the data pass: there is nothing to reload.
  if (c->fitForm == 1 && c->sparseMme) return 0;
  if (c->fitForm == 1 && c->crossprod) {
    if (!c->skipRawReload) {
      nrvReloadCrossprod(c);
    } else {
      c->crossprodAsRecord = 0;
      c->leadRowsClear = 0;
    }
    if (!c->fullRandomForm) return 0;
    // The observations' rows go with a C read whole.
    nrvLeadStoreToC(c, c->crossprod);
  }
  const NrvUtDataLayout lay = nrvUtDataLayout(c);
  const int32_t p = c->nFixedColumns, q = c->nColsZ;
  const bool haveRSubject = c->repeatedSubjects && c->repeatedSubjects->count > 0;
  int64_t pos = c->nextStoragePosition;
  // 2. The REPEATED subject and the first block.
  c->currentRSubject = haveRSubject && c->repeatedSubjects->levelIndex ? c->repeatedSubjects->levelIndex[pos]
                                                                        : c->currentSubject;
  c->nBlocks = 1;
  // 3. Observations to load.
  int64_t v;
  if (c->bySubject && c->randomSubjects && c->randomSubjects->levelObsCount) {
    v = c->randomSubjects->levelObsCount[c->currentSubject];
  } else if (c->fitForm != 0) {
    v = c->nObsRead;
  } else if (haveRSubject && c->repeatedSubjects->levelObsCount) {
    v = c->repeatedSubjects->levelObsCount[c->currentRSubject];
  } else {
    v = 1;
  }
  const SectionOffsets off = ResidualOffsets(c);
  double* rec = c->rowBuffer;
  int32_t F = 0, missingRun = 0, used = 0, missing = 0, blockStart = 0;
  int32_t prevSubject = c->currentRSubject;
  bool anyLoaded = false;
  std::vector<int32_t> starts(1, 0);  // first loaded index of every block
  for (int64_t k = 0; k < v; k++, pos++) {
    // 5.1 Observations the data pass did not use.
    if (c->obsExcluded && c->obsExcluded[pos] == 1) continue;
    // 5.2 The record.
    nrvutRead(c, NRV_UT_DATA, pos, rec, (int64_t)lay.width * 8);
    const bool yMissing = lay.responseOffset >= 0 && qorIsMissing(rec[lay.responseOffset]);
    bool unusable = false;
    if (yMissing) missingRun++;
    // 5.3 Weight.
    if (c->haveWeight && !c->keepMissingResponse) {
      const double w = rec[lay.weightOffset];
      if (qorIsMissing(w) || w <= 0) {
        unusable = true;
        if (!yMissing) missingRun++;
      }
    }
    if (c->obsMissingCounts) c->obsMissingCounts[pos] = missingRun;
    if (unusable) continue;
    // 5.4 A new REPEATED subject closes the block.
    const int32_t rs = haveRSubject ? c->repeatedSubjects->levelIndex[pos] : -1;
    if (anyLoaded && (haveRSubject ? rs != prevSubject : true)) {
      if (c->blockUsedCounts) c->blockUsedCounts[c->nBlocks - 1] = used;
      if (c->blockMissingCounts) c->blockMissingCounts[c->nBlocks - 1] = missing;
      used = missing = 0;
      c->nBlocks++;
      blockStart = F;
      starts.push_back(F);
    }
    if (haveRSubject) prevSubject = rs;
    anyLoaded = true;
    // 5.5 Missing responses and deleted observations.
    if ((yMissing && !c->keepMissingResponse) || (c->obsExcluded && c->obsExcluded[pos] == 2)) continue;
    if (yMissing) missing++;
    else used++;
    // 5.6 The rows of the observation.
    if (c->xRows) std::memcpy(c->xRows + (int64_t)F * p, rec + lay.xOffset, sizeof(double) * (size_t)p);
    if (c->zRows && q > 0) nrvPlaceRandomRow(c, pos, rec + lay.zOffset, c->zRows + (int64_t)F * q);
    if (c->yValues) c->yValues[F] = rec[lay.responseOffset] - c->responseShift;
    if (c->localPom && c->pomProducts && c->pomCoefficients) {
      double s = 0;
      for (int32_t j = 0; j < p; j++) s += rec[lay.xOffset + j] * c->pomCoefficients[j];
      c->pomProducts[F] = s;
    }
    if (c->weights && c->haveWeight) c->weights[F] = rec[lay.weightOffset];
    if (c->modResValues && c->haveModRes) c->modResValues[F] = rec[lay.width - 1];
    // 5.7 Residual-side blocks.
    for (int32_t b = 0; b < c->nCovStructs; b++) {
      NrvCovStruct& d = c->covStructs[b];
      if (!d.residualSide) continue;
      const double* x = rec + lay.indexOffset + off.index[(size_t)b];
      int32_t present = 1, index = F - blockStart;
      if (d.code == 8) {
        if (d.coordValues) d.coordValues[F] = x[0];
        present = x[0] != 0;
      } else if (d.code == 9 || d.code == 11) {
        if (d.coordValues)
          for (int32_t i = 0; i < d.nEffects; i++) d.coordValues[(int64_t)F * d.nEffects + i] = x[i];
      } else {
        const int32_t group = d.groupEntry >= 0 ? LevelAt(c->repeatedGroups, pos, d.groupEntry) : 0;
        if (group != d.groupLevel) {
          present = 0;
          index = -1;
        } else if (d.code >= 22 && d.code <= 24) {
          index = (int32_t)x[0] * d.dimB + (int32_t)x[1];
        } else if (!d.isResidualEffect) {
          index = (int32_t)x[0];
        }
        if (d.code == 7 && d.coordValues)
          std::memcpy(d.coordValues + (int64_t)F * d.nCoords, rec + lay.rCoordOffset + off.coords[(size_t)b],
                      sizeof(double) * (size_t)d.nCoords);
      }
      if (d.obsPresent) d.obsPresent[F] = present;
      if (d.obsIndex) d.obsIndex[F] = index;
    }
    F++;
  }
  // 6. LEAR ranges of the G side: between the coordinates of the block's levels.
  for (int32_t b = 0; b < c->nCovStructs; b++) {
    NrvCovStruct& d = c->covStructs[b];
    if (d.residualSide || !IsLear(d) || !d.coordValues) continue;
    d.learWork[0] = DBL_MAX;
    d.learWork[1] = 0;
    for (int32_t i = 0; i < d.nColumns; i++)
      for (int32_t j = 0; j < i; j++)
        Widen(d.learWork, Distance(d.coordValues + (int64_t)i * d.nCoords, d.coordValues + (int64_t)j * d.nCoords,
                                   d.nCoords));
  }
  // 7. Counts of the call and of the last block.
  c->nObsLoaded = F;
  if (c->blockUsedCounts) c->blockUsedCounts[c->nBlocks - 1] = used;
  if (c->blockMissingCounts) c->blockMissingCounts[c->nBlocks - 1] = missing;
  c->nextStoragePosition = pos;
  // 8. LEAR ranges of the residual side: pairs of one block with different indexes.
  starts.push_back(F);
  for (int32_t b = 0; b < c->nCovStructs; b++) {
    NrvCovStruct& d = c->covStructs[b];
    if (!d.residualSide || !IsLear(d) || !d.coordValues) continue;
    d.learWork[0] = DBL_MAX;
    d.learWork[1] = 0;
    for (size_t blk = 0; blk + 1 < starts.size(); blk++) {
      const int32_t first = starts[blk], end = starts[blk + 1];
      for (int32_t i = first; i < end; i++)
        for (int32_t j = first; j < i; j++) {
          if (d.obsPresent && (!d.obsPresent[i] || !d.obsPresent[j])) continue;
          if (d.obsIndex && d.obsIndex[i] == d.obsIndex[j]) continue;
          Widen(d.learWork, Distance(d.coordValues + (int64_t)i * d.nCoords,
                                     d.coordValues + (int64_t)j * d.nCoords, d.nCoords));
        }
    }
  }
  return 0;
}
