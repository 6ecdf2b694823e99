// The setter, query and render tables of the graph object and the setters
// that only store a value.
#include <cctype>
#include <cstring>

#include "qor/runtime/byte_strings.h"
#include "zreg_internal.h"

namespace {

// True when panels are turned off, when no panel record exists yet, or when the panel holds at
// most one plot. The setNoPanel text setters test it at the moment of the call, so a later change
// to noPanels or plotCount does not undo or replay what they stored.
inline bool singlePlot(ZregGraph* g) { return g->noPanels || !g->panel || g->panel->plotCount <= 1; }

// Creates the record on first use, so the setters that share it can run in any order and still
// write into one record.
ZregDiagFields* diagFields(ZregGraph* g) {
  if (!g->diagFields) g->diagFields = zregNew<ZregDiagFields>(g);
  return g->diagFields;
}

// Compares at most n characters, ignoring case. It stops at the first difference or where both
// strings end, so it does not read past the terminator of the shorter one. A small n turns it into
// a prefix test.
bool sameNoCase(const char* a, const char* b, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    // std::tolower is defined for unsigned char values and EOF; a plain negative char would be out
    // of its range.
    const unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (std::tolower(x) != std::tolower(y)) return false;
    // The characters matched, so a zero here means that both strings end at this position.
    if (!x) return true;
  }
  return true;
}

// Generates a setter that overwrites one field and returns 0. Pointer types are stored as
// pointers: the text or array behind them is not copied and must stay valid while the graph uses
// it.
#define ZREG_STORE(fn, field, type)           \
  int32_t fn(ZregGraph* g, type v) {          \
    g->field = v;                             \
    return 0;                                 \
  }
// Generates a setter without a value argument, so it can raise its flag but not clear it.
// setUsePanels is what lowers noDiagnosticPanels and noResidualPanels again.
#define ZREG_FLAG(fn, field)                  \
  int32_t fn(ZregGraph* g) {                  \
    g->field = 1;                             \
    return 0;                                 \
  }

// The type given here becomes the parameter type and must agree with the slot of ZregSetterOps
// that takes the function, for instance int16_t for setBoxOrient.
ZREG_STORE(setClassManager, classManager, void*)
ZREG_STORE(setOutputObject, outputObject, void*)
ZREG_STORE(setFileId, fileId, void*)
ZREG_STORE(setProductProc, productProc, VepText*)
ZREG_STORE(setTemplateFull, templateText, VepText*)
ZREG_STORE(setName, name, VepText*)
ZREG_STORE(setLabel, label, VepText*)
ZREG_STORE(setContentsLabel, contentsLabel, VepText*)
ZREG_STORE(setTitle, title, VepText*)
ZREG_STORE(setResponseNum, responseNum, int32_t)
ZREG_STORE(setAllCovars, allCovars, int32_t)
ZREG_STORE(setResidByMainFX, residByMainFX, int32_t)
ZREG_STORE(setRegi, regi, LevelizeHandle*)
ZREG_STORE(setPlotNum, plotNum, int32_t)
ZREG_STORE(setSmooth, smooth, int32_t)
ZREG_STORE(setMaxNSlice, maxNSlice, int32_t)
ZREG_STORE(setMaxNClas, maxNClas, int32_t)
ZREG_STORE(setGridsize, gridsize, int32_t)
ZREG_STORE(setLastPanel, lastPanel, int32_t)
ZREG_STORE(setBoxWidth, boxWidth, double)
ZREG_STORE(setClusterWidth, clusterWidth, double)
ZREG_STORE(setBoxOrient, boxOrient, int16_t)
ZREG_STORE(setBoxNpanelpos, boxNpanelpos, int32_t)
ZREG_STORE(setContour, contour, int32_t)
ZREG_STORE(setUserPred, userPred, ZregUserPredFn)
ZREG_STORE(setFitSummaryLast, fitSummaryLast, int32_t)
ZREG_STORE(setNumberOfCols, numberOfCols, int32_t)
ZREG_STORE(setNumberOfRows, numberOfRows, int32_t)
ZREG_STORE(setAppendName, appendName, VepText*)
ZREG_STORE(setAppendLabel, appendLabel, VepText*)
ZREG_STORE(setResponseName, responseName, VepText*)
ZREG_STORE(setResponseLabel, responseLabel, VepText*)
ZREG_FLAG(setNoslice, noslice)
ZREG_FLAG(setLabelfar, labelfar)
ZREG_FLAG(setNoFitInset, noFitInset)
ZREG_FLAG(setBoxobs, boxobs)
ZREG_FLAG(setUnscale, unscale)
ZREG_FLAG(setDisplayMissing, displayMissing)
ZREG_FLAG(setNoXpX, noXpX)
ZREG_FLAG(setNoXYMiss, noXYMiss)
ZREG_FLAG(setNoFitSummary, noFitSummary)
ZREG_FLAG(setNoLeverage, noLeverage)
ZREG_FLAG(setNoFitPlots, noFitPlots)
ZREG_FLAG(setNoResidualPlots, noResidualPlots)
ZREG_FLAG(setNoDiagnosticPanels, noDiagnosticPanels)
ZREG_FLAG(setNoResidualPanels, noResidualPanels)
ZREG_FLAG(setShowSummaryLabels, showSummaryLabels)
ZREG_FLAG(setGroupInPanel, groupInPanel)

int32_t setPanelName(ZregGraph* g, VepText* t) {
  // The text is dropped when there is no panel record, and the result is still 0, so the panel has
  // to exist before this call.
  if (g->panel) g->panel->panelName = t;
  return 0;
}
int32_t setPanelLabel(ZregGraph* g, VepText* t) {
  if (g->panel) g->panel->panelLabel = t;
  return 0;
}
int32_t setTitleAndLabel(ZregGraph* g, VepText* t) {
  // Both fields end up pointing at the same text object, so a change made to it in place shows in
  // both.
  g->title = g->label = t;
  return 0;
}
int32_t setTitleAndCLabel(ZregGraph* g, VepText* t) {
  g->title = g->contentsLabel = t;
  return 0;
}
int32_t setLegendTitle(ZregGraph* g, VepText* t) {
  g->legendTitle = t;
  // The title is kept twice, in the field and in the names list, so a direct write to legendTitle
  // would leave the list behind.
  ZREG_setNames(g, zregText("_LEGENDTITLE"), t);
  return 0;
}
int32_t setAlpha(ZregGraph* g, double a) {
  g->alpha = a;
  // Alpha also goes into the facts list; assigning g->alpha without this call would let the two
  // differ.
  ZREG_setFactsDbl(g, zregText("_ALPHA"), a);
  return 0;
}
// Creates the record on demand, so setBeta and setOffsetDbl work in either order.
ZregBeta* beta(ZregGraph* g) {
  if (!g->beta) g->beta = zregNew<ZregBeta>(g);
  return g->beta;
}
int32_t setBeta(ZregGraph* g, double* b) {
  beta(g)->estimates = b;
  return 0;
}
int32_t setOffsetDbl(ZregGraph* g, double o) {
  beta(g)->offset = o;
  return 0;
}
int32_t setCluster(ZregGraph* g, double w) {
  g->clusterWidth = w;
  // This mark is the difference from setClusterWidth, which stores the same width but leaves
  // clusterSet alone.
  g->clusterSet = 1;
  return 0;
}
int32_t setShowCL(ZregGraph* g, int32_t which) {
  // The flags add up: a call with 1 and another with 2 leave both on. Other values change nothing,
  // and no value turns a flag off.
  if (which == 1) g->showCLM = 1;
  else if (which == 2) g->showCLI = 1;
  return 0;
}
int32_t setCheckPlotType(ZregGraph* g, int32_t on) {
  // The field is an int16_t, so the value is reduced to 0 or 1 first. Stored directly, 65536 would
  // narrow to 0 and the request would be lost.
  g->checkPlotType = on ? 1 : 0;
  return 0;
}
int32_t setContVarScale(ZregGraph* g, double* location, double* scale) {
  // Both arrays are kept by address, and contVarScaled is raised without looking at the pointers.
  g->contVarLocation = location;
  g->contVarScale = scale;
  g->contVarScaled = 1;
  return 0;
}
int32_t setNoPanels(ZregGraph* g) {
  // Setting noPanels also makes singlePlot true, so the setNoPanel text setters take effect from
  // here on.
  g->noPanels = g->noDiagnosticPanels = g->noResidualPanels = 1;
  return 0;
}
int32_t setUsePanels(ZregGraph* g) {
  // Also cancels flags raised separately by setNoDiagnosticPanels or setNoResidualPanels; the last
  // call wins.
  g->noPanels = g->noDiagnosticPanels = g->noResidualPanels = 0;
  return 0;
}
int32_t setNoPanelName(ZregGraph* g, VepText* t) {
  // With noPanels 0 and a panel of 4 plots the name stays as it was, and the caller still gets 0.
  if (singlePlot(g)) g->name = t;
  return 0;
}
int32_t setNoPanelLabel(ZregGraph* g, VepText* t) {
  if (singlePlot(g)) g->label = t;
  return 0;
}
int32_t setNoPanelContentsLabel(ZregGraph* g, VepText* t) {
  if (singlePlot(g)) g->contentsLabel = t;
  return 0;
}
int32_t setNoPanelTitle(ZregGraph* g, VepText* t) {
  if (singlePlot(g)) g->title = t;
  return 0;
}

int32_t setDiagnosticFld(ZregGraph* g, const char* field, void* p) {
  ZregDiagFields* d = diagFields(g);
  if (!field) return 0;
  // One character decides here, so "x" and "X" both select this field; obsnum is compared over
  // six. Other names are ignored. The pointer must address doubles, since the cast cannot check
  // it.
  if (sameNoCase(field, "x", 1)) d->x = static_cast<double*>(p);
  else if (sameNoCase(field, "obsnum", 6)) d->obsnum = static_cast<double*>(p);
  return 0;
}

int32_t setCutoffs(ZregGraph* g, const char* name, double value) {
  ZregDiagFields* d = diagFields(g);
  if (!name) return 0;
  // The lengths are those of the literals, 12 for CooksDCutoff and 14 for the other two, so the
  // terminator is not part of the comparison. An unknown name changes nothing and returns 0.
  if (sameNoCase(name, "CooksDCutoff", 12)) d->CooksDCutoff = value;
  else if (sameNoCase(name, "LeverageCutoff", 14)) d->LeverageCutoff = value;
  else if (sameNoCase(name, "RstudentCutoff", 14)) d->RstudentCutoff = value;
  return 0;
}

int32_t setIdVars(ZregGraph* g, int32_t count, int32_t* numbers) {
  g->idVarNums = numbers;
  // The data set is reached through regi, so setRegi has to come before this setter; otherwise the
  // ID variables are switched off by a count of 0.
  if (!g->regi || !g->regi->source || count < 1) {
    g->numIdVars = 0;
    return 0;
  }
  g->numIdVars = count;
  QorDataSet* ds = g->regi->source->dataSet;
  if (xffile(ds, 70, numbers, count) != 0) {
    // A nonzero result from xffile is not passed on; the caller sees it as numIdVars being 0.
    g->numIdVars = 0;
    return 0;
  }
  int64_t total = 0;
  int32_t firstWidth = 0, firstType = 0;
  for (int32_t i = 0; i < count; i++) {
    QorVarDesc d{};
    if (xvname(ds, numbers[i], &d) != 0) continue;
    // Rounds the length up to a multiple of 8: 5 gives 12 / 8 * 8 = 8, 8 stays 8, and 9 gives 16.
    const int32_t w = (int32_t)((d.length + 7) / 8 * 8);
    if (i == 0) {
      firstWidth = w;
      firstType = d.type;
    }
    total += w;
  }
  ZregDiagFields* f = diagFields(g);
  // The buffer has room for the rounded widths together, while idWidth and idType describe the
  // first variable alone. Lengths 5 and 12 give widths 8 and 16, so 24 bytes are allocated and
  // idWidth is 8.
  if (total > 0) f->idBuffer = static_cast<char*>(zregAlloc(g->pool, total));
  f->idWidth = firstWidth;
  f->idType = firstType;
  return 0;
}

// Unlike the setters, this query does not create the diagnostic record; it returns null while
// there is none.
void* getIdBuffer(ZregGraph* g) { return g->diagFields ? g->diagFields->idBuffer : nullptr; }

}  // namespace

// Writes through setterOps, getOps and renderOps, so the three tables must already be allocated.
// The initializers are matched by position: two neighbours with the same signature, such as
// setContentsLabel and setTitle, could be swapped without a compile error and callers would reach
// the wrong setter.
void zregInstallTables(ZregGraph* g) {
  ZregSetterOps* s = g->setterOps;
  *s = ZregSetterOps{setClassManager,
                     ZREG_setGroup,
                     ZREG_setGroupAndLabel,
                     ZREG_setMyGroupAndLabel,
                     setOutputObject,
                     ZREG_setPath,
                     setFileId,
                     setProductProc,
                     ZREG_setTemplate,
                     setTemplateFull,
                     setName,
                     setPanelName,
                     setLabel,
                     setPanelLabel,
                     setContentsLabel,
                     setTitle,
                     setTitleAndLabel,
                     setTitleAndCLabel,
                     setLegendTitle,
                     setResponseNum,
                     setAllCovars,
                     setResidByMainFX,
                     setAlpha,
                     setBeta,
                     setCluster,
                     setOffsetDbl,
                     setRegi,
                     setPlotNum,
                     setIdVars,
                     setSmooth,
                     setMaxNSlice,
                     setMaxNClas,
                     setGridsize,
                     setNoslice,
                     setLastPanel,
                     setBoxWidth,
                     setClusterWidth,
                     setLabelfar,
                     setNoFitInset,
                     setBoxobs,
                     setBoxOrient,
                     setBoxNpanelpos,
                     setContour,
                     setDiagnosticFld,
                     setCutoffs,
                     setUnscale,
                     setShowCL,
                     setDisplayMissing,
                     setCheckPlotType,
                     setContVarScale,
                     setNoXpX,
                     setNoXYMiss,
                     setUserPred,
                     setNoFitSummary,
                     setNoLeverage,
                     setNoFitPlots,
                     setNoResidualPlots,
                     setFitSummaryLast,
                     setNoPanels,
                     setNoDiagnosticPanels,
                     setNoResidualPanels,
                     setShowSummaryLabels,
                     setUsePanels,
                     setNoPanelName,
                     setNoPanelLabel,
                     setNoPanelContentsLabel,
                     setNoPanelTitle,
                     setNumberOfCols,
                     setNumberOfRows,
                     setGroupInPanel,
                     ZREG_setPanel,
                     setAppendName,
                     setAppendLabel,
                     ZREG_setAppendPath,
                     setResponseName,
                     setResponseLabel};
  *g->getOps = ZregGetOps{getIdBuffer, ZREG_getObsInfo};
  *g->renderOps = ZregRenderOps{ZREG_Renderplot, ZREG_ZlevDiagnostics, ZREG_ZlevFitPlots, ZREG_Surface,
                                ZREG_initializePanel};
}

extern "C" {

void* ZREG_getIdBuffer(ZregGraph* g) { return getIdBuffer(g); }

ObsStatRecord* ZREG_getObsInfo(ZregGraph* g) {
  // Created once and then shared: each caller gets the same record, including values left there by
  // an earlier one.
  if (!g->obsInfo) g->obsInfo = zregNew<ObsStatRecord>(g);
  return g->obsInfo;
}

// The two label buffers come from the graph's pool. A size of 0 or less allocates nothing but is
// still recorded, and the last argument is ignored.
int32_t ZREG_setSummaryLabels(ZregGraph* g, int32_t outlierSize, int32_t cooksSize, void*) {
  ZregDiagFields* d = diagFields(g);
  if (outlierSize > 0) d->outlierLabel = zregAlloc(g->pool, outlierSize);
  if (cooksSize > 0) d->cooksLabel = zregAlloc(g->pool, cooksSize);
  d->outlierLabelSize = outlierSize;
  d->cooksLabelSize = cooksSize;
  return 0;
}

}  // extern "C"
