// The residual panels of one kind of predicted values (0 marginal, 1
// conditional): the "ResidualPlots" group with the kept data table
// "Residuals" filled by the observation pass, and after the pass one panel
// per requested residual type, or its cells as separate graphs.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "inference/nrv_fit_criteria.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_model.h"
#include "qor/dataset.h"
#include "qor/mempool.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "residuals/nrv_graph_protocol.h"
#include "residuals/nrv_residual_plots.h"
#include "state/nrv_context.h"
#include "state/nrv_levelizer.h"
#include "state/nrv_plots.h"

namespace {

// The state of one call of the predicted-values step, between the pass's
// three calls; it lives in the table record's graph work area.
struct PanelState {
  void* group;       // "ResidualPlots"
  int32_t kind;
  // Set from the requests before the table is defined. The same flags decide which optional
  // columns exist and which residuals enter the inset sums, so they must not change between the
  // open and close calls.
  int32_t panelStudent, panelPearson, panelScaled;
  // These fields double as column storage: the open step hands their addresses to the table, and
  // each row overwrites them before nrvtput. The state must therefore stay at one address until
  // the table is closed.
  double subject, observed, predM, raw, student, pearson, pred, scaled;
  int64_t observation;
  // The ID variables of the "L" columns and their values of the current observation.
  QorReadGroup* idGroup;
  // One packed buffer, with the values lying end to end in column order.
  char* idValues;
  QorVarDesc idVars[5];
};

// The "L" columns: the first five ID variables, read into one buffer.
void DefineIdColumns(NrvContext* c, PanelState* s) {
  // Either all chosen ID columns are defined or none: both failure returns come before the first
  // ADD_COLUMN call and leave idGroup null, which also turns off the ID read in the row step.
  QorDataSet* input = nrvInputDataSet(&c->levelizer);
  if (!c->haveId || c->idVarCount <= 0 || !c->idVars || !input) return;
  NrvTableRec* rec = c->tableRec;
  // ID variables past the fifth are ignored; idVars has room for five.
  const int32_t k = c->idVarCount < 5 ? c->idVarCount : 5;
  int64_t total = 0;
  for (int32_t i = 0; i < k; i++) {
    xvnamei(&s->idVars[i]);
    if (xvname(input, c->idVars[i], &s->idVars[i]) != 0) return;
    // Sizes the buffer with the same widths the second loop steps by. A numeric variable followed
    // by a character one of length 12 gives 8 + 12 = 20, at offsets 0 and 8. The two loops must
    // agree, or values would overlap or run past the end.
    total += s->idVars[i].type == QOR_VAR_NUMERIC ? 8 : s->idVars[i].length;
  }
  s->idValues = static_cast<char*>(rec->pool->allocate(rec->pool, total + 8, QOR_ALLOC_ZERO));
  if (!s->idValues) qorOutOfMemory();
  if (xvgeti(input, k, &s->idGroup) != 0 || !s->idGroup) {
    s->idGroup = nullptr;
    return;
  }
  int64_t at = 0;
  for (int32_t i = 0; i < k; i++) {
    const QorVarDesc& d = s->idVars[i];
    const bool numeric = d.type == QOR_VAR_NUMERIC;
    const int64_t len = numeric ? 8 : d.length;
    // The group item and the column's BOUND argument below get the same address, so a value read
    // for the observation is the one the column shows.
    xvgetd(s->idGroup, c->idVars[i], 0, s->idValues + at, 8, len, 0, 0);
    char name[8];
    std::snprintf(name, sizeof name, "L%d", i + 1);
    ObjectMethodArg a[7];
    int32_t n = 0;
    a[n++] = vepArgVariable(VEP_A_VARIABLE, &d);
    a[n++] = vepArgAddress(VEP_A_BOUND, s->idValues + at);
    a[n++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
    if (numeric) {
      // Only numeric columns get a label and a width or numeric kind here; a character column
      // passes just the variable, address and name. At most six of the seven argument slots are
      // filled.
      a[n++] = vepArgText(VEP_A_LABEL, veptxt(d.name, d.nameLength));
      if (d.formatNameLength > 0) {
        a[n++] = vepArgInt(VEP_A_WIDTH, d.formatWidth);
        a[n++] = vepArgInt(VEP_A_DECIMALS, d.formatDecimals);
      } else {
        a[n++] = vepArgInt(VEP_A_NUMERIC_KIND, 5);
      }
    }
    nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, n, a);
    at += len;
  }
  xvgete(s->idGroup);
}

// This index order (raw, studentized, Pearson, scaled) is shared by the name tables, the message
// tables and the inset accumulator, so a new type needs a matching entry in each.
const char* const kResidualName[4] = {"Raw", "Studentized", "Pearson", "Scaled"};
const char* const kPanelName[4] = {"ResidualPanel", "StudentPanel", "PearsonPanel", "VCIRYPanel"};
const char* const kByPredName[4] = {"ResidualByPredicted", "StudentByPredicted", "PearsonByPredicted",
                                    "ScaledByPredicted"};
const char* const kHistName[4] = {"ResidualHistogram", "StudentHistogram", "PearsonHistogram", "ScaledHistogram"};
const char* const kQQName[4] = {"ResidualQQplot", "StudentQQplot", "PearsonQQplot", "ScaledQQplot"};
const char* const kBoxName[4] = {"ResidualBoxplot", "StudentBoxplot", "PearsonBoxplot", "ScaledBoxplot"};

// Title and label messages by residual index; kind 0 and kind 1 (the scaled
// residuals are marginal only).
struct Messages {
  // Indexed by kind. For example, kPanelTitle[1].m[1] is 1177, the studentized panel of the
  // conditional kind.
  int32_t m[2];
};
const Messages kPanelTitle[4] = {{{1174, 1175}}, {{1176, 1177}}, {{1178, 1179}}, {{1180, 1180}}};
const Messages kPanelLabel[4] = {{{1138, 1137}}, {{1140, 1139}}, {{1142, 1141}}, {{1143, 1143}}};
const Messages kByPredTitle[4] = {{{1050, 1051}}, {{1052, 1053}}, {{1056, 1057}}, {{1058, 1058}}};
const Messages kByPredLabel[4] = {{{1146, 1145}}, {{1148, 1147}}, {{1150, 1149}}, {{1151, 1151}}};
const Messages kHistTitle[4] = {{{1067, 1068}}, {{1069, 1070}}, {{1182, 1183}}, {{1184, 1184}}};
const Messages kHistLabel[4] = {{{1153, 1152}}, {{1155, 1154}}, {{1157, 1156}}, {{1158, 1158}}};
// The zeros are never used: the raw Q-Q title is built in the close step from two messages of set
// 839.
const Messages kQQTitle[4] = {{{0, 0}}, {{1073, 1074}}, {{1185, 1186}}, {{1187, 1187}}};
const Messages kQQLabel[4] = {{{1161, 1160}}, {{1163, 1162}}, {{1165, 1164}}, {{1166, 1166}}};
const Messages kBoxTitle[4] = {{{1174, 1175}}, {{1176, 1177}}, {{1178, 1179}}, {{1190, 1190}}};
const Messages kBoxLabel[4] = {{{1168, 1167}}, {{1170, 1169}}, {{1172, 1171}}, {{1173, 1173}}};

// Null before the open step has stored a state and again after the close step has cleared it; the
// row and close steps then do nothing.
PanelState* StateOf(NrvContext* c) {
  return c->tableRec ? static_cast<PanelState*>(c->tableRec->graphWork[0]) : nullptr;
}

// Which residual types the requests of this kind ask panels for.
void PanelRequests(NrvContext* c, int32_t kind, PanelState* s) {
  const NrvPlotRequest* list = c->plotRequest;
  if (!list || list->count == 0) return;
  // Requests number the kinds from 1, the calls from 0. Scaled requests are matched on the call's
  // kind alone, whatever their own kind field holds.
  const int32_t side = kind == 0 ? 1 : 2;
  for (const NrvGraphRequest* g = list->first; g; g = g->next) {
    if (!g->suppressed) {
      if (g->type == NRV_GRAPH_STUDENT && g->kind == side) s->panelStudent = 1;
      if (g->type == NRV_GRAPH_PEARSON && g->kind == side) s->panelPearson = 1;
      if (g->type == NRV_GRAPH_SCALED && kind == 0) s->panelScaled = 1;
    }
    // The list ends at its last member, even if that node's next pointer is not null. The close
    // step walks it in the same way.
    if (g == list->last) break;
  }
}

// d of the criteria: the counted covariance parameters, and the fixed-effect
// df outside REML.
double ParameterCount(NrvContext* c) {
  // With estMethod 0 the covariance parameters alone count. Otherwise each effect's df is
  // truncated before it is added, so 3 parameters with df 1 and 2.7 give 3 + 1 + 2 = 6.
  double d = c->numCovParmsIC;
  if (c->estMethod == 0) return d;
  const LevelizeModel* fm = c->levelizer.model;
  if (fm && c->effectDf)
    for (int32_t e = 0; e < fm->effectCount; ++e) d += std::trunc(c->effectDf[e]);
  return d;
}

// Takes the first usable source: more than one subject, then the column count of the first random
// effect, then nstar, and finally 1. A model with nSubjects 1 whose first random effect has 12
// columns counts 12.
double SubjectCount(NrvContext* c) {
  if (c->nSubjects > 1) return c->nSubjects;
  const LevelizeModel* rm = c->randomModel;
  if (rm && rm->effectCount > 0) return rm->effects[0].columnCount;
  return c->nstar > 0 ? c->nstar : 1;
}

}  // namespace

// Each residual type owns five consecutive doubles: count, minimum, maximum, sum and sum of
// squares. Index 3 uses slots 15 to 19, so the array needs 20 doubles, zeroed before the first
// row. Missing values leave even the count unchanged.
extern "C" void AddStats(double* acc, int32_t i, double x) {
  if (qorIsMissing(x)) return;
  double* r = acc + 5 * i;
  r[0] += 1;
  r[3] += x;
  r[4] += x * x;
  // The first value sets both extremes; comparing with the initial zeros would give a minimum of 0
  // for all-positive data.
  if (r[0] == 1) {
    r[1] = r[2] = x;
  } else {
    r[1] = x < r[1] ? x : r[1];
    r[2] = x > r[2] ? x : r[2];
  }
}

// Turns the sums into count, minimum, mean, maximum and standard deviation, an order that differs
// from the accumulator's. With boxFlag set, the statistics stay missing and the graph is drawn
// even without data.
extern "C" void nrvInsetStatistics(const double* acc, int32_t i, int32_t boxFlag, double tol, double out[5],
                                   int32_t* draw) {
  for (int k = 0; k < 5; k++) out[k] = qorMissing();
  *draw = 1;
  if (boxFlag) return;
  const double* r = acc ? acc + 5 * i : nullptr;
  const double n = r ? r[0] : 0;
  // A null accumulator counts as zero observations, so the graph is dropped, and the division
  // below is never reached with n = 0.
  if (!(n > tol)) {
    *draw = 0;
    return;
  }
  const double mean = r[3] / n;
  out[0] = n;
  out[1] = r[1];
  out[2] = mean;
  out[3] = r[2];
  if (n > 1) {
    // Variance from the running sums. Residuals -1, 0 and 4 have sum 3 and sum of squares 17, so
    // the mean is 1 and q = (17 - 3) / 2 = 7. Rounding can push q slightly below zero for nearly
    // equal values; the deviation is then missing instead of a NaN from sqrt.
    const double q = (r[4] - n * mean * mean) / (n - 1);
    out[4] = q < 0 ? qorMissing() : std::sqrt(q);
  } else {
    out[4] = 0;
  }
}

void nrvOpenResidualPanels(NrvContext* c, int32_t kind, double* inset) {
  (void)inset;
  NrvTableRec* rec = c->tableRec;
  if (!rec || !rec->manager || !rec->pool) return;
  // Zeroed memory matters: the request flags and idGroup are set only when they apply and are
  // otherwise read as 0 and null.
  PanelState* s = static_cast<PanelState*>(rec->pool->allocate(rec->pool, sizeof(PanelState), QOR_ALLOC_ZERO));
  if (!s) qorOutOfMemory();
  rec->graphWork[0] = s;
  s->kind = kind;
  // Must precede the column definitions, which test the flags.
  PanelRequests(c, kind, s);
  // 1. The group of every graph of this call.
  s->group = nrvGraphOpenGroup(rec->manager, veptxt("ResidualPlots", -1), vepmsg(337, kind == 0 ? 1035 : 1036), 0);
  // 2. The kept data table.
  nrvtsu(rec, "Residuals", 9, "Residuals", 0);
  nrvtad(rec, &s->subject, 242, "Subject");
  nrvtal(rec, &s->observation, c->plotRequest && c->plotRequest->obsno ? 1046 : 319, "Observation");
  nrvtad(rec, &s->observed, 271, "Observed");
  nrvtad(rec, &s->predM, 280, "PredM");
  nrvtad(rec, &s->raw, 277, "Raw");
  if (s->panelStudent) nrvtad(rec, &s->student, 277, "Studentized");
  if (s->panelPearson) nrvtad(rec, &s->pearson, 277, "Pearson");
  // The marginal kind has no Pred column; its predicted value goes into PredM, and the graphs name
  // their column accordingly.
  if (kind == 1) nrvtad(rec, &s->pred, 272, "Pred");
  if (s->panelScaled) nrvtad(rec, &s->scaled, 277, "Scaled");
  DefineIdColumns(c, s);
  nrvtini(rec);
  rec->keptData = nullptr;
  nrvGraphKeepTable(rec, "Anvo.Norva.Phantom.Residuals");
}

void nrvResidualPanelRow(NrvContext* c, int32_t kind, const NrvResidualRow* row, double* inset) {
  PanelState* s = StateOf(c);
  if (!s) return;
  s->subject = row->subject;
  s->observation = row->observation;
  s->observed = row->observed;
  s->raw = row->resid;
  s->student = row->student;
  s->pearson = row->pearson;
  s->scaled = row->scaled;
  s->pred = row->pred;
  // The marginal predicted value is the observed value less the raw residual
  // of the marginal kind; the conditional kind carries it beside its own.
  s->predM = kind == 0 ? row->pred : row->predM;
  // The ID values must be in the buffer before nrvtput writes the row.
  if (s->idGroup) xyvget(s->idGroup, nullptr);
  nrvtput(c->tableRec);
  if (inset) {
    // Raw residuals are always summed; the others only if a panel asked for them.
    AddStats(inset, 0, row->resid);
    if (s->panelStudent) AddStats(inset, 1, row->student);
    if (s->panelPearson) AddStats(inset, 2, row->pearson);
    if (s->panelScaled) AddStats(inset, 3, row->scaled);
  }
}

void nrvCloseResidualPanels(NrvContext* c, int32_t kind, double* inset) {
  PanelState* s = StateOf(c);
  if (!s) return;
  NrvTableRec* rec = c->tableRec;
  // 3. The table's data stay for the graphs.
  nrvtcls(rec);
  void* kept = rec->keptData;
  // 4. The criteria of the inset.
  NrvFitCriteria fc;
  fc.neg2LogLike = fc.aic = fc.aicc = fc.bic = qorMissing();
  // Computed once and shared by all panels of the call. Without an inset array the four criteria
  // stay missing.
  if (inset) nrvFitCriteria(c->objective, c->nstar, ParameterCount(c), SubjectCount(c), &fc);
  const LevelizeClassVar* dep = c->levelizer.responses;
  const char* response = dep && dep->hostVar && dep->hostVar->name ? dep->hostVar->name : "";
  // 5. The requests of this kind.
  const NrvPlotRequest* list = c->plotRequest;
  const int32_t side = kind == 0 ? 1 : 2;
  for (const NrvGraphRequest* g = list ? list->first : nullptr; g; g = g->next) {
    // Stays -1 for a suppressed request or one of another kind or type. Such requests still reach
    // the test for the last node at the bottom of the loop, which a continue would skip.
    int32_t i = -1;
    if (!g->suppressed) {
      if (g->kind == side && g->type == NRV_GRAPH_RESIDUAL) i = 0;
      else if (g->kind == side && g->type == NRV_GRAPH_STUDENT) i = 1;
      else if (g->kind == side && g->type == NRV_GRAPH_PEARSON) i = 2;
      else if (g->type == NRV_GRAPH_SCALED && kind == 0) i = 3;
    }
    if (i >= 0) {
      // 6. The inset.
      double st[5];
      int32_t draw = 1;
      nrvInsetStatistics(inset, i, g->box, c->singularTol, st, &draw);
      if (draw) {
        // 7. The residual's name; titles name the response.
        VepText* residual = veptxt(kResidualName[i], -1);
        VepText* label277 = vepmsg(0, 277);
        const int32_t k = kind;
        NrvGraphDynamic d[14];
        if (!g->unpack) {
          // 8. One panel.
          d[0] = nrvDynText("_TITLE", vepmsgs(337, kPanelTitle[i].m[k], response));
          d[1] = nrvDynText("_LABEL", label277);
          d[2] = nrvDynText("_RESIDUAL", residual);
          d[3] = nrvDynText("_PREDICTED", veptxt(kind == 1 ? "Pred" : "PredM", -1));
          d[4] = nrvDynDouble("_N", st[0]);
          d[5] = nrvDynDouble("_MIN", st[1]);
          d[6] = nrvDynDouble("_MEAN", st[2]);
          d[7] = nrvDynDouble("_MAX", st[3]);
          d[8] = nrvDynDouble("_STD", st[4]);
          d[9] = nrvDynDouble("_OBJ", fc.neg2LogLike);
          d[10] = nrvDynDouble("_AIC", fc.aic);
          d[11] = nrvDynDouble("_AICC", fc.aicc);
          d[12] = nrvDynDouble("_BIC", fc.bic);
          d[13] = nrvDynInt("_BOX", g->box ? 1 : 0);
          VepText* label = veptxts("%k %k", -1, vepmsgs(337, kPanelLabel[i].m[k], response),
                                   vepmsg(337, g->box ? 1144 : 1181));
          nrvGraphCreate(rec->manager, veptxt(kPanelName[i], -1), label, vepmsg(0, 1021 + i),
                         "Anvo.Norva.Graphics.ResidualPanel", &kept, d, 14, 0);
        } else {
          // 9. The cells as graphs of their own group.
          void* cells = nrvGraphOpenGroup(rec->manager, veptxt(kPanelName[i], -1), vepmsg(337, 1021 + i), 1);
          d[0] = nrvDynText("_TITLE", vepmsgs(337, kByPredTitle[i].m[k], response));
          d[1] = nrvDynText("_RESIDUAL", residual);
          d[2] = nrvDynText("_PREDICTED", veptxt(kind == 1 ? "Pred" : "PredM", -1));
          nrvGraphCreate(rec->manager, veptxt(kByPredName[i], -1), vepmsgs(337, kByPredLabel[i].m[k], response),
                         vepmsg(337, 1026), "Anvo.Norva.Graphics.ResidualByPredicted", &kept, d, 3, 0);
          // The dynamics array is reused from graph to graph: d[1] still holds the residual name,
          // while d[2] changes from the predicted column to the label. The box plot passes only
          // the first two entries.
          d[0] = nrvDynText("_TITLE", vepmsgs(337, kHistTitle[i].m[k], response));
          d[2] = nrvDynText("_LABEL", label277);
          nrvGraphCreate(rec->manager, veptxt(kHistName[i], -1),
                         veptxts("%k %k", -1, vepmsgs(337, kHistLabel[i].m[k], response), vepmsg(337, 1159)),
                         vepmsg(337, 1027), "Anvo.Norva.Graphics.ResidualHistogram", &kept, d, 3, 0);
          VepText* qqTitle = i == 0 ? veptxts("%k %k", -1, vepmsg(839, 1013),
                                              vepmsgs(839, kind == 0 ? 1267 : 1261, response))
                                    : vepmsgs(337, kQQTitle[i].m[k], response);
          d[0] = nrvDynText("_TITLE", qqTitle);
          nrvGraphCreate(rec->manager, veptxt(kQQName[i], -1), vepmsgs(337, kQQLabel[i].m[k], response),
                         vepmsg(337, 1028), "Anvo.Norva.Graphics.ResidualQQ", &kept, d, 3, 0);
          if (g->box) {
            d[0] = nrvDynText("_TITLE", vepmsgs(337, kBoxTitle[i].m[k], response));
            nrvGraphCreate(rec->manager, veptxt(kBoxName[i], -1), vepmsgs(337, kBoxLabel[i].m[k], response),
                           vepmsg(337, 1029), "Anvo.Norva.Graphics.ResidualBoxplot", &kept, d, 2, 0);
          }
          nrvGraphCloseGroup(cells);
        }
      }
    }
    if (list && g == list->last) break;
  }
  // 10. The group of the call.
  nrvGraphCloseGroup(s->group);
  // Cleared before the state is freed, so that StateOf cannot return a dangling pointer to a later
  // call.
  rec->graphWork[0] = nullptr;
  rec->keptData = nullptr;
  rec->pool->free(rec->pool, s, sizeof(PanelState), 0);
}
