// Observation levelization and design rows: the level of every CLASS value
// and every effect of the observation in hand, its status word, its design
// row and its contribution to a crossproduct matrix.
#include <cmath>
#include <cstring>

#include "constructed_internal.h"
#include "qor/effects/effect_columns.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/lag_designs.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

bool Missing(double d) { return d != d; }

// Active unless the usage record is on and marks the entity '0'.
bool Active(const LevelizeUsage* u, const char* flags, int32_t i) {
  return !u || u->state != '1' || !flags || flags[i] != '0';
}

// Builds the usage record on the first value without a level under fixed levels.
void BuildUsage(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  LevelizeUsage* u = static_cast<LevelizeUsage*>(Alloc(pool, sizeof(LevelizeUsage)));
  auto flags = [pool](int32_t n) {
    char* s = static_cast<char*>(Alloc(pool, n + 1));
    std::memset(s, '0', (size_t)n);
    return s;
  };
  u->state = '0';
  u->effects = flags(m->effectCount);
  u->efts = flags(m->eftCount);
  u->contVars = flags(m->contCount);
  u->classVars = flags(m->classCount);
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& eff = m->effects[e];
    u->effects[e] = '1';
    for (int32_t i = 0; i < eff.contCount; i++) u->contVars[eff.contVars[i]] = '1';
    for (int32_t i = 0; i < eff.classCount; i++) u->classVars[eff.classVars[i]] = '1';
    for (int32_t k = 0; k < eff.eftCount; k++) {
      const LevelizeEft& x = m->efts[eff.efts[k]];
      u->efts[eff.efts[k]] = '1';
      for (int32_t i = 0; i < x.classCount; i++) u->classVars[x.classVars[i]] = '1';
      for (int32_t i = 0; i < x.contCount; i++) u->contVars[x.contVars[i]] = '1';
      if (x.lag) {
        for (int32_t i = 0; i < x.lag->withinCount; i++) u->classVars[x.lag->withinVars[i]] = '1';
        if (x.lag->periodVar >= 0) u->classVars[x.lag->periodVar] = '1';
      }
    }
  }
  for (int32_t r = 0; r < h->responseCount; r++)
    for (int32_t j = 0; j < m->classCount; j++)
      if (h->responses[r].hostVar && m->classVars[j].hostVar &&
          h->responses[r].hostVar->number == m->classVars[j].hostVar->number)
        u->classVars[j] = '1';
  m->usage = u;
}

bool IsResponseSlot(const LevelizeHandle* h, const int32_t* slot) {
  for (int32_t r = 0; r < h->responseCount; r++)
    if (h->responseLevelSlots && h->responseLevelSlots[r] == slot) return true;
  return false;
}

bool HasConstructedEffects(const LevelizeModel* m) { return zlevHasConstructedEffects(m) != 0; }

// Whether each effect fills one column of the design row, its value at its
// level's column (zlevpar without fixed levels, level weights or
// constructed parts), every effect in use and no hook at the row.
bool OneColumnPerEffect(const LevelizeHandle* h) {
  const LevelizeModel* m = h->model;
  return !(m->flags & QOR_LEV_FIXED_LEVELS) && m->eftCount == 0 && !HasConstructedEffects(m) && !h->levelWeights &&
         !h->rowHook && !m->usage;
}

// The effect's level where it needs no search: none of an effect without
// CLASS variables or without a level table yet, and the level itself of an
// effect of one CLASS variable that has every level of it in order (the
// rows are unique). False when the rows must be searched.
inline bool EffectLevelAtOnce(const LevelizeEffect* e, const int32_t* levels, int32_t* found) {
  if (e->classCount == 0) {
    *found = 0;
    return true;
  }
  if (!e->levelTable) {
    *found = -1;
    return true;
  }
  if (e->classCount != 1) return false;
  const int32_t level = levels[e->nestedCount ? e->nested[0] : e->crossed[0]];
  *found = level;
  return level >= 0 && level < e->levelCount && e->levelTable[level] == level;
}

}  // namespace

extern "C" {

int32_t zlevHasConstructedEffects(const LevelizeModel* m) {
  for (int32_t e = 0; e < m->effectCount; e++)
    if (m->effects[e].eftCount > 0) return 1;
  return 0;
}

int32_t zlevCheckEftEXMISS(uint32_t* status, LevelizeHandle* h, LevelizeModel* m, int32_t e) {
  if (*status & ZLEV_OBS_DESIGN) return 0;
  LevelizeEffect& eff = m->effects[e];
  eff.exmissSkip = 0;
  for (int32_t k = 0; k < eff.eftCount; k++) {
    LevelizeEft& x = m->efts[eff.efts[k]];
    bool pass = true;
    if (x.type == QOR_EFT_MULTIMEMBER) {
      const bool weights = x.contCount > 0;
      int64_t s = 0;
      double total = 0;
      bool totalMissing = false;
      for (int32_t i = 0; i < x.classCount; i++) {
        const int32_t level = h->levels[x.classVars[i]];
        s += level;
        if (level < 0 || !weights) continue;
        const double w = h->contValues[x.contVars[i < x.contCount ? i : x.contCount - 1]];
        if (Missing(w)) pass = false;
        else total += w;
        if (Missing(w)) totalMissing = true;
      }
      if (pass) {
        if (x.classCount + s != 0) {
          if (x.normalizeWeights && weights && (totalMissing || total == 0)) pass = false;
        } else if (x.keepAllMissingMembers) {
          *status |= ZLEV_OBS_KEPT_EMPTY;
          eff.exmissSkip = 1;
        } else {
          pass = false;
        }
      }
    } else if (x.type == QOR_EFT_COLLECTION) {
      for (int32_t i = 0; i < x.classCount && pass; i++) pass = h->levels[x.classVars[i]] != -1;
      for (int32_t i = 0; i < x.contCount && pass; i++) pass = !Missing(h->contValues[x.contVars[i]]);
    } else if (x.type == QOR_EFT_LAG) {
      if (m->lagPresent) pass = x.lag && x.lag->currentLevel != -1;
    } else {
      for (int32_t i = 0; i < x.contCount && pass; i++) pass = !Missing(h->contValues[x.contVars[i]]);
    }
    if (!pass) {
      *status |= ZLEV_OBS_UNUSABLE | ZLEV_OBS_DESIGN;
      return 0;
    }
  }
  return 1;
}

int32_t zlevwel(const LevelizeEffect* e, const int32_t* levels) {
  int32_t found;
  if (EffectLevelAtOnce(e, levels, &found)) return found;
  const int32_t w = e->classCount;
  // Two crossed variables whose rows are every pair of their levels in order
  // (the last row names the second one's level count): the pair's row is
  // found at once; it is checked, and searched for when it is not there.
  if (w == 2 && e->nestedCount == 0 && e->levelCount > 0) {
    const int32_t a = levels[e->crossed[0]], b = levels[e->crossed[1]];
    const int64_t n = (int64_t)e->levelTable[2 * (int64_t)(e->levelCount - 1) + 1] + 1;
    const int64_t row = (int64_t)a * n + b;
    if (a >= 0 && b >= 0 && b < n && row < e->levelCount && e->levelTable[2 * row] == a &&
        e->levelTable[2 * row + 1] == b)
      return (int32_t)row;
  }
  // Rows compare nested levels first, then crossed levels.
  auto compare = [&](int32_t row) {
    const int32_t* r = e->levelTable + (int64_t)row * w;
    for (int32_t i = 0; i < e->nestedCount; i++) {
      const int32_t a = r[e->crossedCount + i], b = levels[e->nested[i]];
      if (a != b) return a < b ? -1 : 1;
    }
    for (int32_t i = 0; i < e->crossedCount; i++) {
      const int32_t a = r[i], b = levels[e->crossed[i]];
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  };
  int32_t hi = e->levelCount - 1;
  if (hi < 0) return e->levelCount;
  if (compare(hi) == 0) return hi;
  if (compare(0) == 0) return 0;
  int32_t lo = 0;
  while (lo < hi - 1) {
    const int32_t mid = (lo + hi) / 2;
    const int c = compare(mid);
    if (c == 0) return mid;
    if (c < 0) lo = mid;
    else hi = mid;
  }
  return e->levelCount;
}

}  // extern "C"

namespace {

// The usage flags of a model: only a usage record that is on leaves entities
// out (the one built for a value without a level is not); read once per
// observation.
struct UsageFlags {
  const char* classVars = nullptr;
  const char* contVars = nullptr;
  const char* effects = nullptr;
  const char* efts = nullptr;
  explicit UsageFlags(const LevelizeModel* m) {
    const LevelizeUsage* usage = m->usage && m->usage->state == '1' ? m->usage : nullptr;
    if (!usage) return;
    classVars = usage->classVars;
    contVars = usage->contVars;
    effects = usage->effects;
    efts = usage->efts;
  }
  static bool on(const char* flags, int32_t i) { return !flags || flags[i] != '0'; }
};

// The status of a CLASS variable without a level (level < 0), and whether
// its level is lost under fixed levels.
uint32_t NoLevelStatus(LevelizeHandle* h, LevelizeModel* m, int32_t j, const int32_t* filter, bool fixed,
                       bool* lostLevel) {
  if (filter && filter[j] == 0) return 0;
  if (IsResponseSlot(h, &h->levels[j])) return ZLEV_OBS_RESPONSE;
  if (fixed) {
    if (!m->usage) BuildUsage(h);
    if (m->usage->classVars[j] == '1') *lostLevel = true;
  }
  return ZLEV_OBS_UNUSABLE | ZLEV_OBS_NO_LEVEL;
}

// The observation's status and effect values once its CLASS levels are in
// the handle: lags, constructed effects, continuous values, the response,
// weight and frequency, the effects.
uint32_t RowAfterLevels(LevelizeHandle* h, double* y, double* weight, double* frequency, uint32_t status,
                        bool lostLevel, const UsageFlags& u) {
  LevelizeModel* m = h->model;
  const bool fixed = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
  auto on = [](const char* flags, int32_t i) { return UsageFlags::on(flags, i); };
  if (m->lagPresent) {
    for (int32_t k = 0; k < m->eftCount; k++) {
      LevelizeEft& x = m->efts[k];
      if (x.type != QOR_EFT_LAG || !x.lag || !on(u.efts, k)) continue;
      status |= zlevLagRow(h, x.lag);
    }
  }
  if ((status & ZLEV_OBS_UNUSABLE) && m->eftCount > 0 && HasConstructedEffects(m)) {
    bool fails = false;
    for (int32_t e = 0; e < m->effectCount && !fails; e++) {
      const LevelizeEffect& eff = m->effects[e];
      if (eff.eftCount == 0 || !on(u.effects, e)) continue;
      uint32_t probe = 0;
      if (!zlevCheckEftEXMISS(&probe, h, m, e)) fails = true;
      for (int32_t i = 0; i < eff.classCount && !fails; i++)
        if (h->levels[eff.classVars[i]] == -1) fails = true;
    }
    if (!fails) {
      status &= ~(uint32_t)ZLEV_OBS_UNUSABLE;
      lostLevel = false;
    }
  }
  for (int32_t i = 0; i < m->contCount; i++) {
    LevelizeClassVar& v = m->contVars[i];
    if (!v.hostVar || !on(u.contVars, i)) continue;
    double& x = h->contValues[i];
    if (Missing(x)) {
      status |= ZLEV_OBS_UNUSABLE | ZLEV_OBS_CONT_MISSING;
    } else if ((m->flags & QOR_LEV_NO_STANDARDIZE) == 0) {
      x = v.halfRange > 0 ? (x - v.center) / v.halfRange : 0.0;
    }
  }
  if (h->auxB && Missing(qorLevAuxValue(h->auxB))) status |= ZLEV_OBS_UNUSABLE;
  if (h->auxC && Missing(qorLevAuxValue(h->auxC))) status |= ZLEV_OBS_RESPONSE;
  if (y && h->responseCount > 0 && wzmisn(y, h->responseCount)) status |= ZLEV_OBS_RESPONSE;
  if (h->auxA && Missing(qorLevAuxValue(h->auxA))) status |= ZLEV_OBS_RESPONSE;
  const bool zeroAllowed = (m->flags2 & QOR_LEV2_ZERO_WEIGHTS_ALLOWED) != 0;
  auto unusable = [zeroAllowed](double w) { return Missing(w) || (zeroAllowed ? w < 0 : w <= 0); };
  if (weight && h->weightVars && unusable(*weight)) status |= ZLEV_OBS_WEIGHT;
  if (frequency && (h->freqVar || m->freqVar) && unusable(*frequency)) status |= ZLEV_OBS_WEIGHT;
  // Each effect's value, then (levels that are not fixed) its level: what
  // one effect reads, no other writes.
  const LevelizeEffect* const effects = m->effects;
  LevelizeEffectValue* const values = m->effectValues;
  const LevelizeClassVar* const contVars = m->contVars;
  const double* const cont = h->contValues;
  const int32_t* const levels = h->levels;
  const int32_t effectCount = m->effectCount;
  for (int32_t e = 0; e < effectCount; e++) {
    const LevelizeEffect& eff = effects[e];
    if (!on(u.effects, e)) continue;
    if (eff.eftCount > 0) zlevCheckEftEXMISS(&status, h, m, e);
    double product = 1.0;
    for (int32_t i = 0; i < eff.contCount; i++) {
      const int32_t c = eff.contVars[i];
      if (!contVars[c].hostVar) continue;
      const double x = cont[c];
      if (Missing(product) || Missing(x)) product = qorMissing();
      else product *= x;
    }
    values[e].value = product;
    if (Missing(product)) status |= ZLEV_OBS_DESIGN;
    if (fixed) continue;
    int32_t level = -1;
    if (eff.columnCount != 0 && !EffectLevelAtOnce(&eff, levels, &level)) level = zlevwel(&eff, levels);
    values[e].level = level;
    if (level >= eff.levelCount) status |= ZLEV_OBS_UNUSABLE | ZLEV_OBS_DESIGN;
  }
  if (lostLevel) status |= ZLEV_OBS_DESIGN;
  return status;
}

// Whether what the handle holds of an observation after model a's zlevrgd
// is what model b's would fetch and find: the same variables, every one of
// them levelized (no usage record that is on), values as read, no lags, and
// no constructed effects in b.
bool SameRowValues(const LevelizeModel* a, const LevelizeModel* b) {
  auto usable = [](const LevelizeModel* m) {
    return (!m->usage || m->usage->state != '1') && (m->flags & QOR_LEV_NO_STANDARDIZE) && !m->lagPresent;
  };
  return a && b && a->classVars == b->classVars && a->classCount == b->classCount && a->contVars == b->contVars &&
         a->contCount == b->contCount && usable(a) && usable(b) && !HasConstructedEffects(b);
}

}  // namespace

extern "C" {

uint32_t zlevrgd(LevelizeHandle* h, double* y, double* weight, double* frequency) {
  LevelizeModel* m = h->model;
  zlevInstallDefaults(h);
  ZlevRowKey key{};
  // The levels kept for the observation, when every CLASS variable has one.
  enum { kKeptLevels = 16 };
  int32_t kept[kKeptLevels];
  const bool keeps = m->classCount > 0 && m->classCount <= kKeptLevels;
  const bool told = keeps && h->rowLevels && h->rowLevels(h, kept) != 0;
  const bool known = told || (keeps && zlevRowLevelsKnown(h, m, &key, kept));
  if (known) {
    // The levels kept for the observation: its raw values are enough.
    const uint8_t formatted = h->fetchFormatted;
    h->fetchFormatted = 0;
    h->fetchValues(h, "zywf", h->contValues, y, weight, frequency);
    h->fetchFormatted = formatted;
  } else {
    h->fetchValues(h, "zcywf", h->contValues, h->formatted, y, weight, frequency);
  }
  uint32_t status = 0;
  int32_t* filter = nullptr;
  if (m->classCount > 0 && h->levelFilter) {
    filter = static_cast<int32_t*>(Alloc(h->source->pool, 4 * (int64_t)m->classCount));
    h->levelFilter(filter, m->levelFilterContext, filter, m);
  }
  const bool fixed = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
  bool lostLevel = false;
  const UsageFlags u(m);
  LevelizeClassVar* const classVars = m->classVars;
  int32_t* const levels = h->levels;
  const int32_t classCount = m->classCount;
  for (int32_t j = 0; j < classCount; j++) {
    LevelizeClassVar& v = classVars[j];
    if (!v.hostVar || !UsageFlags::on(u.classVars, j)) continue;
    const int32_t level = v.levelCount <= 0 ? -1 : known ? kept[j] : zlevRowLevel(h, &v, &key, h->formatted[j]);
    levels[j] = level;
    if (level < 0) status |= NoLevelStatus(h, m, j, filter, fixed, &lostLevel);
  }
  // Levels kept by observation here can be kept by the fetch instead (every
  // variable has its own level in h->levels).
  if (known && !told && h->levelsFound && !m->usage) {
    bool all = true;
    for (int32_t j = 0; j < m->classCount && all; j++) all = m->classVars[j].hostVar != nullptr;
    if (all) h->levelsFound(h, h->levels);
  }
  status = RowAfterLevels(h, y, weight, frequency, status, lostLevel, u);
  if (filter) vmfree_handler(h->source->pool, filter, -1, 4);
  return status;
}

uint32_t zlevRowStatusInHand(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  const bool fixed = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
  const UsageFlags u(m);
  uint32_t s = 0;
  bool lostLevel = false;
  for (int32_t j = 0; j < m->classCount; j++)
    if (m->classVars[j].hostVar && UsageFlags::on(u.classVars, j) && h->levels[j] < 0)
      s |= NoLevelStatus(h, m, j, nullptr, fixed, &lostLevel);
  return RowAfterLevels(h, nullptr, nullptr, nullptr, s, lostLevel, u);
}

int32_t zlevrgdAgain(LevelizeHandle* h, const LevelizeModel* from, uint32_t* status) {
  return SameRowValues(from, h->model) ? zlevrgdAlike(h, status) : 0;
}

int32_t zlevRowValuesAlike(const LevelizeModel* from, const LevelizeModel* to) {
  return SameRowValues(from, to) ? 1 : 0;
}

int32_t zlevrgdAlike(LevelizeHandle* h, uint32_t* status) {
  if (h->levelFilter) return 0;
  // The levels in hand are the ones the lookup would find again.
  *status = zlevRowStatusInHand(h);
  return 1;
}

}  // extern "C"

namespace {

// With one column per effect: each effect's value at its level's column of
// the row (cleared before; none when row is null), and (at not null) those
// columns in order, their count; -1 when more than `most` or out of order.
int32_t OneColumnRow(const LevelizeModel* m, double* row, int32_t* at, int32_t most) {
  if (row)
    for (int32_t c = 0; c < m->columnCount; c++) row[c] = 0.0;
  int32_t k = 0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& eff = m->effects[e];
    const int64_t level = m->effectValues[e].level;
    if (level < 0 || level >= eff.columnCount) continue;
    const int32_t column = eff.firstColumn + (int32_t)level;
    if (row) row[column] = m->effectValues[e].value;
    if (!at || k < 0) continue;
    if (k == most || (k > 0 && column <= at[k - 1])) k = -1;
    else at[k++] = column;
  }
  return at ? k : 0;
}

}  // namespace

extern "C" {

int32_t zlevrgx(LevelizeHandle* h, const double* cont, const int32_t* levels, double* row) {
  LevelizeModel* m = h->model;
  if (cont && cont != h->contValues) std::memcpy(h->contValues, cont, sizeof(double) * (size_t)m->contCount);
  if (levels && levels != h->levels) std::memcpy(h->levels, levels, sizeof(int32_t) * (size_t)m->classCount);
  if (OneColumnPerEffect(h)) {
    // What zlevpar puts there, without the walk through each effect's parts.
    OneColumnRow(m, row, nullptr, 0);
    return m->effectCount;
  }
  for (int32_t k = 0; k < m->eftCount; k++) m->efts[k].computed = 0;
  for (int32_t k = 0; k < m->eftCount; k++)
    if (Active(m->usage, m->usage ? m->usage->efts : nullptr, k)) zlevGetEftVarCols(h, &m->efts[k]);
  if (h->rowHook) h->rowHook(h);
  for (int32_t c = 0; c < m->columnCount; c++) row[c] = 0.0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    if (!Active(m->usage, m->usage ? m->usage->effects : nullptr, e)) continue;
    zlevEffectColumns(h, e, row + m->effects[e].firstColumn);
  }
  return m->effectCount;
}

int32_t zlevRowColumns(const LevelizeHandle* h, int32_t* at, int32_t most) {
  // zlevpar puts an effect's value at its level's column and nothing else.
  return OneColumnPerEffect(h) ? OneColumnRow(h->model, nullptr, at, most) : -1;
}

int32_t zlevrgxColumns(LevelizeHandle* h, const double* cont, const int32_t* levels, double* row, int32_t* at,
                       int32_t most) {
  LevelizeModel* m = h->model;
  if (!OneColumnPerEffect(h)) {
    zlevrgx(h, cont, levels, row);
    return -1;
  }
  if (cont && cont != h->contValues) std::memcpy(h->contValues, cont, sizeof(double) * (size_t)m->contCount);
  if (levels && levels != h->levels) std::memcpy(h->levels, levels, sizeof(int32_t) * (size_t)m->classCount);
  return OneColumnRow(m, row, at, most);
}

int32_t zlevscp(LevelizeHandle* h, double* P, int32_t extraCount, const double* extra, double w) {
  LevelizeModel* m = h->model;
  // The dense row serves fixed levels and constructed effects, whose
  // effects span more than one column per level.
  if ((m->flags & QOR_LEV_FIXED_LEVELS) || HasConstructedEffects(m)) {
    const int32_t n = m->columnCount + extraCount;
    double* row = static_cast<double*>(Alloc(h->source->pool, 8 * (int64_t)n));
    zlevrgx(h, h->contValues, h->levels, row);
    for (int32_t k = 0; k < extraCount; k++) row[m->columnCount + k] = extra[k];
    const int32_t result = zscp(row, n, P, w);
    vmfree_handler(h->source->pool, row, -1, 4);
    return result;
  }
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& ei = m->effects[i];
    const int64_t li = m->effectValues[i].level;
    if (li < 0 || li >= ei.columnCount) continue;  // an effect without a column here
    const int64_t ci = ei.firstColumn + li;
    const double vi = w * m->effectValues[i].value;
    for (int32_t j = 0; j <= i; j++) {
      const LevelizeEffect& ej = m->effects[j];
      const int64_t lj = m->effectValues[j].level;
      if (lj < 0 || lj >= ej.columnCount) continue;
      const int64_t cj = ej.firstColumn + lj;
      P[zisub((int32_t)ci, (int32_t)cj)] += vi * m->effectValues[j].value;
    }
  }
  for (int32_t k = 0; k < extraCount; k++) {
    const int32_t R = m->columnCount + k;
    const double e = w * extra[k];
    for (int32_t j = 0; j < m->effectCount; j++) {
      const LevelizeEffect& ej = m->effects[j];
      const int64_t lj = m->effectValues[j].level;
      if (lj < 0 || lj >= ej.columnCount) continue;
      P[zisub(R, (int32_t)(ej.firstColumn + lj))] += m->effectValues[j].value * e;
    }
    for (int32_t l = 0; l <= k; l++) P[zisub(R, m->columnCount + l)] += extra[l] * e;
  }
  return 1;
}

int32_t FitGetY(LevelizeHandle* h, double* y) {
  return (zlevrgd(h, y, nullptr, nullptr) & 0x27u) == 0 ? 1 : 0;
}

int32_t FitGetW(LevelizeHandle* h, double* w) {
  return (zlevrgd(h, nullptr, w, nullptr) & 0x27u) == 0 ? 1 : 0;
}

int32_t zlevedf(LevelizeModel* m, int32_t e) {
  LevelizeEffect& eff = m->effects[e];
  int64_t part;
  if (m->flags & QOR_LEV_FIXED_LEVELS) {
    part = 1;
    for (int32_t i = 0; i < eff.crossedCount; i++) {
      const int32_t n = m->classVars[eff.crossed[i]].levelCount;
      const bool all = i == 0 && e == 0 && (m->flags & QOR_LEV_NO_INTERCEPT);
      part *= all ? n : n - 1;
    }
    for (int32_t i = 0; i < eff.nestedCount; i++) part *= m->classVars[eff.nested[i]].levelCount;
  } else {
    part = eff.levelCount;
  }
  eff.classColumnCount = (int32_t)part;
  int64_t columns = part;
  for (int32_t k = 0; k < eff.eftCount; k++) columns *= m->efts[eff.efts[k]].levelCount;
  return (int32_t)columns;
}

void FindYonClass(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  for (int32_t r = 0; r < h->responseCount; r++) {
    h->responseLevelSlots[r] = nullptr;
    const QorVarDesc* d = h->responses[r].hostVar;
    if (!d) continue;
    for (int32_t j = 0; j < m->classCount; j++)
      if (m->classVars[j].hostVar && m->classVars[j].hostVar->number == d->number) {
        h->responseLevelSlots[r] = &h->levels[j];
        break;
      }
  }
}

int32_t zlevchk(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  for (int32_t j = 0; j < m->classCount; j++) {
    const LevelizeClassVar& v = m->classVars[j];
    if (v.levelCount != 1) continue;
    xpmlog(172, 398, v.hostVar->nameLength, v.hostVar->name, v.formatWidth, v.levelTexts[0]);
  }
  return 0;
}

int32_t clcmp(const void* a, const void* b, int32_t, int32_t offset) {
  const char* x = static_cast<const char*>(a) + offset;
  const char* y = static_cast<const char*>(b) + offset;
  const int32_t c = wzstcom(x, wzstlen(x), y, wzstlen(y));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // extern "C"
