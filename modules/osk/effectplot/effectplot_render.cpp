// Drawing an effect plot: the texts around it (response, scale, limits,
// title, axis labels, contents and graph label), the dynamic variables common
// to every kind and those of the plot kind, the templates, and the render
// once or once per page.
#include <cmath>
#include <cstring>

#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/status.h"
#include "qor/vep.h"

namespace {

VepText* t(const char* s) { return veptxt(s, -1); }
void name(ZregGraph* g, const char* n, const char* value) { ZREG_setNames(g, t(n), t(value)); }
void name(ZregGraph* g, const char* n, VepText* value) {
  // A null text leaves the variable unset, so callers can pass optional labels without testing
  // them first.
  if (value) ZREG_setNames(g, t(n), value);
}
void number(ZregGraph* g, const char* n, double value) { ZREG_setNamesDbl(g, t(n), value); }

VepText* msg(int32_t n) { return vepmsg(EFP_CATALOG, n); }

// A BOX plot with a box panel position count (NPANELPOS=): the host draws
// it paneled by the observations' X class column, from a fixed list of
// dynamic variables that goes with the request (the graph's own list does
// not).
void RenderBoxplot(OskContext*, ZregGraph* g, EffectPlotVars* v, VepText* templateName, const LevelizeClassVar* resp) {
  // A graph with an empty name or fact list gets a dummy entry, so neither list is empty from here
  // on.
  if (g->nameCount == 0) ZREG_setNamesDbl(g, t("DummyZregScalar"), 0.0);
  if (g->factCount == 0) ZREG_setFactsDbl(g, t("DummyZregScalar"), 0.0);
  ZREG_setNames(g, t("_TITLE"), g->title);
  if (!g->boxPanelMode) return;
  const EffectPlotRequest* r = v->request;
  const ZregFitPlotInfo* f = g->fitPlotInfo;
  // Each pair below is sent whether or not its text exists, so a null text is replaced by an empty
  // one.
  auto text = [](VepText* x) { return x ? x : veptxt("", 0); };
  VepText* label = g->responseLabel ? g->responseLabel : efp::varLabel(resp);
  VepText* rname = g->responseName ? g->responseName : efp::varName(resp);
  const bool inset = !g->noFitInset && f && f->overallF != -1;
  // The size is exact: 7 leading arguments and 27 name and value pairs make 7 + 2 * 27 = 61.
  // Adding a pair below needs two more elements here, or the writes run past the end.
  ObjectMethodArg a[61];
  int32_t n = 0;
  a[n++] = vepArgText(VEP_A_NAME, g->name);
  a[n++] = vepArgText(VEP_A_LABEL, g->label ? g->label : g->title);
  // The contents label falls back to the graph label and then to the title, so the entry has a
  // text as long as one of the three is set.
  a[n++] = vepArgText(VEP_A_CONTENTS_LABEL, g->contentsLabel ? g->contentsLabel : g->label ? g->label : g->title);
  a[n++] = vepArgText(VEP_A_TEMPLATE, templateName ? veptxts("%k.%k", -1, g->productProc, templateName) : g->templateText);
  a[n++] = vepArgText(VEP_A_DATA_OBJECTS, g->path ? static_cast<VepText*>(g->path[0]) : nullptr);
  a[n++] = vepArgText(VEP_A_PANEL_VARIABLE, g->panelByName);
  a[n++] = vepArgInt(VEP_A_PANEL_SIZE, g->boxNpanelpos);
  // A dynamic variable takes two consecutive arguments, its name and then its value; nothing else
  // may be put between them.
  auto pair = [&](const char* nm, ObjectMethodArg value) {
    a[n++] = vepArgText(VEP_A_DYN_NAME, t(nm));
    a[n++] = value;
  };
  // Layout 0 is the one without panels. There the titles for fixed and AT values are switched on;
  // in the panel layouts their texts are still passed but the switches are 0.
  const bool overlay = v->panelLayout == 0;
  pair("_TRANSPARENCY", vepArgDouble(VEP_A_VALUE, 0.5));
  pair("_doGroup", vepArgInt(VEP_A_VALUE, 0));
  pair("_FIXEDATTITLE", vepArgText(VEP_A_VALUE, text(v->fixedAtTitle)));
  pair("_doFixedAtTitle", vepArgDouble(VEP_A_VALUE, overlay ? 1 : 0));
  pair("_ATTITLE", vepArgText(VEP_A_VALUE, text(v->atTitle)));
  pair("_doAtTitle", vepArgInt(VEP_A_VALUE, overlay ? 1 : 0));
  pair("_PLOTBYTITLE", vepArgText(VEP_A_VALUE, text(v->panelTitle)));
  pair("_doPlotbyTitle", vepArgInt(VEP_A_VALUE, v->panelLayout == 0 || v->panelLayout == 4 ? 1 : 0));
  // From here to _YVAR the values are themselves names of data columns, not texts to be shown.
  pair("_OBSNUM", vepArgText(VEP_A_VALUE, t("_OBSNUM")));
  pair("_XVAR_OBS", vepArgText(VEP_A_VALUE, t("_XCLAS_OBS")));
  pair("_XVAR", vepArgText(VEP_A_VALUE, t("_XCLAS")));
  pair("_YVAR_OBS", vepArgText(VEP_A_VALUE, t("_Y_OBS")));
  pair("_YVAR", vepArgText(VEP_A_VALUE, t("_PREDICTED")));
  pair("_RESPONSELABEL", vepArgText(VEP_A_VALUE, text(label)));
  pair("_RESPONSENAME", vepArgText(VEP_A_VALUE, text(rname)));
  pair("_YLABEL", vepArgText(VEP_A_VALUE, text(label)));
  pair("_SHORTYLABEL", vepArgText(VEP_A_VALUE, text(rname)));
  pair("_XLABEL", vepArgText(VEP_A_VALUE, text(f ? f->xLabel : nullptr)));
  pair("_SHORTXLABEL", vepArgText(VEP_A_VALUE, text(f ? f->shortXLabel : nullptr)));
  pair("_LONGXLABEL", vepArgText(VEP_A_VALUE, text(v->xClassLabel)));
  pair("_DATALABEL", vepArgText(VEP_A_VALUE, t(g->numIdVars > 0 ? "_ID1" : "_OBSNUM")));
  pair("_WEIGHT", vepArgText(VEP_A_VALUE, t("_WEIGHT")));
  pair("_SHOWINSET", vepArgInt(VEP_A_VALUE, inset ? 1 : 0));
  // When the inset is off, the statistics travel under names other than _OVERALLF and _OVERALLP,
  // which therefore stay undefined, while the argument count remains the same in both cases.
  pair(inset ? "_OVERALLF" : "_KNUJF", vepArgDouble(VEP_A_VALUE, f ? f->overallF : -1.0));
  pair(inset ? "_OVERALLP" : "_KNUJP", vepArgDouble(VEP_A_VALUE, f ? f->overallP : -1.0));
  // A negative width means none was given and becomes 1; a width of 0 is passed on unchanged.
  pair("_BOXWIDTH", vepArgDouble(VEP_A_VALUE, r->boxWidth < 0 ? 1 : r->boxWidth));
  pair("_CLUSTERWIDTH", vepArgDouble(VEP_A_VALUE, r->clusterWidth));
  efp::call(g->classManager, VEP_M_PANEL_GRAPH, n, a);
}

// The texts of one plot (response, limits, titles and labels).
struct Texts {
  // A null field means not decided yet: makeTexts fills the special cases first and then tests
  // title and yLabel for null to supply the defaults.
  VepText* label = nullptr;
  VepText* name = nullptr;
  VepText* xName = nullptr;
  VepText* yName = nullptr;
  VepText* clText = nullptr;
  VepText* title = nullptr;
  VepText* title2 = nullptr;
  VepText* yLabel = nullptr;
  VepText* shortY = nullptr;
  VepText* contents = nullptr;
  double a = 95;
  // title2, when set, is the response name already wrapped with its event, category or probability
  // wording, so the labels built on base() carry that wording too.
  VepText* base() const { return title2 ? title2 : name; }
};

// A negative response number stands for the first response. The result is null when the number is
// beyond the responses of the handle, and callers must allow for that.
const LevelizeClassVar* responseVar(ZregGraph* g, EffectPlotVars* v) {
  const LevelizeHandle* h = v->levelize;
  const int32_t r = g->responseNum < 0 ? 0 : g->responseNum;
  return h && h->responses && r < h->responseCount ? &h->responses[r] : nullptr;
}

// Works from the specific to the general: the user's text, then the wording for the distribution
// and scale, then the defaults for what is still null. It also sets the graph's alpha, so it has
// to run before anything that reads the confidence level.
Texts makeTexts(OskContext* b, ZregGraph* g, EffectPlotVars* v) {
  EffectPlotRequest* r = v->request;
  const int32_t kind = g->fitPlotInfo->fitPlotType;
  Texts x;
  const LevelizeClassVar* resp = responseVar(g, v);
  x.label = g->responseLabel ? g->responseLabel : efp::varLabel(resp);
  x.name = g->responseName ? g->responseName : efp::varName(resp);
  x.xName = r->xEffect && r->xEffect->name ? t(r->xEffect->name) : nullptr;
  x.yName = r->yEffect && r->yEffect->name ? t(r->yEffect->name) : nullptr;
  g->setterOps->setAlpha(g, r->alpha);
  // The level is taken from the graph after the setter has run, not from the request, so the texts
  // agree with what the graph holds; alpha = 0.05 gives 95.
  x.a = (1 - g->alpha) * 100;
  const bool clm = g->showCLM, cli = g->showCLI;
  // Limits from a posterior sample have their own wording, so this test must come before the ones
  // on clm and cli. Without any limits clText stays null.
  if (v->fromSample && clm) x.clText = vepmsgs(EFP_CATALOG, 604, x.a);
  else if (clm && cli) x.clText = vepmsgs(EFP_CATALOG, 579, x.a);
  else if (clm) x.clText = vepmsgs(EFP_CATALOG, 578, x.a);
  else if (cli) x.clText = vepmsgs(EFP_CATALOG, 577, x.a);
  // A legend title given by the user becomes the y label at once, and each later assignment keeps
  // it in preference to its own text.
  VepText* user = r->legendTitleText ? t(r->legendTitleText) : nullptr;
  x.yLabel = user;
  // Chooses the title message: a user text on a contour or mosaic plot is combined with q, a
  // mosaic of kind 2 without a user text gets the plain title, and everything else uses the number
  // passed in.
  auto R = [&](int32_t number, VepText* q) {
    if (user && (kind == EFP_CONTOUR || kind == EFP_MOSAIC)) return vepmsgs(EFP_CATALOG, 617, user, q);
    if (!user && kind == EFP_MOSAIC && r->mosaicKind == 2) return vepmsgs(EFP_CATALOG, 541, q);
    return vepmsgs(EFP_CATALOG, number, q);
  };
  if (v->dist == 4 && (resp || v->responseClass >= 0)) {
    // The event level of a binary response.
    VepText* ev = nullptr;
    const LevelizeModel* m = v->model;
    if (v->responseClass >= 0) {
      const LevelizeClassVar& c = m->classVars[v->responseClass];
      // A binary response has levels 0 and 1, so the event is the one that is not the reference:
      // ref 1 gives 0 and ref 0 gives 1. The range check below covers a response with fewer
      // levels.
      const int32_t l = 1 - v->responseRefLevel;
      if (c.levelTexts && l >= 0 && l < c.levelCount) {
        // Level texts have a fixed width and are padded with blanks, so the length is cut back to
        // the last character that is not blank.
        int32_t n = c.formatWidth;
        while (n > 0 && c.levelTexts[l][n - 1] == ' ') n--;
        ev = veptxt(c.levelTexts[l], n);
      }
    }
    VepText* q = vepmsgs(EFP_CATALOG, 591, x.name, ev ? ev : t(""));
    if (r->meanScale) {
      x.title = R(590, q);
      x.yLabel = user ? user : msg(583);
      x.shortY = msg(584);
      x.title2 = vepmsgs(EFP_CATALOG, 596, q);
    } else {
      // On the link scale just the base text changes; title, y label and short label are left to
      // the defaults further down.
      x.title2 = q;
    }
  } else if (v->dist == 11 && v->responseClass >= 0) {
    // A multinomial response: the category a panel shows, and the reference.
    const LevelizeClassVar& c = v->model->classVars[v->responseClass];
    auto level = [&](int32_t l) {
      if (!c.levelTexts || l < 0 || l >= c.levelCount) return t("");
      int32_t n = c.formatWidth;
      while (n > 0 && c.levelTexts[l][n - 1] == ' ') n--;
      // Leading blanks go as well: a text of width 5 holding two blanks, a 3 and two blanks gives
      // n = 3 and from = 2, thus one character. An all-blank text gives length 0.
      int32_t from = 0;
      while (from < n && c.levelTexts[l][from] == ' ') from++;
      return veptxt(c.levelTexts[l] + from, n - from);
    };
    VepText* cat = level(v->levelIdx ? v->levelIdx[v->responseClass] : 0);
    // P holds when each response category has a plot of its own, so the title must name the
    // category. With several panels on a page the title covers all of them and names just the
    // response.
    const bool panel = v->responseIsPlotBy != 0, P = panel && v->panelLayout == 0;
    const bool cumulative = v->link >= 10 && v->link <= 13;
    VepText* C = vepmsgs(EFP_CATALOG, v->plotByTitleUsed ? 601 : 592, x.name, cat);
    if (cumulative || v->link == 14) {
      // each tells whether the plotted probability is that of a single category or a cumulative
      // one; link 14 always has the former, the cumulative links when individual probabilities are
      // asked for.
      const bool each = v->link == 14 || r->individualProbs;
      if (r->meanScale) {
        VepText* q = P ? (each ? vepmsgs(EFP_CATALOG, 591, x.name, cat) : C) : x.name;
        x.title = R(each ? 590 : 595, q);
        x.title2 = vepmsgs(EFP_CATALOG, each ? 596 : 599, q);
        x.yLabel = user ? user : msg(583);
        x.shortY = msg(584);
      } else if (v->link == 14) {
        // A logit of this link compares a category with the reference, so the title names both.
        x.title = R(541, P ? vepmsgs(EFP_CATALOG, 593, x.name, cat, level(v->responseRefLevel)) : x.name);
      } else if (panel) {
        const bool one = v->panelLayout == 0;
        x.title = R(541, one ? (r->individualProbs ? vepmsgs(EFP_CATALOG, 591, x.name, cat) : C) : x.name);
      }
    }
  } else if (v->dist == 3 && r->meanScale) {
    x.title = R(590, x.name);
    x.yLabel = user ? user : msg(583);
    x.shortY = msg(584);
    x.title2 = vepmsgs(EFP_CATALOG, 596, x.name);
  } else if (v->dist == 2 && r->offsetRate) {
    VepText* rate = msg(r->meanScale ? 585 : 615);
    x.yLabel = user ? user : rate;
    x.shortY = rate;
    if (kind == EFP_CONTOUR || kind == EFP_MOSAIC) x.title = R(r->meanScale ? 618 : 619, x.name);
  }
  // This default has to come before the y label default below. At this point yLabel is set by the
  // user or by a special case, and just such a text may enter a contour or mosaic title.
  if (!x.title) {
    x.title = vepmsgs(EFP_CATALOG, 541, x.base());
    if ((kind == EFP_CONTOUR || kind == EFP_MOSAIC) && x.yLabel)
      x.title = vepmsgs(EFP_CATALOG, 617, x.yLabel, x.base());
  }
  const bool panels = v->panelLayout > 0;
  switch (kind) {
    case EFP_FIT: x.contents = msg(panels ? 543 : 540); break;
    case EFP_CONTOUR: x.contents = msg(panels ? 557 : 555); break;
    case EFP_SLICEFIT: x.contents = msg(panels ? 547 : 545); break;
    case EFP_BOX: x.contents = msg(559); break;
    case EFP_INTERACTION: x.contents = msg(panels ? 552 : 549); break;
    case EFP_MOSAIC: x.contents = msg(panels ? 562 : 561); break;
    default: break;
  }
  if (!x.yLabel) {
    if (r->meanScale || v->link == 1 || b->fixedLinearModel) {
      x.yLabel = x.label;
      // The short label is the shorter of label and name: a label of 2 characters beats a name of
      // 6. Testing resp first keeps a null response away from its host variable.
      const bool shorter = resp && efp::hasLabel(resp) && resp->hostVar->labelLength < resp->hostVar->nameLength;
      x.shortY = shorter ? x.label : x.name;
    } else {
      // On a link scale the axis does not show units of the response, so a general text replaces
      // the response label.
      x.yLabel = msg(581);
      x.shortY = msg(582);
    }
  }
  return x;
}

// The graph label: the kind's base text, the panel and fixed-value texts,
// and the confidence text.
VepText* graphLabel(ZregGraph* g, EffectPlotVars* v, const Texts& x, bool grouped) {
  // The texts of x must be complete by now, and so must the axis and group labels in fitPlotInfo,
  // because the messages are composed from them at once.
  ZregFitPlotInfo* f = g->fitPlotInfo;
  const int32_t kind = f->fitPlotType;
  const bool panels = v->panelLayout > 0;
  VepText* base = nullptr;
  switch (kind) {
    case EFP_FIT: base = vepmsgs(EFP_CATALOG, panels ? 544 : 542, x.base(), f->shortXLabel); break;
    case EFP_SLICEFIT:
      base = vepmsgs(EFP_CATALOG, panels ? 548 : 546, x.base(), f->shortXLabel,
                     f->shortGroupLabel ? f->shortGroupLabel : t(""));
      break;
    case EFP_BOX:
    case EFP_INTERACTION:
      base = grouped ? vepmsgs(EFP_CATALOG, panels ? 554 : 551, x.base(), x.xName, f->shortGroupLabel)
                     : vepmsgs(EFP_CATALOG, panels ? 553 : 550, x.base(), x.xName);
      break;
    case EFP_CONTOUR: base = vepmsgs(EFP_CATALOG, panels ? 558 : 556, x.base(), x.yName, x.xName); break;
    case EFP_MOSAIC: base = vepmsgs(EFP_CATALOG, panels ? 637 : 636, x.name); break;
    default: return nullptr;
  }
  VepText* extra = nullptr;
  // Joins the parts with one blank and skips null ones, so extra stays null when there is nothing
  // to add.
  auto add = [&](VepText* part) {
    if (part) extra = extra ? veptxts("%k %k", -1, extra, part) : part;
  };
  if (v->panelLayout == 0 || v->panelLayout == 4 || kind == EFP_BOX) add(v->panelTitle);
  if (v->panelLayout == 0 && v->atTitleWidth != 0) add(v->atTitle);
  if (v->fixedAtTitleWidth != 0) add(v->fixedAtTitle);
  VepText* label = base;
  if (kind == EFP_BOX) {
    // A BOX label is nested: the base text comes first, then the text naming the X variable, with
    // the panel and fixed-value texts attached to the latter.
    VepText* inner = vepmsgs(EFP_CATALOG, 560, base, f->shortXLabel);
    label = vepmsgs(EFP_CATALOG, 597, base, extra ? vepmsgs(EFP_CATALOG, 597, inner, extra) : inner);
  } else if (extra) {
    label = vepmsgs(EFP_CATALOG, 597, base, extra);
  }
  // Contour and mosaic plots draw no limits, so their label leaves the confidence text out even if
  // limits were requested.
  if (kind != EFP_CONTOUR && kind != EFP_MOSAIC && x.clText) label = vepmsgs(EFP_CATALOG, 598, label, x.clText);
  return label;
}

// The column variables are defined just for limits that are requested. title2 says whether the
// confidence text also appears as a second title; the panel layout 4 callers of SLICEFIT and
// INTERACTION switch that off.
void clBlock(ZregGraph* g, EffectPlotVars* v, const Texts& x, bool title2) {
  if (g->showCLI) {
    name(g, "_UCL", "_UCL");
    name(g, "_LCL", "_LCL");
    name(g, "_PREDLABEL", vepmsgs(EFP_CATALOG, 577, x.a));
  }
  if (g->showCLM) {
    name(g, "_UCLM", "_UCLM");
    name(g, "_LCLM", "_LCLM");
    // This repeats the choice of message made for clText, so the two must be changed together.
    name(g, "_CONFLABEL", vepmsgs(EFP_CATALOG, v->fromSample ? 604 : 578, x.a));
  }
  if ((g->showCLI || g->showCLM) && title2) {
    name(g, "_TITLE2", x.clText);
    number(g, "_doTitle2", 1);
  }
}

void yBlock(ZregGraph* g, EffectPlotVars* v) {
  // Jitter affects the displayed position alone; _YVAR_OBS keeps naming the unchanged column.
  name(g, "_YVAR_OBS_DISPLAY", v->request->jitterY != 0 ? "_Y_OBS_JITTER" : "_Y_OBS");
}

// The group variables of grouped INTERACTION and BOX plots.
void groupNames(ZregGraph* g, const EffectPlotVars* v) {
  number(g, "_doGroup", 1);
  name(g, "_LEGENDTITLE", g->fitPlotInfo->groupLabel);
  name(g, "_LEGENDTITLELABEL", v->groupLabel);
  name(g, "_INDEX", "_INDEX");
  name(g, "_GROUP", "_GROUP");
}

// The connect value of INTERACTION and BOX.
int32_t connectValue(const EffectPlotRequest* r, bool clustered) {
  // 1 forces lines and -1 forbids them. In the automatic mode 0 lines are drawn unless the groups
  // are clustered. Other values give -2.
  switch (r->connectMode) {
    case 1: return 1;
    case -1: return 0;
    case 0: return clustered ? 0 : 1;
    default: return -2;
  }
}

}  // namespace

// Returns -1 for no clustering, which callers detect by testing for a positive width. The computed
// width grows with the number of X positions on the page and the number of groups and is held
// between 0.1 and 0.9; a positive width from the request is returned as it is.
double efpInteractionClusterWidth(const EffectPlotRequest* r, int32_t xLevels, int32_t panelCols, int32_t groups,
                                  int32_t groupCount, bool clm) {
  const double n = (double)xLevels * (panelCols > 1 ? panelCols : 1);
  double w;
  if (r->clusterWidth == -3) {
    // In this mode clustering is used when there are limits to keep apart and lines are not
    // forced.
    if (!clm || r->connectMode == 1) return -1;
    w = n * 0.025 * groupCount;
  } else if (r->clusterWidth > 0) {
    return r->clusterWidth;
  } else {
    // With 4 X levels, 2 panel columns and 3 groups, n is 8 and the width 8 * 0.025 * 3 = 0.6. One
    // level with 2 groups gives 0.05, raised to 0.1.
    w = n * 0.025 * (groups > 1 ? groups : groupCount);
  }
  return w < 0.1 ? 0.1 : w > 0.9 ? 0.9 : w;
}

double efpBoxClusterWidth(const EffectPlotRequest* r, int32_t groups, int32_t groupCount, bool clm) {
  double w;
  if (r->clusterWidth == -3) {
    if (!clm || r->connectMode == 1) return -1;
    w = (double)groupCount / (groupCount + 2);
  } else if (r->clusterWidth == 0) {
    const int32_t gg = groups > 1 ? groups : groupCount;
    w = (double)gg / (gg + 2);
  } else {
    return r->clusterWidth;
  }
  return w < 0.5 ? 0.5 : w > 0.9 ? 0.9 : w;
}

// Names are collected on the graph in three steps, common variables, then those of the kind, then
// the panel ones, and are used by each render call at the end. Every way out clears them, so that
// nothing is carried into the next plot. fitPlotInfo must be set by the caller.
int32_t RenderFitPlots(OskContext* b, ParsedStatement*, ZregGraph* g, EffectPlotVars* v) {
  EffectPlotRequest* r = v->request;
  ZregFitPlotInfo* f = g->fitPlotInfo;
  const int32_t kind = f->fitPlotType;
  const Texts x = makeTexts(b, g, v);
  LevelizeHandle* h = v->levelize;
  // Common variables.
  name(g, "_RESPONSELABEL", x.label);
  name(g, "_RESPONSENAME", x.name);
  if (kind != EFP_CONTOUR && kind != EFP_MOSAIC && r->obsLabels) name(g, "_OBSLABEL", "_OBSNUM");
  if (h && h->weightVars && h->weightCount > 0) {
    number(g, "_doWeight", 1);
    name(g, "_WEIGHT", "_WEIGHT");
  } else {
    number(g, "_doWeight", 0);
  }
  if (h && h->freqVar) name(g, "_FREQ", "_FREQUENCY");
  if (r->showFreq && kind != EFP_BOX) name(g, "_SHOWFREQ", "_FREQUENCY");
  // An offset turned into a rate has already been taken out of the predictions, so it is not
  // announced to the template.
  number(g, "_doOffset", v->hasOffset && !r->offsetRate ? 1 : 0);
  if (r->obsMode && r->fringe) number(g, "_doFringe", 1);
  else if (r->obsMode)
    number(g, r->sliceEffect && r->sliceEffect->contCount > 0 ? "_doShowobsNogroup" : "_doShowobs", r->obsMode);
  // A depth of 4 gives 1 - 1/4 = 0.75; a depth of 0 is skipped, which also avoids the division.
  if (r->obsMode && r->obsDepth) number(g, "_DEPTH", 1 - 1.0 / r->obsDepth);
  name(g, "_PREDICTED_OBS", "_PREDICTED_OBS");
  name(g, "_YLABEL", x.yLabel);
  name(g, "_SHORTYLABEL", x.shortY);
  // Pages of a panel layout.
  const int32_t rows = r->panelRows > 0 ? r->panelRows : 1, cols = r->panelCols > 0 ? r->panelCols : 1;
  int32_t pages = 0;
  switch (v->panelLayout) {
    case 1:
    case 2:
    // All cells follow one another across pages: 3 AT combinations by 4 panels are 12 cells, and a
    // 2 by 2 page needs 3 of them. The double operand keeps the division from truncating before
    // ceil.
    case 3: pages = (int32_t)std::ceil((double)v->atCombos * v->panelCount / (rows * cols)); break;
    case 4: pages = (int32_t)std::ceil((double)v->atCombos / (rows * cols)); break;
    // Panels run across and AT combinations down, and each direction breaks into pages by itself:
    // 5 panels in 3 columns give 2, 3 combinations in 2 rows give 2, so 4 pages. Layout 6 swaps
    // the directions.
    case 5: pages = (int32_t)std::ceil((double)v->panelCount / cols) * (int32_t)std::ceil((double)v->atCombos / rows); break;
    case 6: pages = (int32_t)std::ceil((double)v->panelCount / rows) * (int32_t)std::ceil((double)v->atCombos / cols); break;
    default: break;
  }
  // Transparency.
  double transparency = 0.5;
  if (r->sliceEffect) {
    const int32_t n = f->groupCount ? f->groupCount : v->groupCount;
    // More groups make the bands more transparent, so that overlapping ones remain visible: 1
    // group gives 0.1 and 3 groups give 0.7. The zero test guards the division.
    transparency = n == 0 ? 0.5 : 1 - 0.9 / n;
  }
  // The response view.
  double vmin = r->yMin, vmax = r->yMax;
  int32_t minTick = 0, maxTick = 0;
  // Probabilities get an axis from 0 to 1 with ticks at the ends. A bound given by the user is
  // kept, and a side where jittered points reach the bound or pass it is left open.
  if (r->meanScale && kind != EFP_CONTOUR && kind != EFP_MOSAIC && !r->viewFromPredictions &&
      (v->dist == 3 || v->dist == 4 || v->dist == 11)) {
    if (qorIsMissing(r->yMin) && (r->jitterY == 0 || v->jitterYMin > 0)) vmin = 0, minTick = 1;
    if (qorIsMissing(r->yMax) && (r->jitterY == 0 || v->jitterYMax < 1)) vmax = 1, maxTick = 1;
  }
  if (!qorIsMissing(vmin)) {
    number(g, "_VIEWMIN", vmin);
    number(g, "_VIEWMINTICK", minTick);
  } else if (r->viewFromPredictions && !qorIsMissing(v->predMin)) {
    number(g, "_VIEWMIN", v->predMin);
    number(g, "_VIEWMINTICK", 0);
  }
  if (!qorIsMissing(vmax)) {
    number(g, "_VIEWMAX", vmax);
    number(g, "_VIEWMAXTICK", maxTick);
  } else if (r->viewFromPredictions && !qorIsMissing(v->predMax)) {
    number(g, "_VIEWMAX", v->predMax);
    number(g, "_VIEWMAXTICK", 0);
  }
  auto shortened = [&](VepText* text) -> VepText* {
    if (!text || vepslen(text) <= 256) return text;
    // Keeping 253 characters and adding three dots brings a long title to exactly 256.
    return veptxts("%*s...", -1, 253, vepgstr(text));
  };
  if (v->fixedAtTitleWidth != 0 && v->fixedAtTitle) {
    name(g, "_FIXEDATTITLE", shortened(v->fixedAtTitle));
    number(g, "_doFixedAtTitle", 1);
  }
  if (v->atTitleWidth != 0 && v->atTitle) {
    name(g, "_ATTITLE", shortened(v->atTitle));
    if (v->panelLayout == 0) number(g, "_doAtTitle", 1);
  }
  // For a plot per response category the category can already stand in the title built by
  // makeTexts, so the panel title is not repeated there.
  if (v->panelTitle && (v->responseIsPlotBy == 0 || v->panelLayout != 0)) {
    name(g, "_PLOTBYTITLE", v->panelTitle);
    if (v->panelLayout == 0 || v->panelLayout == 4) number(g, "_doPlotbyTitle", 1);
  }
  // Missing levels shown as levels.
  {
    bool mx = false, mg = false, mp = false;
    const LevelizeModel* m = v->model;
    for (int32_t j = 0; j < m->classCount; j++) {
      if (!m->classVars[j].missingIsLevel) continue;
      // Roles are stored for the continuous variables first and the class variables after them,
      // hence the shift by contCount.
      const int32_t role = v->roles[m->contCount + j];
      if (role == RoleX || role == RoleY || role == RoleX3) mx = true;
      // A group, panel or fixed variable counts just when it has more than one level or
      // combination, while an axis variable counts in any case.
      if (role == RoleGroup && v->groupLevels > 1) mg = true;
      if ((role == RolePlotBy && v->plotByLevels > 1) || (role == RoleFixed && v->atCombos > 1)) mp = true;
    }
    number(g, "_DISPLAYMISSINGX", mx);
    number(g, "_DISPLAYMISSINGG", mg);
    number(g, "_DISPLAYMISSINGP", mp);
  }
  // The kind step.
  const bool panels = v->panelLayout > 0;
  const bool grouped = r->sliceEffect && (f->groupCount > 1 || v->groupCount > 1);
  const char* plotName = nullptr;
  const char *plotTemplate = nullptr, *panelTemplate = nullptr, *matrixTemplate = nullptr;
  // Each kind calls this after its axis labels; the label text comes from fitPlotInfo, the title
  // from makeTexts.
  auto titleAndLabel = [&]() {
    g->setterOps->setTitle(g, x.title);
    g->setterOps->setLabel(g, graphLabel(g, v, x, grouped));
  };
  switch (kind) {
    case EFP_FIT:
      plotName = panels ? "FitPanel" : "FitPlot";
      plotTemplate = "Graphics.FitPlot", panelTemplate = "Graphics.FitPanel", matrixTemplate = "Graphics.FitMatrix";
      name(g, "_XLABEL", f->xLabel);
      name(g, "_SHORTXLABEL", f->shortXLabel);
      name(g, "_LONGXLABEL", v->xClassLabel);
      number(g, "_doGroup", 0);
      number(g, "_doLegend", 0);
      name(g, "_XVAR_OBS", "_X_OBS1");
      name(g, "_XVAR_OBS_DISPLAY", r->jitterX != 0 ? "_X_OBS1_JITTER" : "_X_OBS1");
      name(g, "_XVAR", "_XCONT1");
      titleAndLabel();
      name(g, "_YVAR", "_PREDICTED");
      name(g, "_YVAR_OBS", "_Y_OBS");
      yBlock(g, v);
      name(g, "_YVAR_OBS_VALUE", "_YVAR_OBS_VALUE");
      name(g, "_PREDICTED", "_PREDICTED");
      name(g, "_OBSNUM", "_OBSNUM");
      if (r->smooth) {
        g->setterOps->setSmooth(g, 1);
        number(g, "_doSmooth", 1);
        // The variable name tells the template whether the smooth is weighted; both name the same
        // response column.
        name(g, h && h->weightVars ? "_SMOOTH_WEIGHT_OBS" : "_SMOOTH_OBS", "_Y_OBS");
      }
      clBlock(g, v, x, true);
      number(g, "_TRANSPARENCY", transparency);
      break;
    case EFP_CONTOUR: {
      plotName = panels ? "ContourFitPanel" : "ContourFitPlot";
      plotTemplate = "Graphics.ContourFit", panelTemplate = "Graphics.ContourFitPanel";
      matrixTemplate = "Graphics.ContourFitMatrix";
      const LevelizeModel* m = v->model;
      // The X and Y axes of a contour plot are continuous variables, found by role. Their
      // numbering is fixed, X as 1 and Y as 2, whatever order the model has them in.
      for (int32_t j = 0; j < m->contCount; j++) {
        const int32_t role = v->roles[j];
        if (role != RoleX && role != RoleY) continue;
        const LevelizeClassVar& c = m->contVars[j];
        const bool isX = role == RoleX;
        VepText* fallback = isX ? x.xName : x.yName;
        VepText* V = efp::hasLabel(&c) ? efp::varLabel(&c) : fallback;
        const bool shorter = efp::hasLabel(&c) && c.hostVar->labelLength < c.hostVar->nameLength;
        const double jitter = isX ? r->jitterX : r->jitterY;
        name(g, isX ? "_XVAR_OBS1_DISPLAY" : "_XVAR_OBS2_DISPLAY",
             jitter != 0 ? (isX ? "_X_OBS1_JITTER" : "_X_OBS2_JITTER") : (isX ? "_X_OBS1" : "_X_OBS2"));
        name(g, isX ? "_XVAR_OBS1" : "_XVAR_OBS2", isX ? "_X_OBS1" : "_X_OBS2");
        name(g, isX ? "_XVAR1" : "_XVAR2", isX ? "_XCONT1" : "_XCONT2");
        // A label text given by the user wins over the variable's own label, which in turn wins
        // over the effect name.
        VepText* given = isX ? (r->xLabelText ? f->xLabel : nullptr) : (r->x2LabelText ? f->yLabel : nullptr);
        name(g, isX ? "_XLABEL1" : "_XLABEL2", given ? given : V);
        name(g, isX ? "_SHORTXLABEL1" : "_SHORTXLABEL2", shorter ? efp::varLabel(&c) : fallback);
      }
      titleAndLabel();
      const int32_t ck = r->contourKind;
      const bool fillOn = r->contourFill != 0;
      if (ck >= 1 && ck <= 6) {
        // Kinds 2 and 4 always colour the markers by residual, 5 and 6 do so when the contour is
        // filled. Kind 5 with fill therefore gives residuals on, outline 1 and gradient 0.
        const bool resid = ck == 2 || ck == 4 || (ck >= 5 && fillOn);
        const int32_t outline = ck == 1 || ck == 2 || ck == 5 ? 1 : 0;
        const int32_t gradient = ck <= 4 ? 1 : 0;
        number(g, "_SHOWRESID", resid ? 1 : 0);
        // With residuals the legend title describes them instead, so this legend is skipped to
        // keep _LEGENDTITLE from being set for two purposes.
        if (!resid && r->showLegend) {
          number(g, "_SHOWLEGEND", 1);
          name(g, "_LEGENDTITLE", x.yLabel);
        }
        number(g, "_OUTLINEMARKER", outline);
        number(g, "_GRADIENTMARKER", gradient);
        if (resid) {
          name(g, "_RESIDUAL", "_RESIDUAL");
          name(g, "_PREDICTED", "_PREDICTED");
          name(g, "_LEGENDTITLE", msg(580));
        }
        name(g, "_ZVAR", "_PREDICTED");
        if (!(ck == 5 && fillOn && v->dist == 11)) name(g, "_ZVAR_OBS", resid ? "_RESIDUAL" : "_Y_OBS");
        if (r->obsLabels && ck != 6) name(g, ck == 3 || ck == 4 ? "_OBSLABEL" : "_OBSLABELO", "_OBSNUM");
      }
      name(g, "_OBSNUM", "_OBSNUM");
      break;
    }
    case EFP_SLICEFIT:
      plotName = panels ? "SliceFitPanel" : "SliceFitPlot";
      plotTemplate = "Graphics.SLICEFITPlot", panelTemplate = "Graphics.SLICEFITPanel";
      matrixTemplate = "Graphics.SLICEFITMatrix";
      name(g, "_XLABEL", f->xLabel);
      name(g, "_SHORTXLABEL", f->shortXLabel);
      name(g, "_LONGXLABEL", v->xClassLabel);
      name(g, "_XVAR_OBS", "_X_OBS1");
      name(g, "_XVAR_OBS_DISPLAY", r->jitterX != 0 ? "_X_OBS1_JITTER" : "_X_OBS1");
      name(g, "_XVAR", "_XCONT1");
      titleAndLabel();
      if (r->sliceEffect) name(g, "_LEGENDTITLE", f->groupLabel);
      name(g, "_LEGENDTITLELABEL", v->groupLabel);
      if (r->sliceEffect) {
        number(g, "_doGroup", 1);
        name(g, "_INDEX", "_INDEX");
        name(g, "_GROUP", "_GROUP");
      } else {
        number(g, "_doGroup", 0);
      }
      if (v->responseAxis == 0) name(g, "_TIP_Y", "_YVAR_OBS_VALUE");
      name(g, "_YVAR", "_PREDICTED");
      name(g, "_YVAR_OBS", "_Y_OBS");
      yBlock(g, v);
      name(g, "_YVAR_OBS_VALUE", "_YVAR_OBS_VALUE");
      name(g, "_PREDICTED", "_PREDICTED");
      name(g, "_OBSNUM", "_OBSNUM");
      clBlock(g, v, x, v->panelLayout != 4);
      number(g, "_TRANSPARENCY", transparency);
      break;
    case EFP_BOX: {
      plotName = "BoxFitPlot";
      plotTemplate = "Graphics.BoxFitPlot";
      // An offset that is not turned into a rate differs between observations, so the plot uses
      // predictions at the observations. _XVAR here and _YVAR further down must switch together,
      // or positions and values would come from different sets of rows.
      const bool dataScaleOffset = v->hasOffset && !r->offsetRate;
      number(g, "_TRANSPARENCY", transparency);
      name(g, "_XVAR", dataScaleOffset ? "_XCLAS_OBS" : "_XCLAS");
      name(g, "_XVAR_OBS", "_XCLAS_OBS");
      // Setting boxPanelMode sends the plot through RenderBoxplot at the end instead of the usual
      // render call.
      if (g->boxNpanelpos != 0) {
        g->panelByName = t("_XCLAS_OBS");
        g->boxPanelMode = 1;
      }
      name(g, "_XLABEL", f->xLabel);
      name(g, "_SHORTXLABEL", f->shortXLabel);
      name(g, "_LONGXLABEL", v->xClassLabel);
      titleAndLabel();
      bool clustered = false;
      if (grouped) {
        groupNames(g, v);
        if (r->clusterMode != 0) {
          const double w = efpBoxClusterWidth(r, f->groupCount, v->groupCount, g->showCLM);
          if (w > 0) {
            name(g, "_YVAR_GOBS", "_Y_OBS");
            number(g, "_doCluster", 1);
            number(g, "_CLUSTERWIDTH", w);
            name(g, "_CLUSTER", "CLUSTER");
            clustered = true;
          }
          if (r->clusterMode > 0 && r->clusterGrid) name(g, "_CLUSTERGRID", "_XCLAS_OBS");
        }
      } else {
        number(g, "_doGroup", 0);
      }
      // The BOX template expects the opposite sense, so 1 becomes 0 and 0 becomes 1.
      number(g, "_NOCONNECT", 1 - connectValue(r, clustered));
      if (!r->noDataLabel) name(g, "_DATALABEL", g->numIdVars > 0 ? "_ID1" : "_OBSNUM");
      name(g, "_YVAR", dataScaleOffset ? "_PREDICTED_OBS" : "_PREDICTED");
      name(g, "_YVAR_OBS", "_Y_OBS");
      name(g, "_OBSNUM", "_OBSNUM");
      if (g->noFitInset) {
        number(g, "_SHOWINSET", 0);
      } else {
        number(g, "_SHOWINSET", 1);
        // An overallF of -1 marks a missing overall test; the inset is still shown, without the
        // two values.
        if (f->overallF != -1) {
          number(g, "_OVERALLF", f->overallF);
          number(g, "_OVERALLP", f->overallP);
        }
      }
      break;
    }
    case EFP_INTERACTION: {
      plotName = panels ? "InteractionPanel" : "InteractionPlot";
      plotTemplate = "Graphics.IntPlot", panelTemplate = "Graphics.IntPanel", matrixTemplate = "Graphics.IntMatrix";
      const bool dataScaleOffset = v->hasOffset && !r->offsetRate;
      name(g, "_XVAR_OBS", "_XCLAS_OBS");
      name(g, "_XVAR", "_XCLAS");
      name(g, "_XLABEL", f->xLabel);
      name(g, "_SHORTXLABEL", x.xName);
      name(g, "_LONGXLABEL", v->xClassLabel);
      titleAndLabel();
      bool clustered = false;
      if (grouped) {
        groupNames(g, v);
        if (r->clusterMode != 0) {
          int32_t counter = 0;
          int32_t* levels = v->levelIdx;
          // The loop body is empty because SetLevel does the work: it steps levelIdx through the X
          // levels and leaves their count in counter. levelIdx is changed by this, which is
          // harmless to the texts, as makeTexts read it earlier.
          while (SetLevel(v, v->roles, levels, &counter, RoleX)) {
          }
          const double w =
              efpInteractionClusterWidth(r, counter, r->panelCols, f->groupCount, v->groupCount, g->showCLM);
          if (w > 0) {
            name(g, "_CLUSTER", "CLUSTER");
            number(g, "_CLUSTERWIDTH", w);
            clustered = true;
          }
          if (r->clusterMode > 0 && r->clusterGrid) name(g, "_CLUSTERGRID", dataScaleOffset ? "_XCLAS_OBS" : "_XCLAS");
        }
      } else {
        number(g, "_doGroup", 0);
      }
      number(g, "_CONNECT", connectValue(r, clustered));
      number(g, "_YOFFMIN", 0.03);
      // The extra margin at both ends is for unclustered points in a single column of plots;
      // clusters already take up room around their positions.
      if (!clustered && (v->panelLayout == 0 || r->panelCols == 1)) {
        number(g, "_XOFFMIN", 0.05);
        number(g, "_XOFFMAX", 0.05);
      }
      name(g, "_YGRIDDISPLAY", "auto_on");
      name(g, "_YVAR", "_PREDICTED");
      if (v->responseAxis == 0) name(g, "_TIP_Y", "_YVAR_OBS_VALUE");
      yBlock(g, v);
      name(g, "_YVAR_OBS", "_Y_OBS");
      name(g, "_YVAR_OBS_VALUE", "_YVAR_OBS_VALUE");
      name(g, "_OBSNUM", "_OBSNUM");
      number(g, "_TRANSPARENCY", transparency);
      clBlock(g, v, x, v->panelLayout != 4);
      break;
    }
    case EFP_MOSAIC:
      plotName = panels ? "MosaicPanel" : "MosaicFitPlot";
      plotTemplate = "Graphics.MosaicFitPlot", panelTemplate = "Graphics.MosaicFitPanel";
      matrixTemplate = "Graphics.MosaicFitMatrix";
      name(g, "_XVAR", "_XCLAS");
      name(g, "_XLABEL", f->xLabel);
      name(g, "_SHORTXLABEL", f->shortXLabel);
      name(g, "_YVAR", "_YCLAS");
      // _YLABEL and _SHORTYLABEL were set from the response in the common step; here the vertical
      // axis is a class effect, so they are set again from its labels.
      name(g, "_YLABEL", f->yLabel);
      name(g, "_SHORTYLABEL", f->shortYLabel);
      name(g, "_X2VAR", "_X2CLAS");
      name(g, "_X2LABEL", f->thirdLabel);
      name(g, "_SHORTX2LABEL", f->thirdName);
      name(g, "_WEIGHT", "_WEIGHT");
      // Tile sizes come from the observed weights, or from the predictions for kind 1; without
      // data each tile counts as one.
      name(g, "_COUNT", r->noObsData ? "_ONE" : r->mosaicKind == 1 ? "_PREDICTED" : "_WEIGHT");
      if (r->noBorder) number(g, "_NOBORDER", 1);
      titleAndLabel();
      // The kind decides what colours the tiles: 0 the prediction, 1 the weight, 2 the residual. A
      // threshold switches the legend type from a G to a D form for probabilities and residuals.
      if (r->mosaicKind == 0) {
        name(g, "_ZVAR", "_PREDICTED");
        if (r->meanScale && (v->dist == 3 || v->dist == 4 || v->dist == 11)) {
          name(g, "_LEGENDTITLE", msg(583));
          name(g, "_LEGENDTYPE", r->residThresholdOn ? "DPROB" : "GPROB");
          name(g, "_COLOR", "MosaicRamp");
        } else {
          name(g, "_LEGENDTITLE", msg(572));
          name(g, "_LEGENDTYPE", "DEFAULT");
          name(g, "_COLOR", "ThreeColorRamp");
        }
      } else if (r->mosaicKind == 1) {
        name(g, "_ZVAR", "_WEIGHT");
        name(g, "_LEGENDTITLE", msg(641));
        name(g, "_LEGENDTYPE", "DEFAULT");
        name(g, "_COLOR", "ThreeColorRamp");
      } else if (r->mosaicKind == 2) {
        name(g, "_LEGENDTITLE", msg(642));
        name(g, "_ZVAR", "_RESIDUAL");
        name(g, "_LEGENDTYPE", r->residThresholdOn ? "DSYMM" : "GSYMM");
        name(g, "_COLOR", "MosaicRamp");
      }
      break;
    default: break;
  }
  // An unknown kind draws nothing, but the common variables are already on the graph and have to
  // be cleared.
  if (!plotName) {
    ZREG_killNames(g);
    return 0;
  }
  g->setterOps->setName(g, t(plotName));
  // BOX sets no panel template, so it takes the single-plot branch even when a panel layout is in
  // force.
  if (v->panelLayout > 0 && panelTemplate) {
    number(g, "_NROWS", r->panelRows);
    number(g, "_NCOLS", r->panelCols);
    if (r->plotByEffect) name(g, "_PLOTBY", "_PLOTBY");
    name(g, "_AT", "_AT");
    // Rows and columns follow the page count above: layout 5 has AT in the rows and panels in the
    // columns, layout 6 the reverse.
    if (v->panelLayout == 5) name(g, "_ROWVAR", "_AT"), name(g, "_COLVAR", "_PLOTBY");
    if (v->panelLayout == 6) name(g, "_ROWVAR", "_PLOTBY"), name(g, "_COLVAR", "_AT");
    // The names stay in place between pages; just the page number and the contents label change
    // before each render.
    for (int32_t page = 1; page <= pages; page++) {
      number(g, "_PANELNUMBER", page);
      g->setterOps->setContentsLabel(g, veptxts("%k %d", -1, x.contents, page));
      ZREG_Renderplot(g, t(v->panelLayout <= 4 ? panelTemplate : matrixTemplate));
    }
  } else {
    g->setterOps->setContentsLabel(g, kind == EFP_BOX ? x.contents : veptxts("%k %d", -1, x.contents, v->renderCount));
    if (kind == EFP_BOX && g->boxPanelMode) RenderBoxplot(b, g, v, t(plotTemplate), responseVar(g, v));
    else ZREG_Renderplot(g, t(plotTemplate));
  }
  ZREG_killNames(g);
  // This flag belongs to one plot and is reset so that a later plot on the same graph does not go
  // through RenderBoxplot by mistake.
  g->boxPanelMode = 0;
  return 0;
}
