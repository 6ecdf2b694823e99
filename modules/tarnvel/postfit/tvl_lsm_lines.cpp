// The lines display of one effect's LS-means: the common lines routine
// orders the estimable means and draws the letters that join means whose
// pairwise difference is not significant; the table shows the letters, a
// column per mean telling which others do not differ from it, and whether
// the letters agree with the tests.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tables/tvl_builder_setup.h"
#include "state/tvl_step.h"
#include "postfit/tvl_lsm.h"
#include "names/tvl_names.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {
// Turns the sorted means and the pairwise p-values of one effect into the LSMLines table. A zeroed
// request goes to zmclsml, which gives back an order, the end of each joined group and a letter
// grid. These are first compared with the p-values to choose the label and footnote, then written
// out as one row per mean with a connecting row between neighbours. Columns are bound to local
// cells by address before the table opens, so the cells must be filled before each tvltput and
// must not move until the table is closed.
const size_t kLineSize = 132;  // the listing's line size
}  // namespace

// levels and means run in parallel, one entry per mean, and pairP has one entry per pair,
// addressed through DiffIdx. An empty levels list returns before anything is allocated or written.
void tvlLsmLines(LsmRun* run, const LsmRequest& q, const LsmEffect& ef, const std::vector<int32_t>& levels,
                 const std::vector<double>& means, const std::vector<double>& pairP, const std::string& method) {
  TvlProcState* s = run->s;
  const int32_t n = (int32_t)levels.size();
  if (n < 1) return;
  McRequest req;
  std::memset(&req, 0, sizeof req);
  req.estimateCount = n;
  req.family = -1;
  req.alpha = q.alpha;
  // The request borrows the vectors' storage, so no values are copied here; the casts are needed
  // because its fields are not const.
  req.estimates = const_cast<double*>(means.data());
  req.adjustedP = const_cast<double*>(pairP.data());
  // Each unordered pair counts once: 4 means give 4 * 3 / 2 = 6 comparisons.
  req.comparisonCount = n * (n - 1) / 2;
  McLines lines;
  std::memset(&lines, 0, sizeof lines);
  MemPool* pool = xmpoolc(0, 1024, 0);
  if (!pool) tvlStop(s, QOR_RC_NO_MEMORY);
  lines.pool = pool;
  const char* name = ef.x->name ? ef.x->name : "";
  const int32_t status = zmclsml(&req, &lines);
  if (status != 0) {
    if (status == 1) xpmlog(183, 21);
    else if (status == 2) xpmlog(839, 643, name);
    else xpmlog(839, q.adjusted ? 753 : 758, name);
    // A failed lines computation raises an error and returns before the table is set up, so no
    // partial table appears; the pool has to be released on this path too.
    tvlRaise(s, QOR_RC_ERROR);
    xmpoold(pool);
    return;
  }
  // Consistency of the letters with the tests.
  bool consistent = true;
  std::string pairs;
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = i + 1; j < n; j++) {
      const int32_t at = DiffIdx(&req, lines.order[i], lines.order[j]);
      if (at < 0) continue;
      // i and j are positions in the sorted order, not level numbers. The letters join them when j
      // does not pass the end of i's group: with groupEnds[0] = 2, position 0 is joined to 1 and 2
      // but not to 3. A NaN p-value compares false and so counts as significant.
      const bool notSignificant = pairP[(size_t)at] > q.alpha, joined = j <= lines.groupEnds[i];
      // Both kinds of conflict pass this line: an insignificant pair left unjoined, and a
      // significant pair that is joined.
      if (notSignificant == joined) continue;
      // The footnote lists the pairs the letters contradict, within twice
      // the line size.
      auto levelText = [&](int32_t position) {
        std::vector<char> buffer((size_t)s->fixedNameWidth + 512, ' ');
        const int32_t length =
            tvlname(buffer.data(), s->levelizer.model, ef.effect, levels[(size_t)lines.order[position]], 1);
        return std::string(buffer.data(), (size_t)std::max(0, length));
      };
      // consistent is still true for the first conflict, which therefore gets no comma, so it may
      // be cleared only after the item is built. Two conflicts read " (A,B), (C,D)".
      const std::string item = std::string(consistent ? " (" : ", (") + levelText(i) + "," + levelText(j) + ")";
      // The limit is 264 characters for the pairs alone, with one kept for the closing full stop.
      // The dots also serve as the mark that the list has ended.
      if (pairs.size() + item.size() + 1 > 2 * kLineSize) {
        if (pairs.find("...") == std::string::npos) pairs += "...";
      } else if (pairs.find("...") == std::string::npos) {
        pairs += item;
      }
      consistent = false;
    }
  TvlTableBuilder* b = tvlMainBuilder(s);
  const std::string label = tvlCatalogText(consistent ? 801 : 800, name);
  tvltsu(b, label.c_str(), (int64_t)label.size(), "LSMLines", -1);
  const std::string footnote = consistent ? std::string() : tvlCatalogText(806, "") + pairs + ".";
  tvltds(b, "Footnote", footnote.c_str(), (int64_t)footnote.size());
  tvltas(b, run->sum.effectWidth, run->effectText.data(), 236, "Effect");
  tvlLsmLevelColumns(run, b, ef.x, false);
  TvlInference& r = run->r;
  tvltad(b, &r.estimate, 237, "Estimate");
  std::vector<char> letters((size_t)std::max(lines.lineCount, 1), ' ');
  // The used letter columns in their order.
  std::vector<int32_t> used;
  // The grid has 2n - 1 rows, with the means on the even ones: for n = 3, rows 0, 2 and 4 are
  // means and rows 1 and 3 lie between them. Columns that are blank throughout are dropped, and
  // the rest are numbered from Line1 without gaps.
  for (int32_t c = 0; c < MC_LINES_COLUMNS; c++) {
    bool any = false;
    for (int32_t row = 0; row < 2 * n - 1 && !any; row++) any = lines.grid[(size_t)row * MC_LINES_COLUMNS + c] != ' ';
    if (any) used.push_back(c);
  }
  // The final size is set before the addresses of the cells are bound below; a later resize could
  // leave the columns pointing at freed storage.
  letters.assign(std::max<size_t>(used.size(), 1), ' ');
  char column[32];
  for (size_t c = 0; c < used.size(); c++) {
    std::snprintf(column, sizeof column, "Line%d", (int)c + 1);
    tvltasg(b, 1, &letters[c], " ", 1, column, "Line");
  }
  std::vector<char> methodText(std::max<size_t>(method.size(), 1), ' ');
  std::memcpy(methodText.data(), method.data(), method.size());
  tvltas(b, (int32_t)methodText.size(), methodText.data(), 804, "Method");
  std::vector<int32_t> equal((size_t)n, 0);
  for (int32_t c = 0; c < n; c++) {
    std::snprintf(column, sizeof column, "EqLS%d", (int)c + 1);
    tvltaig(b, &equal[(size_t)c], nullptr, 803, c + 1, column, "Equal");
  }
  double alpha = q.alpha;
  tvltad(b, &alpha, 242, "Alpha");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.LSMLines");
  for (int32_t p = 0; p < n; p++) {
    const int32_t k = lines.order[p];
    tvlLsmNames(run, ef.effect, levels[(size_t)k], false);
    r.estimate = means[(size_t)k];
    for (size_t c = 0; c < used.size(); c++) letters[c] = lines.grid[(size_t)(2 * p) * MC_LINES_COLUMNS + used[c]];
    // The EqLS columns follow the input order of the means, while the rows follow the sorted
    // order. A mean is always marked equal to itself, and a pair without an index gets 0.
    for (int32_t j = 0; j < n; j++) {
      const int32_t at = j == k ? -1 : DiffIdx(&req, std::min(k, j), std::max(k, j));
      equal[(size_t)j] = j == k || (at >= 0 && pairP[(size_t)at] > q.alpha) ? 1 : 0;
    }
    tvltput(b);
    // The last mean has no neighbour below it, which gives the 2n - 1 rows of the grid.
    if (p == n - 1) break;
    // The row between two means that continues the lines.
    std::fill(run->effectText.begin(), run->effectText.end(), ' ');
    std::fill(run->levelText.begin(), run->levelText.end(), ' ');
    // Method and Alpha keep their values on the connecting row; only the names, estimate, letters
    // and flags change.
    r.estimate = qorMissing();
    for (size_t c = 0; c < used.size(); c++) letters[c] = lines.grid[(size_t)(2 * p + 1) * MC_LINES_COLUMNS + used[c]];
    std::fill(equal.begin(), equal.end(), 0);
    tvltput(b);
  }
  tvltcls(b);
  // The order and grid are read up to the last row, so the pool handed to lines is released only
  // now.
  xmpoold(pool);
}
