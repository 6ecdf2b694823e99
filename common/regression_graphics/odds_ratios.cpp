// The odds-ratio plot: a forest plot of an odds-ratio table, in one panel or
// in panels of rows or of groups, drawn by a graph of its own.
#include <cstdio>
#include <cstring>

#include "zreg_internal.h"

namespace {

// The same entry id takes the handle out of the open call in openTable and hands it back in
// closeTable.
const int32_t kDataSetEntry = 321;

// Facts are the values of one panel: drawPanel drops them after its render, while names set in
// ZREG_DisplayOddsRatios last until the whole plot is drawn.
void fact(ZregGraph* g, const char* name, double v) { zregFactDbl(g, name, v); }
void factText(ZregGraph* g, const char* name, const char* v) { zregFact(g, name, zregText(v)); }
// A null text leaves the variable unset, so optional texts can be passed here unchecked.
void name(ZregGraph* g, const char* n, VepText* v) {
  if (v) zregName(g, n, v);
}

// Offsets and sizes of a panel of r rows; P the rows of a full panel, 0 for a
// single or group panel.
void offsetsAndSizes(ZregOddsRatios* r, ZregGraph* g, int32_t rows, int32_t P) {
  if (r->clusterText) return;
  // A single row has no neighbour to keep a distance from, so its offsets stay unset.
  if (rows > 1) {
    if (P > 0) {
      // A short last panel keeps the row spacing of the full ones by leaving the spare space at
      // one end. With P = 10 and rows = 4 the offsets are 0.05 and 0.65, leaving 0.30 for three
      // gaps of 0.10, the same gap as ten rows between offsets of 0.05.
      fact(g, "_OFFSETMIN", 1.0 / (2.0 * P));
      fact(g, "_OFFSETMAX", (2.0 * (P - rows) + 1) / (2.0 * P));
    } else {
      // Half a row is left at either end: 5 rows give offsets of 0.1 and gaps of 0.2.
      fact(g, "_OFFSETMIN", 1.0 / (2.0 * rows));
      fact(g, "_OFFSETMAX", 1.0 / (2.0 * rows));
    }
  }
  // A barSize of -1 asks for a computed width. ZREG_DisplayOddsRatios has by then turned a size of
  // 0 into -1 and passed on a positive size itself, so the size is set in one place only.
  if (r->clDisplay == 2 && r->barSize == -1) {
    double size = 7.0 * rows / 386.0;
    // The cap takes hold from 42 rows: 41 rows give about 0.744, 42 would give about 0.762.
    if (size > 0.75) size = 0.75;
    fact(g, "_SIZE", size);
    if (r->commonOddsRatio) fact(g, "_COMMONSIZE", 6 * size);
  }
  // This is not the parameter rows: it is 2 with a common odds ratio and 1 without.
  fact(g, "_ROWS", r->commonOddsRatio ? 2 : 1);
}

// Titles per panel win over orLegendTitle only when panelClusters is set; otherwise they are the
// fallback. Group panels read their own entry, so panel 3 reads entry 2, while row panels and the
// single plot share entry 0. The result may be null.
VepText* legendTitle(ZregOddsRatios* r, int32_t panel) {
  if (r->panelClusters && r->panelLegendTitles)
    return r->panelLegendTitles[r->groupPanels && panel > 0 ? panel - 1 : 0];
  if (r->orLegendTitle) return r->orLegendTitle;
  if (r->panelLegendTitles) return r->panelLegendTitles[r->groupPanels && panel > 0 ? panel - 1 : 0];
  return nullptr;
}

// Panels count from 1 and 0 stands for the single plot. panelAxisLabels is read at panel - 1, so
// it needs an entry, possibly null, for each panel number passed.
void axisLabel(ZregOddsRatios* r, ZregGraph* g, int32_t panel) {
  VepText* label = panel > 0 && r->panelAxisLabels ? r->panelAxisLabels[panel - 1] : nullptr;
  if (label) {
    zregFact(g, "_EFFECTAXISLABEL", label);
    factText(g, "_DISPLAYLABEL", "LABEL TICKVALUES");
  } else {
    factText(g, "_DISPLAYLABEL", "TICKVALUES");
  }
}

void setClusterGrid(ZregOddsRatios* r, ZregGraph* g, int32_t panel) {
  // In a numbered panel the flag in panelClusters decides alone, so clustered and plain panels can
  // follow each other; elsewhere clusterText decides.
  const bool clustered =
      panel > 0 && r->panelClusters ? r->panelClusters[panel - 1] != 0 : r->clusterText != nullptr;
  const char* cl = r->clusterLines ? "auto_on" : "off";
  const char *y, *x;
  // Clustering affects only the axis that carries the effects, x when orient is 1 and y in the
  // horizontal layout; that axis then shows a grid only with clusterLines. With orient 2
  // clustering changes neither axis.
  if (r->gridLines) {
    if (r->orient == 1) y = "auto_off", x = clustered ? cl : "auto_on";
    else if (r->orient == 2) y = "auto_off", x = "auto_on";
    else y = clustered ? cl : "auto_on", x = "auto_off";
  } else {
    if (r->orient == 1) y = "auto_on", x = clustered ? cl : "auto_on";
    else if (r->orient == 2) y = "auto_on", x = "auto_off";
    else y = clustered ? cl : "auto_on", x = "auto_on";
  }
  factText(g, "_YGRIDDISPLAY", y);
  factText(g, "_XGRIDDISPLAY", x);
  if (!clustered) {
    zregFact(g, "_CLUSTER", zregText(""));
    // Both flags are written as 0 here, whereas the clustered path sets one flag to 1 and leaves
    // the other unwritten.
    fact(g, "_doClusterAndCommon", 0);
    fact(g, "_doCluster", 0);
    factText(g, "_TICKTYPE", "MIDPOINT");
    // Without panelAxisLabels nothing is set, because _DISPLAYLABEL is then already among the
    // names of the whole plot.
    if (panel > 0 && r->panelAxisLabels) axisLabel(r, g, panel);
    return;
  }
  zregFact(g, "_CLUSTER", r->clusterText ? r->clusterText : zregText(""));
  fact(g, "_CLUSTERWIDTH", r->orClusterWidth);
  fact(g, r->commonOddsRatio ? "_doClusterAndCommon" : "_doCluster", 1);
  // A requested location wins, and upright layouts put the legend at the bottom. Only the
  // horizontal layout looks at lengths: a title of 42 characters with labels of 32 stays at the
  // right, while 43 or 33 moves it to the bottom. Without a title the label length is not
  // consulted.
  const char* where = nullptr;
  if (r->legendLocation == 1) where = "RIGHT";
  else if (r->legendLocation == 2) where = "BOTTOM";
  else if (r->orient == 1 || r->orient == 2) where = "BOTTOM";
  else if (VepText* t = legendTitle(r, panel)) {
    const int32_t* lengths = r->labelLengths;
    const int32_t labelLength = lengths ? lengths[r->groupPanels && panel > 0 ? panel - 1 : 0] : 0;
    where = vepslen(t) > 42 || labelLength > 32 ? "BOTTOM" : "RIGHT";
  } else {
    where = "RIGHT";
  }
  factText(g, "_LEGENDLOCATION", where);
  if (r->panelClusters) {
    if (VepText* t = legendTitle(r, panel)) zregFact(g, "_LEGENDTITLE", t);
    // The single plot passes panel 0, which has no entry of its own, so it borrows the label of
    // panel 1.
    axisLabel(r, g, panel > 0 ? panel : 1);
  } else if (r->orLegendTitle) {
    zregFact(g, "_LEGENDTITLE", r->orLegendTitle);
  }
  if (r->clusterLines) {
    factText(g, "_TICKTYPE", "INBETWEEN");
    factText(g, "_GRIDCOLOR", "GraphAxisLines:Color");
  } else {
    factText(g, "_TICKTYPE", "MIDPOINT");
  }
}

VepText* templateName(ZregOddsRatios* r) {
  return r->plotName ? veptxts("Graphics.%k", -1, r->plotName) : zregText("Graphics.ORPlot");
}

// Draws all rows in one graph, either from an open data set or, when fileId is null, from the
// stored table. The data set stays the caller's to close.
void drawSingle(ZregOddsRatios* r, ZregGraph* g, int32_t n, VepText* labelBase, VepText* contents, void* fileId) {
  ZregSetterOps* s = g->setterOps;
  s->setLabel(g, labelBase);
  s->setContentsLabel(g, contents);
  offsetsAndSizes(r, g, n, 0);
  setClusterGrid(r, g, 0);
  // The value 2 marks a last panel that holds a single row; drawPanel follows the same coding.
  fact(g, "_LASTPANEL", n == 1 ? 2 : 1);
  if (fileId) s->setFileId(g, fileId);
  else s->setPath(g, r->tableRef ? *r->tableRef : nullptr, 0);
  g->renderOps->renderplot(g, templateName(r));
  // ZREG_Renderplot prefers fileId to the path, so a handle left behind would be used by the next
  // graph.
  s->setFileId(g, nullptr);
}

// Opens the odds-ratio table as a data set with data-set options.
void* openTable(ZregOddsRatios* r, ZregGraph* g, VepText* options) {
  void* ds = nullptr;
  ObjectMethodArg a[3] = {vepArgText(VEP_A_OUTPUT_PATH, r->tableRef ? *r->tableRef : nullptr),
                          vepArgText(VEP_A_STORAGE, options ? options : zregText("")),
                          vepArgAddress(kDataSetEntry, &ds)};
  // Without an output manager of its own the table is opened through the graph's class manager.
  if (wobmth(r->outputManager ? r->outputManager : g->classManager, nullptr, VEP_M_OPEN_AS_DATASET, 3, a) < 0)
    return nullptr;
  return ds;
}
void closeTable(ZregGraph* g, void* ds) {
  if (!ds) return;
  ObjectMethodArg a[1] = {vepArgAddress(kDataSetEntry, ds)};
  zregCall(g->classManager, VEP_M_CLOSE_DATASET, 1, a);
}


// A null handle and a failed query both count as 0, so callers test for fewer than one row and
// cover a failed open as well.
int64_t observations(void* ds) {
  int64_t n = 0;
  if (!ds || xoinfo(static_cast<QorDataSet*>(ds), QOR_INFO_OBS_COUNT, &n) != 0) return 0;
  return n;
}

// drawSorted asks this before using a column as a sort key; a null name counts as absent.
bool hasVariable(void* ds, VepText* name) {
  if (!name) return false;
  int32_t number = 0;
  const char* text = vepgstr(name);
  return xvfind(static_cast<QorDataSet*>(ds), text, (int32_t)std::strlen(text), &number, 0) == 0;
}

// One panel of several drawn from a data set.
void drawPanel(ZregOddsRatios* r, ZregGraph* g, int32_t j, int32_t K, int32_t P, int32_t rows, VepText* labelBase,
               void* ds) {
  ZregSetterOps* s = g->setterOps;
  s->setFileId(g, ds);
  // Group panels differ in size and are each spaced by their own rows, so no full-panel size is
  // passed; only row panels share one spacing.
  offsetsAndSizes(r, g, rows, r->groupPanels || K == 1 ? 0 : P);
  setClusterGrid(r, g, j);
  VepText* panel = vepmsgs(ZREG_CATALOG, 524, j);
  s->setContentsLabel(g, panel);
  s->setLabel(g, veptxts("%k: %k", -1, labelBase, panel));
  // ZREG_DisplayOddsRatios starts lastPanel at 0 for several panels and at 1 for one, so only the
  // closing panel of several has to change it.
  if (j == K && K > 1) s->setLastPanel(g, rows == 1 ? 2 : 1);
  fact(g, "_LASTPANEL", g->lastPanel);
  g->renderOps->renderplot(g, templateName(r));
  s->setFileId(g, nullptr);
  // Facts such as _LEGENDTITLE are set only for some panels and would otherwise carry over into
  // the next one.
  ZREG_killFacts(g);
}

// The copy routine has to be installed before zcpyobs is called, so each path that copies rows
// checks this first.
bool installCopier() { return wiinstl(459055, "QORZCPY ", 2) == 0; }

// Panels of rows (or of groups); source is a sorted data set or null for the table.
void drawPanels(ZregOddsRatios* r, ZregGraph* g, int32_t n, int32_t K, int32_t P, VepText* labelBase,
                VepText* contents, void* source) {
  g->setterOps->setGroupAndLabel(g, r->groupName ? r->groupName : zregText("OddsRatioPlot"), contents);
  void* whole = source;
  // A sorted data set, or a common odds ratio whose row has to appear in every panel, needs record
  // ranges copied out of one open data set. Plain panels reopen the table with options instead.
  const bool copies = source || r->commonOddsRatio;
  if (copies && !r->groupPanels) {
    if (!whole) whole = openTable(r, g, nullptr);
    if (!whole || observations(whole) < 1 || !installCopier()) {
      // A data set passed in as source belongs to drawSorted, which closes it; only one opened
      // here is closed here.
      if (!source) closeTable(g, whole);
      ZREG_exitGroup(g);
      return;
    }
  }
  for (int32_t j = 1; j <= K; j++) {
    // With n = 10 and P = 4 the panels take rows 1-4, 5-8 and 9-10. For groups this is just the
    // group number, and the row count is found after opening.
    const int32_t first = r->groupPanels ? j : (j - 1) * P + 1;
    const int32_t last = r->groupPanels ? j : (j * P < n ? j * P : n);
    if (!r->groupPanels && first > n) break;
    void* ds = nullptr;
    int32_t rows = last - first + 1;
    if (copies && !r->groupPanels) {
      // The second pair picks record n + 1, the common odds ratio row that ZREG_DisplayOddsRatios
      // took out of n. It is used only when count is 2, and rows does not include it.
      int64_t ranges[4] = {first, last, (int64_t)n + 1, (int64_t)n + 1};
      const int32_t count = r->commonOddsRatio ? 2 : 1;
      if (zcpyobs(static_cast<QorDataSet*>(whole), source ? "OUTSORT2" : "OUTMERGE", count, ranges,
                  reinterpret_cast<QorDataSet**>(&ds)) != 0)
        ds = nullptr;
    } else {
      // Group values start at 0, so panel j selects j - 1. In the other form obs= names the last
      // record and is not a count: panel 2 of 4 rows asks for firstobs=5 obs=8.
      VepText* options = r->groupPanels ? veptxts("where=(%k = %d)", -1, r->groupVar, j - 1)
                                        : veptxts("firstobs=%d obs=%d", -1, first, last);
      ds = openTable(r, g, options);
      if (r->groupPanels) rows = (int32_t)observations(ds);
    }
    // A panel that cannot be opened or is empty ends the loop; the group is still closed below.
    if (!ds || observations(ds) < 1) {
      closeTable(g, ds);
      break;
    }
    drawPanel(r, g, j, K, P, rows, labelBase, ds);
    closeTable(g, ds);
  }
  if (whole && !source) closeTable(g, whole);
  ZREG_exitGroup(g);
}

// Group panels of the sorted data set: sorted by the group first, group j's
// rows follow those of the groups before it; the table tells their counts.
void drawSortedGroups(ZregOddsRatios* r, ZregGraph* g, int32_t, int32_t K, VepText* labelBase, VepText* contents,
                      void* sorted) {
  g->setterOps->setGroupAndLabel(g, r->groupName ? r->groupName : zregText("OddsRatioPlot"), contents);
  int64_t start = 1;
  for (int32_t j = 1; j <= K; j++) {
    // The table is opened here only to count the rows of the group. Counts of 3 and 5 turn into
    // ranges 1-3 and 4-8 of the sorted data set.
    void* group = openTable(r, g, veptxts("where=(%k = %d)", -1, r->groupVar, j - 1));
    const int64_t count = observations(group);
    closeTable(g, group);
    if (count < 1) break;
    void* ds = nullptr;
    const int64_t range[2] = {start, start + count - 1};
    if (zcpyobs(static_cast<QorDataSet*>(sorted), "OUTSORT2", 1, range, reinterpret_cast<QorDataSet**>(&ds)) != 0)
      break;
    drawPanel(r, g, j, K, 1, (int32_t)count, labelBase, ds);
    closeTable(g, ds);
    start += count;
  }
  ZREG_exitGroup(g);
}

// Sorted by the estimate (after the group and the common odds ratio marker).
void drawSorted(ZregOddsRatios* r, ZregGraph* g, int32_t n, int32_t K, int32_t P, VepText* labelBase,
                VepText* contents) {
  void* table = openTable(r, g, nullptr);
  // Without a readable table the plot falls back to one unsorted panel, as it does below when the
  // sort fails.
  if (!table || observations(table) < 1) {
    closeTable(g, table);
    drawSingle(r, g, n, labelBase, contents, nullptr);
    return;
  }
  // The order of the keys matters: the common marker comes first, then the group, then the
  // estimate, so estimates are ordered within a group. A column the table lacks is left out and
  // the later keys move up.
  const char* keys[3];
  int32_t descending[3] = {0, 0, 0};
  int32_t k = 0;
  if (r->commonOddsRatio && hasVariable(table, r->commonOddsRatio)) keys[k++] = vepgstr(r->commonOddsRatio);
  if (r->groupPanels && hasVariable(table, r->groupVar)) keys[k++] = vepgstr(r->groupVar);
  VepText* estimate = r->estimateColumn ? r->estimateColumn : zregText("Estimate");
  if (hasVariable(table, estimate)) {
    // Only the estimate can be descending, and only for a sortOrder of -1; other nonzero values
    // sort upward.
    descending[k] = r->sortOrder == -1;
    keys[k++] = vepgstr(estimate);
  }
  // This compares addresses, so it relies on vepgstr returning the same pointer for the same text
  // on both calls.
  const bool commonKey = k > 0 && r->commonOddsRatio && keys[0] == vepgstr(r->commonOddsRatio);
  void* sorted = nullptr;
  if (zsortxo(static_cast<QorDataSet*>(table), "OUTSORTD", k, keys, descending,
              reinterpret_cast<QorDataSet**>(&sorted)) != 0)
    sorted = nullptr;
  // The sorted copy stands on its own from here on, so the table is closed before drawing, whether
  // or not the sort succeeded.
  closeTable(g, table);
  if (!sorted) {
    drawSingle(r, g, n, labelBase, contents, nullptr);
    return;
  }
  if (K <= 1 && !r->groupPanels) {
    drawSingle(r, g, n, labelBase, contents, sorted);
  } else if (r->groupPanels) {
    // Counting rows from record 1 works only if the group is the leading key. With the common
    // marker in front, or without the copier, the groups are selected from the table in its own
    // order.
    if (commonKey || !installCopier()) drawPanels(r, g, n, K, P, labelBase, contents, nullptr);
    else drawSortedGroups(r, g, n, K, labelBase, contents, sorted);
  } else if (!installCopier()) {
    drawSingle(r, g, n, labelBase, contents, nullptr);
  } else {
    drawPanels(r, g, n, K, P, labelBase, contents, sorted);
  }
  closeTable(g, sorted);
}

}  // namespace

extern "C" {

// The structure lives in a pool of its own, so one call in ZREG_CloseOddsRatios releases it with
// whatever else was taken from that pool. Returns null if no pool can be made.
ZregOddsRatios* ZREG_OpenOddsRatios(void) {
  MemPool* pool = nullptr;
  if (wmrpc(&pool, 0, 1024, 6, nullptr) < 0 || !pool) return nullptr;
  ZregOddsRatios* r = static_cast<ZregOddsRatios*>(zregAlloc(pool, sizeof(ZregOddsRatios)));
  r->orPool = pool;
  // An odds ratio of 1 means no effect, hence the default line; a missing value leaves the line
  // out.
  r->refLine = 1.0;
  // Missing means that no limit was given, so 0 stays usable as a limit.
  r->orMin = r->orMax = qorMissing();
  r->clDisplay = 0;
  return r;
}

void ZREG_CloseOddsRatios(ZregOddsRatios* r) {
  if (r) xmpoold(r->orPool);
}

// Works out the panels, sets the names the whole plot shares, then hands over to one drawing
// routine. It changes r as it goes: orCount loses the common row, and perPanel, balancePanels and
// barSize may be rewritten. With a common odds ratio, orCount must be set afresh before another
// call.
void ZREG_DisplayOddsRatios(ZregOddsRatios* r) {
  int32_t n = r->orCount - (r->commonOddsRatio ? 1 : 0);
  r->orCount = n;
  if (n <= 0) return;
  int32_t K, P;
  if (r->groupPanels) {
    r->perPanel = 1;
    K = r->groupPanels;
    P = 1;
  } else {
    if (!(r->balancePanels && r->perPanel)) {
      // A perPanel of 0 or above n puts all rows into one panel.
      r->perPanel = r->perPanel == 0 || r->perPanel > n ? n : r->perPanel;
      r->balancePanels = 0;
    }
    K = (n + r->perPanel - 1) / r->perPanel;
    // Balancing keeps the number of panels and evens out the rows: n = 9 with 4 per panel gives K
    // = 3 either way, but 3, 3, 3 rows instead of 4, 4, 1.
    P = r->balancePanels ? (n + K - 1) / K : r->perPanel;
    if (P > n) P = n;
  }
  // A separate graph keeps these names and facts away from other plots; it is released at the end
  // of this function.
  ZregGraph* g = ZREG_registerVepGraph(r->productPath);
  if (!g) {
    xpmlog(ZREG_CATALOG, 545);
    return;
  }
  ZregSetterOps* s = g->setterOps;
  s->setClassManager(g, r->outputManager);
  s->setTitle(g, r->orTitle);
  VepText* labelBase = veptxts("%k %k", -1, zregMsg(573), r->orTitle);
  VepText* contents = r->orContentsLabel ? r->orContentsLabel : r->orTitle;
  zregNameStr(g, "_ORIENT", r->orient == 1 ? "VERTICAL" : r->orient == 2 ? "VERTICALBLOCK" : "HORIZONTAL");
  if (r->logBase == 1) zregNameStr(g, "_BASE", "E");
  else if (r->logBase == 2) zregNameStr(g, "_BASE", "2");
  else if (r->logBase == 10) zregNameStr(g, "_BASE", "10");
  // A nonzero logBase other than 1, 2 or 10 still gives a log axis, but no _BASE is set.
  zregNameStr(g, "_TYPE", r->logBase ? "LOG" : "LINEAR");
  s->setLastPanel(g, K > 1 ? 0 : 1);
  const bool hasMin = !zregMissing(r->orMin), hasMax = !zregMissing(r->orMax);
  if (hasMin && hasMax) {
    // When both limits are given and do not increase, neither is passed on.
    if (r->orMax > r->orMin) {
      zregNameDbl(g, "_ORMIN", r->orMin);
      zregNameDbl(g, "_ORMAX", r->orMax);
    }
  } else if (hasMin) {
    zregNameDbl(g, "_ORMIN", r->orMin);
  } else if (hasMax) {
    zregNameDbl(g, "_ORMAX", r->orMax);
  }
  if (!zregMissing(r->refLine)) zregNameDbl(g, "_REFLINE", r->refLine);
  zregName(g, "_LOWER", r->lowerColumn ? r->lowerColumn : zregText("Lower"));
  zregName(g, "_ODDSRATIO", r->estimateColumn ? r->estimateColumn : zregText("Estimate"));
  zregName(g, "_UPPER", r->upperColumn ? r->upperColumn : zregText("Upper"));
  zregName(g, "_EFFECT", r->effectColumn ? r->effectColumn : zregText("ShortLabel"));
  name(g, "_FOOTNOTE", r->footnote);
  name(g, "_UNIT", r->unitText);
  name(g, "_AT", r->atText);
  VepText* effects[] = {r->effect1, r->effect2, r->effect3, r->effect4};
  VepText* effectLabels[] = {r->effectLabel1, r->effectLabel2, r->effectLabel3, r->effectLabel4};
  char b[32];
  for (int k = 0; k < 4; k++) {
    std::snprintf(b, sizeof b, "_EFFECT%d", k + 1);
    name(g, b, effects[k]);
  }
  for (int k = 0; k < 4; k++) {
    std::snprintf(b, sizeof b, "_EFFECTLABEL%d", k + 1);
    name(g, b, effectLabels[k]);
  }
  name(g, "_COMMONODDSRATIO", r->commonOddsRatio);
  name(g, "_COMMONEFFECT", r->commonEffect);
  name(g, "_TITLE2", r->orTitle2);
  if (r->title2Bold) zregNameStr(g, "_TITLE2BOLD", "1");
  name(g, "_STATS", r->statsColumn);
  zregName(g, "_ORLABEL", r->orLabel ? r->orLabel : zregMsg(583));
  name(g, "_STRATATEXT", r->strataText);
  name(g, "_COMMONTEXT", r->commonText);
  if (r->commonOddsRatio) {
    zregNameDbl(g, "_MARKERSIZE", 9);
    zregNameDbl(g, "_COMMONMARKERSIZE", 13);
  } else if (r->footnote && r->orTitle2) {
    zregNameDbl(g, "_MARKERSIZE", 9);
  }
  switch (r->clDisplay) {
    case 1:
      zregNameStr(g, "_SERIF", "NONE"), zregNameStr(g, "_CLDISPLAY", "LINE");
      break;
    case 2:
      zregNameStr(g, "_SERIF", "NONE"), zregNameStr(g, "_CLDISPLAY", "BAR");
      zregNameDbl(g, "_USESIZE", 1);
      // A size of 0 is reported and then treated as -1, which lets offsetsAndSizes compute the
      // width for each panel.
      if (r->barSize == 0) {
        xpmlog(ZREG_CATALOG, 531);
        r->barSize = -1;
      } else if (r->barSize > -1) {
        zregNameDbl(g, "_SIZE", r->barSize);
        zregNameDbl(g, "_COMMONSIZE", 6 * r->barSize);
      }
      break;
    case 3:
      zregNameStr(g, "_SERIF", "SERIF"), zregNameStr(g, "_CLDISPLAY", "LINE"), zregNameStr(g, "_CLIPCAP", "TRUE");
      break;
    case 4:
      zregNameStr(g, "_SERIF", "NONE"), zregNameStr(g, "_CLDISPLAY", "LINE"), zregNameStr(g, "_CLIPCAP", "TRUE");
      break;
    // This also covers 0, the value ZREG_OpenOddsRatios starts with.
    default:
      zregNameStr(g, "_SERIF", "SERIF"), zregNameStr(g, "_CLDISPLAY", "LINE");
      break;
  }
  if (r->clipCap) zregNameStr(g, "_CLIPCAP", "TRUE");
  if (r->orOffMin) zregNameDbl(g, "_OROFFMIN", 0);
  if (r->orOffMax) zregNameDbl(g, "_OROFFMAX", 0);
  if (r->effectAxisLabel) {
    zregName(g, "_EFFECTAXISLABEL", r->effectAxisLabel);
    zregNameStr(g, "_DISPLAYLABEL", "LABEL TICKVALUES");
  } else if (!r->panelAxisLabels) {
    zregNameStr(g, "_DISPLAYLABEL", "TICKVALUES");
  }
  s->setName(g, r->plotName ? r->plotName : zregText("ORPlot"));
  if (r->gridLines) {
    zregNameStr(g, "_GRIDPATTERN", "dot");
    zregNameStr(g, "_GRIDCOLOR", "GraphReference:ContrastColor");
  }
  if (r->orDisplayMissing) zregNameDbl(g, "_DISPLAYMISSING", 1);

  // Sorting goes first because drawSorted makes its own choice between one panel and several.
  // Group panels take the panel path even when there is only one group.
  if (r->sortOrder != 0) drawSorted(r, g, n, K, P, labelBase, contents);
  else if (K <= 1 && !r->groupPanels) drawSingle(r, g, n, labelBase, contents, nullptr);
  else drawPanels(r, g, n, K, P, labelBase, contents, nullptr);
  ZREG_killFacts(g);
  ZREG_killNames(g);
  ZREG_exitVepGraph(g);
}

}  // extern "C"
