// The control and analysis-of-means plots: each level's LS-mean against a
// center line with step-wise decision limits; a mean outside its limits
// differs significantly from the center (the control's mean, or the overall
// center for ANOM).
#include <cmath>
#include <cstring>

#include "lsm_plot_common.h"
#include "qor/status.h"

namespace lsmplot {

namespace {
// Turns LS-means and the limits of their differences into decision limits around one center.
// ControlPlot settles the center and which limit sides occur, then binds table columns to a few
// reused cells, so each row is written by changing the cells and emitting. The graph is created
// last, from the closed table.
bool Present(double v) { return !std::isnan(v); }
}  // namespace

int32_t ControlPlot(State* s) {
  LsmGraphRequest* r = s->req;
  const bool control = s->kind == kControl;
  const int32_t n = r->levelCount;
  // No level has index -1, so an analysis of means draws them all, while a control is left out
  // because it is the center.
  const int32_t skip = control ? r->controlLevel : -1;
  const double* est = s->est;
  const double* lim = s->lim;
  const LsmLevelLabel* lab = r->levelLabels;
  const double M = qorMissing();

  // Step 1: the center.
  double center = M;
  if (control) {
    center = est[r->controlLevel];
  } else if (r->anomCenter) {
    center = *r->anomCenter;
  } else {
    for (int32_t i = 0; i < n; i++)
      if (Present(est[i]) && Present(lim[2 * i]) && Present(lim[2 * i + 1])) {
        // The middle of the limits is the level's difference from the center, so subtracting it
        // from the mean gives the center back: mean 12 with limits 1 and 5 gives 12 - 3 = 9. The
        // first level with a mean and both limits decides.
        center = est[i] - (lim[2 * i] + lim[2 * i + 1]) / 2;
        break;
      }
  }
  // Leaves before the table is opened. A missing control mean ends here too, as do one-sided
  // limits without a given center.
  if (!Present(center)) return LSMGR_NO_CENTER;

  VepText* response = r->responseLabel && vepslen(r->responseLabel) > 0 ? r->responseLabel : r->responseName;
  if (!response) response = veptxt("", 0);
  VepText* effect = r->effectLabel ? r->effectLabel : veptxt("", 0);
  const LsmLevelLabel* cl = control ? &lab[r->controlLevel] : nullptr;
  // Step 2: the texts.
  VepText *title = nullptr, *description = nullptr, *reference = nullptr;
  if (!r->dataOnly) {
    const bool adjusted = r->method != -6 && s->adjustName;
    if (control) {
      title = adjusted ? vepmsgs(kCatalog, 233, s->adjustName) : vepmsg(kCatalog, 234);
      description = adjusted ? vepmsgs(kCatalog, 278, r->alpha, response, (int)cl->length, cl->text, effect, s->adjustName)
                             : vepmsgs(kCatalog, 279, r->alpha, response, (int)cl->length, cl->text, effect);
      reference = vepmsgs(kCatalog, 237, center, (int)cl->length, cl->text);
    } else {
      title = adjusted ? vepmsgs(kCatalog, 230, s->adjustName) : vepmsg(kCatalog, 231);
      description = adjusted ? vepmsgs(kCatalog, 276, r->alpha, response, effect, s->adjustName)
                             : vepmsgs(kCatalog, 277, r->alpha, response, effect);
      reference = vepmsgs(kCatalog, 204, center);
    }
  }
  // Step 3: which kinds of limits occur.
  bool anyLower = false, anyUpper = false;
  int32_t usable = 0, only = -1;
  // Needs its own pass before any row is written, because limitsOf treats a side that is missing
  // everywhere differently from one missing for a single level.
  for (int32_t i = 0; i < n; i++) {
    if (i == skip || !Present(est[i])) continue;
    usable++;
    only = i;
    if (!anyLower && Present(lim[2 * i])) anyLower = true;
    if (!anyUpper && Present(lim[2 * i + 1])) anyUpper = true;
  }

  double* row = static_cast<double*>(Alloc(s, 8 * (int64_t)sizeof(double)));
  s->row = row;
  for (int k = 0; k < 8; k++) row[k] = M;
  double& position = row[0];
  double& mean = row[1];
  double& ldl = row[2];
  double& udl = row[3];
  // Starts at 1 so the level cell has a width even when the labels are empty.
  int64_t longest = 1;
  for (int32_t i = 0; i < n; i++)
    if (i != skip && lab[i].length > longest) longest = lab[i].length;
  char* level = static_cast<char*>(Alloc(s, longest));
  PutBytes(level, (int32_t)longest, nullptr, 0);

  Table t{r->outputParent, nullptr, nullptr};
  SetUpTable(&t, control ? 218 : 220, control ? "ControlPlotData" : "AnomPlotData");
  AddColumn(&t, 2, 0, &position, 221, nullptr, "Position");
  VepText* levelLabel = r->variableLabels && r->levelAxisLabel ? r->levelAxisLabel : effect;
  AddColumn(&t, 0, (int32_t)longest, level, 0, levelLabel, "Level");
  AddColumn(&t, 2, 0, &mean, 223, nullptr, "Mean");
  AddColumn(&t, 2, 0, &ldl, 224, nullptr, "LDL");
  AddColumn(&t, 2, 0, &udl, 225, nullptr, "UDL");
  OutTable(&t, control ? "Anvo.Graphics.Phantom.ControlPlotData" : "Anvo.Graphics.Phantom.AnomPlotData",
           &r->dataObject);

  auto limitsOf = [&](int32_t i) {
    const double lower = lim[2 * i], upper = lim[2 * i + 1];
    const double m = est[i];
    // The sides cross over: the upper limit of the difference gives the lower decision limit. Mean
    // 12 with limits 1 and 5 around center 9 gives 7 and 11, and 12 lies above 11 just as 0 lies
    // below 1. A side that no level has collapses onto the center.
    ldl = !anyUpper ? center : Present(upper) ? m - upper : M;
    udl = !anyLower ? center : Present(lower) ? m - lower : M;
  };
  int32_t rows = 0;
  double previous = 0;
  // Step 4: one comparison still gets a band of width: a leading row at 0.
  if (control && usable == 1) {
    position = 0;
    mean = est[only];
    limitsOf(only);
    PutBytes(level, (int32_t)longest, nullptr, 0);
    EmitRow(&t);
    rows++;
    // Puts the real row at 1.5, after the unlabelled one at 0 with the same mean and limits.
    previous = 0.5;
  }
  for (int32_t i = 0; i < n; i++) {
    if (i == skip || !Present(est[i])) continue;
    PutBytes(level, (int32_t)longest, lab[i].text, lab[i].length);
    mean = est[i];
    limitsOf(i);
    // Counts written rows, not levels, so skipped levels leave no gap on the axis.
    position = previous + 1;
    previous = position;
    EmitRow(&t);
    rows++;
  }
  CloseTable(&t);

  // Step 7.
  if (!control && rows < 2) {
    if (!r->dataOnly) xpmlog(kCatalog, 240, effect);
    return LSMGR_DONE;
  }
  // The title, description and reference texts are still null in this mode, so it must leave
  // before they are used.
  if (r->dataOnly) return LSMGR_DONE;
  if (rows == 0) {
    xpmlog(kCatalog, 241, effect);
    return LSMGR_DONE;
  }
  const double level1 = (1 - r->alpha) * 100;
  // Two-sided, one-sided or no limits choose the text; alpha 0.05 gives a level of 95.
  VepText* clstr = anyLower && anyUpper ? vepmsgs(kCatalog, 275, level1)
                   : anyLower || anyUpper ? vepmsgs(kCatalog, 274, level1)
                                          : veptxt("", 0);
  VepText* slabel =
      r->responseLabel && r->responseName && vepslen(r->responseLabel) > vepslen(r->responseName) ? r->responseName
                                                                                                  : s->yText;
  // The LDL label depends on anyUpper and the UDL label on anyLower, matching the crossover in
  // limitsOf. The count passed to CreateGraph must follow this array's length.
  const Dyn dyn[] = {
      DynText("_Title", title),
      DynDouble("_reference", center),
      DynText("_Ylabel", s->yText),
      DynText("_Slabel", slabel),
      DynText("_refstr", reference),
      DynText("_clstr", clstr),
      DynText("_LDLlabel", veptxt(anyUpper ? "'LDL'" : "", -1)),
      DynText("_UDLlabel", veptxt(anyLower ? "'UDL'" : "", -1)),
  };
  CreateGraph(s, control ? "ControlPlot" : "AnomPlot", description,
              vepmsgs(kCatalog, control ? 262 : 263, effect), &r->dataObject, dyn, 8);
  return LSMGR_DONE;
}

}  // namespace lsmplot
