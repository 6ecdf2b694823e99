// The effects display: a prepared effects plot described by its record,
// translated into the graph's names, labels, data path and dynamic variables.
#include "zreg_internal.h"

namespace {

// An absent text leaves the name untouched instead of setting it blank.
void textName(ZregGraph* g, const char* name, VepText* value) {
  if (value) zregName(g, name, value);
}

// Up to 4 rows give 1, 5 to 10 give 2, and 11 or more give 3.
int32_t rowsOf(int32_t rows) { return rows < 5 ? 1 : rows <= 10 ? 2 : 3; }

}  // namespace

extern "C" {

// Works in two modes. With a graph, the record comes from that graph and the other arguments are
// ignored. Without one, a graph is registered here, draws from the info argument and is closed
// again before returning.
void ZREG_DisplayEffects(ZregGraph* graph, void* manager, ZregEffectsInfo* info, VepText* productProc) {
  ZregGraph* g = graph;
  if (!g) {
    g = ZREG_registerVepGraph(productProc);
    if (!g) {
      xpmlog(ZREG_CATALOG, 525);
      return;
    }
    g->setterOps->setClassManager(g, manager);
  }
  ZregEffectsInfo* e = graph ? graph->effectsInfo : info;
  // Only a graph registered above is closed on this early exit; one passed in belongs to the
  // caller.
  if (!e) {
    if (!graph) ZREG_exitVepGraph(g);
    return;
  }
  ZregSetterOps* s = g->setterOps;
  if (e->effectName) s->setName(g, e->effectName);
  if (e->effectLabel) s->setLabel(g, e->effectLabel);
  zregNameDbl(g, "_YMIN", e->yMin);
  zregNameDbl(g, "_YMAX", e->yMax);
  // A given view limit also sets its tick variable to 0. Without a lower limit, the BOX style (10)
  // falls back to the data minimum.
  if (!zregMissing(e->viewMin)) {
    zregNameDbl(g, "_VIEWMIN", e->viewMin);
    zregNameDbl(g, "_VIEWMINTICK", 0);
  } else if (e->style == 10) {
    zregNameDbl(g, "_VIEWMIN", e->yMin);
  }
  if (!zregMissing(e->viewMax)) {
    zregNameDbl(g, "_VIEWMAX", e->viewMax);
    zregNameDbl(g, "_VIEWMAXTICK", 0);
  }
  if (g->displayMissing) zregNameDbl(g, "_DISPLAYMISSING", 1);
  // Slot 0 of the path takes the effect data and slot 1 the observations, which are added for any
  // nonzero showObs.
  s->setPath(g, e->effectData, 0);
  if (e->showObs) s->setPath(g, e->effectObsData, 1);
  textName(g, "_XLABEL", e->xLabel);
  textName(g, "_LEGENDTITLE", e->effectLegendTitle);
  if (e->limits > 0) {
    zregNameDbl(g, "_TRANSPARENCY", e->transparency);
    if (e->limitLabel) {
      zregName(g, "_LIMITLABEL", e->limitLabel);
      zregNameDbl(g, "_ON_LIMITLABEL", 1);
    } else {
      zregNameDbl(g, "_ON_LIMITLABEL", 0);
    }
  }
  if (e->effectTitle) s->setTitle(g, e->effectTitle);
  textName(g, "_TITLE2", e->title2);
  zregNameDbl(g, "_ON_TITLE2", e->title2 ? 1 : 0);
  if (e->effectContentsLabel) {
    s->setContentsLabel(g, e->effectContentsLabel);
  } else if (e->contentsEffect) {
    VepText* c = e->contentsEffect;
    // Builds the label step by step: effect A, cross B, at-value 3 and by-text C become A*B=3|C.
    if (e->contentsCross) c = veptxts("%k*%k", -1, c, e->contentsCross);
    if (e->contentsAt) c = veptxts("%k=%k", -1, c, e->contentsAt);
    if (e->contentsBy) c = veptxts("%k|%k", -1, c, e->contentsBy);
    e->effectContentsLabel = c;  // serves the next drawing of the record
  }
  textName(g, "_ATVALUES", e->atValues);
  zregNameDbl(g, "_ON_ATVALUES", e->atValues ? 1 : 0);
  textName(g, "_RESPONSENAME", e->effectResponseName);
  textName(g, "_RESPONSELABEL", e->effectResponseLabel);
  textName(g, "_PREDLABEL", e->predLabel);
  textName(g, "_YLABEL", e->yLabel);
  textName(g, "_TICKS", e->ticks);
  zregNameDbl(g, "_RESPONSEREFTITLE", e->responseRefTitle);
  zregNameDbl(g, "_FULLTITLE", e->fullTitle);
  zregName(g, "_RESPONSEREF", e->responseRef ? e->responseRef : zregText(""));
  textName(g, "_RESPONSEVS", e->responseVs);
  // The codes combine: 1 sets _LIMITS, 2 sets _LIMITBARS and 3 sets both.
  if (e->limits == 1 || e->limits == 3) zregNameDbl(g, "_LIMITS", 1);
  if (e->limits >= 2) zregNameDbl(g, "_LIMITBARS", 1);
  zregNameDbl(g, "_OFFSET", e->offsetFlag ? 1 : 0);
  static const char* const styles[] = {"ERRBARCONNECT", "ERRBAR",  "PLOT",       "SERIES", "BAND",
                                       "ERRBARBAND",    "STACKED", "SIDEBYSIDE", "BARERR", "BOX"};
  // Styles count from 1, so 1 is ERRBARCONNECT and 10 is BOX; outside that range _STYLE is not
  // set. The order of the array is therefore part of the record's meaning.
  if (e->style >= 1 && e->style <= 10) zregNameStr(g, "_STYLE", styles[e->style - 1]);
  if (e->style == 8 || e->style == 9) {
    zregNameDbl(g, "_ON_BARERR", e->style == 9 ? 1 : 0);
    zregNameDbl(g, "_ROWS", rowsOf(e->rows));
  }
  zregNameDbl(g, "_CONNECT", e->connect);
  if (g->clusterSet) {
    zregNameStr(g, "_CLUSTER", "CLUSTER");
    zregNameDbl(g, "_CLUSTERWIDTH", g->clusterWidth);
    textName(g, "_CLUSTERGRID", e->clusterGrid);
  } else {
    zregNameDbl(g, "_XOFFSET", 0.05);
  }
  // Narrower than the path test above: a value of 2 supplies the observation data without setting
  // _SHOWOBS.
  if (e->showObs == 1 || e->showObs == 3) zregNameDbl(g, "_SHOWOBS", 1);
  if (e->smoothObs && e->eventObs) {
    zregNameDbl(g, "_SMOOTH", 1);
    zregName(g, "_SMOOTH_OBS", e->eventObs);
  }
  if (e->freqFlag) zregNameStr(g, "_FREQ", "_FREQ");
  if (e->weightFlag) zregNameStr(g, "_WEIGHT", "_WEIGHT");
  // Column names that are passed on when present; the loop skips null entries through textName.
  const struct {
    const char* name;
    VepText* value;
  } rest[] = {{"_XVAR", e->xVar},           {"_YVAR", e->yVar},           {"_SHORTXLABEL", e->shortXLabel},
              {"_UPPER", e->upper},         {"_LOWER", e->lower},         {"_XVARNUM", e->xVarNum},
              {"_XVARNUM_OBS", e->xVarNumObs}, {"_GROUP", e->groupColumn}, {"_INDEX", e->indexColumn},
              {"_GROUP_OBS", e->groupObs},  {"_INDEX_OBS", e->indexObs},  {"_XVAR_OBS", e->xVarObs},
              {"_YVAR_OBS", e->yVarObs},    {"_YVAROBS_OBS", e->yVarObsObs}, {"_UPPER_OBS", e->upperObs},
              {"_LOWER_OBS", e->lowerObs},  {"_EVENT_OBS", e->eventObs}};
  for (const auto& r : rest) textName(g, r.name, r.value);
  // All names must be set by now, because the template is rendered at this point. The reset
  // follows so that they do not carry over into the next plot.
  g->renderOps->renderplot(g, e->templateName);
  zregResetNames(g);
  if (!graph) ZREG_exitVepGraph(g);
}

}  // extern "C"
