// The lines table of the LS-means of one dependent ("LSMLines"): the
// LS-means from the largest down with a letter line over each run that does
// not differ significantly, the equality flags of every pair, and the pairs
// whose lines contradict their tests.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lsmeans/ktl_lsmeans.h"
#include "means/means_output.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/mc_lines_plot.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Presents the LS-means in sorted order with the lines that join those not significantly
// different, once as a printed table and once as data for a graph. LinePrint and LinePlot both
// walk lines->order, which maps a sorted position to a level, and both take the p-values of pairs
// through pairP and the contradicting pairs from Inconsistent. Columns are bound to local storage
// that is refilled before each ktltput, so the vectors behind them must not be resized once bound.
int32_t comparisonText(const McRequest* r) {
  switch (r->method) {
    case LSM_ADJ_EXACT: return r->correlationClass != 0 ? 419 : 418;
    case LSM_ADJ_BON: return 420;
    case LSM_ADJ_SIDAK: return 421;
    case LSM_ADJ_SMM: return 422;
    case LSM_ADJ_SCHEFFE: return 423;
    case LSM_ADJ_SIMULATE: return 424;
    default: return 425;
  }
}

// Bound to a character column as a length and a pointer. It does not own the text, which has to
// stay alive until the row is written.
struct LevelCell {
  int64_t length;
  const char* text;
};

// Takes level numbers, not sorted positions. A pair that DiffIdx does not find has a missing
// p-value.
double pairP(const McRequest* request, int32_t a, int32_t b) {
  const int32_t at = DiffIdx(request, a, b);
  return at >= 0 ? request->comparisons[at].adjustedP : qorMissing();
}

// The pairs whose lines contradict their tests: significant but sharing a
// line, and not significant but sharing none, each as " (a,b)" texts.
struct Inconsistent {
  std::string joinedButDifferent, apartButEqual;
  int32_t joinedCount = 0, apartCount = 0;
  // Runs over sorted positions i < j and maps them to levels only for the p-value and the text,
  // where levels are numbered from one.
  Inconsistent(const McRequest* request, const McLines* lines) {
    const int32_t n = request->estimateCount;
    for (int32_t i = 0; i < n; i++)
      for (int32_t j = i + 1; j < n; j++) {
        const double p = pairP(request, lines->order[i], lines->order[j]);
        // groupEnds holds the last sorted position that shares a line with i. If groupEnds[0] is
        // 2, the first LS-mean is joined to positions 1 and 2 but not to 3.
        const bool joined = j <= lines->groupEnds[i];
        char pair[64];
        std::snprintf(pair, sizeof pair, " (%d,%d)", lines->order[i] + 1, lines->order[j] + 1);
        // A p-value equal to alpha counts as significant, here as in the equality flags of
        // LinePrint.
        if (p <= request->alpha && joined) {
          joinedButDifferent += pair;
          joinedCount++;
        }
        if (p > request->alpha && !joined) {
          apartButEqual += pair;
          apartCount++;
        }
      }
  }
};

// The level cells of the LS-mean at a sorted position.
void loadCells(const LevelizeEffect* effect, int32_t level, std::vector<std::string>& texts,
               std::vector<LevelCell>& cells) {
  const LevelizeModel* model = ktlContext()->pass.model;
  for (int32_t j = 0; j < effect->classCount; j++) {
    const LevelizeClassVar& v = model->classVars[effect->classVars[j]];
    // The level texts have a fixed width, so the length is given rather than found from a
    // terminator.
    std::string t(v.levelTexts[effect->levelTable[(int64_t)level * effect->classCount + j]], (size_t)v.formatWidth);
    const size_t a = t.find_first_not_of(' ');
    texts[(size_t)j] = a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(' ') - a + 1);
    // Renewed after each assignment because the string may have moved its characters.
    cells[(size_t)j] = LevelCell{(int64_t)texts[(size_t)j].size(), texts[(size_t)j].c_str()};
  }
}

}  // namespace

// Writes two rows per LS-mean except the last: one with its values and one between it and the next
// that carries only the lines. Three LS-means give five rows.
void LinePrint(LSMeansWork* w, const McRequest* request, const McLines* lines, const LevelizeEffect* effect,
               int32_t dependent) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const LevelizeModel* model = ctx->pass.model;
  const int32_t n = request->estimateCount, u = lines->usedColumns, c = effect->classCount;
  ktltsu(rec, "LSMLines", 0, vepgstr(vepmsg(183, 134)));
  ktltdynm(rec, "comp", comparisonText(request), nullptr);
  ktltdyn(rec, "effect", effect->name);
  // Holds at least one character so that there is a buffer to bind even when no line column is
  // used.
  std::vector<char> row((size_t)std::max(u, 1), ' ');
  ktltlines(rec, row.data(), u);
  std::vector<LevelCell> cells((size_t)std::max(c, 1), LevelCell{0, ""});
  std::vector<std::string> texts((size_t)std::max(c, 1)), names((size_t)std::max(c, 1));
  for (int32_t j = 0; j < c; j++) {
    const LevelizeClassVar& v = model->classVars[effect->classVars[j]];
    names[(size_t)j] = std::string(v.hostVar->name, (size_t)v.hostVar->nameLength);
    ktltac(rec, &cells[(size_t)j], v.formatWidth, names[(size_t)j].c_str());
  }
  double mean = 0, number = 0;
  ktltad(rec, &mean, "LSMean", 12);
  // One flag column per LS-mean, following the sorted order: EqLS1 refers to the first LS-mean in
  // the table, not to level 1.
  std::vector<int32_t> eq((size_t)std::max(n, 1), 0);
  char name[32];
  for (int32_t k = 0; k < n; k++) {
    std::snprintf(name, sizeof name, "EqLS%d", k + 1);
    ktltai(rec, &eq[(size_t)k], name);
  }
  ktltad(rec, &number, "LSMeanNumber");
  // Needed before ktltini, as the notes are set as dynamic values of the table first.
  const Inconsistent pairs(request, lines);
  if (pairs.joinedCount)
    ktltdyn(rec, "Note1", (std::string(vepgstr(vepmsg(172, 262))) + pairs.joinedButDifferent).c_str());
  if (pairs.apartCount)
    ktltdyn(rec, "Note2", (std::string(vepgstr(vepmsg(172, 218))) + pairs.apartButEqual).c_str());
  ktltini(rec);
  ktltout(rec, "anvo.KTL.LSMLines");
  // The used positions of a grid row, side by side.
  auto compact = [&](int32_t gridRow) {
    // Overwrites row in place, since the table is bound to its storage. If only grid positions 0
    // and 3 are used, they land in row[0] and row[1].
    std::fill(row.begin(), row.end(), ' ');
    int32_t at = 0;
    for (int32_t q = 0; q < MC_LINES_COLUMNS && at < u; q++)
      if (lines->used[q]) row[(size_t)at++] = lines->grid[(int64_t)gridRow * MC_LINES_COLUMNS + q];
  };
  for (int32_t k = 0; k < n; k++) {
    const int32_t level = lines->order[k];
    // The grid has a row for each LS-mean at 2k and one for the gap below it at 2k + 1.
    compact(2 * k);
    loadCells(effect, level, texts, cells);
    mean = request->estimates[level];
    // 1 marks a pair that is not significantly different, and the LS-mean against itself; 0 marks
    // a significant difference.
    for (int32_t m = 0; m < n; m++) eq[(size_t)m] = m == k ? 1 : (pairP(request, level, lines->order[m]) <= request->alpha ? 0 : 1);
    number = level + 1;
    ktltput(rec);
    if (k + 1 < n) {
      compact(2 * k + 1);
      // Level texts, mean and number are emptied so that the gap row shows nothing but the lines.
      // The next pass fills them again.
      for (int32_t j = 0; j < c; j++) cells[(size_t)j] = LevelCell{0, ""};
      mean = number = qorMissing();
      ktltput(rec);
    }
  }
  (void)dependent;
  ktltcls(rec);
}

// Writes one row per LS-mean into a table that serves as graph data, then draws the graph from it.
// Unlike LinePrint it has no gap rows, because each row carries the start, stop and column of a
// line instead of letters.
void LinePlot(LSMeansWork* w, const McRequest* request, const McLines* lines, const LevelizeEffect* effect,
              int32_t dependent) {
  KtlContext* ctx = w->ctx;
  KtlTableRec* rec = ctx->tables;
  const LevelizeModel* model = ctx->pass.model;
  const int32_t n = request->estimateCount, u = lines->usedColumns, c = effect->classCount;
  const Inconsistent pairs(request, lines);
  const int32_t significantJoined = pairs.joinedCount, apartEqual = pairs.apartCount;
  ktltsu(rec, "LSMLinePhantom", 0, vepgstr(vepmsg(183, 134)));
  ktltdynm(rec, "comp", comparisonText(request), nullptr);
  ktltdyn(rec, "effect", effect->name);
  ktltdyn(rec, "yname", lsmDependentName(ctx, dependent));
  ktltdyn(rec, "_Title", "This is the Title");
  ktltdyn(rec, "_MeanName", "Mean Name");
  ktltdynd(rec, "npair1", significantJoined);
  ktltdynd(rec, "npair2", apartEqual);
  if (pairs.joinedCount)
    ktltdyn(rec, "Note1", (std::string(vepgstr(vepmsg(172, 262))) + pairs.joinedButDifferent).c_str());
  if (pairs.apartCount)
    ktltdyn(rec, "Note2", (std::string(vepgstr(vepmsg(172, 218))) + pairs.apartButEqual).c_str());
  std::vector<LevelCell> cells((size_t)std::max(c, 1), LevelCell{0, ""});
  std::vector<std::string> texts((size_t)std::max(c, 1));
  char name[32];
  for (int32_t j = 0; j < c; j++) {
    const LevelizeClassVar& v = model->classVars[effect->classVars[j]];
    // The columns are named by position, _Class1, _Class2 and so on, and the variable names travel
    // as dynamic values.
    std::snprintf(name, sizeof name, "_ClassName%d", j + 1);
    ktltdyn(rec, name, std::string(v.hostVar->name, (size_t)v.hostVar->nameLength).c_str());
    std::snprintf(name, sizeof name, "_Class%d", j + 1);
    ktltac(rec, &cells[(size_t)j], v.formatWidth, name);
  }
  double number = 0, rowIndex = 0, mean = 0;
  // The columns are bound to the fields of this one object, so assigning a whole new row to it
  // below changes what they show.
  McLinePlotRow slot{0, 0, 0, 0};
  ktltad(rec, &number, "_LSMeanNumber");
  ktltad(rec, &rowIndex, "_Row");
  ktltad(rec, &mean, "_LSMean", 12);
  ktltad(rec, &slot.line, "_Line");
  ktltad(rec, &slot.start, "_LineStart");
  ktltad(rec, &slot.stop, "_LineStop");
  ktltad(rec, &slot.column, "_LineColumn");
  ktltini(rec);
  void* kept = nullptr;
  // Registered before the first row is written; the handle in kept is what mnGraph draws from
  // after the table is closed.
  mnRegisterGraphData(rec, "anvo.KTL.LSMLinePhantom", &kept);
  for (int32_t k = 0; k < n; k++) {
    const int32_t level = lines->order[k];
    loadCells(effect, level, texts, cells);
    number = level + 1;
    // The row counts sorted positions from zero, while number is the level counted from one.
    rowIndex = k;
    mean = request->estimates[level];
    slot = McLinePlotRowAt(lines, k);
    ktltput(rec);
  }
  ktltcls(rec);
  const McLinesPlotSize size = McLinesPlotSizeOf(c, u, n, significantJoined, apartEqual, w->wscale, w->hscale);
  // The margin shrinks as line columns are added: 0.25 with none, 0.05 with four. The added 1 also
  // avoids a division by zero.
  const double offset = 0.25 / (u + 1);
  const MnDynamic dyn[] = {{"_Width", 1, nullptr, size.width, 0},  {"_Height", 1, nullptr, size.height, 0},
                           {"_offsetmin", 2, nullptr, 0, offset}, {"_offsetmax", 2, nullptr, 0, offset},
                           {"_alpha", 2, nullptr, 0, request->alpha}};
  mnGraph("LinesPlot", vepmsg(183, 134), "Anvo.KTL.Graphics.LSMLinesPlot", &kept, dyn, 5, 0, nullptr);
}
