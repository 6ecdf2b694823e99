// The numbered labels and titles of the residual plots. A plot's label
// message is its base number (by plot and family) plus 3 for a marginal
// request, plus 1 in the label form and 2 on the mean scale; the titles
// have numbers of their own.
#include "graphics/tvl_graphics.h"

#include "qor/services.h"
#include "qor/vep.h"
#include "state/tvl_state.h"

namespace {

const int32_t kLabelBase[5][3] = {
    {1159, 1165, 1171},  // panel
    {1179, 1185, 1191},  // by predicted
    {1199, 1205, 1211},  // histogram
    {1219, 1225, 1231},  // quantile plot
    {1239, 1245, 1251},  // box plot
};

VepText* joined(VepText* a, VepText* b) { return veptxts("%k %k", -1, a, b); }

}  // namespace

TvlPlotTexts tvlResidualPlotTexts(TvlPlotKind plot, TvlPlotTextCase c, const char* response) {
  const int32_t base = kLabelBase[plot][c.family] + (c.conditional ? 0 : 3);
  const bool byPredicted = plot == TVL_PLOT_BY_PREDICTED;
  TvlPlotTexts t;
  if (c.meanScale || c.labelForm) {
    t.label = vepmsgs(839, base + (c.meanScale ? 2 : 1), response);
    const int32_t title = byPredicted ? (c.conditional ? 1264 : 1270) : (c.conditional ? 1261 : 1267);
    t.title = vepmsgs(839, title + c.family, response);
  } else {
    t.label = joined(vepmsg(839, base), vepmsgs(839, 1085, response));
    const int32_t title = byPredicted ? (c.conditional ? 1096 : 1009) : (c.conditional ? 1093 : 1006);
    t.title = vepmsg(839, title + c.family);
  }
  if (plot == TVL_PLOT_HISTOGRAM) {
    t.label = joined(t.label, vepmsg(839, 1198));
    t.title = joined(vepmsg(839, 1012), t.title);
  } else if (plot == TVL_PLOT_QQ) {
    t.title = joined(vepmsg(839, 1013), t.title);
  } else if (plot == TVL_PLOT_PANEL) {
    t.label = joined(t.label, vepmsg(839, 1177));
  }
  return t;
}

int32_t tvlResidualContentsLabel(TvlPlotKind plot, TvlPlotTextCase c) {
  static const int32_t kPanel[3] = {1003, 1004, 1005}, kPanelMean[3] = {1257, 1258, 1273};
  static const int32_t kSingle[4] = {1069, 1070, 1071, 1072};
  if (plot == TVL_PLOT_PANEL) return c.meanScale ? kPanelMean[c.family] : kPanel[c.family];
  return kSingle[plot - 1];
}

bool tvlResidualLabelForm(const TvlProcState* s) {
  // The family's own variance program does not count; one the user wrote does.
  const bool programmedVariance = s->userProgramFlags && s->userProgramFlags->assignsVariance;
  return s->method == TVL_METHOD_NONE && (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 &&
         !programmedVariance;
}
