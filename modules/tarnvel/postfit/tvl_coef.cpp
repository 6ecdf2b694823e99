// The Coef table of the E options: the coefficient rows of a statement over
// the fixed-effect parameters, one table row per parameter, one column per
// coefficient row; a CONTRAST or ESTIMATE with random-effect coefficients
// adds one table row per position of the random-effect solutions, in their
// order, with the subject and group it belongs to.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/tvl_subject_index.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_columns.h"
#include "tables/tvl_table_builder.h"
#include "tables/tvl_table_text.h"
#include "postfit/tvl_cone_random.h"
#include "postfit/tvl_postfit.h"
#include "qor/effects/levelize_model.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

// Coefficients this small show as 0, as in the tests' Coef tables; a
// missing one stays missing.
double shown(double v) { return std::fabs(v) < 1e-8 ? 0 : v; }

}  // namespace

void tvlCoefTable(TvlProcState* s, const std::string& title, const double* rows, int32_t k, int64_t p,
                  const TvlRandomPart* random) {
  if (k <= 0 || p <= 0) return;
  std::vector<TvlRandomPosition> positions;
  int64_t q = 0;
  if (random && (!tvlRandomPositions(s, &positions, &q) || (int64_t)positions.size() != random->width))
    random = nullptr;
  std::vector<double> cells((size_t)k, 0.0);
  // Every Coef table of a BY group has its own number.
  int32_t counter = ++s->coefTableCount;
  TvlTableBuilder* b = tvlMainBuilder(s);
  tvltsu(b, title.c_str(), (int64_t)title.size(), "Coef", -1);
  tvltai(b, &counter, 467, "LMatrix");
  // With a random part: the names of both models, and the subjects and groups.
  const LevelizeModel* fixed = s->levelizer.model;
  const int32_t classCount = fixed && s->widths[1] ? fixed->classCount : 0;
  std::vector<int32_t> widths(s->widths[1] ? s->widths[1] : nullptr,
                              s->widths[1] ? s->widths[1] + classCount : nullptr);
  const int32_t cap = s->scratchLength > 0 ? s->scratchLength : 256;
  bool withSubject = false, withGroup = false;
  int32_t subjectWidth = 1, groupWidth = 1;
  if (random) {
    for (int32_t j = 0; j < classCount && s->widths[2]; j++) widths[(size_t)j] = std::max(widths[(size_t)j], s->widths[2][j]);
    for (const TvlRandomPosition& x : positions) {
      if (x.last->subjectIndex >= 0) {
        withSubject = true;
        subjectWidth = std::max(subjectWidth, tvlLevelNameWidth(s->subjectModel, x.last->subjectIndex, cap));
      }
      if (x.last->groupIndex >= 0) {
        withGroup = true;
        groupWidth = std::max(groupWidth, tvlLevelNameWidth(s->groupModel, x.last->groupIndex, cap));
      }
    }
  }
  const int32_t effectWidth = std::max({1, s->fixedNameWidth, random ? s->randomNameWidth : 0});
  tvltas(b, std::min(effectWidth, cap), s->nameText, 236, "Effect");
  tvlLevelColumns(s, b, widths.empty() ? nullptr : widths.data());
  std::vector<char> subject((size_t)subjectWidth, ' '), group((size_t)groupWidth, ' ');
  if (withSubject) tvltas(b, subjectWidth, subject.data(), 452, "Subject");
  if (withGroup) tvltas(b, groupWidth, group.data(), 453, "Group");
  TvlParameterWalk names;
  names.define(s, b);
  char name[32];
  for (int32_t i = 0; i < k; i++) {
    std::snprintf(name, sizeof name, "Row%d", (int)i + 1);
    tvltadg(b, &cells[(size_t)i], nullptr, 468, i + 1, name, "Row");
  }
  tvltsvi(b, "printeffect", 1);
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.Coef");
  for (int64_t j = 0; j < p; j++) {
    names.to(s, j);
    for (int32_t i = 0; i < k; i++) cells[(size_t)i] = shown(rows[(int64_t)i * p + j]);
    tvltput(b);
  }
  if (random) {
    TvlText sub{subject.data(), subjectWidth, 0}, grp{group.data(), groupWidth, 0};
    LevelizeModel* g = s->gSideModel;
    const int32_t primary = s->subjectIndex ? s->subjectIndex->primary : -1;
    for (const TvlRandomPosition& x : positions) {
      const TvlRandomEffect* block = x.block;
      if (block && g && block->effectIndex >= 0 && block->effectIndex < g->effectCount && s->levelText)
        tvlnam1(s->nameText, s->levelText, s->levelTextLength, s->rawValues, g, block->effectIndex, x.column,
                s->slotWidth, 0);
      sub.clear();
      grp.clear();
      const int32_t subjectEffect = x.last->subjectIndex;
      if (subjectEffect >= 0)
        tvlLevelNameText(&sub, s->subjectModel, subjectEffect,
                         subjectEffect == primary ? (int32_t)x.subject : x.level);
      if (x.last->groupIndex >= 0) tvlLevelNameText(&grp, s->groupModel, x.last->groupIndex, x.group);
      for (int32_t i = 0; i < k; i++) cells[(size_t)i] = shown(random->L[(size_t)((int64_t)i * random->width + x.at)]);
      tvltput(b);
    }
  }
  tvltcls(b);
  names.release();
}
