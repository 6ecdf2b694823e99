#include "params/tvl_gcoords.h"

#include <cmath>
#include <limits>

namespace {

bool anyMissing(const double* v, int32_t d) {
  for (int32_t c = 0; c < d; c++)
    if (std::isnan(v[c])) return true;
  return false;
}

}  // namespace

void tvlGCoordStart(TvlGCoordTable* t) {
  const double missing = std::numeric_limits<double>::quiet_NaN();
  for (int64_t i = 0; i < t->levels * t->d; i++) t->rows[i] = t->rule == TVL_GCOORD_MEAN ? 0.0 : missing;
  if (t->counts)
    for (int64_t i = 0; i < t->levels; i++) t->counts[i] = 0;
}

void tvlGCoordAdd(TvlGCoordTable* t, int64_t level, const double* values) {
  if (level < 0 || level >= t->levels || anyMissing(values, t->d)) return;
  double* row = t->rows + level * t->d;
  switch (t->rule) {
    case TVL_GCOORD_FIRST:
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
    const int32_t n = t->counts ? t->counts[l] : 0;
    for (int32_t c = 0; c < t->d; c++) {
      double& to = table[l * t->d + c];
      if (!std::isnan(to)) continue;
      to = t->rule == TVL_GCOORD_MEAN ? (n > 0 ? row[c] / n : missing) : row[c];
    }
  }
}

void tvlGCoordRange(const double* table, int64_t levels, int32_t d, double range[2]) {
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
