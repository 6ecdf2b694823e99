// The fit summary (one diagnostics panel or its single plots) and the
// residual plots against each continuous regressor, in panels.
#include <cstdio>

#include "zreg_internal.h"

namespace {

// A label set on the graph wins over the one of the response variable; dependentName follows the
// same rule.
VepText* dependentLabel(ZregGraph* g) {
  if (g->responseLabel) return g->responseLabel;
  LevelizeClassVar* r = zregResponse(g);
  return zregVarLabel(r ? r->hostVar : nullptr);
}
VepText* dependentName(ZregGraph* g) {
  if (g->responseName) return g->responseName;
  LevelizeClassVar* r = zregResponse(g);
  return zregVarName(r ? r->hostVar : nullptr);
}

struct SinglePlot {
  const char* name;
  int32_t title;     // title and contents label, or the title alone when contents is set
  int32_t contents;  // 0: as the title
  int32_t label;     // message with the dependent's name
  const char* templateName;
  int32_t kind;      // 0 plain; 1 observed by predicted; 2 RStudent by leverage
};

// Sets the labels for one table row and renders it. The names set by ZREG_ZlevFitSummaryPlots are
// left in place for the next plot.
void drawSingle(ZregGraph* g, const SinglePlot& p, VepText* dep) {
  ZregSetterOps* s = g->setterOps;
  s->setName(g, zregText(p.name));
  // Only the title of kind 1 takes the dependent's name as an argument; the others are fixed
  // messages.
  VepText* title = p.kind == 1 ? vepmsgs(ZREG_CATALOG, p.title, dep) : zregMsg(p.title);
  if (p.contents) {
    s->setTitle(g, title);
    s->setContentsLabel(g, zregMsg(p.contents));
  } else {
    s->setTitleAndCLabel(g, title);
  }
  VepText* label;
  // Kinds 1 and 2 build their label from other messages and never read p.label, which is why their
  // table rows hold 0.
  if (p.kind == 1) label = veptxts("%k %k", -1, zregMsg(573), vepmsgs(ZREG_CATALOG, 513, dep));
  else if (p.kind == 2)
    label = vepmsgs(ZREG_CATALOG, 569, veptxts("%k %k", -1, zregMsg(573), zregMsg(517)), dep);
  else label = vepmsgs(ZREG_CATALOG, p.label, dep);
  s->setLabel(g, label);
  g->renderOps->renderplot(g, zregText(p.templateName));
}

// Effects with continuous variables of their own and no CLASS variable.
bool continuousEffect(const LevelizeEffect& e) { return e.contCount > 0 && e.classCount == 0; }

}  // namespace

extern "C" {

// Sets the variables that the plots share, then draws either one diagnostics panel or a group of
// single plots, and clears labels and names at the end.
int32_t ZREG_ZlevFitSummaryPlots(ZregGraph* g) {
  VepText* dep = dependentName(g);
  // The dynamic variables are kept between the single plots: every plot reads them.
  zregNameStr(g, "Residual", "Residual");
  zregNameStr(g, "Predicted", "Predicted");
  zregNameStr(g, "Dependent", "_YVAR");
  // When main effects are shown in panels, the name takes the place of the label.
  zregName(g, "_DEPLABEL", g->residByMainFX && !g->noPanels ? dep : dependentLabel(g));
  zregName(g, "_DEPNAME", dep);
  // Cook's D, RStudent and leverage are named only when leverage is available; the set of plots
  // chosen below depends on the same flag.
  if (!g->noLeverage) zregNameStr(g, "CooksD", "CooksD");
  zregNameStr(g, "Observation", "Observation");
  zregNameStr(g, "_OutCooksDLabel", "_OutCooksDLabel");
  zregNameStr(g, "_OutLevLabel", "_OutLevLabel");
  zregNameStr(g, "_RsByLevGroup", "_RsByLevGroup");
  // fitSummaryLast picks the last plot of the panel. Only choice 1 needs a data label, taken from
  // the first id variable if there is one.
  if (g->fitSummaryLast == 1) {
    zregNameDbl(g, "_LASTPLOT", 1);
    zregNameStr(g, "_DATALABEL", g->numIdVars > 0 ? "_ID1" : "Observation");
  } else if (g->fitSummaryLast == 2) {
    zregNameDbl(g, "_LASTPLOT", 2);
  } else if (g->fitSummaryLast == 3) {
    zregNameDbl(g, "_LASTPLOT", 3);
  }
  if (!g->noLeverage) {
    zregNameStr(g, "RStudent", "RStudent");
    zregNameStr(g, "Leverage", "Leverage");
  }
  ZregSetterOps* s = g->setterOps;
  if (!g->noDiagnosticPanels) {
    s->setName(g, zregText("DiagnosticsPanel"));
    s->setTitleAndCLabel(g, zregMsg(600));
    s->setLabel(g, vepmsgs(ZREG_CATALOG, g->noLeverage ? 579 : 565, dep));
    g->renderOps->renderplot(g, zregText("Graphics.FitSummary"));
  } else {
    // The group handle is local, so this group opens and closes independently of g->panelGroup.
    void* group = nullptr;
    s->setMyGroupAndLabel(g, &group, zregText("DiagnosticPlots"), zregMsg(518));
    // The plots are drawn in table order. This set has no plot based on leverage and already
    // contains the absolute residuals.
    static const SinglePlot without[] = {
        {"ResidualByPredicted", 511, 0, 557, "Graphics.ResidualByPredicted", 0},
        {"ResidualHistogram", 515, 546, 560, "Graphics.ResidualHistogram", 0},
        {"QQPlot", 529, 0, 561, "Graphics.QQ", 0},
        {"RFPlot", 516, 0, 562, "Graphics.RF", 0},
        {"ObservedByPredicted", 513, 0, 0, "Graphics.ObservedByPredicted", 1},
        {"AbsResidualByPredicted", 534, 0, 564, "Graphics.AbsoluteResidual", 0},
    };
    static const SinglePlot with[] = {
        {"ResidualByPredicted", 511, 0, 557, "Graphics.ResidualByPredicted", 0},
        {"RStudentByPredicted", 512, 0, 558, "Graphics.RStudentByPredicted", 0},
        {"RStudentByLeverage", 563, 517, 0, "Graphics.RStudentByLeverage", 2},
        {"QQPlot", 529, 0, 561, "Graphics.QQ", 0},
        {"ObservedByPredicted", 513, 0, 0, "Graphics.ObservedByPredicted", 1},
        {"CooksDPlot", 514, 0, 559, "Graphics.CooksD", 0},
        {"ResidualHistogram", 515, 546, 560, "Graphics.ResidualHistogram", 0},
        {"RFPlot", 516, 0, 562, "Graphics.RF", 0},
    };
    if (g->noLeverage) {
      for (const SinglePlot& p : without) drawSingle(g, p, dep);
    } else {
      for (const SinglePlot& p : with) drawSingle(g, p, dep);
      static const SinglePlot box = {"ResidualBoxplot", 584, 0, 585, "Graphics.ResidualBoxplot", 0};
      static const SinglePlot absolute = {"AbsResidualByPredicted", 534, 0, 564, "Graphics.AbsoluteResidual", 0};
      // The extra plots follow only the leverage set. A fitSummaryLast of 3 adds none, and neither
      // does any choice without leverage.
      if (g->fitSummaryLast == 1) drawSingle(g, box, dep);
      if (g->fitSummaryLast == 2) drawSingle(g, absolute, dep);
    }
    ZREG_exitMyGroup(g, &group);
  }
  // ZREG_ZlevResidualPlots may run next on the same graph, so no label or name is left over for
  // it.
  ZREG_ClearLabeling(g);
  zregResetNames(g);
  return 0;
}

int32_t ZREG_ZlevResidualPlots(ZregGraph* g) {
  LevelizeModel* m = g->regi ? g->regi->model : nullptr;
  if (!m) return 0;
  // The same limit as in ZREG_ZlevDiagnostics, checked again for callers that come here directly.
  if (m->contCount > 2 && !g->allCovars && !g->residByMainFX) return 0;
  // The panel routines read noPanels, so the residual setting replaces it for the duration of the
  // loop. The early returns come before this point and need no restore.
  const int32_t savedNoPanels = g->noPanels;
  g->noPanels = g->noResidualPanels;
  int32_t count = 0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& ef = m->effects[e];
    if (ef.classCount != 0) continue;
    // This must count exactly the effects that reach setPanel below. If the total were too high,
    // the last panel would wait for cells that never come.
    if (g->residByMainFX ? ef.contCount == 1 : ef.contCount > 0) count++;
  }
  ZregSetterOps* s = g->setterOps;
  VepText* dep = dependentName(g);
  s->setName(g, zregText("ResidualPlots"));
  s->setTemplate(g, zregText(g->noResidualPanels || count == 1 ? "Graphics.Residual" : "Graphics.ResidualPanel"));
  // Asks for a 2 by 2 grid, though one plot still gets a single cell and two get a single row.
  g->renderOps->initializePanel(g, count, 4, zregMsg(522), zregText("ResidualPlots"));
  s->setContentsLabel(g, zregMsg(522));
  s->setPanelLabel(g, vepmsgs(ZREG_CATALOG, g->smooth ? 572 : 568, dep));
  int32_t k = 0;
  char buf[48];
  for (int32_t e = 0; e < m->effectCount && count > 0; e++) {
    const LevelizeEffect& ef = m->effects[e];
    // Set again for each effect, because completing a panel resets the names.
    zregName(g, "_DEPLABEL", dependentLabel(g));
    zregName(g, "_DEPNAME", dep);
    if (!g->noResidualPanels && count == 2) zregNameDbl(g, "_HEIGHT", 360);
    if (!continuousEffect(ef)) continue;
    // k also counts effects that are then skipped, since it numbers columns and not cells. For x1,
    // x1*x2 and x3 with residByMainFX the plots use _X1 and _X3, in cells 1 and 2.
    k++;
    if (ef.contCount > 1 && g->residByMainFX) continue;
    const QorVarDesc* axis = m->contVars[ef.contVars[0]].hostVar;
    // An effect of several variables is shown under its own name, while its axis label comes from
    // its first variable.
    VepText* what = ef.contCount == 1 ? zregVarName(axis) : zregText(ef.name);
    VepText* text = vepmsgs(ZREG_CATALOG, g->smooth ? 571 : 567, what, dep);
    if (g->smooth) {
      zregNameStr(g, "_SMOOTH", "Residual");
      zregName(g, "_SMOOTHTITLE", zregMsg(g->noResidualPanels || count == 1 ? 527 : 526));
    }
    char column[32];
    std::snprintf(column, sizeof column, "_X%d", k);
    // plotNum is the cell being filled. setPanel moves it on, or back to 1 after a render, so
    // these names must be set before that call.
    std::snprintf(buf, sizeof buf, "_XVAR%d", g->plotNum);
    zregNameStr(g, buf, column);
    std::snprintf(buf, sizeof buf, "_SHORTXAXISLABEL%d", g->plotNum);
    zregName(g, buf, zregShortLabel(axis));
    s->setNoPanelContentsLabel(g, what);
    s->setNoPanelLabel(g, veptxts("%k %k", -1, zregMsg(573), text));
    s->setNoPanelTitle(g, zregMsg(523));
    s->setPanel(g);
  }
  g->noPanels = savedNoPanels;
  // Also closes the group when the last panel was only partly filled, and drops the names that
  // remain.
  ZREG_killPanel(g);
  return 0;
}

}  // extern "C"
