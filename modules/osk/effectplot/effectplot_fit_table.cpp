// The fit table "PhantomFit" of one panel: the predictions of the model over
// the plot points of the kind (a curve, a curve per group, a surface, or the
// cells of CLASS levels), each row bound to the prediction record, the
// point's values and the level texts of the fit-plot record.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/status.h"
#include "qor/vep.h"

using efp::call;
using efp::column;

namespace {

// Everything a table fill binds and walks.
struct Fill {
  // The table's columns are bound to members of this record and of the prediction record. A row is
  // made by changing them and calling emit, so the record must not move until the table is closed.
  OskContext* b;
  ZregGraph* g;
  EffectPlotVars* v;
  void* data = nullptr;
  double xValues[2] = {0, 0};
  // Index of the continuous variable behind each X slot; -1 marks a slot that is not in use.
  int32_t xVars[2] = {-1, -1};
  int32_t responseNumber = 0;
  double one = 1.0;
  double missing = qorMissing();
  // Decides at the end whether the table gets a path. Rows that merely fill up the table are not
  // counted.
  int32_t rowsWithPrediction = 0;

  ObsStatRecord* o() { return &v->predWork.predStats; }
  void emit(bool counts) {
    call(data, VEP_M_EMIT_ROW, 0, nullptr);
    if (counts) rowsWithPrediction++;
  }
  // Writes the value twice, to the bound column and to the model's current observation, so that
  // the row shows the same point the prediction was made for.
  void setX(int32_t slot, double x) {
    xValues[slot] = x;
    efpSetCont(v, xVars[slot], x);
  }
  void predict() { MakePredictions(b, g, v, &v->predWork); }
  // One curve over the X grid.
  void curve(int32_t points, double start, double step) {
    // points counts intervals, so points + 1 values are tried: start 0, step 2.5 and 4 intervals
    // give 0, 2.5, 5, 7.5 and 10. The integer counter ends the loop, so rounding in the running
    // sum cannot add or lose a point. Points without a prediction get no row.
    double at = start;
    for (int32_t i = 0; i <= points; i++, at += step) {
      setX(0, at);
      predict();
      if (!qorIsMissing(o()->predicted)) emit(true);
    }
  }
};

// The message takes the confidence level in percent: alpha 0.05 gives 95.
VepText* limitLabel(int32_t number, double alpha) { return vepmsgs(EFP_CATALOG, number, 100 * (1 - alpha)); }

}  // namespace

// The difference is scaled by the root of the expected count: 12 observed and 9 expected give 3 /
// 3 = 1. With nothing expected, nothing observed is a perfect fit and gives 0, while any other
// count has no finite residual and gives missing.
double efpPearsonResidual(double observed, double expected) {
  if (expected > 0) return (observed - expected) / std::sqrt(expected);
  return observed == 0 ? 0.0 : qorMissing();
}

// Both exits return 0. What tells the driver that there is something to draw is the path slot of
// the panel, which is set here when at least one row holds a prediction.
int32_t FillFitTable(OskContext* b, ZregGraph* g, EffectPlotVars* v, int32_t panelIndex) {
  EffectPlotRequest* r = v->request;
  LevelizeModel* m = v->model;
  LevelizeHandle* h = v->levelize;
  ZregFitPlotInfo* f = g->fitPlotInfo;
  const int32_t kind = f->fitPlotType;
  Fill fill{b, g, v};
  // An alpha of 0 stands for not given. The default must be in place before the limit columns
  // build their labels from it.
  if (g->alpha == 0) g->alpha = 0.05;
  // The panel's observation table, when one was made before this table.
  void* observations = g->path && panelIndex < g->pathCapacity ? g->path[panelIndex] : nullptr;
  ObjectMethodArg c[7] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3),  vepArgCounted(VEP_A_KIND, "data", 4),
                          vepArgObject(VEP_A_CREATED, nullptr),    vepArgObject(VEP_A_SECOND_RESULT, nullptr),
                          vepArgInt(VEP_A_DEFAULT, -1),            vepArgText(VEP_A_NAME, veptxt("PhantomFit", -1)),
                          vepArgText(VEP_A_LABEL, vepmsg(EFP_CATALOG, 570))};
  call(g->classManager, VEP_M_CREATE, 7, c);
  // The new data object comes back in the third argument of the create call. Without it the
  // panel's slot stays as it was.
  fill.data = vepArgObjectOut(c[2]);
  if (!fill.data) {
    ZREG_killNames(g);
    return 0;
  }
  void* data = fill.data;
  // The columns, in their order.
  char name[32];
  int32_t slot = 0;
  // X is taken before Y, so slot 0 is X whatever the variables' order in the model, and the
  // contour loops rely on that. At most two continuous variables get a column, named _XCONT1 and
  // _XCONT2.
  for (int32_t role : {RoleX, RoleY})
    for (int32_t j = 0; j < m->contCount && slot < 2; j++) {
      if (v->roles[j] != role) continue;
      std::snprintf(name, sizeof name, "_XCONT%d", slot + 1);
      column(data, name, efp::varLabel(&m->contVars[j]), &fill.xValues[slot], VEP_COL_DOUBLE);
      fill.xVars[slot++] = j;
    }
  // A text width below 1 means that the plot does not use this text, so the column is left out.
  if (f->classTextWidth >= 1)
    column(data, "_XCLAS", f->xLabel ? f->xLabel : f->xName, f->classText, VEP_COL_FIXED_CHARS, f->classTextWidth);
  if (f->secondTextWidth >= 1)
    column(data, "_YCLAS", f->secondLabel ? f->secondLabel : f->secondName, f->secondText, VEP_COL_FIXED_CHARS,
           f->secondTextWidth);
  if (f->thirdTextWidth >= 1)
    column(data, "_X2CLAS", f->thirdLabel ? f->thirdLabel : f->thirdName, f->thirdText, VEP_COL_FIXED_CHARS,
           f->thirdTextWidth);
  if (f->groupTextWidth >= 1) {
    column(data, "_GROUP", f->groupLabel, f->groupText, VEP_COL_FIXED_CHARS, f->groupTextWidth);
    column(data, "_INDEX", veptxt("Index", -1), &f->groupIndex, VEP_COL_INT32);
  }
  ObsStatRecord* o = fill.o();
  column(data, "_PREDICTED", vepmsg(EFP_CATALOG, 572), &o->predicted, VEP_COL_DOUBLE);
  if (g->showCLI) {
    column(data, "_LCL", limitLabel(573, g->alpha), &o->lcl, VEP_COL_DOUBLE);
    column(data, "_UCL", limitLabel(574, g->alpha), &o->ucl, VEP_COL_DOUBLE);
  }
  if (g->showCLM) {
    column(data, "_LCLM", limitLabel(575, g->alpha), &o->lclm, VEP_COL_DOUBLE);
    column(data, "_UCLM", limitLabel(576, g->alpha), &o->uclm, VEP_COL_DOUBLE);
  }
  fill.responseNumber = g->responseNum;
  column(data, "_RESPONSE_NUM", vepmsg(EFP_CATALOG, 571), &fill.responseNumber, VEP_COL_INT32);
  if (r->obsMode) {
    // The observation table's columns, empty here: both tables of a panel
    // have one column set.
    static char blanks[257];
    // The buffer is static and filled with 256 blanks; the zero behind them comes from static
    // storage. It stands in for the CLASS text of an observation, which a fit row does not have.
    std::memset(blanks, ' ', 256);
    double* none = &fill.missing;
    column(data, "_PREDICTED_OBS", vepmsg(EFP_CATALOG, 572), none, VEP_COL_DOUBLE);
    for (int32_t k = 0; k < slot; k++) {
      const int32_t role = v->roles[fill.xVars[k]];
      VepText* label = efp::varLabel(&m->contVars[fill.xVars[k]]);
      std::snprintf(name, sizeof name, "_X_OBS%d", k + 1);
      column(data, name, label, none, VEP_COL_DOUBLE);
      // The jitter columns appear under the same options that ask for jitter on that axis, so the
      // set of columns changes with the request.
      if ((role == RoleX && r->jitterX != 0) || (role == RoleY && r->jitterY != 0)) {
        std::snprintf(name, sizeof name, "_X_OBS%d_JITTER", k + 1);
        column(data, name, label, none, VEP_COL_DOUBLE);
      }
    }
    column(data, "_OBSNUM", veptxt("Observation", -1), none, VEP_COL_DOUBLE);
    column(data, "_Y_OBS", vepmsg(EFP_CATALOG, 572), none, VEP_COL_DOUBLE);
    // In a contour, Y is itself a continuous variable of the model and its jitter column is the
    // one made in the loop above.
    if (r->jitterY != 0 && kind != EFP_CONTOUR) column(data, "_Y_OBS_JITTER", vepmsg(EFP_CATALOG, 572), none, VEP_COL_DOUBLE);
    // A negative response number is read as the first response. Past the last one resp is null,
    // and varLabel then gives an empty label.
    const int32_t response = g->responseNum < 0 ? 0 : g->responseNum;
    const LevelizeClassVar* resp = response < h->responseCount ? &h->responses[response] : nullptr;
    column(data, "_YVAR_OBS_VALUE", g->responseLabel ? g->responseLabel : efp::varLabel(resp), none, VEP_COL_DOUBLE);
    if (f->classTextWidth >= 1)
      column(data, "_XCLAS_OBS", f->xLabel ? f->xLabel : f->xName, blanks, VEP_COL_FIXED_CHARS, f->classTextWidth);
    if (h->weightVars && h->weightCount > 0) column(data, "_WEIGHT", nullptr, none, VEP_COL_DOUBLE);
    if (h->freqVar) column(data, "_FREQUENCY", nullptr, none, VEP_COL_DOUBLE);
    column(data, "_RESIDUAL", nullptr, none, VEP_COL_DOUBLE);
  }
  if (kind == EFP_MOSAIC) {
    column(data, "_WEIGHT", vepmsg(EFP_CATALOG, 644), &o->weight, VEP_COL_DOUBLE);
    if (r->noObsData) column(data, "_ONE", vepmsg(EFP_CATALOG, 645), &fill.one, VEP_COL_DOUBLE);
    if (r->mosaicKind == 2) column(data, "_RESIDUAL", vepmsg(EFP_CATALOG, 643), &o->student, VEP_COL_DOUBLE);
  }
  // Rows start once the last column is added. The columns read their bound variables at each emit.
  call(data, VEP_M_START_ROWS, 0, nullptr);
  void* path = nullptr;
  void* instance = nullptr;
  {
    // The table is registered before its rows are made, and the call fills in path, which is used
    // at the end. The table stays hidden unless a debug level is set.
    ObjectMethodArg a[5] = {vepArgObject(0, nullptr), vepArgObject(0, data),
                            vepArgText(VEP_A_TEMPLATE, veptxt("Anvo.OSK.Phantom.Table", -1)),
                            vepArgFlag(VEP_A_HIDDEN, r->debugLevel ? 0 : 1), vepArgHandleSlot(VEP_A_OUTPUT_PATH, &path)};
    call(g->classManager, VEP_M_REGISTER, 5, a);
    instance = vepArgObjectOut(a[0]);
  }
  // The point: fixed and panel values of the continuous variables, the
  // current levels of the CLASS variables.
  for (int32_t j = 0; j < m->contCount; j++) {
    // Variables that take no part are set to 0. A PLOTBY variable takes the mean for its panel,
    // and as panels count from 1, panel 3 reads means[2]. The rest take their current AT value;
    // setX later overwrites those on a plotted axis.
    const int32_t role = v->roles[j];
    if (role == RoleNone || role == RoleZero) h->contValues[j] = 0;
    else if (role == RolePlotBy && v->plotByContCount) h->contValues[j] = r->plotByEffect->means[f->panelNumber > 0 ? f->panelNumber - 1 : 0];
    else h->contValues[j] = r->atValues[j].values[r->atValues[j].current];
  }
  // SetLevel moves the indices in v->levelIdx, and this copies them to the handle. It has to run
  // after each move and before the next prediction, or the prediction would belong to the level
  // before.
  auto syncLevels = [&]() {
    for (int32_t j = 0; j < m->classCount; j++) {
      const int32_t role = v->roles[m->contCount + j];
      h->levels[j] = role == RoleNone || role == RoleZero ? 0 : v->levelIdx[j];
    }
  };
  syncLevels();
  const int32_t n = g->gridsize;
  // Two points draw a straight line: X enters linearly and no limits are shown.
  const bool straight = f->linearFit && !g->showCLI && !g->showCLM && (r->meanScale == 0 || v->link == 1);
  const int32_t gridSize = straight ? 1 : n;
  // The flags are characters, where '0' marks a cell without observations. Unless cellObs is set
  // and the flags exist, no cell counts as empty.
  auto cellEmpty = [&]() {
    return r->cellObs && v->cellHasObs && v->cellHasObs[GetLevel(m, v->levelIdx, v->roles)] == '0';
  };
  switch (kind) {
    case EFP_FIT: {
      double start, step;
      int32_t points;
      efpAxisGrid(b, v, fill.xVars[0], gridSize, r->extension, true, &start, &step, &points);
      fill.curve(points, start, step);
      break;
    }
    case EFP_SLICEFIT: {
      double start = 0, step = 0;
      int32_t points = gridSize;
      // With an extension of 0 or more, all groups share one grid, worked out once. A negative one
      // makes the grid depend on the group, so it is worked out inside the loop after the group's
      // levels are set.
      if (r->extension >= 0) efpAxisGrid(b, v, fill.xVars[0], gridSize, r->extension, true, &start, &step, &points);
      int32_t group = 0;
      while (SetLevel(v, v->roles, v->levelIdx, &group, RoleGroup)) {
        syncLevels();
        if (cellEmpty()) continue;
        if (r->extension < 0) efpAxisGrid(b, v, fill.xVars[0], gridSize, r->extension, true, &start, &step, &points);
        fill.curve(points, start, step);
      }
      f->groupCount = group;
      break;
    }
    case EFP_CONTOUR: {
      double xs, xd, ys, yd;
      int32_t px, py;
      // A surface uses the full grid on both axes, even for a linear X. The default of 50 points
      // each gives up to 51 - 1 = 50 steps of X with 50 of Y, or 2500 predictions, if the axis
      // grid keeps that size.
      efpAxisGrid(b, v, fill.xVars[0], n, r->extension, false, &xs, &xd, &px);
      efpAxisGrid(b, v, fill.xVars[1], n, r->extension, false, &ys, &yd, &py);
      double low = DBL_MAX, high = -DBL_MAX;
      double ax = xs;
      for (int32_t i = 0; i <= px; i++, ax += xd) {
        fill.setX(0, ax);
        double ay = ys;
        for (int32_t j = 0; j <= py; j++, ay += yd) {
          fill.setX(1, ay);
          fill.predict();
          ComputePredRange(o, &low, &high, 0);
          if (!qorIsMissing(o->predicted)) fill.emit(true);
        }
      }
      // The colour range of the whole plot in every panel.
      if (!r->contourFill && (v->plotByLevels > 1 || r->contourKind == 1 || r->contourKind == 3) &&
          !qorIsMissing(v->predMin) && !qorIsMissing(v->predMax)) {
        // These rows have no position, so they add no point but stretch the colour range. If this
        // panel reaches from 2 to 5 and the whole plot from 1 to 8, rows with 1 and 8 are added.
        // They are not counted, so they cannot make an empty panel appear.
        fill.xValues[0] = fill.xValues[1] = qorMissing();
        o->observed = o->residual = o->lclm = o->uclm = o->lcl = o->ucl = qorMissing();
        if (low > v->predMin) {
          o->predicted = v->predMin;
          fill.emit(false);
        }
        if (v->predMax > high) {
          o->predicted = v->predMax;
          fill.emit(false);
        }
      }
      break;
    }
    case EFP_BOX:
    case EFP_INTERACTION: {
      f->groupIndex = 0;
      // Clustered boxes need a row for each pair of group and X level, even one without a
      // prediction, so that the clusters keep their places.
      const bool clusterRows = kind == EFP_BOX && r->clusterMode != 0 && r->sliceEffect;
      int32_t group = 0;
      while (SetLevel(v, v->roles, v->levelIdx, &group, RoleGroup)) {
        int32_t xl = 0;
        while (SetLevel(v, v->roles, v->levelIdx, &xl, RoleX)) {
          syncLevels();
          if (!cellEmpty()) {
            fill.predict();
            const bool has = !qorIsMissing(o->predicted);
            if (has || clusterRows) fill.emit(has);
          } else if (clusterRows) {
            // The prediction record still holds the values of the cell before, so they are set to
            // missing for the filler row.
            o->observed = o->predicted = o->residual = o->lclm = o->uclm = o->lcl = o->ucl = qorMissing();
            fill.emit(false);
          }
        }
      }
      f->groupCount = f->groupIndex;
      break;
    }
    case EFP_MOSAIC: {
      // The driver makes no range pass for a mosaic, so the range is gathered here, starting from
      // reversed limits.
      v->predMin = DBL_MAX;
      v->predMax = -DBL_MAX;
      int32_t xl = 0;
      while (SetLevel(v, v->roles, v->levelIdx, &xl, RoleX)) {
        int32_t yl = 0;
        while (SetLevel(v, v->roles, v->levelIdx, &yl, RoleY)) {
          int32_t zl = 0;
          while (SetLevel(v, v->roles, v->levelIdx, &zl, RoleX3)) {
            syncLevels();
            // The cell number counts the first variable fastest. With level 1 of 3 and level 2 of
            // 4 it is 1 + 3 * 2 = 7. mosaicFit and mosaicObs are read with this number.
            int32_t cell = 0, weight = 1;
            for (int32_t j = 0; j < m->classCount; j++) {
              const int32_t role = v->roles[m->contCount + j];
              if (role == RoleX || role == RoleY || role == RoleX3) {
                cell += weight * v->levelIdx[j];
                weight *= m->classVars[j].levelCount;
              }
            }
            const double counted = v->mosaicFit ? v->mosaicFit[cell] : 1.0;
            // The added amount widens the tile alone; the expected count below is built from
            // counted without it.
            o->weight = counted + (r->mosaicCellAdd > 0 ? r->mosaicCellAdd : 0);
            if (r->cellObs && (counted == 0 || cellEmpty())) {
              o->predicted = o->student = qorMissing();
            } else {
              fill.predict();
            }
            if (!qorIsMissing(o->predicted)) {
              if (r->mosaicKind == 2) {
                // The prediction is a share of the cell's count: 0.3 of 30 gives 9 expected, and
                // 12 observed then give a residual of 1.
                const double expected = o->predicted * counted;
                const double observed = v->mosaicObs ? v->mosaicObs[cell] : 0;
                double res = efpPearsonResidual(observed, expected);
                if (!qorIsMissing(res)) {
                  v->predMin = std::fmin(v->predMin, res);
                  v->predMax = std::fmax(v->predMax, res);
                  // The range above has already taken the true residual. One below the threshold
                  // is shown as 0, so with a threshold of 2 a residual of 1 becomes 0 but still
                  // counts for the range.
                  if (r->residThresholdOn && std::fabs(res) < r->residThreshold) res = 0;
                }
                o->student = res;
              } else {
                v->predMin = std::fmin(v->predMin, o->predicted);
                v->predMax = std::fmax(v->predMax, o->predicted);
              }
            }
            // Each cell gets its row, so the mosaic has no holes, but a cell without a prediction
            // does not count towards drawing the table.
            fill.emit(!qorIsMissing(o->predicted));
          }
        }
      }
      break;
    }
    default: break;
  }
  call(data, VEP_M_CLOSE, 0, nullptr);
  {
    ObjectMethodArg a[1] = {vepArgObject(0, instance)};
    call(g->classManager, VEP_M_RELEASE, 1, a);
  }
  // Without any prediction the slot is left alone, so an observation table already there remains
  // the panel's content.
  if (fill.rowsWithPrediction > 0) {
    if (observations) {
      // Both tables of the panel under one path.
      void* both[2] = {observations, path};
      // The slot holds one path, so the two tables are put into a container and its path replaces
      // that of the fit table.
      void* out = nullptr;
      ObjectMethodArg a[3] = {vepArgText(VEP_A_NAME, veptxt("PhantomAll", -1)), vepArgList(VEP_A_DATA_OBJECTS, 2, both),
                              vepArgHandleSlot(VEP_A_OUTPUT_PATH, &out)};
      call(g->classManager, VEP_M_CONTAINER, 3, a);
      path = out;
    }
    ZREG_setPath(g, path, panelIndex);
  }
  ZREG_killNames(g);
  return 0;
}
