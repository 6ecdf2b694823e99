/*
 * Gathers one coordinate row per level of each spatial G-side block from the observations, then
 * finds the smallest and largest distance between levels. CheckGCoords drives the steps in a fixed
 * order: start a collection per block, add each loaded observation, merge into a new table and
 * take its range. NaN marks a missing coordinate throughout. The finished table hangs on the block
 * as levelCoords, which tvlBlockCoords prefers to the loaded rows.
 */
#include "params/tvl_gcoords.h"

#include <cmath>
#include <limits>
#include <vector>

#include "state/tvl_cov_codes.h"
#include "loader/tvl_loader.h"
#include "state/tvl_step.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

// One missing coordinate makes the whole point missing, so distances are never taken over part of
// the dimensions.
bool anyMissing(const double* v, int32_t d) {
  for (int32_t c = 0; c < d; c++)
    if (std::isnan(v[c])) return true;
  return false;
}

}  // namespace

void tvlGCoordStart(TvlGCoordTable* t) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  // The mean rule starts at 0 because its rows are running sums, and a NaN would swallow every
  // addition. The other rules start at NaN, which marks a level not yet seen.
  for (int64_t i = 0; i < t->levels * t->d; i++) t->rows[i] = t->rule == TVL_GCOORD_MEAN ? 0.0 : missing;
  if (t->counts)
    for (int64_t i = 0; i < t->levels; i++) t->counts[i] = 0;
}

void tvlGCoordAdd(TvlGCoordTable* t, int64_t level, const double* values) {
  if (level < 0 || level >= t->levels || anyMissing(values, t->d)) return;
  double* row = t->rows + level * t->d;
  switch (t->rule) {
    case TVL_GCOORD_FIRST:
      // Only complete points are stored, so a NaN in the row means that no observation has reached
      // this level yet; later ones are ignored.
      if (!anyMissing(row, t->d)) return;
      for (int32_t c = 0; c < t->d; c++) row[c] = values[c];
      break;
    case TVL_GCOORD_MEAN:
      for (int32_t c = 0; c < t->d; c++) row[c] += values[c];
      if (t->counts) t->counts[level]++;
      break;
    default:
      for (int32_t c = 0; c < t->d; c++) row[c] = values[c];
      break;
  }
}

void tvlGCoordMerge(TvlGCoordTable* t, double* table) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  for (int64_t l = 0; l < t->levels; l++) {
    const double* row = t->rows + l * t->d;
    // Without counts n is 0, and the mean rule then yields missing values whatever the sums are.
    const int32_t n = t->counts ? t->counts[l] : 0;
    for (int32_t c = 0; c < t->d; c++) {
      double& to = table[l * t->d + c];
      if (!std::isnan(to)) continue;
      // Observations at 2 and 4 leave the sum 6 and the count 2, so the entry becomes 3. Entries
      // that already hold a number were skipped above and stay.
      to = t->rule == TVL_GCOORD_MEAN ? (n > 0 ? row[c] / n : missing) : row[c];
    }
  }
}

void tvlGCoordRange(const double* table, int64_t levels, int32_t d, double range[2]) {
  // These start values survive when no pair is complete, which leaves the minimum above the
  // maximum as the sign of no range. Levels at 0, 3 and 7 on one axis give 3 and 7.
  range[0] = std::numeric_limits<double>::max();
  range[1] = 0;
  for (int64_t i = 0; i < levels; i++) {
    if (anyMissing(table + i * d, d)) continue;
    for (int64_t j = i + 1; j < levels; j++) {
      if (anyMissing(table + j * d, d)) continue;
      double sum = 0;
      for (int32_t c = 0; c < d; c++) {
        const double diff = table[i * d + c] - table[j * d + c];
        sum += diff * diff;
      }
      const double dist = std::sqrt(sum);
      if (dist < range[0]) range[0] = dist;
      if (dist > range[1]) range[1] = dist;
    }
  }
}

const double* tvlBlockCoords(const TvlRandomEffect* b) {
  return b->side == 0 && b->levelCoords ? b->levelCoords : b->coords;
}

void CheckGCoords(TvlProcState* s) {
  // Old tables are dropped before any of the returns below, so a block that is not collected this
  // time falls back to its loaded coordinates.
  for (int32_t r = 0; r < s->randomRecordCount; r++) s->randomRecords[r].levelCoords = nullptr;
  // Subject-wise G sides number their columns within each subject; their
  // rows keep the loaded coordinates.
  if (s->subjectInfo && s->subjectInfo->processingIndex >= 0) return;
  struct Collection {
    TvlRandomEffect* block;
    TvlGCoordTable table;
  };
  std::vector<Collection> blocks;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* b = s->randomRecords + r;
    if (b->side != 0 || !b->lastOfStatement || b->structure != TVL_COV_SP || !b->coordNumbers) continue;
    if (b->coordinateCount < 1 || b->zColsTotal < 1 || !b->zRows || !b->coords) continue;
    TvlGCoordTable t{};
    // A mode outside 1 to 3 is treated as the last rule.
    t.rule = b->coordinateMode >= 1 && b->coordinateMode <= 3 ? b->coordinateMode : TVL_GCOORD_LAST;
    t.d = b->coordinateCount;
    t.levels = b->zColsTotal;
    t.rows = tvlNew<double>(t.levels * t.d);
    if (t.rule == TVL_GCOORD_MEAN) t.counts = tvlNew<int32_t>(t.levels);
    tvlGCoordStart(&t);
    blocks.push_back({b, t});
  }
  if (blocks.empty()) return;
  for (int64_t subject = 0; subject < s->subjectCount; subject++) {
    // A failed load ends the collection before any levelCoords is set, so no block gets a table
    // from part of the data.
    if (tvlload(s, subject) != 0) return;
    for (int64_t k = 0; k < s->loadRows; k++)
      for (Collection& c : blocks) {
        const TvlRandomEffect* b = c.block;
        const double* row = b->zRows + k * b->zColsTotal;
        // The first nonzero entry of the Z row names the level: a row 0, 1, 0 adds its coordinates
        // to level 1. A row of zeros adds nothing.
        for (int32_t j = 0; j < b->zColsTotal; j++)
          if (row[j] != 0) {
            tvlGCoordAdd(&c.table, j, b->coords + k * b->coordinateCount);
            break;
          }
      }
  }
  const double missing = std::numeric_limits<double>::quiet_NaN();
  for (Collection& c : blocks) {
    TvlRandomEffect* b = c.block;
    double* table = tvlNew<double>(c.table.levels * c.table.d);
    // The merge fills only missing entries, so the new table must be all NaN first.
    for (int64_t i = 0; i < c.table.levels * c.table.d; i++) table[i] = missing;
    tvlGCoordMerge(&c.table, table);
    b->levelCoords = table;
    double range[2];
    tvlGCoordRange(table, c.table.levels, c.table.d, range);
    // With fewer than two complete levels the range is reversed, and the block's record keeps the
    // values it had.
    if (b->learRange && range[0] <= range[1]) {
      b->learRange[0] = range[0];
      b->learRange[1] = range[1];
    }
  }
}
