// The influence plots: the statistic panel (or its graphs), the distance and
// PRESS plots and the plots of the deleted-data estimates. Each graph draws
// columns of the Influence table, whose data the output layer kept; here it
// is only decided which graphs exist, with which template, texts, axis
// variables, reference values and tip columns.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "data/nrv_data_pass.h"
#include "influence/nrv_influence.h"
#include "names/nrv_names.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "residuals/nrv_graph_protocol.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"

namespace {

// Graph puts this prefix before the template name, for example to form
// "Anvo.Norva.Graphics.DistancePlot".
const char* const kTemplates = "Anvo.Norva.Graphics.";

// The columns whose values a graph shows for a point (_L1 to _L7).
struct Tips {
  // The names are padded with blanks and carry no terminating null, so they must be read together
  // with their lengths.
  char names[7][20];
  int32_t lengths[7];
  int32_t count;
};

// Once seven names are stored, further ones are dropped silently. The order of the calls in
// BuildTips is therefore a ranking: what is added last is lost first.
void Add(Tips* t, const char* name) {
  if (t->count >= 7) return;
  const size_t n = std::strlen(name) < 20 ? std::strlen(name) : 20;
  std::memcpy(t->names[t->count], name, n);
  t->lengths[t->count++] = (int32_t)n;
}

// What the graphs of one call share.
struct Plots {
  NrvContext* c;
  InfluenceOptions* o;
  void* manager;
  void* kept;
  const char* response;
  // InfGraphs derives these four flags once per call. "w" holds with refits or when residualMethod
  // is 2, and it admits the distance plot and the CovRatio column.
  bool iterative, w, rmse, ml;
  // Horizontal axis of the request being drawn.
  const char* xvar;
  VepText* xlabel;
  VepText* slabel;
  int32_t ints;
  // Holds the result of the latest BuildTips call. AddTips reads it, so each graph needs the
  // matching BuildTips call before its entries are assembled.
  Tips tips;
};

// Name of the likelihood distance column: "LD" when estMethod is 1, otherwise "RLD".
const char* Ld(const Plots& p) { return p.ml ? "LD" : "RLD"; }
const char* PressStar(const Plots& p) { return p.o->obsDeletion ? "PRESSRes" : "PRESS"; }

// The deletion-kind rows of a tip list: "Observed", a studentized residual
// and "Leverage" for single observations (withPress adds "PRESSRes" before
// "Leverage"), else "PRESS" (withPress) and "Nobs" unless in tuple mode.
void DeletionTips(const Plots& p, Tips* t, const char* studentized, bool withPress) {
  if (p.o->obsDeletion) {
    Add(t, "Observed");
    Add(t, studentized);
    if (withPress) Add(t, "PRESSRes");
    Add(t, "Leverage");
  } else {
    if (withPress) Add(t, "PRESS");
    if (!p.o->tupleMode) Add(t, "Nobs");
  }
}

// The variants differ mainly in leaving out the column that the graph already shows on its
// vertical axis.
enum TipVariant { kEstimates, kDistance, kPress, kPanel, kSecond, kThird, kFourth };

// Rebuilds the tip list from scratch. With refits, single-observation deletion and the estimate
// variant, the seven places go to the distance, CookD, CookDCP, CovRatio, CovRatioCP, Iter and
// Observed; the residuals, Leverage and RMSE no longer fit.
void BuildTips(Plots& p, TipVariant v) {
  Tips& t = p.tips;
  // Unused places keep one blank with length 1, so AddTips can still pass all seven entries.
  std::memset(t.names, ' ', sizeof t.names);
  for (int32_t& n : t.lengths) n = 1;
  t.count = 0;
  const char* stu = p.iterative ? "Rstudent" : "Student";
  switch (v) {
    case kEstimates:
    case kDistance:
    case kPress:
      // The distance plot already draws this column vertically. For the same reason the PRESS plot
      // asks DeletionTips below to omit the PRESS columns.
      if (p.w && v != kDistance) Add(&t, Ld(p));
      Add(&t, "CookD");
      if (p.iterative) Add(&t, "CookDCP");
      if (p.w) Add(&t, "CovRatio");
      // The comma operator puts both calls under the condition. Splitting them into two statements
      // without braces would add "Iter" even without refits.
      if (p.iterative) Add(&t, "CovRatioCP"), Add(&t, "Iter");
      DeletionTips(p, &t, stu, v != kPress);
      break;
    case kPanel:
    case kSecond:
      if (p.w) Add(&t, Ld(p));
      Add(&t, "CookD");
      if (p.iterative) Add(&t, "CookDCP");
      if (v == kPanel) Add(&t, p.w ? "CovRatio" : PressStar(p));
      else if (p.w) Add(&t, PressStar(p));
      if (p.iterative) Add(&t, "CovRatioCP"), Add(&t, "Iter");
      DeletionTips(p, &t, stu, false);
      break;
    case kThird:
      // This variant and the next are used only with refits, so they need no tests for it. CookDCP
      // is missing here and CovRatioCP in the next, each being the axis of its own graph.
      Add(&t, Ld(p));
      Add(&t, "CookD");
      Add(&t, "CovRatio");
      Add(&t, "CovRatioCP");
      Add(&t, "Iter");
      DeletionTips(p, &t, "Rstudent", false);
      break;
    case kFourth:
      Add(&t, Ld(p));
      Add(&t, "CookD");
      Add(&t, "CookDCP");
      Add(&t, "CovRatio");
      Add(&t, "Iter");
      DeletionTips(p, &t, "Rstudent", false);
      break;
  }
  if (p.rmse) Add(&t, "RMSE");
}

// Appends exactly seven entries and advances the caller's count. A caller's array must leave room
// for them.
void AddTips(const Plots& p, NrvGraphDynamic* d, int32_t* n) {
  static const char* const kNames[7] = {"_L1", "_L2", "_L3", "_L4", "_L5", "_L6", "_L7"};
  for (int32_t k = 0; k < 7; k++)
    d[(*n)++] = nrvDynText(kNames[k], veptxts("%*s", -1, p.tips.lengths[k], p.tips.names[k]));
}

// The limit is set to 50 in InfGraphs: 50 rows with statistics still give "ALL", 51 give
// "STANDARD".
VepText* Markers(const Plots& p) {
  return veptxt(p.o->rowsWithStatistics > p.o->markerLimit ? "STANDARD" : "ALL", -1);
}

// Supplies the name of the response variable to the message, which is why the titles and labels
// that mention it pass through here.
VepText* Message(const Plots& p, int32_t number) { return vepmsgs(337, number, p.response); }
VepText* Pair(VepText* a, VepText* b) { return veptxts("%k %k", -1, a, b); }

void Graph(const Plots& p, const char* name, VepText* label, VepText* content, const char* templ,
           const NrvGraphDynamic* d, int32_t n) {
  char path[96];
  std::snprintf(path, sizeof path, "%s%s", kTemplates, templ);
  // The create call takes the address of the table pointer. A local copy is handed over because
  // the shared state is constant here, and a change made through that address stays local.
  void* kept = p.kept;
  nrvGraphCreate(p.manager, veptxt(name, -1), label, content, path, &kept, d, n, 0);
}

// The axis of a request: the deletion kind, and for effect levels whether
// the request numbers the levels.
void ChooseAxis(Plots& p, const NrvGraphRequest* g) {
  // Must run before the drawing routines, since they take axis variable, labels and integer flag
  // from the shared state. Tuple mode is tested first and so wins over the other deletion kinds.
  const InfluenceOptions* o = p.o;
  if (o->tupleMode) {
    p.xvar = "Tuple";
    // A tuple of one observation gets the same axis labels as observation deletion, but the
    // variable remains "Tuple" and the integer flag stays 0.
    p.xlabel = vepmsg(337, o->tupleSize == 1 ? 1014 : 1101);
    p.slabel = vepmsg(337, o->tupleSize == 1 ? 1077 : 1078);
    p.ints = 0;
  } else if (o->obsDeletion) {
    p.xvar = "Index";
    p.xlabel = vepmsg(337, 1014);
    p.slabel = vepmsg(337, 1077);
    p.ints = 1;
  } else if (g->useIndex) {
    // The request can ask for level numbers instead of level texts. Two requests of one call may
    // differ in this, so the axis is chosen anew for each.
    p.xvar = "Level";
    p.xlabel = vepmsgs(337, 1030, o->effectName);
    p.slabel = veptxt("", 0);
    p.ints = 1;
  } else {
    p.xvar = "EffectValue";
    p.xlabel = vepmsgs(337, 1055, o->effectName);
    p.slabel = veptxt("", 0);
    p.ints = 0;
  }
}

// Draws all statistics of the panel as one graph from a single template. The template for refits
// differs from the one without, while the vertical variable named here is CovRatio or, without it,
// a PRESS column.
void PackedPanel(Plots& p) {
  BuildTips(p, kPanel);
  NrvGraphDynamic d[16];
  int32_t n = 0;
  d[n++] = nrvDynText("_XLABEL", p.xlabel);
  d[n++] = nrvDynText("_TITLE", Message(p, 1191));
  d[n++] = nrvDynText("_XVAR", veptxt(p.xvar, -1));
  d[n++] = nrvDynText("_YVAR", veptxt(p.w ? "CovRatio" : PressStar(p), -1));
  d[n++] = nrvDynInt("_INTS", p.ints);
  d[n++] = nrvDynText("_MARKERS", Markers(p));
  AddTips(p, d, &n);
  Graph(p, "InfluenceStatPanel", Pair(vepmsg(337, p.iterative ? 1131 : 1130), vepmsg(337, 1132)), vepmsg(337, 1025),
        p.iterative ? "InfluenceStatPanel22" : "InfluenceStatPanel2", d, n);
}

// One graph of the unpacked panel: a needle graph of a distance or a scatter
// graph of a ratio (refValue given) or of PRESS (refValue missing).
void PanelGraph(Plots& p, TipVariant tips, bool needle, const char* name, int32_t label, int32_t content,
                VepText* title, VepText* ylabel, const char* yvar, double refValue) {
  // "needle" selects the template and also which entry goes with it: the marker choice for
  // needles, the reference value for scatters. The zero passed as refValue for needle graphs is
  // thus never used. The entries number 14, within the array of 16.
  BuildTips(p, tips);
  NrvGraphDynamic d[16];
  int32_t n = 0;
  d[n++] = nrvDynText("_TITLE", title);
  d[n++] = nrvDynText("_XLABEL", p.xlabel);
  d[n++] = nrvDynText("_YLABEL", ylabel);
  d[n++] = nrvDynText("_XVAR", veptxt(p.xvar, -1));
  d[n++] = nrvDynText("_YVAR", veptxt(yvar, -1));
  d[n++] = nrvDynInt("_INTS", p.ints);
  if (needle) d[n++] = nrvDynText("_MARKERS", Markers(p));
  else d[n++] = nrvDynDouble("_REFVAL", refValue);
  AddTips(p, d, &n);
  Graph(p, name, Message(p, label), vepmsg(337, content), needle ? "InfluenceStatNeedle" : "InfluenceStatScatter", d,
        n);
}

void UnpackedPanel(Plots& p) {
  // Opens a group that holds two graphs without refits and four with them. It is closed at the
  // end, after the last graph was added.
  void* group = nrvGraphOpenGroup(p.manager, veptxt("InfluenceStatPanel", -1), vepmsg(337, 1025), 1);
  const bool obs = p.o->obsDeletion != 0;
  PanelGraph(p, kPanel, true, "CooksDPlot", 1133, 1096, Pair(vepmsg(337, 968), vepmsg(337, 1031)), vepmsg(337, 968),
             "CookD", 0);
  // The second graph depends on what the table offers: CovRatio with a reference line at 1, the
  // value of a ratio that deletion leaves unchanged, or else a PRESS column with a missing
  // reference value.
  if (p.w)
    PanelGraph(p, kSecond, false, "CovRatioPlot", 1134, 1097, Pair(vepmsg(337, 1015), vepmsg(337, 1031)),
               vepmsg(337, 1015), "CovRatio", 1.0);
  else if (obs)
    PanelGraph(p, kSecond, false, "PressPlot", 1129, 1097, vepmsg(337, 1094), vepmsg(337, 277), "PRESSRes",
               qorMissing());
  else
    PanelGraph(p, kSecond, false, "PressPlot", 1128, 1097, vepmsg(337, 1091), vepmsg(337, 1093), "PRESS",
               qorMissing());
  // Refits also measure the change of the covariance parameters, so the same two kinds of graph
  // follow for CookDCP and CovRatioCP.
  if (p.iterative) {
    PanelGraph(p, kThird, true, "CooksDPlot", 1135, 1098, Pair(vepmsg(337, 968), vepmsg(337, 1032)),
               vepmsg(337, 968), "CookDCP", 0);
    PanelGraph(p, kFourth, false, "CovRatioPlot", 1136, 1099, Pair(vepmsg(337, 1015), vepmsg(337, 1032)),
               vepmsg(337, 1015), "CovRatioCP", 1.0);
  }
  nrvGraphCloseGroup(group);
}

// InfGraphs calls this only when "w" holds; otherwise the request is not drawn and at most a
// message appears.
void DistancePlot(Plots& p) {
  BuildTips(p, kDistance);
  NrvGraphDynamic d[16];
  int32_t n = 0;
  d[n++] = nrvDynText("_TITLE", vepmsg(337, p.ml ? 976 : 1081));
  d[n++] = nrvDynText("_YVAR", veptxt(Ld(p), -1));
  d[n++] = nrvDynText("_XLABEL", p.xlabel);
  d[n++] = nrvDynText("_XVAR", veptxt(p.xvar, -1));
  d[n++] = nrvDynInt("_INTS", p.ints);
  d[n++] = nrvDynText("_MARKERS", Markers(p));
  AddTips(p, d, &n);
  Graph(p, "DistancePlot", Pair(Message(p, p.ml ? 1126 : 1125), vepmsg(337, 1127)), vepmsg(337, 1079),
        "DistancePlot", d, n);
}

void PressPlot(Plots& p) {
  BuildTips(p, kPress);
  const bool obs = p.o->obsDeletion != 0;
  NrvGraphDynamic d[16];
  int32_t n = 0;
  d[n++] = nrvDynText("_TITLE", vepmsg(337, obs ? 1094 : 1091));
  d[n++] = nrvDynText("_YVAR", veptxt(PressStar(p), -1));
  d[n++] = nrvDynText("_XLABEL", p.xlabel);
  // Deleting single observations gives the same axis label whether it was asked for as observation
  // deletion or as tuples of size 1.
  d[n++] = nrvDynText("_YLABEL", vepmsg(337, obs || (p.o->tupleMode && p.o->tupleSize == 1) ? 277 : 1093));
  d[n++] = nrvDynText("_XVAR", veptxt(p.xvar, -1));
  d[n++] = nrvDynInt("_INTS", p.ints);
  AddTips(p, d, &n);
  Graph(p, "PRESSPlot", Message(p, obs ? 1129 : 1128), vepmsg(337, 1093), "PRESSPlot", d, n);
}

// ---- Estimate plots -------------------------------------------------------

struct Parameter {
  // An unplotted parameter keeps its place in the array, so that the index still matches the
  // parameter number. The drawing loops skip it.
  bool plotted;
  // The full-data value, passed to the graph as its reference.
  double estimate;
  char yvar[24];
  char name[kParmNameRoom];  // as the name walk gives it
  int32_t nameLength;
};

// Panels of up to six plots in two rows, for n plotted parameters.
void EstimateLayout(int32_t n, int32_t* rows, int32_t* cols, int32_t* panels) {
  // Picks two or three columns so that few places stay empty. For n = 8 this gives two panels of 2
  // by 2, for n = 7 also two such panels with 4 and 3 plots, and for n = 5 one panel of 2 by 3.
  if (n % 6 == 0) *cols = 3, *panels = n / 6;
  else if (n % 4 == 0) *cols = 2, *panels = n / 4;
  else if (n % 6 < 4 && n % 4 == 3) *cols = 2, *panels = n / 4 + 1;
  else *cols = 3, *panels = n / 6 + 1;
  *rows = 2;
  // One or two plots use a single row. The panel count is already 1 for them from the last branch
  // above.
  if (n == 1) *rows = 1, *cols = 1;
  if (n == 2) *rows = 1, *cols = 2;
}

// The deletion text of a label: rows fixed unpacked, covariance unpacked,
// RMSE, fixed panel, covariance panel; columns tuples, observations, levels.
const int32_t kDeletionText[5][3] = {
    {1117, 1115, 1116}, {1120, 1118, 1119}, {1123, 1121, 1122}, {1109, 1107, 1108}, {1112, 1110, 1111}};

// The table row comes from the caller and the column from the deletion kind. Only the first two
// rows take a parameter name, so "name" may be null for the others. Argument order matters: the
// parameter name precedes the tuple size or effect name.
VepText* DeletionText(const Plots& p, int32_t use, const char* name) {
  const InfluenceOptions* o = p.o;
  const int32_t kind = o->tupleMode ? 0 : o->obsDeletion ? 1 : 2;
  const int32_t m = kDeletionText[use][kind];
  const bool named = use < 2;
  if (kind == 0) return named ? vepmsgs(337, m, name, o->tupleSize) : vepmsgs(337, m, o->tupleSize);
  if (kind == 1) return named ? vepmsgs(337, m, name) : vepmsg(337, m);
  return named ? vepmsgs(337, m, name, o->effectName) : vepmsgs(337, m, o->effectName);
}

// covariance: the routine of the covariance parameters (or of the RMSE).
void EstimatePlots(Plots& p, const NrvGraphRequest* g, bool covariance) {
  NrvContext* c = p.c;
  InfluenceOptions* o = p.o;
  const bool profiled = c->residualMethod == 2;
  const int32_t count = covariance ? (c->residualMethod > 1 ? c->nCovParmsAll : c->nCovParms) : c->nFixedColumns;
  const double* cov = covariance ? c->asyCovParms : c->solutionCov;
  // Without parameters or their covariance matrix nothing can be drawn, and the request ends
  // quietly.
  if (count <= 0 || !cov) return;
  Parameter* parms = static_cast<Parameter*>(InfluenceAlloc(o, (int64_t)sizeof(Parameter) * count));
  if (!parms) qorOutOfMemory();
  // Without refits the covariance parameters are not estimated again for each set. What remains to
  // be plotted is the RMSE, taken from a profiled residual variance.
  const bool rmseOnly = covariance && !p.iterative;
  // A missing or practically zero residual variance gives a missing RMSE, so the square root is
  // not taken of such a value.
  const double rmse = !qorIsMissing(c->residualVariance) && c->residualVariance > o->zeroTol
                          ? std::sqrt(c->residualVariance)
                          : qorMissing();
  const int32_t width = o->parmNameWidth < kParmNameRoom ? o->parmNameWidth : kParmNameRoom;
  NrvNameState st{};
  int32_t n = 0;
  for (int32_t j = 0; j < count; j++) {
    Parameter& q = parms[j];
    // The matrix is stored as a packed lower triangle, row by row. The variance of parameter j = 2
    // is at 2 * 3 / 2 + 2 = 5.
    const double v = cov[(int64_t)j * (j + 1) / 2 + j];
    // A missing variance, or one not above singularTol, means the parameter gets no plot. For
    // covariance parameters without refits only the entry after the regular ones passes, and only
    // when the residual is profiled: with nCovParms = 2 that is index 2. In that case n is at most
    // 1.
    q.plotted = !qorIsMissing(v) && v > c->singularTol && (!covariance || p.iterative || (profiled && j == c->nCovParms));
    n += q.plotted;
    // The name walk visits every parameter in order.
    std::memset(q.name, ' ', sizeof q.name);
    q.nameLength = covariance ? CovParmName(c, j, q.name, &st, width) : FixedParmName(c, j, q.name, &st, width);
    // A failed name lookup falls back to a numbered name, "Parm1" or "CovP1" for j = 0.
    if (q.nameLength <= 0) {
      q.nameLength = std::snprintf(q.name, sizeof q.name, "%s%d", covariance ? "CovP" : "Parm", j + 1);
    }
    if (rmseOnly) {
      std::snprintf(q.yvar, sizeof q.yvar, "RMSEPlot");
      q.estimate = rmse;
    } else {
      std::snprintf(q.yvar, sizeof q.yvar, covariance ? "CovP%d" : "Parm%d", j + 1);
      // The first fixed-effect solution passes through nrvReportedResponse, the others are used as
      // they stand. The covariance values come from theta.
      q.estimate = covariance ? c->theta[j] : j == 0 ? nrvReportedResponse(c, c->fixedSolution[0]) : c->fixedSolution[j];
    }
  }
  if (n == 0) return;
  int32_t rows, cols, panels;
  EstimateLayout(n, &rows, &cols, &panels);
  const int32_t capacity = rows * cols;
  VepText* title = Message(p, covariance ? 1086 : 1084);
  VepText* markers = Markers(p);
  const int32_t contentMessage = covariance ? 1090 : 1085;
  int32_t next = 0;  // parameter index where the next panel starts
  if (g->unpack) {
    const int32_t use = rmseOnly ? 2 : covariance ? 1 : 0;
    for (int32_t panel = 0, done = 0; panel < panels; panel++) {
      // The last panel takes the remainder: 7 plots with a capacity of 4 give 4 and then 3.
      const int32_t plots = done + capacity >= n ? n - done : capacity;
      void* group =
          nrvGraphOpenGroup(p.manager, veptxt("InfluenceEstPlot", -1), vepmsgs(337, contentMessage, panel + 1), 1);
      // "next" runs over all parameters and survives from panel to panel, while k counts only
      // graphs drawn. A skipped parameter advances "next" alone and does not use up a place.
      for (int32_t k = 0; k < plots && next < count; next++) {
        const Parameter& q = parms[next];
        if (!q.plotted) continue;
        int32_t len = q.nameLength;
        char name[133];
        std::memcpy(name, q.name, (size_t)len);
        name[len] = 0;
        // The deletion text is built from the name as the walk gave it. Only afterwards is one
        // trailing blank cut off, so the shortening affects just the content text of the graph.
        VepText* deletion = use == 2 ? DeletionText(p, use, nullptr) : DeletionText(p, use, name);
        if (len > 0 && name[len - 1] == ' ') name[--len] = 0;
        NrvGraphDynamic d[16];
        int32_t m = 0;
        d[m++] = nrvDynText("_TITLE", title);
        d[m++] = nrvDynText("_XLABEL", p.xlabel);
        d[m++] = nrvDynText("_SLABEL", p.slabel);
        d[m++] = nrvDynText("_XVAR", veptxt(p.xvar, -1));
        d[m++] = nrvDynDouble("_ESTREF", q.estimate);
        d[m++] = nrvDynText("_YVAR", veptxt(q.yvar, -1));
        d[m++] = nrvDynInt("_INTS", p.ints);
        AddTips(p, d, &m);
        d[m++] = nrvDynText("_MARKERS", markers);
        Graph(p, "InfluenceEstPlot",
              veptxts("%k %k %k", -1, Message(p, 1114), deletion, vepmsgs(337, 1124, q.estimate)),
              veptxt(name, len), "InfluenceEstPlot", d, m);
        k++;
      }
      nrvGraphCloseGroup(group);
      done += plots;
    }
    return;
  }
  VepText* label;
  // The label is the same for every panel, so it is built once. A missing RMSE is shown as 0 in
  // the text, while the reference value sent with the plot stays missing.
  if (rmseOnly)
    label = veptxts("%k %k %k", -1, Message(p, 1114), DeletionText(p, 2, nullptr),
                    vepmsgs(337, 1124, qorIsMissing(rmse) ? 0.0 : rmse));
  else
    label = veptxts("%k %k %k", -1, Message(p, 1106), DeletionText(p, covariance ? 4 : 3, nullptr), vepmsg(337, 1113));
  static const char* const kMake[6] = {"_MAKE1", "_MAKE2", "_MAKE3", "_MAKE4", "_MAKE5", "_MAKE6"};
  static const char* const kYvar[6] = {"_YVAR1", "_YVAR2", "_YVAR3", "_YVAR4", "_YVAR5", "_YVAR6"};
  static const char* const kPnam[6] = {"_PNAM1", "_PNAM2", "_PNAM3", "_PNAM4", "_PNAM5", "_PNAM6"};
  static const char* const kEst[6] = {"_EST1", "_EST2", "_EST3", "_EST4", "_EST5", "_EST6"};
  for (int32_t panel = 0, done = 0; panel < panels; panel++) {
    const int32_t plots = done + capacity >= n ? n - done : capacity;
    // Each place takes four pairs of a name and a value, hence eight entries, and the template has
    // six places.
    ObjectMethodArg slots[8 * 6];
    int32_t s = 0;
    // Places beyond this panel's plots are switched off but still named, as long as a plotted
    // parameter remains. With 8 plots in panels of 4, places 5 and 6 of the first panel get _MAKE
    // 0 while "next" waits at the fifth parameter. The next panel starts there.
    for (int32_t k = 1; k <= 6 && next < count;) {
      const Parameter& q = parms[next];
      if (!q.plotted) {
        next++;
        continue;
      }
      const bool made = k <= plots;
      slots[s++] = vepArgText(VEP_A_DYN_NAME, veptxt(kMake[k - 1], -1));
      slots[s++] = vepArgInt(VEP_A_VALUE, made ? 1 : 0);
      slots[s++] = vepArgText(VEP_A_DYN_NAME, veptxt(kYvar[k - 1], -1));
      slots[s++] = vepArgText(VEP_A_VALUE, made ? veptxt(q.yvar, -1) : veptxt("", 0));
      slots[s++] = vepArgText(VEP_A_DYN_NAME, veptxt(kPnam[k - 1], -1));
      const bool rmseName = rmseOnly;
      slots[s++] = vepArgText(VEP_A_VALUE, !made ? veptxt("", 0) : rmseName ? vepmsg(337, 1102)
                                                                             : veptxt(q.name, q.nameLength));
      slots[s++] = vepArgText(VEP_A_DYN_NAME, veptxt(kEst[k - 1], -1));
      slots[s++] = vepArgDouble(VEP_A_VALUE, made ? q.estimate : qorMissing());
      // Advancing only for a plot that was made leaves the parameter to the following panel.
      if (made) next++;
      k++;
    }
    done += plots;
    if (s == 0) continue;
    NrvGraphDynamic d[24];
    int32_t m = 0;
    d[m++] = nrvDynText("_TITLE", title);
    d[m++] = nrvDynText("_XLABEL", p.xlabel);
    d[m++] = nrvDynText("_SLABEL", p.slabel);
    d[m++] = nrvDynText("_XVAR", veptxt(p.xvar, -1));
    d[m++] = nrvDynInt("_INTS", p.ints);
    d[m++] = nrvDynInt("_SHRINKFONTS", n == 1 ? 0 : 1);
    d[m++] = nrvDynInt("_NROWS", rows);
    d[m++] = nrvDynInt("_NCOLS", cols);
    d[m++] = nrvDynInt("_NPLOTS", plots);
    d[m++] = nrvDynText("_HEIGHT", veptxt(plots == 2 ? "360" : "defaultdesignheight", -1));
    // The collected pairs travel as one entry of the array. With the tips and the markers it holds
    // 19 entries, within its 24.
    d[m++] = nrvDynEntries(slots, s);
    AddTips(p, d, &m);
    d[m++] = nrvDynText("_MARKERS", markers);
    Graph(p, "InfluenceEstPlot", label, vepmsgs(337, contentMessage, panel + 1), "InfluenceEstPanel", d, m);
  }
}

}  // namespace

// Walks the plot requests in order, chooses the axis for each and passes it to the routine of its
// type, all inside one group. It needs the table data that an engine left in keptData, and it
// clears that pointer once it got past the first checks, so the data serve one call.
void InfGraphs(NrvContext* c) {
  InfluenceOptions* o = c->influenceReq;
  const NrvPlotRequest* list = c->plotRequest;
  NrvTableRec* rec = c->tableRec;
  // No Influence table (no set had a usable member): nothing to draw from.
  if (!o || !list || !rec || !rec->manager || !rec->keptData) return;
  if (!nrvGraphsShown()) {
    // Nothing shows the plots: only the note of a distance plot that cannot be drawn.
    for (const NrvGraphRequest* g = list->first; g; g = g->next) {
      // Repeats the test for "w", because the shared state is not set up yet on this path. The
      // message appears only for a distance plot that was requested by name.
      const bool w = o->iterations > 0 || c->residualMethod == 2;
      if (!g->suppressed && g->type == NRV_GRAPH_DISTANCE && !w && g->named) xpmlog(337, 1017);
      // The walk ends after the request marked as last, even if that one still has a successor.
      if (g == list->last) break;
    }
    rec->keptData = nullptr;
    return;
  }
  o->markerLimit = 50;
  Plots p{};
  p.c = c;
  p.o = o;
  p.manager = rec->manager;
  p.kept = rec->keptData;
  const LevelizeClassVar* dep = c->levelizer.responses;
  p.response = dep && dep->hostVar && dep->hostVar->name ? dep->hostVar->name : "";
  p.iterative = o->iterations > 0;
  p.w = p.iterative || c->residualMethod == 2;
  // With refits the RMSE tip is offered for every residualMethod except 0, without them only for
  // 2.
  p.rmse = p.iterative ? c->residualMethod != 0 : c->residualMethod == 2;
  p.ml = c->estMethod == 1;
  void* group = nrvGraphOpenGroup(p.manager, veptxt("InfluencePlots", -1), vepmsg(337, 1040), 0);
  for (const NrvGraphRequest* g = list->first; g; g = g->next) {
    if (!g->suppressed) {
      ChooseAxis(p, g);
      switch (g->type) {
        case NRV_GRAPH_INFL_STAT:
          if (g->unpack) UnpackedPanel(p);
          else PackedPanel(p);
          break;
        case NRV_GRAPH_DISTANCE:
          if (p.w) DistancePlot(p);
          else if (g->named) xpmlog(337, 1017);
          break;
        case NRV_GRAPH_PRESS:
          PressPlot(p);
          break;
        case NRV_GRAPH_INFL_EST: {
          // Bit 64 stands for both kinds of estimates and replaces the other bits by 6. Bit 2
          // selects the fixed effects and bit 4 the covariance parameters, so 6 draws both, and a
          // value with neither bit draws nothing.
          const int32_t selection = g->selection & 64 ? 6 : g->selection;
          if (!(selection & 6)) break;
          // One tip list serves both calls below, since EstimatePlots does not rebuild it.
          BuildTips(p, kEstimates);
          if (selection & 2) EstimatePlots(p, g, false);
          if ((selection & 4) && (p.iterative || c->residualMethod == 2)) EstimatePlots(p, g, true);
          break;
        }
        default:
          break;
      }
    }
    if (g == list->last) break;
  }
  nrvGraphCloseGroup(group);
  rec->keptData = nullptr;
}
