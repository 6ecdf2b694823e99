// The EFFECTPLOT statement: checks graphics and the fitted model, reconciles
// the fit's distribution and link with the response, registers the graph,
// has the statement parsed and the plot settled, then per dependent runs the
// panel and fixed-level loops that fill the tables and draw the panels, and
// at the end chains the jitter stream's seed and reports what was not drawn.
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/levelize_handle.h"
#include "qor/parsed_statement.h"
#include "qor/posterior/stream_variates.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "qor/runtime/step_output.h"
#include "qor/vep.h"
#include "lsm/lsm_statement.h"
#include "store/osk_store.h"
#include "tables/osk_table.h"

namespace {

// At least one byte is requested, so an empty array still gets a pointer of its own. A failed
// request goes to qorOutOfMemory, which is why callers do not test the result. The blocks belong
// to the pool and are not freed one by one here.
void* take(MemPool* pool, int64_t bytes) {
  void* p = vmalcp_handler(pool, bytes < 1 ? 1 : bytes, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}

// The response as a classification variable, and the codes the plots use.
void reconcileResponse(OskContext* b, OskModelState* ms, EffectPlotVars* v) {
  // The response counts as a CLASS variable when its host variable number is positive and equals
  // that of a model CLASS variable. The search stops at the first match.
  LevelizeHandle* h = v->levelize;
  LevelizeModel* m = v->model;
  bool classResponse = false;
  for (int32_t r = 0; r < h->responseCount && !classResponse; r++)
    for (int32_t j = 0; j < m->classCount && !classResponse; j++)
      classResponse = h->responses[r].hostVar && m->classVars[j].hostVar &&
                      h->responses[r].hostVar->number == m->classVars[j].hostVar->number &&
                      h->responses[r].hostVar->number > 0;
  // A restored handle has no response records: the stored model names its
  // CLASS response.
  if (h->responseCount == 0 && b->stores->inputStore && ms->responseIndex >= 0 &&
      ms->responseIndex < m->classCount && ms->responseLevels > 1)
    classResponse = true;
  const int32_t kind = ms->responseLayout == OSK_RESPONSE_CUMULATIVE          ? 1
                       : ms->responseLayout == OSK_RESPONSE_GENERALIZED_LOGIT ? 2
                                                                             : 0;
  // Without a CLASS response the model's distribution and link pass through unchanged, and
  // responseClass is -1 as the mark for it.
  if (!classResponse || ms->responseIndex < 0) {
    v->responseClass = -1;
    v->responseCont = 1;
    v->dist = b->distribution;
    v->link = b->link;
    v->multinomialKind = kind;
    return;
  }
  v->responseClass = ms->responseIndex;
  v->responseCont = -1;
  v->responseLevels = ms->responseLevels;
  const LevelizeClassVar& c = m->classVars[ms->responseIndex];
  // A reference level outside the valid range falls back to the last level: with three levels and
  // refLevel -1 it becomes 2.
  v->responseRefLevel = c.refLevel >= 0 && c.refLevel < c.levelCount ? c.refLevel : c.levelCount - 1;
  const int32_t d = b->distribution, l = b->link, k = ms->responseLevels;
  v->dist = d, v->link = l, v->multinomialKind = kind;
  // The number of response levels decides which of the codes 4 and 11 holds. Code 4 with more than
  // two levels becomes 11, and code 11 with two or fewer becomes 4. Any other distribution with a
  // CLASS response gets zeros for all three codes.
  if (d == 4 && k > 2) {
    v->dist = 11;
    // Link 2 can turn into 11 or 14, and the parameter count tells which. With k = 3 and 4
    // columns, 5 parameters give 5 - 3 + 2 = 4, equal to the column count, so the slopes are
    // shared and the link is 11. With 8 parameters the sum is 7, and the link is 14.
    v->link = l == 3 ? 10 : l == 5 ? 12 : l == 6 ? 13
              : l == 2 ? (m->columnCount == ms->parameterCount - k + 2 ? 11 : 14)
                       : 0;
    // The kind is derived again from the new link, because the one taken from the response layout
    // belongs to the codes before the change.
    v->multinomialKind = v->link == 11 ? 1 : v->link == 14 ? 2 : 0;
  } else if (d == 11 && k <= 2) {
    v->dist = 4;
    // The way back for a response with at most two levels: 11 and 14 both return to link 2, since
    // the two forms do not differ there.
    v->link = l == 14 || l == 11 ? 2 : l == 10 ? 3 : l == 12 ? 5 : l == 13 ? 6 : 0;
    v->multinomialKind = 0;
  } else if (d != 4 && d != 11) {
    v->dist = v->link = v->multinomialKind = 0;
  }
}

// Turns a negative code from SetPlotType into a note. The first three quote the limits held in the
// graph, so these must be set before SetPlotType runs. Codes not listed, such as -5, produce no
// note.
void setTypeMessage(OskContext* b, int32_t code, ZregGraph* g) {
  switch (code) {
    case -1: efp::note(b, 1012, 521, g->maxNSlice, "SLICEBY="); break;
    case -2: efp::note(b, 1012, 521, g->maxNClas, "X="); break;
    case -3: efp::note(b, 1012, 521, g->maxNClas, "Y="); break;
    case -4: efp::note(b, 1012, 523); break;
    case -6: efp::note(b, 1012, 524); break;
    case -7: efp::note(b, 1012, 525); break;
    case -9: efp::note(b, 1012, 527, "SLICEBY="); break;
    case -10: efp::note(b, 1012, 527, "X="); break;
    case -11: efp::note(b, 1012, 527, "Y="); break;
    default: break;
  }
}

}  // namespace

// Runs the whole statement. It returns 0 when graphics are off, since that is no error. Up to the
// registration of the graph it may return directly; after that, failures are kept in result so
// that the closing steps at the end still run.
extern "C" int32_t zlmefpl(OskContext* b, ParsedStatement* s) {
  if (b->graphicsOff || b->noGraphicsHere || b->graphicsUnsupported || b->suppressOutput) return 0;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  LevelizeHandle* h = b->stores ? static_cast<LevelizeHandle*>(b->stores->model) : nullptr;
  OskTable* table = ms ? osklsm::stateTable(b) : nullptr;
  if (!table || !table->outputObject || !h || !h->model) return OSK_NOT_FOR_MODEL;
  EffectPlotVars vars;
  // The closing steps test pointers such as jitterStream and ownScratch for null, also after a
  // failed parse, so the record has to start zeroed.
  std::memset(&vars, 0, sizeof vars);
  EffectPlotVars* v = &vars;
  v->levelize = h;
  v->model = h->model;
  LevelizeModel* m = h->model;
  v->allLevelCoding = ms->defaultParameterization ? 0 : 1;
  reconcileResponse(b, ms, v);
  for (int32_t i = 0; i < m->effectCount; i++)
    for (int32_t c = 0; c < m->effects[i].eftCount; c++) {
      // An effect of type 5 rules the plot out for the model. The test comes before the graph is
      // registered, so there is nothing to undo.
      const LevelizeEft& e = m->efts[m->effects[i].efts[c]];
      if (e.type == 5) {
        efp::note(b, 1012, 610);
        return OSK_NOT_FOR_MODEL;
      }
    }
  OskTemplatePath* tp = b->templatePath;
  ZregGraph* g = ZREG_registerVepGraph(
      veptxts("%*s.%*s", -1, tp->familyLength, tp->family, tp->procedureLength, tp->procedure));
  if (!g) return OSK_NO_POOL;
  int32_t result = 0;
  v->pool = v->pool2 = g->pool;
  v->graph = g;
  v->request = static_cast<EffectPlotRequest*>(take(g->pool, sizeof(EffectPlotRequest)));
  // The scratch array is lent to the handle only if it has none. ownScratch remembers the loan so
  // that it can be taken back at the end.
  if (h->maxLevelCount > 0 && !h->scratch) {
    v->ownScratch = static_cast<double*>(take(g->pool, 8 * (int64_t)h->maxLevelCount));
    h->scratch = v->ownScratch;
  }
  // A restored model's handle has no arrays of a current observation: the
  // statement lends it its own.
  double* ownValues = nullptr;
  // Each of the own pointers stays null unless an array is lent. At the end, a non-null one means
  // that the handle's or model's field must be cleared again.
  int32_t* ownLevels = nullptr;
  LevelizeEffectValue* ownEffectValues = nullptr;
  if (!h->contValues) h->contValues = ownValues = static_cast<double*>(take(g->pool, 8 * (int64_t)(m->contCount + 1)));
  if (!h->levels) h->levels = ownLevels = static_cast<int32_t*>(take(g->pool, 4 * (int64_t)(m->classCount + 1)));
  if (!m->effectValues)
    m->effectValues = ownEffectValues =
        static_cast<LevelizeEffectValue*>(take(g->pool, (int64_t)sizeof(LevelizeEffectValue) * (m->effectCount + 1)));
  EffectPlotRequest* r = v->request;
  bool groupOpen = false;
  bool notAllDrawn = false;
  if (efpParseStatement(b, s, g, v) != 0) {
    result = OSK_NOT_FOR_MODEL;
  } else {
    // Distribution 3 gets one round however many responses the handle has. Otherwise there is one
    // per response, and at least one for a handle without response records.
    const int32_t dependents = v->dist == 3 ? 1 : (h->responseCount > 0 ? h->responseCount : 1);
    g->setterOps->setClassManager(g, table->outputObject);
    g->setterOps->setGroupAndLabel(
        g, veptxt("EffectPlots", -1),
        vepmsgs(EFP_CATALOG, b->groupByStatement ? 538 : 539, ms->statementCounts[5] > 0 ? ms->statementCounts[5] : 1));
    groupOpen = g->group != nullptr;
    g->setterOps->setRegi(g, h);
    g->setterOps->setMaxNSlice(g, 20);
    g->setterOps->setMaxNClas(g, 1000);
    // The prediction work area.
    EffectPlotPredWork* w = &v->predWork;
    w->designRow = static_cast<double*>(take(g->pool, 8 * (int64_t)(m->columnCount + h->responseCount + 2)));
    w->coefRow = static_cast<double*>(take(g->pool, 8 * (ms->parameterCount + 1)));
    w->categoryValues = static_cast<double*>(take(g->pool, 8 * (int64_t)(v->responseLevels + 1)));
    w->responseValues = static_cast<double*>(take(g->pool, 8 * (int64_t)(h->responseCount + 1)));
    // The loop runs through responseCount inclusive because the array has one element more than
    // there are responses.
    for (int32_t k = 0; k <= h->responseCount; k++) w->responseValues[k] = qorMissing();
    const int32_t type = SetPlotType(b, g, v, s);
    if (type < 0 || !g->fitPlotInfo || g->fitPlotInfo->fitPlotType < 0) {
      setTypeMessage(b, type, g);
      result = OSK_NOT_FOR_MODEL;
    } else {
      ZregFitPlotInfo* f = g->fitPlotInfo;
      const int32_t T = f->fitPlotType;
      // A plotted X enters linearly when it is a main effect only.
      if (r->xEffect && r->xEffect->contCount > 0) {
        // X is linear when it occurs exactly once, in an effect with no other variable. Effects x
        // and x*x give three uses, and x*a gives one use that is not alone, so both need the full
        // grid. FillFitTable draws a linear X from two points.
        const int32_t x = r->xEffect->contVars[0];
        int32_t uses = 0;
        bool alone = false;
        for (int32_t i = 0; i < m->effectCount; i++)
          for (int32_t c = 0; c < m->effects[i].contCount; c++)
            if (m->effects[i].contVars[c] == x) {
              uses++;
              alone = alone || (m->effects[i].contCount == 1 && m->effects[i].classCount == 0);
            }
        f->linearFit = uses == 1 && alone;
      }
      if (r->showCLM) g->setterOps->setShowCL(g, 1);
      if (r->showCLI) g->setterOps->setShowCL(g, 2);
      int32_t n = r->gridPoints;
      // The default is 200 points, or 50 for a contour. With a posterior sample the cost grows
      // with its rows, so the grid shrinks: 10000 rows give 500000 / 10000 = 50 points, and 100000
      // rows give 5, which is raised to 20.
      if (n == 0) {
        n = T == EFP_CONTOUR ? 50 : 200;
        if (v->fromSample && ms->sampleRows > 0) {
          int32_t bySample = (int32_t)(500000 / ms->sampleRows);
          if (bySample < 20) bySample = 20;
          if (bySample < n) n = bySample;
        }
      }
      // The graph stores intervals, not points: 200 points are passed as 199.
      g->setterOps->setGridsize(g, n - 1);
      if (T == EFP_CONTOUR) g->setterOps->setContour(g, r->contourKind);
      if (T == EFP_BOX) {
        g->setterOps->setBoxobs(g);
        g->setterOps->setBoxNpanelpos(g, r->boxPanelPos);
      }
      // A restored handle has no dependents of its own: the store names them.
      LevelizeClassVar* stored = nullptr;
      int32_t storedCount = 0;
      if (h->responseCount == 0 && b->stores->inputStore) zoskisLoadDependents(b, g->pool, &stored, &storedCount);
      for (int32_t dep = 0; dep < dependents; dep++) {
        g->setterOps->setResponseNum(g, dep);
        if (dep < storedCount) {
          // The stored name and label are set before the group is opened, because the group's
          // label is taken from responseLabel first.
          g->setterOps->setResponseName(g, efp::varName(&stored[dep]));
          g->setterOps->setResponseLabel(g, efp::varLabel(&stored[dep]));
        }
        void* depGroup = nullptr;
        if (dependents > 1) {
          VepText* label = g->responseLabel ? g->responseLabel
                                            : efp::varName(dep < h->responseCount ? &h->responses[dep] : nullptr);
          g->setterOps->setMyGroupAndLabel(g, &depGroup, label, label);
        }
        // Range and render count start anew for each dependent, so one response's predictions do
        // not scale the next one's plot.
        v->predMin = v->predMax = qorMissing();
        v->renderCount = 0;
        // A pass over the predictions before any table is filled. Some plots need the range of all
        // panels at once, such as contours that share one colour scale. A mosaic skips it, since
        // FillFitTable finds its range while filling.
        if (T != EFP_MOSAIC &&
            (r->obsMode || r->extension == -1 || r->cellObs || r->viewFromPredictions ||
             (!r->contourFill && T == EFP_CONTOUR && (v->panelCount > 1 || r->contourKind == 1 || r->contourKind == 3)))) {
          // Per-cell extremes of the predictions, where the arrangement of a
          // multinomial response's categories places observations by them.
          v->cellPredRange = v->cellLeftPoint = nullptr;
          if (r->multiOption > 3 && (v->dist == 4 || v->dist == 11)) {
            // One array holds two halves: n minima, then n maxima. With n = 6 the minima are at 0
            // to 5 and the maxima at 6 to 11. The starting values are reversed, so the first
            // prediction of a cell replaces both.
            const int32_t n = v->atCombos * v->plotByLevels * v->groupLevels;
            v->cellPredRange = static_cast<double*>(take(g->pool, 16 * (int64_t)n));
            for (int32_t i = 0; i < n; i++) v->cellPredRange[i] = DBL_MAX, v->cellPredRange[n + i] = -DBL_MAX;
            if (r->multiOption == 7) {
              v->cellLeftPoint = static_cast<double*>(take(g->pool, 16 * (int64_t)n));
              for (int32_t i = 0; i < 2 * n; i++) v->cellLeftPoint[i] = DBL_MAX;
            }
          }
          v->fillMode = 2;
          GetPredRange(b, g, v);
          // A reversed range ends the work on this dependent alone. Its group must be closed here,
          // as the continue skips the closing lines at the bottom of the loop.
          if (v->predMin > v->predMax) {
            notAllDrawn = true;
            if (depGroup) ZREG_exitMyGroup(g, &depGroup);
            ZREG_killNames(g);
            continue;
          }
        }
        const bool fitShown = !v->hasOffset || r->offsetRate;
        // Observations are read when some part of the plot uses them, they are not switched off,
        // and the data can be read again.
        const bool obsShown = (r->obsMode || r->smooth || r->cellObs || T == EFP_BOX || T == EFP_MOSAIC) &&
                              !r->noObsData && efp::observationData(b, v);
        std::memset(v->levelIdx, 0, sizeof(int32_t) * (size_t)(m->classCount + 1));
        f->plotByCounter = 0;
        int32_t cell = 0;
        bool content = false, overflow = false;
        int32_t status = 0;
        // After a plot is drawn, cell goes back to 0 so that the next plot fills the path slots
        // from the start.
        auto render = [&]() {
          v->renderCount++;
          RenderFitPlots(b, s, g, v);
          cell = 0;
          v->zeroDistanceSeen = 0;
        };
        int32_t panel = 0;
        // The outer loop walks the PLOTBY levels and the inner one the fixed levels. The panel
        // layout decides when a plot is drawn: 0 after each cell, 4 after each PLOTBY level, any
        // other value once after both loops.
        while (SetLevel(v, v->roles, v->levelIdx, &panel, RolePlotBy)) {
          f->panelNumber = panel;
          int32_t fixed = 0;
          while (SetLevel(v, v->roles, v->levelIdx, &fixed, RoleFixed)) {
            // The slot is cleared first, since a path left from an earlier plot would be taken for
            // content further down.
            if (g->path && cell < g->pathCapacity) g->path[cell] = nullptr;
            if (obsShown) {
              v->fillMode = 0;
              double count = 0;
              // The observation table comes before the fit table: FillFitTable finds it in the
              // same path slot and joins the two.
              status = FillObsTable(b, g, v, cell, &count);
              if (T != EFP_MOSAIC && r->extension == -1) r->extension = -2;
              // A combination without observations is left out before any prediction is made. cell
              // does not move, so the next combination takes the same slot.
              if (count == 0 && (r->cellObs || v->allLevelCoding) && T != EFP_MOSAIC) continue;
            }
            // A model with an offset has predictions at its observations
            // only, unless they are drawn as rates.
            if (fitShown) {
              v->fillMode = 1;
              status = FillFitTable(b, g, v, cell);
              if (status < 0) break;
            }
            // Content is judged by the slot, not by the status. A cell whose tables stayed empty
            // leaves it null, and no gap appears in the panel.
            if (g->path && cell < g->pathCapacity && g->path[cell]) {
              cell++;
              content = true;
            }
            if (v->panelLayout == 0) {
              if (cell > 0 && content && !overflow) render();
              content = overflow = false;
            }
          }
          // A failure stops the remaining PLOTBY levels for layout 4; other layouts go on with the
          // next level.
          if (status < 0) {
            if (v->panelLayout == 4) break;
            continue;
          }
          if (v->panelLayout == 4) {
            if (content && !overflow) {
              void* pg = nullptr;
              g->setterOps->setMyGroupAndLabel(g, &pg, veptxt("PLOTBY", -1), v->panelTitle);
              render();
              ZREG_exitMyGroup(g, &pg);
            }
            content = overflow = false;
          }
        }
        if (v->panelLayout != 0 && v->panelLayout != 4 && content && !overflow && status >= 0) render();
        if (overflow) notAllDrawn = true;
        if (depGroup) ZREG_exitMyGroup(g, &depGroup);
        ZREG_killNames(g);
      }
    }
  }
  // End of the statement.
  if (v->jitterStream) {
    // The next draw of the stream becomes the new seed, so later random numbers carry on from the
    // jitter: a draw of 0.25 gives 250000000. It must be taken before the stream is freed.
    RandStream* stream = static_cast<RandStream*>(v->jitterStream);
    const double u = zrndmt(stream);
    b->seed = b->initialSeed = (int64_t)(u * 1000000000.0);
    zrndfre(stream);
    v->jitterStream = nullptr;
  }
  if (v->nonEstimableSeen) efp::note(b, 4, 608);
  if (notAllDrawn) efp::note(b, 4, 626);
  if (g->group) {
    ZREG_exitGroup(g);
  }
  (void)groupOpen;
  // The lent arrays come from the graph's pool while the handle belongs to the stores, so the
  // loans end before the graph is closed. Arrays that the handle brought along are left alone.
  if (v->ownScratch && h->scratch == v->ownScratch) h->scratch = nullptr;
  if (ownValues) h->contValues = nullptr;
  if (ownLevels) h->levels = nullptr;
  if (ownEffectValues) m->effectValues = nullptr;
  ZREG_exitVepGraph(g);
  return result;
}
