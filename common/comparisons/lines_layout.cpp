// The homogeneous ranges of the ordered means of a lines display and their
// layout: a letter and a column of a 60-position grid for each line.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qor/comparisons/means_compare.h"

namespace {

// Finds which runs of ordered means belong together and draws each run as a column of one repeated
// letter. zmcLineEnds needs the means in descending order with the empty levels last, and fills
// line_end; zmcLayout then walks the positions, opens a line where no open one reaches far enough,
// and records its letter, grid position and extent. zmcLayoutRow reads the finished grid, which
// stays allocated until zmcLayoutFree. Index 0 holds Z so that the first line, index 1, gets A.
const char kLetters[] = "ZABCDEFGHIJKLMNOPQRSTUVWXY0123456789abcdefghijklmnopqrstuvwxyz";
// The order in which new lines take grid positions (1-based).
const int32_t kPositionOrder[MC_LINE_COLUMNS] = {16, 8,  20, 12, 4,  22, 18, 14, 10, 6,  2,  23, 21, 19, 17,
                                                 15, 13, 11, 9,  7,  5,  3,  1,  24, 25, 26, 27, 28, 29, 30,
                                                 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
                                                 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};

// Whether the means at positions i .. l form a homogeneous subset.
bool homogeneous(const MeansCompareContext* c, int32_t i, int32_t l, bool regwf) {
  const int32_t p = l - i + 1;
  // Stage criteria start at two means, so p must be at least 2; zmcLineEnds settles a single mean
  // before it calls here.
  const double crit = c->stepwise ? (c->stage_crit ? c->stage_crit[p - 2] : c->msd) : c->msd;
  if (crit != crit) return false;
  if (!regwf) return crit >= c->level_mean[i] - c->level_mean[l];
  double sum = 0, squares = 0;
  for (int32_t j = i; j <= l; j++) {
    sum += c->level_mean[j];
    squares += c->level_mean[j] * c->level_mean[j];
  }
  // F test multiplied out. Means 5, 4, 3 have a sum of squares about their mean of 50 - 144 / 3 =
  // 2; with harmonic size 10, mse 4 and crit 3, 2 * 4 * 3 = 24 covers 20, so they are homogeneous.
  return (p - 1) * c->mse * crit >= c->harmonic_size * (squares - sum * sum / p);
}

}  // namespace

char zmcLineLetter(int32_t index) { return kLetters[((index % 62) + 62) % 62]; }

void zmcLineEnds(MeansCompareContext* c, bool regwf) {
  const int32_t k = c->active_levels;
  int32_t end = 0;
  for (int32_t i = 0; i < k; i++) {
    // The widest range is tried first, and the search stops at the end already reached, so means
    // inside an accepted line are not tested again. Means 10, 8, 7, 3 with msd 3 give the ends 2,
    // 2, 2, 3.
    for (int32_t l = k - 1; l >= i && l >= end; l--) {
      if (l == i) {
        end = i;
        break;
      }
      if (homogeneous(c, i, l, regwf)) {
        end = l;
        break;
      }
    }
    c->line_end[i] = end;
  }
}

int32_t zmcLayout(MeansCompareContext* c, MeansLineLayout* L) {
  const int32_t k = c->active_levels;
  // This drops any pointers already in the layout, so an earlier result must be released first.
  // The counts and occupied flags below build on these zeros.
  std::memset(L, 0, sizeof *L);
  L->k = k;
  const int32_t rowCount = k > 0 ? 2 * k - 1 : 0;
  L->rows = static_cast<char*>(std::malloc((size_t)(rowCount > 0 ? rowCount : 1) * MC_LINE_COLUMNS));
  L->rank = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)(k > 0 ? k : 1)));
  // Ranks: a Shell sort of a copy of the means, carrying the positions.
  double* m = static_cast<double*>(std::malloc(sizeof(double) * (size_t)(k > 0 ? k : 1)));
  for (int32_t i = 0; i < k; i++) {
    m[i] = c->level_mean[i];
    L->rank[i] = i;
  }
  bool ordered = true;
  for (int32_t i = 1; i < k; i++)
    if (m[i] > m[i - 1]) ordered = false;
  if (!ordered) {
    int32_t P = 1;
    while (P < k) P *= 2;
    for (int32_t h = P / 2; h >= 1; h /= 2)
      for (int32_t i = h; i < k; i++)
        for (int32_t j = i; j >= h && m[j] > m[j - h]; j -= h) {
          std::swap(m[j], m[j - h]);
          // Entry r ends up naming the position of the r-th largest mean, counted from 0: means 3,
          // 9, 5 give 1, 2, 0.
          std::swap(L->rank[j], L->rank[j - h]);
        }
  }
  std::free(m);
  // The grid.
  int32_t last[MC_LINE_COLUMNS];
  char row[MC_LINE_COLUMNS];
  for (int32_t g = 0; g < MC_LINE_COLUMNS; g++) last[g] = -1;
  std::memset(row, ' ', sizeof row);
  c->letter_index = 0;
  int32_t written = 0;
  for (int32_t i = 0; i < k; i++) {
    bool covered = false;
    for (int32_t g = 0; g < MC_LINE_COLUMNS; g++) {
      // A line that ended above frees its grid position, so a later line that does not overlap it
      // can share the column.
      if (last[g] < i) row[g] = ' ';
      else if (last[g] >= c->line_end[i]) covered = true;
    }
    // The row between two means is copied before a new line is opened, so it shows just the
    // letters that join both means.
    if (i > 0) std::memcpy(L->rows + MC_LINE_COLUMNS * written++, row, MC_LINE_COLUMNS);
    if (!covered) {
      c->letter_index = (c->letter_index + 1) % 62;
      int32_t free = -1;
      for (int32_t t = 0; t < MC_LINE_COLUMNS && free < 0; t++)
        if (row[kPositionOrder[t] - 1] == ' ') free = kPositionOrder[t] - 1;
      if (free < 0 || L->lineCount >= MC_LINE_COLUMNS) {
        zmcLayoutFree(L);
        return 0;
      }
      row[free] = kLetters[c->letter_index];
      L->lines[L->lineCount++] = LineRecord{free + 1, i, c->line_end[i]};
      last[free] = c->line_end[i];
    }
    std::memcpy(L->rows + MC_LINE_COLUMNS * written++, row, MC_LINE_COLUMNS);
  }
  // Display columns: the records by position, then first mean; each position
  // replaced by its rank among the positions used.
  const int32_t n = L->lineCount;
  for (int32_t h = n / 2; h >= 1; h /= 2)
    for (int32_t i = h; i < n; i++)
      for (int32_t j = i; j >= h; j -= h) {
        LineRecord& a = L->lines[j - h];
        LineRecord& b = L->lines[j];
        if (a.column > b.column || (a.column == b.column && a.first > b.first)) std::swap(a, b);
        else break;
      }
  int32_t rank = 0, previous = -1;
  for (int32_t i = 0; i < n; i++) {
    if (L->lines[i].column != previous) {
      previous = L->lines[i].column;
      rank++;
    }
    // Equal positions are adjacent after the sort and share a rank: positions 8, 16, 16 become
    // columns 1, 2, 2, matching the characters zmcLayoutRow writes.
    L->lines[i].column = rank;
  }
  for (int32_t r = 0; r < rowCount; r++)
    for (int32_t g = 0; g < MC_LINE_COLUMNS; g++)
      if (L->rows[MC_LINE_COLUMNS * r + g] != ' ') L->occupied[g] = 1;
  for (int32_t g = 0; g < MC_LINE_COLUMNS; g++) L->columnCount += L->occupied[g];
  return 1;
}

void zmcLayoutFree(MeansLineLayout* L) {
  std::free(L->rows);
  std::free(L->rank);
  L->rows = nullptr;
  L->rank = nullptr;
}

// Writes columnCount characters and no terminating null; the buffer must have room for them.
void zmcLayoutRow(const MeansLineLayout* L, int32_t row, char* out) {
  int32_t at = 0;
  for (int32_t g = 0; g < MC_LINE_COLUMNS; g++)
    if (L->occupied[g]) out[at++] = L->rows[MC_LINE_COLUMNS * row + g];
}
