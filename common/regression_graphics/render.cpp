// The render entry, the diagnostics entry, the surface slot and the routines
// that let one graph draw several graphs in turn.
#include <cstring>

#include "zreg_internal.h"

namespace {

// A dynamic variable travels as two arguments, its name and then its value, so each call must be
// followed directly by the matching value.
ObjectMethodArg namePair(const char* name) { return vepArgText(VEP_A_DYN_NAME, zregText(name)); }
ObjectMethodArg textValue(VepText* t) { return vepArgText(VEP_A_VALUE, t); }

VepText* responseLabelText(ZregGraph* g) {
  LevelizeClassVar* r = zregResponse(g);
  return zregVarLabel(r ? r->hostVar : nullptr);
}
VepText* responseNameText(ZregGraph* g) {
  LevelizeClassVar* r = zregResponse(g);
  return zregVarName(r ? r->hostVar : nullptr);
}

}  // namespace

extern "C" {

// Builds one argument list from the state of the graph and sends it to the class manager. The data
// come from the box panel settings, the append paths, an open data set or the path, in that order
// of preference.
void ZREG_Renderplot(ZregGraph* g, VepText* templateName) {
  // The placeholder keeps both entry lists from being empty when they are passed on below.
  if (g->nameCount == 0) ZREG_setNamesDbl(g, zregText("DummyZregScalar"), 0.0);
  if (g->factCount == 0) ZREG_setFactsDbl(g, zregText("DummyZregScalar"), 0.0);
  ZREG_setNames(g, zregText("_TITLE"), g->title);
  VepText* label = g->label ? g->label : g->title;
  // Falls back from the contents label to the label and then to the title.
  VepText* contents = g->contentsLabel ? g->contentsLabel : g->label ? g->label : g->title;
  VepText* tmpl = templateName ? zregTemplatePath(g, templateName) : g->templateText;
  // The box panel branch is the longest and uses 33 of the 40 slots; a new pair there takes two
  // more.
  ObjectMethodArg a[40];
  int32_t n = 0;
  a[n++] = vepArgText(VEP_A_NAME, g->name);
  a[n++] = vepArgText(VEP_A_LABEL, label);
  a[n++] = vepArgText(VEP_A_CONTENTS_LABEL, contents);
  a[n++] = vepArgText(VEP_A_TEMPLATE, tmpl);
  uint32_t method = VEP_M_GRAPH;
  // This branch passes neither names nor facts, so a variable meant for a box panel has to be
  // added to the pairs below.
  if (g->boxPanelMode) {
    method = VEP_M_PANEL_GRAPH;
    a[n++] = vepArgText(VEP_A_DATA_OBJECTS, g->path ? g->path[0] : nullptr);
    a[n++] = vepArgText(VEP_A_PANEL_VARIABLE, g->panelByName);
    a[n++] = vepArgInt(VEP_A_PANEL_SIZE, g->boxNpanelpos);
    ZregFitPlotInfo* f = g->fitPlotInfo;
    // An overallF of -1 means that there is no test to show, the same value sent when there is no
    // fit information.
    const bool inset = !g->noFitInset && f && f->overallF != -1;
    const struct {
      const char* name;
      VepText* value;
    } texts[] = {
        {"_Y_OBS", zregText("_YVAR")},
        {"_XVAR_OBS", zregText("_XCLAS_OBS")},
        {"_RESPONSELABEL", responseLabelText(g)},
        {"_RESPONSENAME", responseNameText(g)},
        {"_YLABEL", responseLabelText(g)},
        {"_SHORTYLABEL", responseNameText(g)},
        {"_XLABEL", f ? f->xLabel : nullptr},
        {"_SHORTXLABEL", f ? f->shortXLabel : nullptr},
        {"_DATALABEL", zregText(g->numIdVars > 0 ? "_ID1" : "Observation")},
        {"_WEIGHT", zregText("Weight")},
    };
    for (const auto& t : texts) {
      a[n++] = namePair(t.name);
      a[n++] = textValue(t.value);
    }
    a[n++] = namePair("_SHOWINSET");
    a[n++] = vepArgInt(VEP_A_VALUE, inset ? 1 : 0);
    // Without an inset the values go out under other names, so the number of arguments stays the
    // same while _OVERALLF and _OVERALLP remain undefined.
    a[n++] = namePair(inset ? "_OVERALLF" : "_KNUJF");
    a[n++] = vepArgDouble(VEP_A_VALUE, f ? f->overallF : -1.0);
    a[n++] = namePair(inset ? "_OVERALLP" : "_KNUJP");
    a[n++] = vepArgDouble(VEP_A_VALUE, f ? f->overallP : -1.0);
  } else if (g->appendPathCount) {
    a[n++] = vepArgList(VEP_A_APPEND_PATHS, g->appendPathCount, g->appendPath);
    // The first appended path stands in for a missing name or label, so at least one path is
    // needed here.
    a[n++] = g->appendName ? vepArgText(VEP_A_APPEND_NAME, g->appendName)
                           : vepArgText(VEP_A_APPEND_NAME, g->appendPath[0]);
    a[n++] = g->appendLabel ? vepArgText(VEP_A_APPEND_LABEL, g->appendLabel)
                            : vepArgText(VEP_A_APPEND_LABEL, g->appendPath[0]);
    a[n++] = namePair("DummyZregScalar");
    a[n++] = vepArgInt(VEP_A_VALUE, 1);
    a[n++] = vepArgEntries(VEP_A_MORE_ENTRIES, g->factCount, g->facts);
    a[n++] = vepArgEntries(VEP_A_MORE_ENTRIES, g->nameCount, g->names);
  } else {
    // An open data set wins over the path, which is why callers reset fileId after their render.
    if (g->fileId) a[n++] = vepArgAddress(VEP_A_DATA_ITEM, g->fileId);
    else a[n++] = vepArgList(VEP_A_DATA_OBJECTS, g->pathDepth, g->path);
    a[n++] = namePair("DummyZregScalar");
    a[n++] = vepArgInt(VEP_A_VALUE, 1);
    a[n++] = vepArgEntries(VEP_A_MORE_ENTRIES, g->factCount, g->facts);
    a[n++] = vepArgEntries(VEP_A_MORE_ENTRIES, g->nameCount, g->names);
  }
  zregCall(g->classManager, method, n, a);
}

int32_t ZREG_ClearLabeling(ZregGraph* g) {
  g->name = g->title = g->label = g->contentsLabel = nullptr;
  return 0;
}

// Brings the graph back to a state in which another plot can be drawn: names, facts, group, path
// and labels are dropped, while the graph itself stays usable.
int32_t ZREG_Clear(ZregGraph* g) {
  ZREG_killNames(g);
  ZREG_killFacts(g);
  ZREG_exitGroup(g);
  if (g->pathCapacity != 0) {
    zregFree(g->pool, g->path);
    // The old path array is freed first and replaced by an empty one of three slots, so g->path
    // stays valid for the next plot. A graph that has no path array gets none.
    g->path = zregNew<void*>(g, 3);
    g->pathCapacity = 3;
    g->pathDepth = 0;
  }
  return ZREG_ClearLabeling(g);
}

void ZREG_Surface(ZregGraph* g) {
  if (!g->name) g->setterOps->setName(g, zregText("Surface"));
  if (!g->title) g->setterOps->setTitle(g, zregText("Surface Plot"));
  xpslog("Not Enabled Yet");
}

// The observation table is filled first unless a path already names one, since both sets of plots
// read it. If filling fails, its status is returned and nothing is drawn.
int32_t ZREG_ZlevDiagnostics(ZregGraph* g, void* a, void* b, void* c) {
  LevelizeModel* m = g->regi ? g->regi->model : nullptr;
  // With three or more continuous variables the residual plots are drawn only when allCovars or
  // residByMainFX asks for them; without a model there are none.
  const bool residuals = !g->noResidualPlots && m && (m->contCount < 3 || g->allCovars || g->residByMainFX);
  if (!g->path || !g->path[0]) {
    const int32_t st = ZREG_ZlevFillObsTable(g, a, b, c);
    if (st != 0) return st;
  }
  if (!g->noFitSummary) ZREG_ZlevFitSummaryPlots(g);
  if (residuals) ZREG_ZlevResidualPlots(g);
  return 0;
}

}  // extern "C"
