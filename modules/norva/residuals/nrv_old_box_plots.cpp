// The older box plots of the residuals: for every CLASS variable that forms a
// main effect of the fixed, RANDOM or REPEATED model, a kept table of the
// observations with their level of that variable and box plots of the
// observed values and of the residuals by level. The BY group is read again
// once per level, so that nothing per observation is kept here.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/nrv_data_pass.h"
#include "state/nrv_utility_records.h"
#include "names/nrv_names.h"
#include "tables/nrv_table_helpers.h"
#include "qor/dataset.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "reload/nrv_load.h"
#include "residuals/nrv_graph_protocol.h"
#include "residuals/nrv_residual_plots.h"
#include "state/nrv_context.h"
#include "state/subject_effect_list.h"
#include "state/nrv_plots.h"

// Picks the effects made of one CLASS variable from up to three models, lists each variable once,
// and walks its levels in tables of at most boxLevelLimit levels (0 means all in one). For each
// level the input is rewound and read beside the utility records: an index record gives the
// storage position, and the data record there gives the response, x and z. The table's cells are
// local variables bound by address, so a row is made by setting them and then calling nrvtput.
// Each closed table feeds up to two graphs. nrvoutp calls this through nrvResidualPlots and passes
// residual variances indexed by storage position.
extern "C" double Scaleit(double r, double v, double tol);

namespace {

// One variable to plot, with the model and effect that first brought it in; level texts and the
// axis name come from that effect.
struct Candidate {
  LevelizeModel* model;  // the model whose main effect it is
  int32_t effect;
  int32_t variable;  // index among the CLASS variables (shared by the models)
};

// The subject of storage position r: the leading subjects whose cumulative
// record counts do not exceed it.
int32_t SubjectOf(const NrvContext* c, int64_t r) {
  if (!c->bySubject || c->nSubjects <= 0 || !c->randomSubjects || !c->randomSubjects->levelObsCount) return 0;
  int64_t sum = 0;
  for (int32_t s = 0; s < c->nSubjects; s++) {
    sum += c->randomSubjects->levelObsCount[s];
    // An empty subject is passed over: with counts 3, 0, 2 the running sums are 3, 3, 5, so
    // position 2 belongs to subject 0 and position 3 to subject 2.
    if (sum > r) return s;
  }
  return c->nSubjects - 1;
}

// Level text of effect e without blanks at either end. Both the column width and the cell contents
// come from here, so they agree.
std::string LevelText(const LevelizeModel* m, int32_t e, int32_t level) {
  char buf[512];
  std::memset(buf, ' ', sizeof buf);
  int32_t n = nrvname(buf, (int32_t)sizeof buf, m, e, level, 1);
  // The returned length is limited to the buffer before it is used to build the string.
  if (n > (int32_t)sizeof buf) n = (int32_t)sizeof buf;
  std::string s(buf, (size_t)(n > 0 ? n : 0));
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  size_t start = 0;
  while (start < s.size() && s[start] == ' ') start++;
  return s.substr(start);
}

}  // namespace

// mode chooses the graphs: 0 the observed values, 1 the residuals, 2 both. Observed values are
// drawn just for the marginal call, so a conditional call with mode 2 gives residual plots alone.
// A null residVar means raw residuals.
void nrvOldBoxPlots(NrvContext* c, int32_t conditional, int32_t mode, const double* residVar, double tol) {
  NrvTableRec* rec = c->tableRec;
  NrvPlotRequest* list = c->plotRequest;
  LevelizeModel* fixed = c->levelizer.model;
  // 1. Nothing to plot.
  if (c->sparseMme || !fixed || fixed->classCount == 0 || !rec || !rec->manager || !list) return;
  // The order matters: a variable found in several models keeps the first, so the fixed model's
  // effect comes before the RANDOM and REPEATED ones.
  LevelizeModel* models[3] = {fixed, c->randomModel, c->repeatedModel};
  int32_t effects = 0;
  for (LevelizeModel* m : models) effects += m ? m->effectCount : 0;
  if (effects == 0) return;
  // 2. The candidates, one per variable.
  std::vector<Candidate> candidates;
  for (LevelizeModel* m : models) {
    if (!m) continue;
    for (int32_t e = 0; e < m->effectCount; e++) {
      const LevelizeEffect& ef = m->effects[e];
      // An effect of two CLASS variables, or one with a continuous part, is no main effect and is
      // passed over.
      if (ef.contCount != 0 || ef.classCount != 1 || ef.eftCount != 0) continue;
      bool seen = false;
      for (const Candidate& k : candidates) seen = seen || k.variable == ef.classVars[0];
      if (!seen) candidates.push_back({m, e, ef.classVars[0]});
    }
  }
  if (candidates.empty()) return;
  // 3. The solution and the group.
  const int32_t p = c->nFixedColumns, q = c->nColsZ, mmeDim = c->nColsMme;
  const bool haveFull = c->fullMmeAvailable && c->mmeInverse && !c->sparseMme;
  // The solution is the border row behind the packed inverse. With mmeDim = 3 the triangle takes
  // elements 0 to 5 and the solution starts at element 6.
  const double* solution = haveFull ? c->mmeInverse + (int64_t)mmeDim * (mmeDim + 1) / 2 : c->fixedSolution;
  if (c->fixedNameCount == 0) nrvnamx(c);
  void* group = nrvGraphOpenGroup(rec->manager, veptxt("Boxplots", -1), vepmsg(337, 1048), 0);
  const LevelizeClassVar* dep = c->levelizer.responses;
  const std::string response = dep && dep->hostVar && dep->hostVar->name ? dep->hostVar->name : "";
  QorDataSet* input = nrvInputDataSet(&c->levelizer);
  QorDataReader* reader = input ? xoreadr(input) : nullptr;
  const NrvUtDataLayout lay = nrvUtDataLayout(c);
  std::vector<double> record((size_t)lay.width + 1), l((size_t)std::max(p, mmeDim) + 1), z((size_t)q + 1);
  // The number lives in the plot request, so graph names go on counting over variables, tables and
  // calls.
  if (list->boxPlotNumber <= 0) list->boxPlotNumber = 1;
  const int32_t limit = list->boxLevelLimit;
  // The residual's text.
  char residualText[256];
  const int32_t residualMessage = conditional ? (residVar ? 341 : 342) : (residVar ? 281 : 277);
  int64_t rn = xpmstr(residualText, (int64_t)sizeof residualText - 1, 337, residualMessage);
  rn = rn < 0 ? 0 : std::min<int64_t>(rn, std::min<int64_t>((int64_t)sizeof residualText - 1,
                                                             c->nameBufferSize > 0 ? c->nameBufferSize : 255));
  std::string residualName(residualText, (size_t)rn);
  while (!residualName.empty() && residualName.back() == ' ') residualName.pop_back();

  for (const Candidate& k : candidates) {
    const LevelizeClassVar& var = fixed->classVars[k.variable];
    const int32_t levels = var.levelCount;
    // 4.1 The width of the level texts.
    int32_t w = 0;
    // The widest text sets the character column's width for all tables of the variable; a variable
    // whose texts are all blank gets no plot.
    for (int32_t v = 0; v < levels; v++) w = std::max(w, (int32_t)LevelText(k.model, k.effect, v).size());
    if (w == 0) continue;
    const char* effectName = k.model->effects[k.effect].name ? k.model->effects[k.effect].name : "";
    std::string varLabel = var.hostVar && var.hostVar->label && var.hostVar->labelLength > 0
                               ? std::string(var.hostVar->label, (size_t)var.hostVar->labelLength)
                               : std::string(effectName);
    // The table is bound to this buffer, so later levels overwrite its contents in place and must
    // not resize it.
    std::vector<char> levelCell((size_t)w + 1, ' ');
    int32_t next = 0;
    while (next < levels) {
      // 4.2 The table of the next levels.
      int32_t subject = 0, observation = 0;
      double observed = 0, pred = 0, residual = 0;
      nrvtsu(rec, "GroupedData", 11, "GroupedData", 0);
      nrvtai(rec, &subject, 242, "Subject");
      nrvtai(rec, &observation, 1046, "Observation");
      nrvtasg(rec, w, levelCell.data(), varLabel.c_str(), (int64_t)varLabel.size(), effectName, "Var");
      nrvtad(rec, &observed, 271, "Observed");
      nrvtad(rec, &pred, 280, "Pred");
      nrvtad(rec, &residual, residVar ? 281 : 277, "Residual");
      nrvtini(rec);
      rec->keptData = nullptr;
      nrvGraphKeepTable(rec, "Anvo.Norva.Phantom.GroupedData");
      // 4.3 A pass over the BY group per level.
      for (int32_t inTable = 0; next < levels && (limit == 0 || inTable < limit); next++, inTable++) {
        const std::string text = LevelText(k.model, k.effect, next);
        std::memset(levelCell.data(), ' ', (size_t)w);
        std::memcpy(levelCell.data(), text.data(), std::min(text.size(), (size_t)w));
        if (!reader) continue;
        xbyrwnd(input, 66);
        for (int64_t r = 0; r < c->nObsRead; r++) {
          if (xybyget(reader) != 0) break;
          // 5. The observation's record.
          double posValue = 0;
          // r counts input order and pos is the storage position. obsExcluded, residVar and the
          // data record go by pos; the Observation column shows r + 1.
          nrvutRead(c, NRV_UT_OBS, r, &posValue, 8);
          const int64_t pos = (int64_t)posValue;
          if (c->obsExcluded && c->obsExcluded[pos]) continue;
          nrvutRead(c, NRV_UT_DATA, pos, record.data(), (int64_t)lay.width * 8);
          const double y = record[(size_t)lay.responseOffset];
          if (qorIsMissing(y)) continue;
          double response = 0, weight = 0, frequency = 0;
          // Finds the CLASS levels of the input row just read, so it has to follow xybyget and
          // come before the level test.
          zlevrgd(&c->levelizer, &response, &weight, &frequency);
          if (!c->levelizer.levels || c->levelizer.levels[k.variable] != next) continue;
          const double* x = record.data() + lay.xOffset;
          const int32_t s = SubjectOf(c, pos);
          double value = 0;
          if (!conditional) {
            for (int32_t j = 0; j < p; j++) value += x[j] * solution[j];
          } else if (q == 0) {
            for (int32_t j = 0; j < p; j++) value += x[j] * solution[j];
          } else {
            nrvPlaceRandomRow(c, pos, record.data() + lay.zOffset, z.data());
            if (!haveFull && c->randSolution) {
              // Without the whole inverse the random part comes from the subject's own q values,
              // which start at s * q.
              const double* u = c->randSolution + (int64_t)s * q;
              for (int32_t j = 0; j < p; j++) value += x[j] * c->fixedSolution[j];
              for (int32_t j = 0; j < q; j++) value += z[(size_t)j] * u[j];
            } else if (haveFull) {
              std::fill(l.begin(), l.end(), 0.0);
              std::memcpy(l.data(), x, sizeof(double) * (size_t)p);
              // Subject s has its random columns behind the fixed ones: with p = 3, q = 2 and s =
              // 4 they are elements 11 and 12 of l.
              const int64_t base = p + (int64_t)s * q;
              if (base + q <= mmeDim) std::memcpy(l.data() + base, z.data(), sizeof(double) * (size_t)q);
              for (int32_t j = 0; j < mmeDim; j++) value += l[(size_t)j] * solution[j];
            } else {
              value = qorMissing();
            }
            if (qorIsMissing(value)) continue;
          }
          // The residual is formed on the fitted, shifted scale, before value is turned into the
          // reported prediction.
          residual = qorIsMissing(value) ? qorMissing() : (y - c->responseShift) - value;
          pred = nrvReportedResponse(c, value);
          observed = y;
          if (residVar && !qorIsMissing(residual)) residual = Scaleit(residual, residVar[pos], tol);
          subject = c->nSubjects == 0 ? -1 : s;
          observation = (int32_t)(r + 1);
          nrvtput(rec);
        }
      }
      // 4.4 The table's data stay for the graphs.
      nrvtcls(rec);
      // The kept data are taken off the record here, so the next table starts with none and both
      // graphs can share them.
      void* kept = rec->keptData;
      rec->keptData = nullptr;
      // 6. The graphs.
      for (int32_t which = 0; which < 2; which++) {
        const bool observedPlot = which == 0;
        if (observedPlot && !((mode == 0 || mode == 2) && !conditional)) continue;
        if (!observedPlot && !(mode == 1 || mode == 2)) continue;
        const std::string& subjectText = observedPlot ? response : residualName;
        char name[32];
        std::snprintf(name, sizeof name, "BoxPlot%d", list->boxPlotNumber++);
        NrvGraphDynamic d[5] = {
            nrvDynText("_TITLE", vepmsgs(337, 1047, subjectText.c_str(), effectName)),
            nrvDynText("_YVAR", veptxt(observedPlot ? "Observed" : "Residual", -1)),
            nrvDynText("_XVAR", veptxt(effectName, -1)),
            nrvDynText("_DATALABEL", veptxt(list->boxDataLabels ? "Observation" : "", -1)),
            nrvDynInt("_FILL", list->boxFill ? 1 : 0)};
        nrvGraphCreate(rec->manager, veptxt(name, -1), vepmsgs(337, 1049, subjectText.c_str(), effectName), nullptr,
                       "Anvo.Norva.Graphics.BoxPlot2", &kept, d, 5, 0);
      }
      if (limit == 0) break;
    }
  }
  // 7. The end.
  nrvGraphCloseGroup(group);
}
