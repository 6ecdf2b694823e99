// Fit plots: the tables on first use, then the names, labels and dynamic
// variables of the plot type and one render with its template.
#include <cstdio>

#include "zreg_internal.h"

namespace {

// The response's texts, gathered once for all plot types. The flag says that a nonempty label is
// shorter than the name, so surface plots can offer it as the short form.
struct Texts {
  VepText* depLabel;
  VepText* depName;
  VepText* depShort;
  bool labelShorter;
};

// Finds the first continuous variable with a role and its index in the model. With none, as in the
// plots of CLASS variables alone, it gives null and -1.
const LevelizeClassVar* firstPlotted(ZregGraph* g, int32_t* index) {
  LevelizeModel* m = g->regi->model;
  for (int32_t j = 0; j < m->contCount; j++)
    if (g->fitPlotInfo->varRoles[j]) {
      *index = j;
      return &m->contVars[j];
    }
  *index = -1;
  return nullptr;
}

// The observation column of continuous variable j: "_X" with the column count + j + 1.
VepText* obsColumn(ZregGraph* g, int32_t j) {
  char b[32];
  // With 12 model columns, variable 0 is _X13 and variable 2 is _X15, whether or not variable 1 is
  // plotted.
  std::snprintf(b, sizeof b, "_X%d", g->regi->model->columnCount + j + 1);
  return zregText(b);
}

VepText* shortAxisLabel(const QorVarDesc* d) { return zregShortLabel(d); }

// Names the columns of the prediction limits (pred) and of the limits for the mean (mean). Type 2
// gets just the fitted columns; the other types that call this also get those of the observations.
void limits(ZregGraph* g, bool pred, bool mean, int32_t type) {
  // Turns alpha into a confidence level in percent: 0.05 gives 95.
  const double level = (1 - g->alpha) * 100;
  if (type == 2) {
    if (pred) {
      zregNameStr(g, "_UCL", "_UCL_FIT");
      zregNameStr(g, "_LCL", "_LCL_FIT");
      zregName(g, "_PREDLABEL", vepmsgs(ZREG_CATALOG, 520, level));
    }
    if (mean) {
      zregNameStr(g, "_UCLM", "_UCLM_FIT");
      zregNameStr(g, "_LCLM", "_LCLM_FIT");
      zregName(g, "_CONFLABEL", vepmsgs(ZREG_CATALOG, 521, level));
    }
    if (pred || mean) zregNameDbl(g, "_LIMITLABEL", level);
    return;
  }
  if (pred) {
    zregNameStr(g, "_UCL", "_UCL_FIT");
    zregNameStr(g, "_LCL", "_LCL_FIT");
    zregNameStr(g, "_UCL_OBS", "UCL");
    zregNameStr(g, "_LCL_OBS", "LCL");
    // Weighted simple fits take a different message for the prediction limits.
    const int32_t msg = type == 0 && g->regi->weightVars ? 530 : 520;
    zregName(g, "_PREDLABEL", vepmsgs(ZREG_CATALOG, msg, level));
  }
  if (mean) {
    zregNameStr(g, "_UCLM", "_UCLM_FIT");
    zregNameStr(g, "_LCLM", "_LCLM_FIT");
    zregNameStr(g, "_UCLM_OBS", "UCLM");
    zregNameStr(g, "_LCLM_OBS", "LCLM");
    zregName(g, "_CONFLABEL", vepmsgs(ZREG_CATALOG, 521, level));
  }
  // Type 0 gets no _LIMITLABEL.
  if ((pred || mean) && type != 0) zregNameDbl(g, "_LIMITLABEL", level);
}

// Clustering applies when prediction limits are shown. The offset is set without clustering or
// when mean limits are shown, so a clustered plot with both kinds gets both settings.
void clusterLimits(ZregGraph* g, bool pred, bool mean) {
  if (pred && g->clusterSet) {
    zregNameDbl(g, "_CLUSTER", 1);
    zregNameDbl(g, "_CLUSTERWIDTH", g->clusterWidth);
  }
  if (!g->clusterSet || mean) zregNameDbl(g, "_XOFFSET", 0.05);
}

void responseNames(ZregGraph* g, const Texts& t) {
  zregName(g, "_RESPONSELABEL", t.depLabel);
  zregName(g, "_RESPONSENAME", t.depName);
  zregName(g, "_YLABEL", t.depLabel);
  zregName(g, "_SHORTYLABEL", t.depShort);
}

void weightName(ZregGraph* g) {
  if (g->regi->weightVars) zregNameStr(g, "_WEIGHT", "Weight");
}

// The nested plot passes false because it has no fit table and hence no fitted group or index
// columns.
void groupNames(ZregGraph* g, bool fitIndex) {
  zregName(g, "_LEGENDTITLE", g->fitPlotInfo->groupName);
  zregNameStr(g, "_INDEX_OBS", "_INDEX_OBS");
  if (fitIndex) zregNameStr(g, "_INDEX", "_INDEX_FIT");
  zregNameStr(g, "_GROUP_OBS", "_GROUP_OBS");
  if (fitIndex) zregNameStr(g, "_GROUP", "_GROUP_FIT");
}

// Types 1 and 2: the two continuous variables.
void surfaceNames(ZregGraph* g, const Texts& t, bool second) {
  LevelizeModel* m = g->regi->model;
  zregName(g, "_DEPLABEL", t.depLabel);
  zregName(g, "_DEPNAME", t.depName);
  if (t.labelShorter) zregName(g, "_SHORTDEPLABEL", t.depLabel);
  else zregName(g, "_SHORTDEPNAME", t.depName);
  char b[32], v[32];
  // j runs over the model's continuous variables, i over the plotted ones. If variables 0 and 2
  // are plotted they become _XVAR1 and _XVAR2, while their observation columns still follow j.
  for (int32_t j = 0, i = 0; j < m->contCount; j++) {
    if (!g->fitPlotInfo->varRoles[j]) continue;
    i++;
    const QorVarDesc* d = m->contVars[j].hostVar;
    std::snprintf(b, sizeof b, "_XVAR_OBS%d", i);
    zregName(g, b, obsColumn(g, j));
    std::snprintf(b, sizeof b, "_XVAR%d", i);
    std::snprintf(v, sizeof v, "_XCONT%d", i);
    zregNameStr(g, b, v);
    std::snprintf(b, sizeof b, "_XLABEL%d", i);
    zregName(g, b, zregVarLabel(d));
    std::snprintf(b, sizeof b, "_SHORTXLABEL%d", i);
    zregName(g, b, shortAxisLabel(d));
  }
  zregNameStr(g, "_Y", "_Predicted_FIT");
  if (second) zregNameStr(g, "_Y2", "_Predicted2_FIT");
  zregNameStr(g, "_Y_OBS", "_YVAR");
}

void rangeNames(ZregGraph* g) {
  ZregFitPlotInfo* f = g->fitPlotInfo;
  // False while the fit range holds its reversed starting values or has no extent, in which case
  // no axis range is set. Otherwise the range also takes in the observations.
  if (f->fitMin < f->fitMax) {
    zregNameDbl(g, "_YMIN", f->fitMin < f->obsMin ? f->fitMin : f->obsMin);
    zregNameDbl(g, "_YMAX", f->fitMax > f->obsMax ? f->fitMax : f->obsMax);
  }
}

}  // namespace

extern "C" {

// Draws one plot in a fixed order: settle the type, fill the tables that are absent, set names and
// labels, then render. A model without a suitable plot, or a table that cannot be filled, ends the
// call without drawing.
void ZREG_ZlevFitPlots(ZregGraph* g, void* a, void* b, void* c) {
  if (!g->regi || !g->regi->model) return;
  // The type is worked out on the first use and kept in the graph's record, so a later call does
  // not repeat the checks.
  if (!g->fitPlotInfo && ZREG_SetFitPlotType(g) < 0) return;
  ZregFitPlotInfo* f = g->fitPlotInfo;
  if (!f) return;
  const int32_t type = f->fitPlotType;
  // Both flags are read before any filling, because the fills are chosen by them and the append
  // step needs to know what was absent at the start.
  const bool obsMissing = !g->path || !g->path[0];
  // The capacity is tested first, so the second slot is not read from a path with room for one.
  const bool fitMissing = !g->path || g->pathCapacity < 2 || !g->path[1];
  if (obsMissing && ZREG_ZlevFillObsTable(g, a, b, c) != 0) return;
  // Box and nested plots, 4 and 7, show observations alone, which is also why their path depth is
  // 1.
  if (fitMissing && type != 4 && type != 7 && ZREG_ZlevFillFitTable(g) != 0) return;
  if (obsMissing || fitMissing) ZREG_ZlevAppendTable(g);
  g->pathDepth = type == 4 || type == 7 ? 1 : 2;
  // With beta at zero both kinds of limits are shown, whatever the two switches say.
  const bool pred = g->showCLI || !g->beta;
  const bool mean = g->showCLM || !g->beta;
  zregNameDbl(g, "_DISPLAYMISSING", g->displayMissing ? 1 : 0);

  LevelizeClassVar* r = zregResponse(g);
  const QorVarDesc* rd = r ? r->hostVar : nullptr;
  // The short form is judged by stored lengths; a missing or empty label does not count as
  // shorter.
  Texts t{zregVarLabel(rd), zregVarName(rd), zregShortLabel(rd),
          rd && rd->label && rd->labelLength > 0 && rd->labelLength < rd->nameLength};
  ZregSetterOps* s = g->setterOps;
  int32_t j = -1;
  // Null for types without a continuous variable. The cases that use x or j, 0 and 3, have exactly
  // one.
  const LevelizeClassVar* x = firstPlotted(g, &j);
  const QorVarDesc* xd = x ? x->hostVar : nullptr;
  const char* tmpl = nullptr;
  switch (type) {
    case 0:
      s->setName(g, zregText("FitPlot"));
      s->setTitleAndCLabel(g, zregMsg(519));
      s->setLabel(g, vepmsgs(ZREG_CATALOG, 566, t.depName, zregVarLabel(xd)));
      zregName(g, "_DEPLABEL", t.depLabel);
      zregName(g, "_DEPNAME", t.depName);
      // The observation plot column depends on the variable's place in the model, whereas the fit
      // table's column is _XCONT1 because one variable is plotted.
      zregName(g, "_XVAR_OBS", obsColumn(g, j));
      zregNameStr(g, "_XVAR", "_XCONT1");
      zregName(g, "_INDLABEL", zregVarLabel(xd));
      zregName(g, "_SHORTINDLABEL", shortAxisLabel(xd));
      zregNameStr(g, "_Y", "_Predicted_FIT");
      zregNameStr(g, "_Y_OBS", "_YVAR");
      zregNameStr(g, "_PREDICTED", "Predicted");
      weightName(g);
      zregNameStr(g, "_OBSNUM", "Observation");
      limits(g, pred, mean, 0);
      tmpl = "Graphics.Fit";
      break;
    case 1: {
      s->setName(g, zregText("ContourFit"));
      s->setTitleAndCLabel(g, zregMsg(598));
      s->setLabel(g, vepmsgs(ZREG_CATALOG, 599, t.depName));
      surfaceNames(g, t, true);
      // One row for each contour setting from 1 to 6, one column for each switch in names below;
      // -1 leaves the switch unset. Setting 5 reads: residuals off, markers and outlines on,
      // gradient off.
      static const int8_t table[6][4] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {0, 1, 0, 1},
                                         {1, 1, 0, 1}, {0, 1, 1, 0}, {0, 0, -1, -1}};
      if (g->contour >= 1 && g->contour <= 6) {
        const int8_t* row = table[g->contour - 1];
        const char* names[4] = {"_SHOWRESID", "_SHOWMARKER", "_OUTLINEMARKER", "_GRADIENTMARKER"};
        for (int k = 0; k < 4; k++)
          if (row[k] >= 0) zregNameDbl(g, names[k], row[k]);
        // Settings 2 and 4 are the rows that turn _SHOWRESID on, so the residual columns and their
        // legend title are supplied just for them.
        if (g->contour == 2 || g->contour == 4) {
          zregNameStr(g, "_RESIDUAL", "Residual");
          zregNameStr(g, "_PREDICTED", "Predicted");
          zregName(g, "_LEGENDTITLE", zregMsg(597));
        }
      }
      rangeNames(g);
      weightName(g);
      zregNameStr(g, "_OBSNUM", "Observation");
      tmpl = "Graphics.ContourFit";
      break;
    }
    case 2: {
      LevelizeModel* m = g->regi->model;
      const QorVarDesc* last = nullptr;
      // Runs on to the last plotted variable, which is the one named in the label of this plot.
      for (int32_t k = 0; k < m->contCount; k++)
        if (f->varRoles[k]) last = m->contVars[k].hostVar;
      s->setName(g, zregText("FitPlot"));
      s->setTitleAndCLabel(g, zregMsg(519));
      s->setLabel(g, vepmsgs(ZREG_CATALOG, 566, t.depName, zregVarLabel(last)));
      surfaceNames(g, t, false);
      zregNameDbl(g, "_SHOWRESID", 0);
      rangeNames(g);
      weightName(g);
      zregNameStr(g, "_OBSNUM", "Observation");
      limits(g, pred, mean, 2);
      tmpl = "Graphics.ConditionalFit";
      break;
    }
    case 3:
      s->setName(g, zregText("ANCOVAPlot"));
      s->setTitle(g, zregMsg(592));
      s->setContentsLabel(g, zregMsg(594));
      s->setLabel(g, vepmsgs(ZREG_CATALOG, 593, t.depLabel, zregVarLabel(xd), f->groupLabel));
      responseNames(g, t);
      zregName(g, "_XVAR_OBS", obsColumn(g, j));
      zregNameStr(g, "_XVAR", "_XCONT1");
      zregName(g, "_XLABEL", zregVarLabel(xd));
      zregName(g, "_SHORTXLABEL", shortAxisLabel(xd));
      groupNames(g, true);
      zregNameStr(g, "_Y", "_Predicted_FIT");
      zregNameStr(g, "_Y_OBS", "_YVAR");
      zregNameStr(g, "_PREDICTED", "Predicted");
      weightName(g);
      zregNameStr(g, "_OBSNUM", "Observation");
      // More groups make the bands more transparent so that overlaps stay readable: 1 group gives
      // 0.1 and 3 give 0.7. A count of 0 is treated as 1 to avoid dividing by zero.
      zregNameDbl(g, "_TRANSPARENCY", 1 - 0.9 / (f->groupCount > 0 ? f->groupCount : 1));
      limits(g, pred, mean, 3);
      tmpl = "Graphics.ANCOVAPlot";
      break;
    case 4:
      s->setName(g, zregText("BoxPlot"));
      s->setTitle(g, vepmsgs(ZREG_CATALOG, 587, t.depName, f->shortXLabel));
      s->setContentsLabel(g, zregMsg(591));
      s->setLabel(g, vepmsgs(ZREG_CATALOG, 566, t.depLabel, f->xLabel));
      responseNames(g, t);
      zregNameStr(g, "_XVAR_OBS", "_XCLAS_OBS");
      // Panelling splits the boxes by the class column. The mode is switched off after the render;
      // the column name stays in the graph.
      if (g->boxNpanelpos != 0) {
        g->panelByName = zregText("_XCLAS_OBS");
        g->boxPanelMode = 1;
      }
      zregName(g, "_XLABEL", f->xLabel);
      zregName(g, "_SHORTXLABEL", f->shortXLabel);
      zregNameStr(g, "_DATALABEL", g->numIdVars > 0 ? "_ID1" : "Observation");
      zregNameStr(g, "_Y_OBS", "_YVAR");
      weightName(g);
      if (!g->noFitInset) {
        zregNameDbl(g, "_SHOWINSET", 1);
        // The test of -1 matches the starting value in the fit-plot record, so the inset appears
        // without F and p when no test was stored.
        if (f->overallF != -1) {
          zregNameDbl(g, "_OVERALLF", f->overallF);
          zregNameDbl(g, "_OVERALLP", f->overallP);
        }
      } else {
        zregNameDbl(g, "_SHOWINSET", 0);
      }
      tmpl = "Graphics.FitBoxPlot";
      break;
    case 5:
      s->setName(g, zregText("FitPlot"));
      s->setTitleAndCLabel(g, zregMsg(519));
      s->setLabel(g, vepmsgs(ZREG_CATALOG, 566, t.depLabel, f->xLabel));
      responseNames(g, t);
      zregNameStr(g, "_XVAR_OBS", "_XCLAS_OBS");
      zregName(g, "_XLABEL", f->xLabel);
      zregName(g, "_SHORTXLABEL", f->shortXLabel);
      zregNameStr(g, "_Y_OBS", "_YVAR");
      weightName(g);
      limits(g, pred, mean, 5);
      // Needed on the two class plots with fitted means, 5 and 6, where limits and observations
      // share one axis position.
      clusterLimits(g, pred, mean);
      zregNameStr(g, "_XVAR", "_XCLAS");
      zregNameStr(g, "_Y", "_Predicted_FIT");
      zregNameStr(g, "_OBSNUM", "Observation");
      zregNameDbl(g, "_TRANSPARENCY", 0.5);
      tmpl = "Graphics.IntPlot";
      break;
    case 6:
      s->setName(g, zregText("IntPlot"));
      s->setTitleAndCLabel(g, zregMsg(595));
      s->setLabel(g, vepmsgs(ZREG_CATALOG, 596, t.depLabel, f->xLabel));
      responseNames(g, t);
      zregNameStr(g, "_XVAR_OBS", "_XCLAS_OBS");
      zregNameStr(g, "_XVAR", "_XCLAS");
      zregName(g, "_XLABEL", f->xLabel);
      zregName(g, "_SHORTXLABEL", f->shortXLabel);
      groupNames(g, true);
      zregNameStr(g, "_Y", "_Predicted_FIT");
      zregNameStr(g, "_Y_OBS", "_YVAR");
      zregNameStr(g, "_OBSNUM", "Observation");
      zregNameDbl(g, "_TRANSPARENCY", 0.5);
      weightName(g);
      limits(g, pred, mean, 6);
      clusterLimits(g, pred, mean);
      tmpl = "Graphics.IntPlot";
      break;
    case 7: {
      // One text serves as both title and label; the contents entry has its own message.
      VepText* title = vepmsgs(ZREG_CATALOG, 601, t.depLabel, f->groupLabel, f->xLabel);
      s->setName(g, zregText("NestPlot"));
      s->setTitle(g, title);
      s->setContentsLabel(g, zregMsg(602));
      s->setLabel(g, title);
      responseNames(g, t);
      zregNameStr(g, "_XVAR_OBS", "_XCLAS_OBS");
      zregName(g, "_XLABEL", f->xLabel);
      zregName(g, "_SHORTXLABEL", f->shortXLabel);
      groupNames(g, false);
      zregNameStr(g, "_Y_OBS", "_YVAR");
      zregNameStr(g, "_OBSNUM", "Observation");
      zregNameDbl(g, "_TRANSPARENCY", 0.5);
      if (g->regi->freqVar) zregNameStr(g, "_FREQ", "Frequency");
      weightName(g);
      zregNameDbl(g, "_CLUSTERWIDTH", g->clusterWidth);
      zregNameDbl(g, "_BOXWIDTH", g->boxWidth);
      // Data labels are requested just for this setting, using the first ID variable if there is
      // one and the observation number otherwise.
      if (g->labelfar == 1) {
        zregNameStr(g, "_LABELFAR", "FALSE");
        zregNameStr(g, "_DATALABEL", g->numIdVars > 0 ? "_ID1" : "Observation");
      }
      tmpl = "Graphics.NestPlot";
      break;
    }
    default:
      return;
  }
  // Every case that reaches this point has set its template; an unknown type has already returned.
  g->renderOps->renderplot(g, zregText(tmpl));
  zregResetNames(g);
  // Undoes the mode set by the box plot case, so it does not affect the graph's next plot.
  if (type == 4) g->boxPanelMode = 0;
}

}  // extern "C"
