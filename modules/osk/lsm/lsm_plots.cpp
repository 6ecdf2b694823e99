// The mean plot and the diffogram of an LSMEANS statement: the set's LS-means
// with their limits, or the limits of their pairwise differences, handed to
// the common LS-means plots with the level labels of the effect.
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "lsm/lsm_graphs.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/dataset.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/lsm_graph_request.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

// Turns the results held by the statement into one LsmGraphRequest and passes it to zlsmgr. The
// early tests choose between the diffogram, the ANOM or control plot and the mean plot, and return
// 0 when there is nothing to draw, 8 when there is no output object. The level labels are then
// built from the effect's names and the fields of the chosen plot are filled in. The request
// points into local vectors, so these must outlive the zlsmgr call.
extern "C" int32_t zoskgrLSM(OskContext* b, void* statement) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  if (b->suppressOutput) return 0;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  if (!ms || !ms->table || !ms->table->outputObject) return 8;
  OskTable* t = stateTable(b);
  const bool diffogram = st->inDiffs != 0;
  const MeanPlotOptions* mean = static_cast<const MeanPlotOptions*>(st->meanPlotSettings);
  const DiffPlotOptions* diff = static_cast<const DiffPlotOptions*>(st->diffPlotSettings);
  // The plot of the differences: the diffogram when asked for, else the ANOM or control plot.
  const bool levelPlot = diffogram && !diff && (st->anomPlot || st->controlPlot);
  // A set of differences needs diffogram settings or an ANOM or control request, and a set of
  // means needs mean plot settings. Differences must also have limits, tested next, while the mean
  // plot may go without them.
  if ((diffogram && !diff && !levelPlot) || (!diffogram && !mean) || !st->plotEstimates) return 0;
  if (diffogram && !st->diffPlotLimits) return 0;
  const int32_t n = currentSet(st)->rows;
  bool any = false;
  for (int32_t i = 0; i < n; i++) any = any || !qorIsMissing(st->plotEstimates[i]);
  if (!any) return 0;
  // The level part of every LS-mean's display name.
  std::vector<std::string> texts((size_t)n);
  // Each label keeps a c_str pointer into texts. Both vectors have their full size from the start,
  // because growing texts would move its strings and leave the pointers dangling.
  std::vector<LsmLevelLabel> labels((size_t)n);
  std::vector<char> buffer((size_t)ms->textBufferSize + 1024, ' ');
  for (int32_t i = 0; i < n; i++) {
    const int32_t k = zlmnameEffectName(buffer.data(), ms->levelizedModel, st->effect, effectRow(st, i), 1);
    std::string s(buffer.data(), (size_t)(k > 0 ? k : 0));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    texts[(size_t)i] = s;
    labels[(size_t)i] = LsmLevelLabel{0, (int64_t)texts[(size_t)i].size(), texts[(size_t)i].c_str()};
  }
  std::string yname;
  const LevelizeHandle* lh = static_cast<const LevelizeHandle*>(b->stores->model);
  if (lh && lh->responseCount > 0 && lh->responses && lh->responses[0].hostVar && lh->responses[0].hostVar->name)
    yname.assign(lh->responses[0].hostVar->name, (size_t)lh->responses[0].hostVar->nameLength);
  // Declared outside the slice branch because the request keeps their data pointers until zlsmgr
  // returns.
  std::vector<double> sliceEstimates, sliceLimits;
  LsmGraphRequest g;
  // Fields that the chosen branch does not set, such as controlLevel for a mean plot, reach zlsmgr
  // as zero or null.
  std::memset(&g, 0, sizeof g);
  g.levelCount = n;
  g.method = st->adjust ? st->adjustCode : -6;
  g.correlationClass = st->mcRequest ? st->mcRequest->correlationClass : 0;
  g.alpha = st->alpha;
  g.estimates = st->plotEstimates;
  g.effectLabel = veptxt(st->effect->name, -1);
  g.responseName = veptxt(yname.c_str(), (int64_t)yname.size());
  g.levelLabels = labels.data();
  g.outputParent = t->outputObject;
  g.templateRoot = veptxts("%k.%k", -1, t->templateRoot, veptxt("Graphics", 8));
  if (levelPlot) {
    g.family = st->anomPlot ? -5 : st->diffType;
    g.controlLevel = st->controlIndex;
    g.limits = st->diffPlotLimits;
  } else if (diffogram) {
    g.family = -1;
    g.limits = st->diffPlotLimits;
    g.orientByMean = diff->abs;
    // Without lines the centre points are switched on whatever the center option says.
    g.centerPoints = diff->noLines ? 1 : diff->center;
    g.noLines = diff->noLines;
  } else {
    g.family = 3;
    g.limits = st->meanPlotLimits;
    // The mean plot reads one value per LS-mean of the effect: a slice's
    // set is spread over the effect's rows, the rows of other slices missing.
    if (st->isSlice && st->sliceRows) {
      // With 6 rows in the effect and a slice holding rows 2 and 5, the arrays cover 6 rows:
      // estimates 2 and 5 are filled, the limits of row 5 go to positions 10 and 11, and the other
      // rows stay missing.
      const int32_t all = st->nLsm > st->effect->columnCount ? st->nLsm : st->effect->columnCount;
      sliceEstimates.assign((size_t)all, qorMissing());
      sliceLimits.assign(2 * (size_t)all, qorMissing());
      for (int32_t i = 0; i < n; i++) {
        const int32_t row = effectRow(st, i);
        if (row < 0 || row >= all) continue;
        sliceEstimates[(size_t)row] = st->plotEstimates[i];
        if (st->meanPlotLimits) {
          sliceLimits[2 * (size_t)row] = st->meanPlotLimits[2 * i];
          sliceLimits[2 * (size_t)row + 1] = st->meanPlotLimits[2 * i + 1];
        }
      }
      g.levelCount = all;
      g.estimates = sliceEstimates.data();
      g.limits = st->meanPlotLimits ? sliceLimits.data() : nullptr;
    }
    g.meanPlot.limits = mean->clBars;
    g.meanPlot.band = mean->clBand;
    g.meanPlot.join = mean->connect;
    g.meanPlot.sortOrder = mean->sortOrder;
    g.meanPlot.model = ms->levelizedModel;
    g.meanPlot.effect = st->effect;
    g.meanPlot.sliceBy = mean->sliceBy;
    g.meanPlot.plotBy = mean->plotBy;
  }
  return zlsmgr(&g);
}
