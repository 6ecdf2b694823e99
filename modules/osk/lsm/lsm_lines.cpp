// The lines display of a set's LS-means: sorted from the largest, with a
// letter over each run of LS-means that do not differ at the statement's
// alpha, the equality flags of every pair and a footnote naming the pairs
// that the lines cannot show.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_graphs.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

// Prints the usable LS-means in sorted order with their letters and, when asked, passes the same
// result on to LinesPlot. DoTheLines builds a comparison request from the statement's estimates
// and p-values, zmclsml returns the order, the letter grid and the group ends, and the pairs are
// then checked against those groups. Table columns are bound to local buffers that are refilled
// before each put. Three numberings are in play: rows of the set, positions among the usable
// LS-means, and sorted positions; L.order leads from the last to the second and index from the
// second to the first.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// The line text of grid row `row`: the used characters of the 30 slots.
int32_t lineText(const McLines& L, int32_t row, char* out, int32_t width) {
  // Unused slots are squeezed out, so used slots 0, 2 and 5 become three adjacent characters. The
  // text is not terminated, and what is not filled stays blank.
  std::memset(out, ' ', (size_t)width);
  int32_t n = 0;
  const char* g = L.grid + (int64_t)row * MC_LINES_COLUMNS;
  for (int32_t s = 0; s < MC_LINES_COLUMNS && n < width; s++)
    if (L.used[s]) out[n++] = g[s];
  return n;
}

}  // namespace

// Text that is all blank gives an empty string; that case must leave early, since substr throws
// when it starts at npos.
std::string oskTrimmedText(const char* s, int32_t n) {
  std::string t(s, (size_t)n);
  const size_t a = t.find_first_not_of(' ');
  if (a == std::string::npos) return std::string();
  return t.substr(a, t.find_last_not_of(' ') - a + 1);
}

void DoTheLines(OskContext* b, OskLsmStatement* st) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  McRequest& req = *st->mcRequest;
  LMatrix* set = currentSet(st);
  const int32_t J = set->rows;
  const char* name = st->effect->name;
  const int32_t nameLength = (int32_t)std::strlen(name);
  // The usable LS-means and their estimates; p-values by pair from the differences.
  std::vector<int32_t> index;
  // Maps a usable position to its set row: with row 1 of 4 unavailable, index holds 0, 2, 3. The
  // estimates in usableEst and the pairs in linesP go by the usable position.
  for (int32_t j = 0; j < J; j++)
    if (!st->unavailable || !st->unavailable[j]) index.push_back(j);
  const int32_t k = (int32_t)index.size();
  // A display needs at least two usable LS-means as well as their estimates and p-values;
  // otherwise nothing is printed or logged.
  if (k < 2 || !st->linesP || !st->usableEst) return;
  if (st->nonEstDiffs > 0) {
    xpmlog(505, 747, nameLength, name);
    b->byWarning = 1;
  }
  McRequest lines;
  // Fields not set below stay zero. The adjustment code among them is filled in only before the
  // graph is drawn.
  std::memset(&lines, 0, sizeof lines);
  lines.estimateCount = k;
  lines.family = -1;
  lines.alpha = st->alpha;
  lines.comparisonCount = k * (k - 1) / 2;
  lines.estimates = st->usableEst;
  lines.adjustedP = st->linesP;
  lines.stepdownType = req.stepdownType;
  McLines L;
  std::memset(&L, 0, sizeof L);
  L.pool = st->pool;
  // Codes 1, 2 and 3 each log a message, raise an error and end the display before a table is set
  // up. Code 1 also prints its message as a note when printing is possible.
  const int32_t rc = zmclsml(&lines, &L);
  if (rc == 2) {
    xpmlog(505, 138, nameLength, name);
    b->byWarning = 1;
    oskRaise(b, QOR_RC_ERROR);
    return;
  }
  if (rc == 3) {
    xpmlog(505, st->adjust ? 140 : 141, nameLength, name);
    b->byWarning = 1;
    oskRaise(b, QOR_RC_ERROR);
    return;
  }
  if (rc == 1) {
    if (canPrint(b)) {
      const char* text = vepgstr(vepmsg(183, 21));
      zosktblPrintNote(stateTable(b), text ? (int32_t)std::strlen(text) : 0, text ? text : "", 0);
    }
    xpmlog(183, 21);
    oskRaise(b, QOR_RC_ERROR);
    return;
  }
  // Takes usable positions, not sorted ones. DiffIdx finds the pair's place in linesP, and a
  // negative place yields a missing value.
  auto pOf = [&](int32_t a, int32_t c) {
    const int32_t at = DiffIdx(&lines, a, c);
    return at >= 0 ? st->linesP[at] : qorMissing();
  };
  // Exact when every pair is joined exactly when it is not significant.
  bool exact = true;
  std::vector<std::pair<int32_t, int32_t>> inconsistent;
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = i + 1; j < k; j++) {
      // groupEnds[i] is the last sorted position joined to i. With alpha 0.05, groupEnds[0] = 2
      // and p = 0.03 for the pair (0, 2), the lines join two LS-means that differ, so the pair is
      // recorded. A missing p counts as different here.
      const double p = pOf(L.order[i], L.order[j]);
      const bool same = !qorIsMissing(p) && p > st->alpha;
      const bool joined = j <= L.groupEnds[i];
      if (same != joined) {
        exact = false;
        inconsistent.push_back({i, j});
      }
    }
  // Leaving here also skips the graph at the end, not just the table.
  if (!canPrint(b)) return;
  OskTable* t = stateTable(b);
  // The method text.
  if (!st->adjust) st->adjMessage = 220;
  const char* method = vepgstr(vepmsg(505, st->adjMessage));
  std::string methodText = method ? method : "";
  const int32_t title = st->isSlice ? (exact ? 145 : 144) : (exact ? 143 : 142);
  zosktblSetUpTable(t, vepmsgs(505, title, methodText.c_str()), nullptr, 0, st->isSlice ? "SliceLines" : "LSMLines", 0);
  zosktblAddColumnI(t, statementCounter(b, st), 109, "StmtNo", 4);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  addSetColumns(b, st, t);
  addMarginColumns(b, st, t);
  OskLinear* lin = st->linear;
  zosktblAddColumnD(t, &lin->Estimate, 112, "Estimate");
  const int32_t width = L.usedColumns > 0 ? L.usedColumns : 1;
  // Each letter slot becomes a one-character column pointing into this buffer, so lineText
  // refreshes them together. The vector must not be resized after the columns are bound; the same
  // holds for equal below.
  std::vector<char> line((size_t)width + 1, ' ');
  char column[32];
  for (int32_t i = 0; i < width; i++) {
    std::snprintf(column, sizeof column, "Line%d", i + 1);
    zosktblAddColumnSG(t, 1, &line[(size_t)i], column, (int32_t)std::strlen(column), column, "Line");
  }
  std::vector<char> methodSlot(methodText.size() + 1, ' ');
  std::memcpy(methodSlot.data(), methodText.data(), methodText.size());
  zosktblAddColumnS(t, methodText.empty() ? 1 : (int32_t)methodText.size(), methodSlot.data(), 148, "Method");
  std::vector<int32_t> equal((size_t)k);
  for (int32_t j = 0; j < k; j++) {
    // The number in EqLS is the usable position plus 1, not the sorted one, so these columns do
    // not follow the order of the rows.
    std::snprintf(column, sizeof column, "EqLS%d", j + 1);
    zosktblAddColumnIG(t, &equal[(size_t)j], nullptr, 147, j + 1, column, "Equal");
  }
  double alpha = st->alpha;
  zosktblAddColumnD(t, &alpha, 119, "Alpha");
  zosktblAddScalarInt(t, "printatvar", st->atGiven ? 1 : 0);
  zosktblSetContentsLabel(t, vepmsgs(505, 146, name));
  zosktblInit(t);
  if (st->isSlice && procedureIs(b, "TARNVEL")) zosktblOut(t, "Anvo.OSK.LSMLines", nullptr);
  else zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("LSMLines", 8)));
  const double special = qorGcb()->specialMissing ? qorGcb()->specialMissing['_'] : qorMissing();
  // Each LS-mean takes grid row 2u and the link to the next one row 2u + 1; the last has no link,
  // so 3 LS-means print 5 rows.
  for (int32_t u = 0; u < k; u++) {
    const int32_t at = L.order[u];
    nameRow(b, st, effectRow(st, index[(size_t)at]));
    lin->Estimate = st->usableEst[at];
    lineText(L, 2 * u, line.data(), width);
    for (int32_t j = 0; j < k; j++) {
      const double p = j == at ? 1.0 : pOf(at, j);
      // The flags come from the p-values, not from the letters, so they are right even for pairs
      // the lines cannot show.
      equal[(size_t)j] = j == at || (!qorIsMissing(p) && p > st->alpha) ? 1 : 0;
    }
    zosktblPut(t);
    if (u + 1 == k) break;
    // The connector row carries only letters.
    lineText(L, 2 * u + 1, line.data(), width);
    // Without this blanking the connector row would repeat the names and values nameRow left for
    // the LS-mean above it.
    std::memset(ms->textBuffer, ' ', (size_t)ms->textBufferSize);
    std::memset(ms->levelNames, ' ', (size_t)ms->levelNamesSize);
    for (int32_t v = 0; v < m->classCount; v++) ms->levelValues[v] = special;
    lin->Estimate = special;
    for (int32_t& e : equal) e = 0;
    zosktblPut(t);
  }
  if (!exact) {
    // The footnote: the pairs the lines cannot show.
    const int32_t limit = 2 * ms->textBufferSize;
    const char* head = vepgstr(vepmsg(505, 149));
    std::string note = head ? head : "";
    // Takes a sorted position. It calls nameRow, which overwrites the shared name buffers, so it
    // is used only after the last row has been put.
    auto levelText = [&](int32_t sorted) {
      nameRow(b, st, effectRow(st, index[(size_t)L.order[sorted]]));
      std::string s;
      for (int32_t j = 0; j < st->effect->classCount; j++) {
        const int32_t v = st->effect->classVars[j];
        if (st->isSlice && st->sliceVarMap[v] == -1) continue;
        if (!s.empty()) s += ' ';
        s += oskTrimmedText(ms->levelNames + (int64_t)v * ms->nameWidth, ms->nameWidth);
      }
      return s;
    };
    bool first = true;
    for (const auto& pr : inconsistent) {
      const std::string a = levelText(pr.first), c = levelText(pr.second);
      // The 5 covers the longest punctuation of a pair: three characters of ", (", the comma
      // between the names and the closing parenthesis. The first pair that does not fit ends the
      // list, and the dots are added only if three characters are left.
      if ((int32_t)(note.size() + a.size() + c.size() + 5) > limit) {
        const int32_t left = limit - (int32_t)note.size();
        if (left > 2) note += "...";
        break;
      }
      note += (first ? " (" : ", (") + a + "," + c + ")";
      first = false;
    }
    note += ".";
    zosktblAddDynamicString(t, "Footnote", note.c_str(), (int32_t)note.size());
  }
  zosktblClose(t);
  // The lines as a graph when it is asked for or graphics are on.
  if (st->linesPlot || (b->graphicsWanted && !b->graphicsOff && !b->noGraphicsHere)) {
    lines.method = st->adjust ? st->adjustCode : 0;
    lines.correlationClass = req.correlationClass;
    LinesPlot(b, st, &lines, &L, st->effect, -1);
  }
}
