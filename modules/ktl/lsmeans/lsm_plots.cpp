// The mean plot and the family plots of the LS-means through the common
// plot service: the LS-means, their limits or those of the differences, and
// the level labels of the effect.
#include <cstring>
#include <string>
#include <vector>

#include "lsmeans/ktl_lsmeans.h"
#include "qor/effects/levelize_effect.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lsm_graph_request.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// One label per level: its formatted values joined by single blanks.
struct Labels {
  std::vector<std::string> texts;
  std::vector<LsmLevelLabel> records;

  Labels(const KtlContext* ctx, const LevelizeEffect* effect, int32_t k) {
    texts.resize((size_t)k);
    records.resize((size_t)k);
    for (int32_t i = 0; i < k; i++) {
      std::vector<char> b((size_t)ClassString(ctx, effect, i, nullptr, ' ') + 1);
      const int32_t n = ClassString(ctx, effect, i, b.data(), ' ');
      texts[(size_t)i] = std::string(b.data(), (size_t)(n > 0 ? n - 1 : 0));
      records[(size_t)i] = LsmLevelLabel{0, (int64_t)texts[(size_t)i].size(), texts[(size_t)i].c_str()};
    }
  }
};

void common(LsmGraphRequest& g, KtlContext* ctx, const LevelizeEffect* effect, int32_t dependent, Labels& labels) {
  const char* yname = lsmDependentName(ctx, dependent);
  g.effectLabel = veptxt(effect->name, -1);
  g.responseName = veptxt(yname, -1);
  g.levelLabels = labels.records.data();
  g.outputParent = ctx->tables->manager;
  g.templateRoot = veptxt("Anvo.KTL.Graphics", -1);
}

}  // namespace

void MeanPlot(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const McRequest* request,
              const LevelizeEffect* sliceBy, const LsmPlotOptions* o) {
  if (!w->graphics) return;
  KtlContext* ctx = w->ctx;
  const int32_t k = request->estimateCount;
  std::vector<double> estimates((size_t)k), limits((size_t)(2 * k));
  const double t = lsmLimitT(w->alpha, w->error_df);
  for (int32_t i = 0; i < k; i++) {
    estimates[(size_t)i] = request->estimates[i];
    const double v = qorIsMissing(estimates[(size_t)i]) ? qorMissing() : request->covariance[lsmLower(i, i)];
    lsmLimits(estimates[(size_t)i], v, w->root_mse, t, &limits[(size_t)(2 * i)], &limits[(size_t)(2 * i + 1)]);
  }
  Labels labels(ctx, effect, k);
  LsmGraphRequest g;
  std::memset(&g, 0, sizeof g);
  g.levelCount = k;
  g.family = 0;
  g.method = request->method;
  g.alpha = w->alpha;
  g.estimates = estimates.data();
  g.limits = limits.data();
  common(g, ctx, effect, dependent, labels);
  g.meanPlot.limits = (int16_t)o->limits;
  g.meanPlot.band = (int16_t)o->band;
  g.meanPlot.join = (int16_t)o->join;
  g.meanPlot.sortOrder = o->sortOrder;
  g.meanPlot.model = ctx->pass.model;
  g.meanPlot.effect = const_cast<LevelizeEffect*>(effect);
  g.meanPlot.sliceBy = const_cast<LevelizeEffect*>(sliceBy);
  zlsmgr(&g);
}

void lsmFamilyPlot(LSMeansWork* w, const LevelizeEffect* effect, int32_t dependent, const McRequest* request,
                   const McComparisonRecord* differences, int32_t d, const LsmPlotOptions* o) {
  if (!w->graphics) return;
  KtlContext* ctx = w->ctx;
  const int32_t k = request->estimateCount;
  const double big = qorGcb()->largestDouble;
  std::vector<double> estimates(request->estimates, request->estimates + k);
  // The diffogram takes the interval of each pair, the control and ANOM
  // plots that of each level (the control's stays missing).
  const bool pairs = request->family == LSM_FAMILY_ALL;
  std::vector<double> limits((size_t)(2 * (pairs ? std::max(d, 1) : k)), qorMissing());
  // The open side of a one-sided interval: unbounded for the diffogram, and
  // no limit for the control and ANOM plots (that decision limit is drawn at
  // the center).
  const double open = pairs ? big : qorMissing();
  auto interval = [&](int32_t at, const McComparisonRecord& r) {
    limits[(size_t)(2 * at)] = request->sidedness == 'L' ? (pairs ? -open : open) : r.lower;
    limits[(size_t)(2 * at + 1)] = request->sidedness == 'U' ? open : r.upper;
  };
  if (pairs) {
    for (int32_t q = 0; q < d; q++) interval(q, differences[q]);
  } else {
    for (int32_t i = 0; i < k; i++) {
      const int32_t at = request->family == LSM_FAMILY_ANOM ? i : DiffIdx(request, i, request->controlLevel);
      if (at >= 0 && at < d) interval(i, differences[at]);
    }
  }
  Labels labels(ctx, effect, k);
  LsmGraphRequest g;
  std::memset(&g, 0, sizeof g);
  McRequest copy = *request;
  copy.outputObject = ctx->tables->manager;
  g.mc = &copy;
  g.estimates = estimates.data();
  g.limits = limits.data();
  g.orientByMean = (int16_t)o->abs;
  g.centerPoints = (int16_t)o->center;
  g.noLines = (int16_t)o->noLines;
  common(g, ctx, effect, dependent, labels);
  zlsmgr(&g);
}
