// The G tables: the covariance of the random effects of each RANDOM
// statement for one subject, its Cholesky factor, the inverse factor, the
// correlations and the inverse.
#include "output/tvl_g_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/tvl_rgv.h"
#include "state/tvl_subject_index.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "output/tvl_v_tables.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

const TvlGTableServices kDefault = {{tvlgmat, tvlgc, tvlgic, tvlgi}};

// The columns of one effect of a statement for one group and subject level.
int64_t columnsOf(const TvlRandomEffect* r) { return std::max(1, r->effectCols > 0 ? r->effectCols : r->zCols); }

// The statement record and column within it of column i of a G block whose
// last record is last.
const TvlRandomEffect* recordOf(const TvlRandomEffect* last, int64_t i, int64_t* within) {
  const TvlRandomEffect* first = last - std::max(0, last->effectCount - 1);
  for (const TvlRandomEffect* r = first; r <= last; r++) {
    const int64_t n = columnsOf(r);
    if (i < n || r == last) {
      *within = i;
      return r;
    }
    i -= n;
  }
  *within = 0;
  return last;
}

}  // namespace

TvlGTableServices tvlGTableServices = kDefault;
const TvlGTableServices& tvlDefaultGTableServices() { return kDefault; }

extern "C" void PrintG(TvlProcState* s, int32_t code) {
  const int32_t kind = code - 27;  // 1 G, 2 CholG, 3 InvCholG, 4 GCorr, 5 InvG
  TvlMatrixCache* c = s->matrixCache;
  if (kind < 1 || kind > 5 || !c || c->gBlockCount <= 0) return;
  bool requested = false;
  for (int32_t k = 0; k < c->gBlockCount; k++)
    if (c->gBlockRecords[k] && (c->gBlockRecords[k]->gPrint & (1 << kind))) requested = true;
  if (!requested) return;
  c->gStateA = 17;
  // G itself serves G and GCorr; the factor, its inverse and the inverse.
  static const int32_t builder[5] = {0, 1, 2, 0, 3};
  tvlGTableServices.build[builder[kind - 1]](s, 2);
  static const char* const names[5] = {"G", "CholG", "InvCholG", "GCorr", "InvG"};
  char path[64];
  std::snprintf(path, sizeof path, "Anvo.Tarnvel.%s", names[kind - 1]);
  const bool numbered = s->gSideStatementCount + s->rSideStatementCount > 1;
  const double singular = tvlSingularTolerance(s);
  LevelizeModel* model = s->gSideModel;
  // The random-effect name width, or without names measured the longest
  // effect name of the statements.
  int32_t effectWidth = model ? std::min(s->randomNameWidth, 200) : 0;
  if (effectWidth <= 0)
    for (int32_t k = 0; k < c->gBlockCount; k++)
      if (const TvlRandomEffect* last = c->gBlockRecords[k])
        for (const TvlRandomEffect* r = last - std::max(0, last->effectCount - 1); r <= last; r++)
          if (r->effect && r->effect->name) effectWidth = std::max(effectWidth, (int32_t)std::strlen(r->effect->name));
  effectWidth = std::max(1, std::min(effectWidth, s->scratchLength > 0 ? s->scratchLength : effectWidth));
  char* effect = s->nameText;  // wide enough for tvlnam1
  if (!effect) return;
  // G of parameters held in profiled form is G / phi.
  const double phi = c->covParmsDivided ? tvlProfiledScale(s) : 0;
  const double factors[5] = {phi, std::sqrt(phi), phi > 0 ? 1 / std::sqrt(phi) : 0, 1, phi > 0 ? 1 / phi : 0};
  const double factor = phi > 0 ? factors[kind - 1] : 1;
  for (int32_t k = 0; k < c->gBlockCount; k++) {
    const TvlRandomEffect* last = c->gBlockRecords[k];
    if (!last || !(last->gPrint & (1 << kind))) continue;
    const int64_t n = c->gBlockDims[k];
    const double* g = c->gSet2Blocks[k];
    if (!g || n <= 0) continue;
    const bool diagonal = c->gDiagStored[k] != 0;
    int32_t statement = last->statementNumber;
    int64_t row = 0;
    // The rows run over the group levels, then the statement's subject
    // levels within one subject, then the columns of its effects.
    const TvlRandomEffect* first = last - std::max(0, last->effectCount - 1);
    int64_t columns = 0;
    for (const TvlRandomEffect* r = first; r <= last; r++) columns += columnsOf(r);
    int64_t groups = std::max(1, last->groupLevels), levels = n / std::max<int64_t>(1, groups * columns);
    if (levels < 1 || groups * columns * levels != n) groups = levels = 1, columns = n;
    const int32_t primary = s->subjectIndex && !s->oneSubject ? s->subjectIndex->primary : -1;
    const bool withSubject = last->subjectIndex >= 0 && (primary < 0 || levels > 1);
    const bool withGroup = last->groupIndex >= 0;
    const int32_t cap = s->scratchLength > 0 ? s->scratchLength : 256;
    const int32_t subjectWidth = withSubject ? tvlLevelNameWidth(s->subjectModel, last->subjectIndex, cap) : 1;
    const int32_t groupWidth = withGroup ? tvlLevelNameWidth(s->groupModel, last->groupIndex, cap) : 1;
    char* subject = static_cast<char*>(tvlTableAlloc(s, subjectWidth));
    char* group = static_cast<char*>(tvlTableAlloc(s, groupWidth));
    TvlText sub{subject, subjectWidth, 0}, grp{group, groupWidth, 0};
    double* values = static_cast<double*>(tvlTableAlloc(s, (int64_t)sizeof(double) * n));
    TvlTableBuilder* b = tvlMainBuilder(s);
    if (numbered) {
      char title[256];
      const int64_t length = std::max<int64_t>(
          0, std::min<int64_t>(xpmstr(title, sizeof title, 839, 489 + kind, statement), sizeof title - 1));
      tvltsu(b, title, length, names[kind - 1], 0);
      tvltai(b, &statement, 480, "Stmt");
    } else {
      tvltsu(b, nullptr, 494 + kind, names[kind - 1], 0);
    }
    tvltas(b, effectWidth, effect, 236, "Effect");
    tvlLevelColumns(s, b, s->widths[2]);
    if (withSubject) tvltas(b, subjectWidth, subject, 452, "Subject");
    if (withGroup) tvltas(b, groupWidth, group, 453, "Group");
    tvltal(b, &row, 265, "Row");
    tvlMatrixColumns(b, values, n, "Col", 266);
    tvltini(b);
    tvltout(b, path);
    const LevelizeEffect* subjectEffect = s->subjectModel && last->subjectIndex >= 0 &&
                                                  last->subjectIndex < s->subjectModel->effectCount
                                              ? &s->subjectModel->effects[last->subjectIndex]
                                              : nullptr;
    for (int64_t i = 0; i < n; i++) {
      const int64_t t = (i / columns) % levels, level = i / (columns * levels);
      if (withSubject) {
        // The first subject's level: itself for the procedure's subject
        // effect, else the t-th one nested in it.
        const int32_t found = last->subjectIndex == primary ? 0
                              : primary >= 0 ? tvlfssl(s, subjectEffect, last->subjectIndex, 0, (int32_t)t)
                                             : (int32_t)t;
        tvlLevelNameText(&sub, s->subjectModel, last->subjectIndex, found);
      }
      if (withGroup) tvlLevelNameText(&grp, s->groupModel, last->groupIndex, (int32_t)level);
      int64_t within = 0;
      const TvlRandomEffect* r = recordOf(last, i % columns, &within);
      TvlText e{effect, effectWidth, 0};
      e.clear();
      if (model && r->effectIndex >= 0 && r->effectIndex < model->effectCount && s->levelText)
        tvlnam1(effect, s->levelText, s->levelTextLength, s->rawValues, model, r->effectIndex, (int32_t)within,
                s->slotWidth, 0);
      else if (r->effect && r->effect->name)
        e.add(r->effect->name);
      row = i + 1;
      std::fill(values, values + n, 0.0);
      if (diagonal) {
        values[i] = kind == 4 ? 1 : g[i] * factor;
      } else {
        for (int64_t j = 0; j < n; j++) {
          // The factors are lower triangles.
          if (kind == 4) values[j] = tvlCorrelation(g, i, j, singular);
          else values[j] = (kind == 2 || kind == 3) && j > i ? 0 : g[tvlPackedAt(i, j)] * factor;
        }
      }
      tvltput(b);
    }
    tvltcls(b);
    tvlTableFree(values);
    tvlTableFree(group);
    tvlTableFree(subject);
  }
}
