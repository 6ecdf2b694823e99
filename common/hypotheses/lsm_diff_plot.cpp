// The diffogram: every pair of LS-means as a segment of slope -1 centred at
// (mean a, mean b), half as long on each axis as the interval of the
// difference, then the reference lines at every mean.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "lsm_plot_common.h"
#include "qor/status.h"

namespace lsmplot {

namespace {

// Writes one table that holds several kinds of rows, each filling its own columns and leaving the
// others missing or blank. DiffPlot binds the columns to reused cells, emits the pair segments in
// two passes by significance, and tracks the smallest and largest segment coordinates on the way.
// The reference lines come afterwards because they span that range. The graph is created once the
// table is closed, and only if a range was found.
bool Present(double v) { return !std::isnan(v); }

// The bound cells of the data object.
struct Cells {
  int32_t index;
  char* group;
  char* level;
  char* idComp;
  char* idRef;
  char* idMx;
  char* idMy;
  char* idCb;
  int32_t wGroup, wLevel, wComp, wRef, wCb;
  double lsmX, lsmY;
};

// Never returns less than 1, so character cells sized from it have a width even with empty labels.
int32_t LabelMax(const LsmGraphRequest* r) {
  int64_t m = 1;
  for (int32_t i = 0; i < r->levelCount; i++)
    if (r->levelLabels[i].length > m) m = r->levelLabels[i].length;
  return (int32_t)m;
}

}  // namespace

int32_t DiffPlot(State* s) {
  LsmGraphRequest* r = s->req;
  const int32_t n = r->levelCount;
  const double M = qorMissing();
  const bool lines = !r->noLines;
  const bool centers = r->centerPoints || r->noLines;  // no lines forces the centres on
  const LsmLevelLabel* lab = r->levelLabels;
  // Cells 0 and 1 carry the current pair's limits and have no table column; the references below
  // name the other cells.
  double* row = static_cast<double*>(Alloc(s, 12 * (int64_t)sizeof(double)));
  s->row = row;
  for (int k = 0; k < 12; k++) row[k] = M;
  double& lsm = row[2];
  double& lsm_ = row[3];
  double& yvl = row[4];
  double& xvl = row[5];
  double& yhl = row[6];
  double& xhl = row[7];
  double& lsm1 = row[8];
  double& lsm2 = row[9];
  double& minCol = row[10];
  double& maxCol = row[11];
  // Starts reversed so that the first present value replaces both; if they are still untouched at
  // the end, no segment had coordinates.
  double lo = DBL_MAX, hi = -DBL_MAX;

  Cells c;
  std::memset(&c, 0, sizeof c);
  const int32_t longest = LabelMax(r);
  // The cell is reused for both group texts, so it takes the longer one.
  c.wGroup = (int32_t)(MessageLength(200) > MessageLength(201) ? MessageLength(200) : MessageLength(201));
  if (c.wGroup < 1) c.wGroup = 1;
  c.wLevel = longest;
  c.wComp = 2 * longest + 5;
  // The tip texts carry numbers: room for them beyond the text and the label.
  c.wRef = (int32_t)MessageLength(256) + longest + 12;
  c.wCb = (int32_t)MessageLength(257) + 9 + 36;
  c.group = static_cast<char*>(Alloc(s, c.wGroup));
  c.level = static_cast<char*>(Alloc(s, c.wLevel));
  c.idComp = static_cast<char*>(Alloc(s, c.wComp));
  c.idRef = static_cast<char*>(Alloc(s, c.wRef));
  c.idMx = static_cast<char*>(Alloc(s, c.wRef));
  c.idMy = static_cast<char*>(Alloc(s, c.wRef));
  c.idCb = static_cast<char*>(Alloc(s, c.wCb));
  PutBytes(c.group, c.wGroup, nullptr, 0);
  PutBytes(c.level, c.wLevel, nullptr, 0);
  PutBytes(c.idComp, c.wComp, nullptr, 0);
  PutBytes(c.idRef, c.wRef, nullptr, 0);
  PutBytes(c.idMx, c.wRef, nullptr, 0);
  PutBytes(c.idMy, c.wRef, nullptr, 0);
  PutBytes(c.idCb, c.wCb, nullptr, 0);
  c.lsmX = c.lsmY = M;

  Table t{r->outputParent, nullptr, nullptr};
  SetUpTable(&t, 206, "DiffPlotData");
  AddColumn(&t, 1, 0, &c.index, 207, nullptr, "Index");
  AddColumn(&t, 0, c.wGroup, c.group, 208, nullptr, "Group");
  AddColumn(&t, 0, c.wLevel, c.level, 209, nullptr, "Level");
  // Without lines the segment cells have no column, but they are still computed below, so the
  // range covers the same extent.
  if (lines) {
    AddColumn(&t, 2, 0, &lsm, 211, nullptr, "lsm");
    AddColumn(&t, 2, 0, &lsm_, 210, nullptr, "lsm_");
  }
  AddColumn(&t, 2, 0, &yvl, 212, nullptr, "yvl");
  AddColumn(&t, 2, 0, &xvl, 213, nullptr, "xvl");
  AddColumn(&t, 2, 0, &yhl, 212, nullptr, "yhl");
  AddColumn(&t, 2, 0, &xhl, 213, nullptr, "xhl");
  AddColumn(&t, 2, 0, &lsm1, 216, nullptr, "lsm1");
  AddColumn(&t, 2, 0, &lsm2, 216, nullptr, "lsm2");
  AddColumn(&t, 2, 0, &minCol, 214, nullptr, "min");
  AddColumn(&t, 2, 0, &maxCol, 215, nullptr, "max");
  if (lines) AddColumn(&t, 0, c.wComp, c.idComp, 254, nullptr, "id_comp");
  AddColumn(&t, 0, c.wRef, c.idRef, 223, nullptr, "id_ref");
  if (centers) {
    AddColumn(&t, 2, 0, &c.lsmX, 238, nullptr, "lsm_x");
    AddColumn(&t, 2, 0, &c.lsmY, 239, nullptr, "lsm_y");
    AddColumn(&t, 0, c.wRef, c.idMx, 248, nullptr, "id_mx");
    AddColumn(&t, 0, c.wRef, c.idMy, 248, nullptr, "id_my");
    AddColumn(&t, 0, c.wCb, c.idCb, 205, nullptr, "id_cb");
  }
  OutTable(&t, "Anvo.Graphics.Phantom.DiffPlotData", &r->dataObject);

  const double* est = s->est;
  const double* lim = s->lim;
  auto noteMin = [&](double v) {
    if (Present(v) && v < lo) lo = v;
  };
  auto noteMax = [&](double v) {
    if (Present(v) && v > hi) hi = v;
  };
  // Group 2 holds the intervals that contain 0, group 1 the others.
  for (int pass = 0; pass < 2; pass++) {
    c.index = pass == 0 ? 2 : 1;
    PutText(c.group, c.wGroup, vepmsg(kCatalog, pass == 0 ? 200 : 201));
    int64_t written = 0;
    // Restarts in each pass and advances in the loop header, so that a skipped pair still uses up
    // its place in the limits. With 4 levels the pairs 0-1, 0-2, 0-3, 1-2 take places 0 to 3.
    int64_t p = 0;
    for (int32_t i = 0; i < n; i++)
      for (int32_t j = i + 1; j < n; j++, p++) {
        const double lower = lim[2 * p], upper = lim[2 * p + 1];
        if (!Present(lower) || !Present(upper)) continue;
        // A limit exactly at 0 counts as containing it, so 0 to 4 goes to group 2. Limits stored
        // in reverse order are accepted as well.
        const bool zeroInside = (lower < 0 && upper >= 0) || (upper < 0 && lower >= 0) || lower == 0 || upper == 0;
        if (zeroInside != (pass == 0)) continue;
        int32_t a = i, b = j;
        // Puts the smaller mean on the horizontal axis; equal or missing means keep the level
        // order.
        if (r->orientByMean && Present(est[i]) && Present(est[j]) && est[j] < est[i]) a = j, b = i;
        // A quarter of the width each way makes the x - y difference at the two ends equal the
        // limits. Means 10 and 14 with limits -7 and -1 give h = 1.5 and the ends (8.5, 15.5) and
        // (11.5, 12.5). A segment about the observed difference therefore meets the diagonal
        // exactly when its interval contains 0.
        const double h = (upper - lower) / 4;
        const double ma = est[a], mb = est[b];
        row[0] = lower;
        row[1] = upper;
        lsm = Present(ma) ? ma - h : M;
        lsm_ = Present(mb) ? mb + h : M;
        {
          VepText* cmp = vepmsgs(kCatalog, 255, (int)lab[b].length, lab[b].text, (int)lab[a].length, lab[a].text);
          PutText(c.idComp, c.wComp, cmp);
        }
        // This end has the smallest x and the largest y, the other end the reverse, so the four
        // notes cover the whole segment.
        noteMin(lsm);
        noteMax(lsm_);
        EmitRow(&t);
        lsm = Present(ma) ? ma + h : M;
        lsm_ = Present(mb) ? mb - h : M;
        noteMin(lsm_);
        noteMax(lsm);
        EmitRow(&t);
        written++;
        // The cells keep their values between rows, so they are cleared before a centre or
        // reference row is emitted.
        lsm = lsm_ = M;
        PutBytes(c.idComp, c.wComp, nullptr, 0);
        if (centers && Present(ma) && Present(mb)) {
          c.lsmX = ma;
          c.lsmY = mb;
          PutText(c.idMx, c.wRef, vepmsgs(kCatalog, 256, (int)lab[a].length, lab[a].text, ma));
          PutText(c.idMy, c.wRef, vepmsgs(kCatalog, 256, (int)lab[b].length, lab[b].text, mb));
          // The stored limits belong to level i minus level j. For a swapped pair they are negated
          // and exchanged, so 1 to 7 is shown as -7 to -1.
          const bool turned = a != i;
          PutText(c.idCb, c.wCb,
                  vepmsgs(kCatalog, 257, ma - mb, turned ? -upper : lower, turned ? -lower : upper));
          EmitRow(&t);
          c.lsmX = c.lsmY = M;
          PutBytes(c.idMx, c.wRef, nullptr, 0);
          PutBytes(c.idMy, c.wRef, nullptr, 0);
          PutBytes(c.idCb, c.wCb, nullptr, 0);
        }
      }
    row[0] = row[1] = M;
    // With no pair in the group, this row carries little more than the group's index and text.
    if (written == 0) EmitRow(&t);  // the group still shows in the legend
  }
  // Reference lines at every mean, then the mean on the diagonal.
  const bool finite = lo < DBL_MAX && hi > -DBL_MAX;
  for (int32_t l = 0; l < n; l++) {
    lsm1 = lsm2 = M;
    PutBytes(c.level, c.wLevel, nullptr, 0);
    // One pair of rows draws both lines of a level: the vertical from (mean, lo) to (mean, hi) and
    // the horizontal from (lo, mean) to (hi, mean).
    xvl = yhl = est[l];
    yvl = xhl = finite ? lo : M;
    minCol = finite ? lo : M;
    maxCol = finite ? hi : M;
    PutText(c.idRef, c.wRef, vepmsgs(kCatalog, 256, (int)lab[l].length, lab[l].text, est[l]));
    EmitRow(&t);
    yvl = xhl = finite ? hi : M;
    EmitRow(&t);
    PutBytes(c.idRef, c.wRef, nullptr, 0);
    // A row of missing coordinates separates this level's lines from the next level's.
    yvl = xvl = yhl = xhl = M;
    EmitRow(&t);
    // The level name is filled in for this row alone, so it appears once per mean.
    lsm1 = lsm2 = est[l];
    PutBytes(c.level, c.wLevel, lab[l].text, lab[l].length);
    EmitRow(&t);
  }
  CloseTable(&t);
  // Without any usable interval the table still holds its rows, but there is no axis range to draw
  // a graph on.
  if (r->dataOnly || !finite) return LSMGR_DONE;

  VepText* response = r->responseLabel && vepslen(r->responseLabel) > 0 ? r->responseLabel : r->responseName;
  if (!response) response = veptxt("", 0);
  VepText* effect = r->effectLabel ? r->effectLabel : veptxt("", 0);
  const bool adjusted = r->method != -6 && s->adjustName;
  VepText* description = adjusted ? vepmsgs(kCatalog, 283, r->alpha, response, effect, s->adjustName)
                                  : vepmsgs(kCatalog, 284, r->alpha, response, effect);
  const Dyn dyn[] = {
      DynText("_Title", vepmsgs(kCatalog, 217, response, effect)),
      DynText("_LegTitle", adjusted ? vepmsgs(kCatalog, 236, r->alpha, s->adjustName) : vepmsgs(kCatalog, 235, r->alpha)),
      DynInt("_cpoint", centers ? 1 : 0),
      DynInt("_lines", lines ? 1 : 0),
  };
  CreateGraph(s, "DiffPlot", description, vepmsgs(kCatalog, 261, effect), &r->dataObject, dyn, 4);
  return LSMGR_DONE;
}

}  // namespace lsmplot
