// Panels: several plots of one kind in a grid of cells, drawn panel by panel
// as the caller completes the cells.
#include <cstdio>

#include "zreg_internal.h"

namespace {

// Kinds above 4 count as 0, which picks the grid from n to leave few empty cells: 5 and 9 plots
// get 2 by 3, 7 and 8 get 2 by 2. One plot, or noPanels, gets a single cell whatever the kind. No
// grid exceeds six cells, the number of slots ZREG_setPanel fills.
void layout(ZregGraph* g, int32_t n, int32_t kind, int32_t* rows, int32_t* cols) {
  if (kind > 4) kind = 0;
  if (g->noPanels || kind == 1 || n == 1) *rows = 1, *cols = 1;
  else if (kind == 2 || n == 2) *rows = 1, *cols = 2;
  else if (kind == 3) *rows = 1, *cols = 3;
  else if (kind == 4) *rows = 2, *cols = 2;
  else if (n % 6 == 0) *rows = 2, *cols = 3;
  else if (n % 4 == 0) *rows = 2, *cols = 2;
  else if (n % 6 >= 4) *rows = 2, *cols = 3;
  else if (n % 4 <= 2) *rows = 2, *cols = 3;
  else *rows = 2, *cols = 2;
}

void makePlotName(char* buf, size_t size, int32_t k) { std::snprintf(buf, size, "_MAKEPLOT%d", k); }

}  // namespace

extern "C" {

// Must run before the first ZREG_setPanel. It resets the counters, reusing an existing panel
// structure, and n has to match the number of ZREG_setPanel calls that follow, since a panel is
// drawn only when its expected cells are complete.
int32_t ZREG_initializePanel(ZregGraph* g, int32_t n, int32_t kind, VepText* label, VepText* name) {
  int32_t rows = 1, cols = 1;
  layout(g, n, kind, &rows, &cols);
  if (!g->panel) g->panel = zregNew<ZregPanel>(g);
  ZregPanel* p = g->panel;
  g->numberOfRows = rows;
  g->numberOfCols = cols;
  g->plotNum = 1;
  const int32_t cells = rows * cols;
  p->plotCount = n;
  p->current = 1;
  p->cellOffset = 0;
  p->cellsPerPanel = cells;
  p->cellsInPanel = n < cells ? n : cells;
  // Rounds up: 7 plots in cells of 4 need 2 panels.
  p->panelCount = n / cells + (n % cells ? 1 : 0);
  p->panelTemplate = nullptr;
  if (name) {
    ObjectMethodArg a[4] = {vepArgObject(VEP_A_CREATED, nullptr), vepArgText(VEP_A_NAME, name),
                            vepArgText(VEP_A_LABEL, label), vepArgFlag(VEP_A_GROUP_OPTION, 0)};
    zregCall(g->classManager, VEP_M_OPEN_GROUP, 4, a);
    g->panelGroup = vepArgObjectOut(a[0]);
  }
  if (!g->title && !g->noPanels && n > 1 && label) g->setterOps->setTitle(g, label);
  if (name) {
    p->panelName = name;
    p->panelLabel = label;
  }
  return 0;
}

// Called once for each finished cell. It marks the cell as used and draws only when the panel is
// complete; without a panel it does nothing.
int32_t ZREG_setPanel(ZregGraph* g) {
  ZregPanel* p = g->panel;
  if (!p) return 0;
  // Taken at the first cell and reused for each later panel of the set.
  if (!p->panelTemplate) p->panelTemplate = veptxts("%k", -1, g->templateText);
  char buf[32];
  makePlotName(buf, sizeof buf, g->plotNum);
  zregNameDbl(g, buf, 1.0);
  if (g->plotNum != p->cellsInPanel) {
    g->plotNum++;
    return 0;
  }
  const int32_t rows = g->numberOfRows, cols = g->numberOfCols;
  zregNameDbl(g, "_NROWS", rows);
  zregNameDbl(g, "_NCOLS", cols);
  if (rows * cols > 2) zregNameStr(g, "_SHRINKFONTS", "True");
  zregNameDbl(g, "_GROUP", g->groupInPanel);
  zregName(g, "_LEGENDTITLE", g->legendTitle);
  // Gives the number of plots in the last row of a partly filled grid: 5 plots in 2 by 3 give 5 -
  // 3 = 2. A full grid gives 0.
  zregNameDbl(g, "_NAXISCOMP", p->cellsInPanel < rows * cols ? 0 : p->cellsInPanel - cols * (rows - 1));
  if (!g->noPanels && p->plotCount > 1) {
    VepText* label;
    bool message = true;
    if (p->panelCount != 1) label = vepmsgs(ZREG_CATALOG, 524, p->current);
    else if (g->group || g->panelGroup) label = zregMsg(574);
    else {
      label = g->contentsLabel ? g->contentsLabel : g->title;
      message = false;
    }
    zregName(g, "_PANELLABEL", label);
    g->setterOps->setContentsLabel(g, label);
    VepText* outLabel = label;
    if (message) {
      outLabel = p->panelLabel ? veptxts("%k: %k", -1, p->panelLabel, label)
                               : veptxts("%k %k: %k", -1, zregMsg(573), g->title, label);
    }
    g->setterOps->setLabel(g, outLabel);
    g->setterOps->setName(g, p->panelName);
  }
  zregNameDbl(g, "_NPLOTS", p->cellsInPanel);
  // Unused cells up to the sixth are set to missing, so a short last panel does not show them as
  // plots.
  for (int32_t k = p->cellsInPanel + 1; k <= 6; k++) {
    makePlotName(buf, sizeof buf, k);
    zregNameDbl(g, buf, qorMissing());
  }
  g->setterOps->setTemplateFull(g, p->panelTemplate);
  g->renderOps->renderplot(g, nullptr);
  zregResetNames(g);
  g->plotNum = 1;
  p->current++;
  p->cellOffset += p->cellsPerPanel;
  // This is reached only when the plots fill the last panel exactly. With 7 plots in cells of 4
  // the offset goes from 4 to 8, and ZREG_killPanel closes the group.
  if (!g->noPanels && p->cellOffset == p->plotCount && g->panelGroup) ZREG_exitMyGroup(g, &g->panelGroup);
  // Sets the size of a short last panel: after the first 4 of 7 plots, 3 remain.
  if (p->cellOffset + p->cellsPerPanel >= p->plotCount) p->cellsInPanel = p->plotCount - p->cellOffset;
  return 0;
}

// Ends a panel set, whether or not its last panel was drawn, and clears the pointer so that the
// next ZREG_initializePanel allocates a new structure.
void ZREG_killPanel(ZregGraph* g) {
  zregFree(g->pool, g->panel);
  g->panel = nullptr;
  ZREG_exitMyGroup(g, &g->panelGroup);
  g->numberOfRows = g->numberOfCols = g->plotNum = g->groupInPanel = 0;
  ZREG_killNames(g);
}

}  // extern "C"
