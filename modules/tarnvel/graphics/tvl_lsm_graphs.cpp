// tvllsmg: the LS-means plots of one LSMEANS effect handed to the common
// LS-means graphics (mean plot, diffogram, control plot, analysis of
// means): the level names of the effect, the response's name and label
// ("events/trials" for that syntax), the template root of the procedure,
// the adjustment and where the estimates and limits are.
#include <cstring>
#include <string>
#include <vector>

#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "postfit/tvl_lsm.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/lsm_graph_request.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "state/tvl_state.h"

namespace {

std::string nameOf(const QorVarDesc& d) { return d.name ? std::string(d.name, (size_t)d.nameLength) : std::string(); }
std::string labelOf(const QorVarDesc& d) {
  return d.label && d.labelLength > 0 ? std::string(d.label, (size_t)d.labelLength) : nameOf(d);
}

// The response's name and label: "events/trials" of their names and of
// their labels (a variable without a label gives its name).
void responseTexts(const TvlProcState* s, std::string* name, std::string* label) {
  const TvlResponseInfo* r = s->responseInfo;
  name->clear();
  label->clear();
  if (!r) return;
  QorVarDesc events, trials;
  std::memset(&events, 0, sizeof events);
  std::memset(&trials, 0, sizeof trials);
  const bool haveEvents = s->inputData && r->variable > 0 && xvname(s->inputData, r->variable, &events) == 0;
  if (r->trialsVariable > 0 && s->inputData && xvname(s->inputData, r->trialsVariable, &trials) == 0) {
    *name = std::string(r->name, (size_t)r->nameLength) + "/" + nameOf(trials);
    *label = (haveEvents ? labelOf(events) : std::string(r->name, (size_t)r->nameLength)) + "/" + labelOf(trials);
    return;
  }
  *name = std::string(r->name, (size_t)r->nameLength);
  if (haveEvents && events.label && events.labelLength > 0) *label = std::string(events.label, (size_t)events.labelLength);
}

}  // namespace

int32_t tvllsmg(TvlProcState* s, const TvlLsmPlotData& d, const LsmRequest& q, const LsmEffect& ef) {
  MemPool* pool = xmpoolc(0, 1024, 0x5006);
  if (!pool) {
    xpmlog(839, 709);
    tvlRaise(s, QOR_RC_WARNING);
    return 35;
  }
  const LsmRequest::Plots& p = q.plots;
  if (d.kind == 23 && !p.mean) {
    xmpoold(pool);
    return 36;
  }
  LevelizeModel* m = s->levelizer.model;
  const int32_t k = ef.k;
  // Level names without the effect's name.
  std::vector<std::string> texts((size_t)k);
  std::vector<LsmLevelLabel> labels((size_t)k);
  std::vector<char> buffer(1024);
  for (int32_t i = 0; i < k; i++) {
    const int32_t n = tvlname(buffer.data(), m, ef.effect, i, 1);
    texts[(size_t)i].assign(buffer.data(), (size_t)(n > 0 ? n : 0));
    while (!texts[(size_t)i].empty() && texts[(size_t)i].back() == ' ') texts[(size_t)i].pop_back();
    labels[(size_t)i] = LsmLevelLabel{0, (int64_t)texts[(size_t)i].size(), texts[(size_t)i].c_str()};
  }
  std::string response, responseLabel;
  responseTexts(s, &response, &responseLabel);
  LsmGraphRequest g;
  std::memset(&g, 0, sizeof g);
  TvlTableBuilder* b = tvlMainBuilder(s);
  g.levelCount = k;
  g.alpha = q.alpha;
  g.method = -6;
  g.family = d.kind == 23 ? 3 : d.family;
  g.controlLevel = d.controlLevel;
  g.estimates = const_cast<double*>(d.estimates);
  g.limits = const_cast<double*>(d.limits);
  g.effectLabel = veptxt(ef.x->name ? ef.x->name : "", -1);
  g.responseName = veptxt(response.c_str(), (int64_t)response.size());
  g.outputParent = b->manager;
  g.templateRoot = veptxt("Anvo.Tarnvel.Graphics", -1);
  McRequest copy;
  if (d.adjustment) {
    copy = *d.adjustment;
    copy.outputObject = b->manager;
    g.mc = &copy;
  }
  if (d.kind == 23) {
    g.meanPlot.limits = p.meanCl ? 1 : 0;
    g.meanPlot.band = p.meanBand ? 1 : 0;
    g.meanPlot.join = p.meanJoin ? 1 : 0;
    g.meanPlot.dropWhenTooSmall = 1;
    g.meanPlot.sortOrder = p.sortOrder;
    g.meanPlot.model = m;
    g.meanPlot.effect = const_cast<LevelizeEffect*>(ef.x);
    g.meanPlot.sliceBy = const_cast<LevelizeEffect*>(p.sliceBy);
    g.meanPlot.plotBy = const_cast<LevelizeEffect*>(p.plotBy);
  } else {
    g.levelLabels = labels.data();
    // A one-variable effect's axis shows that variable's label.
    g.variableLabels = d.kind != 21 && ef.x->classCount == 1 ? 1 : 0;
    if (d.kind == 21) {
      g.orientByMean = p.abs ? 1 : 0;
      g.centerPoints = p.center ? 1 : 0;
      g.noLines = p.noLines ? 1 : 0;
    }
  }
  if (d.kind != 21 && !responseLabel.empty())
    g.responseLabel = veptxt(responseLabel.c_str(), (int64_t)responseLabel.size());
  const int32_t st = zlsmgr(&g);
  xmpoold(pool);
  return st;
}
