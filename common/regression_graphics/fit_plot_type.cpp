// The fit-plot type of a levelized model: which plot its regressors allow,
// or why none does, and the fit-plot record the tables fill.
#include <cfloat>
#include <cstring>

#include "qor/runtime/byte_strings.h"
#include "zreg_internal.h"

namespace {

// An effect may bring its own table of constructed effects; the indices in the effect refer to
// that table, or to the model's if there is none.
const LevelizeEft* eftOf(const LevelizeModel* m, const LevelizeEffect& e, int32_t k) {
  const LevelizeModel* t = e.eftTable ? e.eftTable : m;
  return &t->efts[e.efts[k]];
}

// Trimmed width of a CLASS variable's widest formatted level.
int32_t widestLevel(const LevelizeClassVar& v) {
  // Without formatted level texts the width stays 0.
  int32_t w = 0;
  for (int32_t l = 0; l < v.levelCount; l++) {
    const int32_t n = v.levelTexts ? wzstrip(v.levelTexts[l], v.formatWidth) : 0;
    if (n > w) w = n;
  }
  return w;
}

// The first name stands alone; later ones are appended, so A and B become A * B.
VepText* join(VepText* a, VepText* b) { return a ? veptxts("%k * %k", -1, a, b) : b; }

}  // namespace

extern "C" {

// Returns a plot type from 0 to 7, or a negative reason: -1 too many group levels, -2 too many
// axis levels, -3 a model that has no such plot, -4 a continuous variable with zero half range, -5
// a box plot with weights.
int32_t ZREG_SetFitPlotType(ZregGraph* g) {
  if (!g->regi || !g->regi->model) return -3;
  LevelizeModel* m = g->regi->model;
  const int32_t nc = m->contCount, nk = m->classCount;
  int32_t roleBuf[64];
  // One array holds the roles of the continuous variables followed by those of the CLASS
  // variables. Small models use the stack.
  int32_t* roles = nc + nk <= 64 ? roleBuf : zregNew<int32_t>(g, nc + nk);
  std::memset(roles, 0, sizeof(int32_t) * (size_t)(nc + nk));
  int32_t* classRole = roles + nc;
  bool nestedModel = true;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& ef = m->effects[e];
    for (int32_t i = 0; i < ef.contCount; i++) roles[ef.contVars[i]] = 1;
    for (int32_t i = 0; i < ef.classCount; i++) classRole[ef.classVars[i]] = 1;
    for (int32_t k = 0; k < ef.eftCount; k++) {
      const LevelizeEft* t = eftOf(m, ef, k);
      if (t->type == QOR_EFT_LAG) return -3;
      for (int32_t i = 0; i < t->contCount; i++) roles[t->contVars[i]] = 1;
      for (int32_t i = 0; i < t->classCount; i++) classRole[t->classVars[i]] = 1;
    }
    // Role 5 marks the containing variables of a nested effect. This has to follow the loops
    // above, which would overwrite it with 1.
    for (int32_t i = 0; i < ef.nestedCount && i < ef.classCount; i++) classRole[ef.classVars[i]] = 5;
    if (ef.eftCount > 0 || ef.contCount > 0 || ef.classCount > 2) nestedModel = false;
    if (ef.classCount == 2 && ef.nestedCount != 1) nestedModel = false;
  }
  int32_t C = 0, K = 0;
  for (int32_t i = 0; i < nc; i++) C += roles[i] != 0;
  for (int32_t j = 0; j < nk; j++) K += classRole[j] > 0;
  // Multiplied in 64 bits before the comparison with the limits: variables with 12 and 5 levels
  // count as 60 cells.
  auto levelProduct = [&](int32_t role) {
    int64_t p = 1;
    for (int32_t j = 0; j < nk; j++)
      if (classRole[j] == role) p *= m->classVars[j].levelCount;
    return p;
  };
  int32_t type;
  if (C == 1 && K == 0) {
    type = 0;
  } else if (C == 1 && (K == 1 || K == 2)) {
    // Beside a continuous axis the CLASS variables form the groups, role 2, and their combined
    // levels are checked against the slice limit.
    for (int32_t j = 0; j < nk; j++)
      if (classRole[j] == 1) classRole[j] = 2;
    if (levelProduct(2) > g->maxNSlice) return -1;
    type = 3;
  } else if (C == 2 && K == 0) {
    for (int32_t i = 0; i < nc; i++)
      if (roles[i] && m->contVars[i].halfRange == 0) return -4;
    type = g->contour ? 1 : 2;
  } else if (C == 0 && (K == 1 || (K == 2 && g->noslice))) {
    if (levelProduct(1) > g->maxNClas) return -2;
    if (g->boxobs) {
      if (g->regi->weightVars) return -5;
      type = 4;
    } else {
      type = 5;
    }
  } else if (C == 0 && K == 2) {
    int32_t first = -1, second = -1;
    // The conditional picks which variable is assigned: the first match fills first, the next
    // fills second. K is 2 here, so both end up set.
    for (int32_t j = 0; j < nk; j++)
      if (classRole[j] > 0) (first < 0 ? first : second) = j;
    if (m->classVars[first].levelCount > g->maxNClas) return -2;
    if (m->classVars[second].levelCount > g->maxNSlice) return -1;
    type = 6;
    if (nestedModel && (classRole[first] == 5 || classRole[second] == 5)) {
      // In a nested plot the containing variable becomes the group and the other goes on the axis,
      // whatever their order in the model.
      const int32_t grp = classRole[first] == 5 ? first : second;
      classRole[first] = classRole[second] = 1;
      classRole[grp] = 2;
      type = 7;
    } else {
      classRole[first] = 1;
      classRole[second] = 2;
    }
  } else {
    return -3;
  }
  // A caller that just asks for the type leaves here, before the graph is changed.
  if (g->checkPlotType) return type;

  ZregFitPlotInfo* f = zregNew<ZregFitPlotInfo>(g);
  f->fitPlotType = type;
  f->contCount = C;
  f->classCount = K;
  f->varRoles = zregNew<int32_t>(g, nc + nk);
  // Copied because the roles may live in the stack buffer.
  std::memcpy(f->varRoles, roles, sizeof(int32_t) * (size_t)(nc + nk));
  f->levelCounters = zregNew<int32_t>(g, nk);
  // -1 means no overall test is available; the box plot checks for it.
  f->overallF = f->overallP = -1;
  // The extremes start reversed so that the first real value replaces them, and an unfilled range
  // stays recognisable by its minimum exceeding its maximum.
  f->fitMin = f->obsMin = DBL_MAX;
  f->fitMax = f->obsMax = -DBL_MAX;
  if (type == 1) {
    f->gridMargin = 0.05;
    for (int32_t e = 0; e < m->effectCount; e++) {
      const LevelizeEffect& ef = m->effects[e];
      for (int32_t k = 0; k < ef.eftCount; k++) {
        const LevelizeEft* t = eftOf(m, ef, k);
        if (t->type != QOR_EFT_SPLINE) continue;
        for (int32_t i = 0; i < t->contCount; i++)
          if (roles[t->contVars[i]]) f->gridMargin = 0;
      }
    }
  }
  if (C == 1 || C == 2) {
    // The fit counts as linear if no effect multiplies continuous variables or uses a spline or
    // polynomial. An effect x*x counts 2 and stops the scan; contour plots are left out.
    bool stopped = false;
    for (int32_t e = 0; e < m->effectCount && !stopped; e++) {
      const LevelizeEffect& ef = m->effects[e];
      int32_t conts = ef.contCount;
      if (ef.contCount > 1) stopped = true;
      for (int32_t k = 0; k < ef.eftCount; k++) {
        const LevelizeEft* t = eftOf(m, ef, k);
        if (t->type == QOR_EFT_SPLINE || t->type == QOR_EFT_POLYNOMIAL) stopped = true;
        conts += t->contCount;
      }
      if (conts > 1) stopped = true;
    }
    if (!stopped && type != 1) f->linearFit = 1;
  }
  g->fitPlotInfo = f;
  // A grid size already set is kept; 0 means choose by type.
  if (g->gridsize == 0) g->setterOps->setGridsize(g, type == 1 ? 49 : 199);
  for (int32_t j = 0; j < nk; j++) {
    const int32_t r = f->varRoles[nc + j];
    if (r != 1 && r != 2) continue;
    const LevelizeClassVar& v = m->classVars[j];
    int32_t& width = r == 1 ? f->classTextWidth : f->groupTextWidth;
    // One character is added for each separator: widths 6 and 4 need 11.
    width += (width ? 1 : 0) + widestLevel(v);
    if (r == 1) {
      f->shortXLabel = join(f->shortXLabel, zregVarName(v.hostVar));
      f->xLabel = join(f->xLabel, zregVarLabel(v.hostVar));
    } else {
      f->groupName = join(f->groupName, zregVarName(v.hostVar));
      f->groupLabel = join(f->groupLabel, zregVarLabel(v.hostVar));
    }
  }
  if (f->classTextWidth) f->classText = static_cast<char*>(zregAlloc(g->pool, f->classTextWidth + 1));
  if (f->groupTextWidth) f->groupText = static_cast<char*>(zregAlloc(g->pool, f->groupTextWidth + 1));
  return type;
}

}  // extern "C"
