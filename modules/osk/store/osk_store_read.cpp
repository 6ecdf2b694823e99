// Reading a stored model back: the environment, the Dru information, the
// model skeleton ("ZLEVMOD", the effects) and the CLASS levels, and the tasks
// the Dru procedure asks for. A store is outside input: every count, size and
// index read from it is checked against the item that holds it and against
// the model before it is used.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "qor/dataset.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/parsed_effect.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"

int32_t zoskisInfo(OskContext* b, OskStoreHandle* h, struct OskStoreInfoEntry** head, MemPool** pool);
int32_t zoskisPrint(OskContext* b, OskStoreHandle* h);

namespace {

// Limits of a stored model that a sane store never passes.
constexpr int32_t kMaxEffects = 1 << 20;
constexpr int32_t kMaxLevels = 1 << 24;
constexpr int32_t kMaxWidth = 32767;
constexpr int32_t kMaxColumns = 1 << 24;

// The "Sizes" values of an effect (first column, columns, CLASS columns,
// levels, column-table width, -, all CLASS variables, CLASS variables,
// continuous variables, constructed components) against each other and the
// model. An effect without constructed components has one column per level
// (one for an effect of continuous variables alone); its levels are bounded
// by its "Levels" record, read after.
bool effectSizesFit(const LevelizeModel* m, const int32_t* v) {
  const int32_t first = v[0], columns = v[1], classColumns = v[2], levels = v[3], width = v[4], all = v[6],
                classes = v[7], conts = v[8], efts = v[9];
  if (first < 0 || columns < 0 || columns > kMaxColumns || levels < 0 || levels > kMaxLevels) return false;
  if (classes < 0 || classes > m->classCount || conts < 0 || conts > m->contCount || efts < 0) return false;
  if (efts > 0 && m->eftCount <= 0) return false;
  if (classColumns < 0 || classColumns > (columns > levels ? columns : levels)) return false;
  if (all < classes || all > kMaxEffects || width < 0 || (int64_t)width > (int64_t)all + conts + efts) return false;
  if (efts == 0 && columns > (classes > 0 ? levels : 1)) return false;
  return true;
}

// "LevelsAll", when the effect's sizes call for one and it is stored: the
// column table of an effect with constructed components, one row per
// column of its component levels then its CLASS levels (checked against
// the levels once they are loaded).
int32_t readLevelsAll(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, LevelizeEffect* e, int32_t width) {
  if (width <= 0 || e->columnCount <= 0) return 0;
  if (e->eftCount <= 0 || width != e->columnTableWidth || width != e->eftCount + e->classCount)
    return oskStoreDamaged(h, "Sizes");
  void* item = nullptr;
  if (oskOpenItem(dir, &item, "LevelsAll", 16, 1) != 0) return 0;
  const int64_t cells = (int64_t)e->columnCount * width;
  int32_t rc = 0;
  if (cells > oskRecordLeft(item) / 4) {
    rc = oskStoreDamaged(h, "LevelsAll");
  } else {
    int32_t* table = static_cast<int32_t*>(oskAlloc(b, pool, 4 * cells, 8196));
    char format[32];
    std::snprintf(format, sizeof format, "%lldi", (long long)cells);
    if (xysread(item, format, table) != 0) rc = oskStoreDamaged(h, "LevelsAll");
    else e->columnTable = table;
  }
  xysclos(item, 0);
  return rc;
}

bool openForReading(OskStoreHandle* h) {
  if (h->openMode == 1) return true;
  const QorStatus s = zoskisOpen(h, 1);
  if (s != 0 && s != QOR_ST_ITEM_NOT_FOUND) oskStoreFailed(h, s);
  return s == 0;
}

MemPool* poolOf(OskContext* b) { return static_cast<MemPool*>(b->servicePool); }

// Reads one counted text into a new NUL-terminated string of the pool.
int32_t readString(OskContext* b, OskStoreHandle* h, void* item, MemPool* pool, char** text, int32_t* length) {
  const int64_t n = oskReadCheckedCount(item, 1);
  if (n < 0) return oskStoreDamaged(h, "a text");
  char* t = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
  if (n > 0 && xysread(item, "*c", (int32_t)n, t) != 0) return oskStoreDamaged(h, "a text");
  t[n] = 0;
  *text = t;
  if (length) *length = (int32_t)n;
  return 0;
}

// "EftVarInfo": the base name of an effect with constructed components and
// the indexes of those components, each within the model's constructed effects.
int32_t readEffectComponents(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, LevelizeModel* m,
                             LevelizeEffect* e, int32_t components) {
  void* info = nullptr;
  if (oskOpenItem(dir, &info, "EftVarInfo", 4, 1) != 0) return components > 0 ? oskStoreDamaged(h, "EftVarInfo") : 0;
  int32_t rc = 0;
  void* item = nullptr;
  if (oskOpenItem(info, &item, "BaseName", 16, 1) == 0) {
    rc = readString(b, h, item, pool, &e->baseName, nullptr);
    xysclos(item, 0);
  }
  if (rc == 0 && components > 0) {
    if (oskOpenItem(info, &item, "EfCt", 16, 1) != 0 || components > oskRecordLeft(item) / 4) {
      rc = oskStoreDamaged(h, "EfCt");
    } else {
      int32_t* list = static_cast<int32_t*>(oskAlloc(b, pool, 4 * (int64_t)components, 8196));
      char format[32];
      std::snprintf(format, sizeof format, "%di", components);
      if (xysread(item, format, list) != 0) rc = oskStoreDamaged(h, "EfCt");
      for (int32_t k = 0; rc == 0 && k < components; k++)
        if (list[k] < 0 || list[k] >= m->eftCount) rc = oskStoreDamaged(h, "a constructed-effect index");
      if (rc == 0) {
        e->efts = list;
        e->eftCount = components;
        e->eftTable = m;
      }
    }
    if (item) xysclos(item, 0);
  }
  xysclos(info, 0);
  return rc;
}

}  // namespace

int32_t oskReadEffectNames(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, MemPool* pool,
                           bool counted, bool required) {
  void* names = nullptr;
  if (oskOpenItem(parent, &names, "Names", 16, 1) != 0) return required ? oskStoreDamaged(h, "Names") : 0;
  int32_t count = m->effectCount;
  int32_t rc = !counted || (xysread(names, "i", &count) == 0 && count == m->effectCount) ? 0 : oskStoreDamaged(h, "Names");
  for (int32_t i = 0; rc == 0 && i < count; i++) rc = readString(b, h, names, pool, &m->effects[i].name, nullptr);
  xysclos(names, 0);
  return rc;
}

int32_t oskLoadEffects(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, MemPool* pool,
                       void** specsOut) {
  void* effects = nullptr;
  if (oskOpenItem(parent, &effects, "Effects", 4, 1) != 0) return 0;
  void* pass = nullptr;
  int32_t rc = zoskisHandlePass(h, effects, &pass, 1) == 0 ? 0 : 2;
  bool* seen = static_cast<bool*>(oskAlloc(b, pool, m->effectCount, 8196));
  std::memset(seen, 0, (size_t)m->effectCount);
  EffectSpec** specs = static_cast<EffectSpec**>(oskAlloc(b, pool, 8 * (int64_t)m->effectCount, 8198));
  std::memset(specs, 0, 8 * (size_t)m->effectCount);
  *specsOut = specs;
  OskDirEntry entry;
  while (rc == 0 && oskNextEntry(pass, &entry) == 0) {
    void* dir = nullptr;
    void* item = nullptr;
    if (oskOpenItem(pass, &dir, entry.name, 4, 1) != 0) continue;
    int32_t index = -1, v[10] = {};
    char c1 = 0, c2 = 0;
    if (oskOpenItem(dir, &item, "Sizes", 16, 1) != 0 || xysread(item, "i", &index) != 0 ||
        xysread(item, "iiiiiiiiiicc", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &c1,
                &c2) != 0)
      rc = oskStoreDamaged(h, "Sizes");
    if (item) xysclos(item, 0);
    // The stored index places the effect: out of range, or twice, is refused.
    if (rc == 0 && (index < 0 || index >= m->effectCount || seen[index])) rc = oskStoreDamaged(h, "an effect index");
    if (rc == 0 && !effectSizesFit(m, v)) rc = oskStoreDamaged(h, "Sizes");
    if (rc == 0) {
      seen[index] = true;
      LevelizeEffect* e = &m->effects[index];
      e->firstColumn = v[0];
      e->columnCount = v[1];
      e->classColumnCount = v[2];
      e->levelCount = v[3];
      e->columnTableWidth = v[4];
      e->allClassCount = v[6];
      e->classCount = v[7];
      e->contCount = v[8];
      e->exmissSkip = (uint8_t)c1;
      e->isCopy = (uint8_t)c2;
      e->model = m;
      // The variables of an effect that has any are stored with it.
      if (oskOpenItem(dir, &item, "varLists", 16, 1) != 0) {
        if (e->contCount > 0 || e->classCount > 0) rc = oskStoreDamaged(h, "varLists");
      } else {
        int32_t* lists[2] = {nullptr, nullptr};
        const int32_t expected[2] = {e->contCount, e->classCount};
        const int32_t bound[2] = {m->contCount, m->classCount};
        for (int32_t k = 0; rc == 0 && k < 2; k++) {
          const int64_t c = oskReadCheckedCount(item, 4);
          if (c != expected[k]) {
            rc = oskStoreDamaged(h, "varLists");
            break;
          }
          if (c == 0) continue;
          lists[k] = static_cast<int32_t*>(oskAlloc(b, pool, 4 * c, 8196));
          if (xysread(item, "*i", (int32_t)c, lists[k]) != 0) rc = oskStoreDamaged(h, "varLists");
          for (int64_t j = 0; rc == 0 && j < c; j++)
            if (lists[k][j] < 0 || lists[k][j] >= bound[k]) rc = oskStoreDamaged(h, "a variable index");
        }
        xysclos(item, 0);
        e->contVars = lists[0];
        e->classVars = lists[1];
        e->crossed = e->classVars;
        e->crossedCount = e->classCount;
        e->allClassVars = e->classVars;
      }
      const int64_t cells = (int64_t)e->levelCount * e->classCount;
      if (rc == 0 && cells > 0) {
        if (oskOpenItem(dir, &item, "Levels", 16, 1) != 0 || cells > oskRecordLeft(item) / 4) {
          rc = oskStoreDamaged(h, "Levels");
        } else {
          e->levelTable = static_cast<int32_t*>(oskAlloc(b, pool, 4 * cells, 8196));
          char format[32];
          std::snprintf(format, sizeof format, "%lldi", (long long)cells);
          if (xysread(item, format, e->levelTable) != 0) rc = oskStoreDamaged(h, "Levels");
        }
        if (item) xysclos(item, 0);
      }
      if (rc == 0 && e->columnCount > 0 && oskOpenItem(dir, &item, "Means", 16, 1) == 0) {
        if (e->columnCount > oskRecordLeft(item) / 8) {
          rc = oskStoreDamaged(h, "Means");
        } else {
          e->means = static_cast<double*>(oskAlloc(b, pool, 8 * (int64_t)e->columnCount, 8196));
          char format[32];
          std::snprintf(format, sizeof format, "%dd", e->columnCount);
          if (xysread(item, format, e->means) != 0) rc = oskStoreDamaged(h, "Means");
        }
        xysclos(item, 0);
      }
      if (rc == 0) rc = oskReadParsedEffect(b, h, dir, pool, m->effectCount, specs);
      if (rc == 0) rc = readEffectComponents(b, h, dir, pool, m, e, v[9]);
      if (rc == 0) rc = readLevelsAll(b, h, dir, pool, e, v[5]);
    }
    xysclos(dir, 0);
  }
  if (pass && pass != effects) xysclos(pass, 1);
  xysclos(effects, 1);
  // Every effect of the model is stored once, and the effects' columns follow
  // one another from the first.
  for (int32_t i = 0; rc == 0 && i < m->effectCount; i++)
    if (!seen[i]) rc = oskStoreDamaged(h, "Effects");
  int64_t columns = 0;
  for (int32_t i = 0; rc == 0 && i < m->effectCount; i++) {
    if (m->effects[i].firstColumn != columns) rc = oskStoreDamaged(h, "the column of an effect");
    columns += m->effects[i].columnCount;
    if (columns > kMaxColumns) rc = oskStoreDamaged(h, "Sizes");
  }
  if (rc == 0) m->columnCount = (int32_t)columns;
  return rc;
}

int32_t zoskisReadWritePercentilesRead(OskContext* b) {
  OskStoreHandle* h = oskReadHandle(b);
  if (!h || !openForReading(h)) return 2;
  void* env = nullptr;
  void* item = nullptr;
  if (oskOpenItem(h->groupItem, &env, "Environment", 4, 1) != 0) return 0;
  int32_t rc = 0;
  if (oskOpenItem(env, &item, "Percentiles", 16, 1) == 0) {
    const int64_t n = oskReadCheckedCount(item, 8);
    if (n < 0) {
      rc = oskStoreDamaged(h, "Percentiles");
    } else if (n > 0) {
      double* values = b->stores->percentiles;
      if (n > b->stores->percentileCount)
        values = static_cast<double*>(oskAlloc(b, poolOf(b), 8 * n, 8196));
      if (xysread(item, "*d", (int32_t)n, values) == 0) {
        b->stores->percentiles = values;
        b->stores->percentileCount = (int32_t)n;
      } else {
        rc = oskStoreDamaged(h, "Percentiles");
      }
    }
  }
  xysclos(env, 1);
  return rc;
}

int32_t zoskisReadEnv(OskContext* b) {
  OskStoreHandle* h = oskInputHandle(b) ? oskInputHandle(b) : oskOutputHandle(b);
  if (!h) return 2;
  b->currentStore = h;
  if (!openForReading(h)) return 2;
  void* env = nullptr;
  QorStatus s = oskOpenItem(h->groupItem, &env, "Environment", 4, 1);
  if (s != 0) {
    oskStoreFailed(h, s);
    return 2;
  }
  void* item = nullptr;
  int32_t rc = 0;
  if ((s = oskOpenItem(env, &item, "Tolerances", 16, 1)) == 0) {
    double t[11];
    if ((s = xysread(item, "11d", t)) == 0) {
      // The singularity and rank tolerances decide which pivots hold: each lies in [0, 1).
      for (int32_t k : {0, 5, 6, 7, 8, 9, 10})
        if (!(t[k] >= 0 && t[k] < 1)) rc = 2;
      if (rc == 0) std::memcpy(b->stores->tolerances, t, sizeof t);
    }
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(env, &item, "Global", 16, 1)) == 0) {
    int32_t ddfm = 0, dist = 0, link = 0;
    int64_t seed = 0;
    double power = 0, alpha = 0;
    if ((s = xysread(item, "iiildd", &ddfm, &dist, &link, &seed, &power, &alpha)) == 0) {
      b->ddfMethod = ddfm;
      b->distribution = dist;
      b->link = link;
      b->initialSeed = seed;
      b->linkPower = power;
      b->alpha = alpha == alpha && !(alpha > 0 && alpha < 1) ? qorMissing() : alpha;
    }
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(env, &item, "Flags", 16, 1)) == 0) {
    char f[20];
    int64_t refused = 0;
    if ((s = xysread(item, "20cl", f, &refused)) == 0) {
      int16_t* flags = &b->graphicsWanted;
      for (int32_t i = 0; i < 20; i++) flags[i] = (int16_t)(uint8_t)f[i];
      b->refusedStatements = refused;
      char last = 0;
      b->fTestFlag = xysread(item, "c", &last) == 0 ? (uint8_t)last : 0;
      last = 0;
      b->ziModel = xysread(item, "c", &last) == 0 ? (int16_t)(uint8_t)last : 0;
    }
    xysclos(item, 0);
  }
  xysclos(env, 1);
  if (s != 0) {
    oskStoreFailed(h, s);
    rc = 2;
  } else if (rc != 0) {
    rc = oskStoreDamaged(h, "Tolerances");
  }
  if (rc == 0) rc = zoskisReadWritePercentilesRead(b);
  oskRaise(b, h->returnCode);
  return rc;
}

// Reads p names (or labels) of "ParmNames" or "ParmLabels" into a new array of
// the name pool; empty ones stay null. 0, 1 when there is no such record, 2
// when it does not read.
int32_t readNames(OskContext* b, OskStoreHandle* h, const char* record, int64_t p, char*** out, int32_t* widest) {
  void* item = nullptr;
  if (oskOpenItem(h->groupItem, &item, record, 16, 1) != 0) return 1;
  MemPool* pool = static_cast<MemPool*>(b->namePool);
  char** names = static_cast<char**>(oskAlloc(b, pool, 8 * (p > 0 ? p : 1), 8198));
  std::memset(names, 0, 8 * (size_t)(p > 0 ? p : 1));
  int32_t rc = 0;
  for (int64_t i = 0; rc == 0 && i < p; i++) {
    const int64_t n = oskReadCheckedCount(item, 1);
    if (n < 0) {
      rc = 2;
      break;
    }
    if (n == 0) continue;
    names[i] = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
    if (xysread(item, "*c", (int32_t)n, names[i]) != 0) rc = 2;
    names[i][n] = 0;
    if (widest && n > *widest) *widest = (int32_t)n;
  }
  xysclos(item, 0);
  if (rc == 0) *out = names;
  return rc;
}

// The parameter names and labels of the stored model; without stored names,
// generated ones (message 505/408 with the parameter's number).
int32_t readParmNames(OskContext* b, OskStoreHandle* h) {
  LevelizeHandle* lh = static_cast<LevelizeHandle*>(b->stores->model);
  LevelizeModel* m = lh ? lh->model : nullptr;
  if (!m) return 0;
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->namePool));
  if (oskCreatePool(reinterpret_cast<MemPool**>(&b->namePool)) != 0) return 1;
  m->parmNames = nullptr;
  m->parmLabels = nullptr;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  int32_t widest = 0;
  const int64_t p = m->columnCount;
  const int32_t named = readNames(b, h, "ParmNames", p, &m->parmNames, &widest);
  if (named == 2) {
    oskDestroyPool(reinterpret_cast<MemPool**>(&b->namePool));
    m->parmNames = nullptr;
    return oskStoreDamaged(h, "ParmNames");
  }
  if (named == 1 && ms) {
    MemPool* pool = static_cast<MemPool*>(b->namePool);
    m->parmNames = static_cast<char**>(oskAlloc(b, pool, 8 * (p > 0 ? p : 1), 8198));
    for (int64_t i = 0; i < p; i++) {
      char text[64];
      int32_t n = (int32_t)xpmstr(text, sizeof text - 1, 505, 408, (int)(i + 1));
      while (n > 0 && text[n - 1] == ' ') n--;
      m->parmNames[i] = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
      std::memcpy(m->parmNames[i], text, (size_t)n);
      m->parmNames[i][n] = 0;
      if (n > widest) widest = n;
    }
  }
  bool labels = false;
  if (named == 0) {
    const int32_t l = readNames(b, h, "ParmLabels", p, &m->parmLabels, &widest);
    if (l == 2) m->parmLabels = nullptr;
    labels = l == 0;
  }
  if (ms) {
    ms->widestOverrideName = widest;
    if (labels && !ms->showLabels && !ms->showNames) ms->showLabels = 1;
    if (named == 0 && !ms->showLabels && !ms->showNames) ms->showNames = 1;
  }
  return 0;
}

// KTL and TARNVEL show numeric CLASS levels as their formatted text; the
// store says which procedure wrote it.
static bool writtenByTextLevelProcedure(OskStoreHandle* h) {
  void* item = nullptr;
  if (oskOpenItem(h->store, &item, "CreatedBy", 16, 1) != 0) return false;
  char text[16] = {};
  const int64_t n = oskReadCheckedCount(item, 1);
  const bool read = n > 0 && n < (int64_t)sizeof text && xysread(item, "*b", (int32_t)n, text) == 0;
  xysclos(item, 0);
  return read && (std::strcmp(text, "PROC KTL") == 0 || std::strcmp(text, "PROC TARNVEL") == 0);
}

extern "C" int32_t zoskisReadDRU(OskContext* b) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  if (!ms) return 2;
  ms->responseIndex = -1;
  ms->responseLevels = 1;
  ms->responseLayout = 0;
  OskStoreHandle* h = oskInputHandle(b) ? oskInputHandle(b) : oskOutputHandle(b);
  if (!h) return 2;
  b->currentStore = h;
  if (!openForReading(h)) return 2;
  ms->levelsAsText = writtenByTextLevelProcedure(h) ? 1 : 0;
  void* item = nullptr;
  if (oskOpenItem(h->groupItem, &item, "DRUInfo", 16, 1) != 0) return readParmNames(b, h) == 0 ? 0 : 2;
  int32_t v[3] = {-1, 1, 0};
  const QorStatus s = xysread(item, "3i", v);
  xysclos(item, 0);
  if (s != 0) return oskStoreDamaged(h, "DRUInfo");
  if (v[0] < -1 || v[1] < 1 || v[2] < 0) return oskStoreDamaged(h, "DRUInfo");
  ms->responseIndex = v[0];
  ms->responseLevels = v[1];
  ms->responseLayout = v[2];
  return readParmNames(b, h) == 0 ? 0 : 2;
}

void oskApplyZlevmod(LevelizeModel* m, const int32_t* v, const uint8_t* options, char naming, char numbered) {
  m->effectSpecCount = v[0];
  m->effectCount = v[1];
  m->defaultOrder = v[2];
  m->defaultParam = v[3];
  m->defaultRef = v[4];
  m->defaultDescending = v[5];
  m->formatWidthOption = v[6];
  m->maxFormatWidth = v[7];
  m->totalFormatWidth = v[8];
  m->defaultMissingIsLevel = v[9];
  m->parmNameWidth = v[10];
  m->parmLabelWidth = v[11];
  m->maxEffectNameLength = v[12];
  m->flags = options[0];
  m->flags2 = options[1];
  m->labelNaming = (uint8_t)naming;
  m->numberedNames = (uint8_t)numbered;
  m->levelSeparator = ' ';
}

int32_t zoskisReadModel(OskContext* b, MemPool* pool) {
  OskStoreHandle* h = oskInputHandle(b);
  LevelizeHandle* lh = static_cast<LevelizeHandle*>(b->stores->model);
  if (!h || !lh) return 2;
  if (!pool) pool = poolOf(b);
  if (!openForReading(h)) return 2;
  if (!h->modelItem && oskOpenModel(h, 1) != 0) {
    xpmlog(505, 431, h->nameLength, h->storeName);
    oskRaise(b, QOR_RC_WARNING);
    return 2;
  }
  void* item = nullptr;
  if (oskOpenItem(h->modelItem, &item, "ZLEVMOD", 16, 1) != 0) return oskStoreDamaged(h, "ZLEVMOD");
  int32_t v[14] = {};
  uint8_t options[9] = {};
  char naming = 0, numbered = 0;
  QorStatus s = xysread(item, "14i", v);
  if (s == 0) s = xysread(item, "9ccc", options, &naming, &numbered);
  xysclos(item, 0);
  if (s != 0) return oskStoreDamaged(h, "ZLEVMOD");
  if (v[1] < 0 || v[1] > kMaxEffects || v[0] < 0 || v[0] > v[1] + 1 || v[13] < 0 || v[7] < 0 || v[7] > kMaxWidth ||
      v[8] < 0)
    return oskStoreDamaged(h, "ZLEVMOD");
  // The widths of the parameter names, labels and effect names size the tables.
  for (int32_t k = 10; k <= 12; k++)
    if (v[k] < 0 || v[k] > kMaxWidth) return oskStoreDamaged(h, "ZLEVMOD");
  // A model with constructed effects: its EFFECT texts are checked first.
  if (v[13] > kMaxEffects) return oskStoreDamaged(h, "ZLEVMOD");
  if (v[13] > 0) {
    char** texts = nullptr;
    int32_t textCount = 0;
    if (oskReadEffectTexts(b, h, h->modelItem, pool, &texts, &textCount) != 0) return 2;
  }
  LevelizeModel* m = static_cast<LevelizeModel*>(oskAlloc(b, pool, sizeof(LevelizeModel), 8198));
  std::memset(m, 0, sizeof *m);
  oskApplyZlevmod(m, v, options, naming, numbered);
  // The variables the effects refer to: the CLASS and continuous lists of the store.
  for (const char* list : {"Classvars", "Contvars"}) {
    void* dir = nullptr;
    void* pass = nullptr;
    int32_t count = 0;
    void* parent = list[1] == 'l' ? h->groupItem : h->store;
    if (oskOpenItem(parent, &dir, list, 4, 1) == 0) {
      if (list[1] == 'l' && zoskisHandlePass(h, dir, &pass, 1) != 0) pass = dir;
      if (!pass) pass = dir;
      int64_t n = 0;
      xysrems(pass, &n);
      count = (int32_t)(n > kMaxEffects ? kMaxEffects : n);
      if (pass != dir) xysclos(pass, 1);
      xysclos(dir, 1);
    }
    LevelizeClassVar* vars = nullptr;
    if (count > 0) {
      vars = static_cast<LevelizeClassVar*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeClassVar) * count, 8198));
      std::memset(vars, 0, sizeof(LevelizeClassVar) * (size_t)count);
    }
    if (list[1] == 'l') {
      m->classCount = count;
      m->classVars = vars;
    } else {
      m->contCount = count;
      m->contVars = vars;
    }
  }
  m->eftCount = v[13];
  if (LoadEftVars(b, h, m, pool) != 0) return 2;
  if (m->effectCount == 0) {
    // A model of no effects stores none.
    void* effects = nullptr;
    int64_t entries = 0;
    if (oskOpenItem(h->modelItem, &effects, "Effects", 4, 1) == 0) {
      if (xysrems(effects, &entries) != 0) entries = 1;
      xysclos(effects, 1);
    }
    if (entries > 0) return oskStoreDamaged(h, "ZLEVMOD");
  }
  if (m->effectCount > 0) {
    // Every effect has a counted name in "Names": the count sizes nothing the store does not hold.
    void* names = nullptr;
    const bool named = oskOpenItem(h->modelItem, &names, "Names", 16, 1) == 0 &&
                       (int64_t)m->effectCount <= (oskRecordLeft(names) - 4) / 4;
    if (names) xysclos(names, 0);
    if (!named) return oskStoreDamaged(h, "Names");
    m->effects = static_cast<LevelizeEffect*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeEffect) * m->effectCount,
                                                       8198));
    std::memset(m->effects, 0, sizeof(LevelizeEffect) * (size_t)m->effectCount);
    // Every table and program names the effects: a model without its names is refused.
    int32_t rc = oskReadEffectNames(b, h, h->modelItem, m, pool, true, true);
    if (rc == 0) rc = oskLoadEffects(b, h, h->modelItem, m, pool, &h->effectSpecs);
    if (rc != 0) return rc;
  }
  lh->model = m;
  return 0;
}

// Reads one stored variable ("VarInfo", "Label", and for CLASS variables
// "Levels") into a variable record with a descriptor of its own.
int32_t LoadVarInfo(OskContext* b, OskStoreHandle* h, void* dir, const char* entryName, LevelizeClassVar* v,
                    MemPool* pool, bool levels) {
  void* item = nullptr;
  if (oskOpenItem(dir, &item, "VarInfo", 16, 1) != 0) return oskStoreDamaged(h, "VarInfo");
  OskVarInfo info;
  const bool ok = oskReadCheckedCount(item, 1) == kOskVarInfoBytes && xysread(item, "112b", &info) == 0;
  xysclos(item, 0);
  if (!ok) return oskStoreDamaged(h, "VarInfo");
  // The variable's lengths size the text columns of the tables that show it.
  if (info.levelCount < 0 || info.levelCount > kMaxLevels || info.levelWidth < 0 || info.levelWidth > kMaxWidth ||
      info.length < 0 || info.length > kMaxWidth || info.displayLength < 0 || info.displayLength > kMaxWidth ||
      (info.type != QOR_VAR_NUMERIC && info.type != QOR_VAR_CHARACTER))
    return oskStoreDamaged(h, "VarInfo");
  QorVarDesc* d = static_cast<QorVarDesc*>(oskAlloc(b, pool, sizeof(QorVarDesc), 8198));
  std::memset(d, 0, sizeof *d);
  // The entry "Name.i": the name is what comes before the last period.
  int32_t n = (int32_t)std::strlen(entryName);
  const char* dot = std::strrchr(entryName, '.');
  if (dot) n = (int32_t)(dot - entryName);
  if (n > 32) n = 32;
  std::memset(d->nameBuffer, ' ', sizeof d->nameBuffer);
  std::memcpy(d->nameBuffer, entryName, (size_t)n);
  char* name = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
  std::memcpy(name, entryName, (size_t)n);
  name[n] = 0;
  d->name = name;
  d->nameLength = n;
  v->hostVar = d;
  zoskisReadWriteVarInfo(b, h, &info, v, 1, 0);
  // A continuous variable keeps its midrange and half-range (the effect plots' axes).
  if (!levels) {
    v->center = info.mean;
    v->halfRange = info.stdDev;
  }
  if (oskOpenItem(dir, &item, "Label", 16, 1) == 0) {
    char* label = nullptr;
    int32_t ln = 0;
    const int32_t rc = readString(b, h, item, pool, &label, &ln);
    xysclos(item, 0);
    if (rc != 0) return rc;
    d->label = label;
    d->labelLength = ln;
  }
  if (!levels) return 0;
  if (oskOpenItem(dir, &item, "Levels", 16, 1) != 0) return oskStoreDamaged(h, "Levels");
  int32_t count = 0;
  const int32_t w = v->formatWidth;
  int32_t rc = 0;
  // Levels differ in their formatted text, so at most one is empty and the
  // others fill the record.
  if (xysread(item, "i", &count) != 0 || count != v->levelCount || w < 0 ||
      (w > 0 && (int64_t)count > oskRecordLeft(item) / w) || (w == 0 && count > 1))
    rc = oskStoreDamaged(h, "Levels");
  if (rc == 0 && count > 0) {
    v->levelTexts = static_cast<char**>(oskAlloc(b, pool, 8 * (int64_t)count, 8196));
    char format[24];
    std::snprintf(format, sizeof format, "%db", w);
    for (int32_t k = 0; k < count && rc == 0; k++) {
      v->levelTexts[k] = static_cast<char*>(oskAlloc(b, pool, w + 1, 8196));
      v->levelTexts[k][w] = 0;
      if (w > 0 && xysread(item, format, v->levelTexts[k]) != 0) rc = oskStoreDamaged(h, "Levels");
    }
  }
  xysclos(item, 0);
  // The raw values of the levels ("True"): a number per level, or a counted
  // text per level of a character variable, which the level columns of the
  // tables show in place of the formatted text. A store without them keeps
  // the texts alone.
  if (rc == 0 && count > 0 && oskOpenItem(dir, &item, "True", 16, 1) == 0) {
    const bool numeric = d->type == QOR_VAR_NUMERIC;
    if ((int64_t)count > oskRecordLeft(item) / (numeric ? 8 : 4)) {
      rc = oskStoreDamaged(h, "True");
    } else {
      LevelizeLevelValue* values =
          static_cast<LevelizeLevelValue*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeLevelValue) * count, 8198));
      std::memset(values, 0, sizeof(LevelizeLevelValue) * (size_t)count);
      for (int32_t k = 0; k < count && rc == 0; k++) {
        if (numeric) {
          if (xysread(item, "d", &values[k].number) != 0) rc = oskStoreDamaged(h, "True");
          continue;
        }
        char* text = nullptr;
        int32_t length = 0;
        rc = readString(b, h, item, pool, &text, &length);
        values[k].text = text;
        values[k].length = length;
      }
      if (rc == 0) v->levelValues = values;
    }
    xysclos(item, 0);
  }
  return rc;
}

// The members "Name.position" of a variable list directory (under its pass
// level for CLASS variables) into the count records at their positions;
// every position filled once.
int32_t oskLoadVarList(OskContext* b, OskStoreHandle* h, void* dir, bool classes, LevelizeClassVar* vars, int32_t count,
                       MemPool* pool) {
  void* pass = nullptr;
  if (!classes || zoskisHandlePass(h, dir, &pass, 1) != 0 || !pass) pass = dir;
  OskDirEntry entry;
  bool* filled = static_cast<bool*>(oskAlloc(b, pool, count, 8196));
  std::memset(filled, 0, (size_t)count);
  int32_t rc = 0;
  while (rc == 0 && oskNextEntry(pass, &entry) == 0) {
    const char* name = entry.name;
    const char* dot = std::strrchr(name, '.');
    char* end = nullptr;
    const long position = dot ? std::strtol(dot + 1, &end, 10) : -1;
    // The position in the name places the variable: out of range, or two members at one, is refused.
    if (!dot || end == dot + 1 || *end || position < 0 || position >= count || filled[position]) {
      rc = oskStoreDamaged(h, "a variable position");
      break;
    }
    void* var = nullptr;
    if (oskOpenItem(pass, &var, name, 4, 1) != 0) {
      rc = oskStoreDamaged(h, name);
      break;
    }
    rc = LoadVarInfo(b, h, var, name, &vars[position], pool, classes);
    xysclos(var, 0);
    filled[position] = true;
  }
  for (int32_t i = 0; rc == 0 && i < count; i++)
    if (!filled[i]) rc = oskStoreDamaged(h, classes ? "Classvars" : "Contvars");
  if (pass != dir) xysclos(pass, 1);
  return rc;
}

// The role variables of the stored model ("Offsetvar", "Trialvar",
// "Weightvar", "Freqvar"), each a directory holding one member named by the
// variable, into variable records of the restored handle. A store written
// without them (or a model without the role) leaves the role empty.
int32_t oskLoadRoleVars(OskContext* b, OskStoreHandle* h, LevelizeHandle* lh, MemPool* pool) {
  const struct {
    const char* item;
    LevelizeClassVar** var;
  } roles[] = {{"Offsetvar", &lh->auxB}, {"Trialvar", &lh->auxA}, {"Weightvar", &lh->weightVars},
               {"Freqvar", &lh->freqVar}};
  int32_t rc = 0;
  for (const auto& role : roles) {
    *role.var = nullptr;
    void* dir = nullptr;
    if (rc != 0 || !h->store || oskOpenItem(h->store, &dir, role.item, 4, 1) != 0) continue;
    OskDirEntry entry;
    void* member = nullptr;
    if (oskNextEntry(dir, &entry) != 0 || oskOpenItem(dir, &member, entry.name, 4, 1) != 0) {
      rc = oskStoreDamaged(h, role.item);
    } else {
      LevelizeClassVar* v = static_cast<LevelizeClassVar*>(oskAlloc(b, pool, sizeof(LevelizeClassVar), 8198));
      std::memset(v, 0, sizeof *v);
      rc = LoadVarInfo(b, h, member, entry.name, v, pool, false);
      // The member holds the variable's own name: a period in it stays.
      if (rc == 0 && v->hostVar && entry.length <= 32 && entry.length > v->hostVar->nameLength) {
        char* name = static_cast<char*>(oskAlloc(b, pool, entry.length + 1, 8196));
        std::memcpy(name, entry.name, (size_t)entry.length);
        name[entry.length] = 0;
        v->hostVar->name = name;
        v->hostVar->nameLength = entry.length;
        std::memset(v->hostVar->nameBuffer, ' ', sizeof v->hostVar->nameBuffer);
        std::memcpy(v->hostVar->nameBuffer, name, (size_t)entry.length);
      }
      if (rc == 0) *role.var = v;
      xysclos(member, 0);
    }
    xysclos(dir, 1);
  }
  lh->weightCount = lh->weightVars ? 1 : 0;
  return rc;
}

// The levels of the effects' CLASS variables must exist.
int32_t oskCheckEffectLevels(OskStoreHandle* h, const LevelizeModel* m) {
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect* e = &m->effects[i];
    for (int64_t r = 0; e->levelTable && r < (int64_t)e->levelCount * e->classCount; r++) {
      const int32_t var = e->classVars[r % e->classCount];
      if (e->levelTable[r] < 0 || e->levelTable[r] >= m->classVars[var].levelCount) return oskStoreDamaged(h, "a level index");
    }
    // A stored column table: each component's level below its level count
    // (0 for a component of none), each CLASS level a level or -1.
    if (!e->columnTable || e->eftCount <= 0) continue;
    const int32_t w = e->columnTableWidth;
    for (int64_t r = 0; r < (int64_t)e->columnCount * w; r++) {
      const int32_t k = (int32_t)(r % w), v = e->columnTable[r];
      bool ok;
      if (k < e->eftCount) {
        const int32_t x = e->efts ? e->efts[k] : -1;
        const int32_t n = x >= 0 && x < m->eftCount && m->efts ? m->efts[x].levelCount : -1;
        ok = n >= 0 && v >= 0 && v < (n > 0 ? n : 1);
      } else {
        ok = v >= -1 && v < m->classVars[e->classVars[k - e->eftCount]].levelCount;
      }
      if (!ok) return oskStoreDamaged(h, "LevelsAll");
    }
  }
  return 0;
}

int32_t zoskisLoadLevels(OskContext* b) {
  OskStoreHandle* h = oskInputHandle(b);
  LevelizeHandle* lh = static_cast<LevelizeHandle*>(b->stores->model);
  LevelizeModel* m = lh ? lh->model : nullptr;
  if (!h || !m) return 2;
  MemPool* pool = poolOf(b);
  int32_t rc = 0;
  for (int32_t list = 0; list < 2 && rc == 0; list++) {
    const bool classes = list == 0;
    const int32_t count = classes ? m->classCount : m->contCount;
    if (count == 0) continue;
    void* dir = nullptr;
    if (oskOpenItem(classes ? h->groupItem : h->store, &dir, classes ? "Classvars" : "Contvars", 4, 1) != 0)
      return oskStoreDamaged(h, classes ? "Classvars" : "Contvars");
    rc = oskLoadVarList(b, h, dir, classes, classes ? m->classVars : m->contVars, count, pool);
    xysclos(dir, 1);
  }
  if (rc == 0) rc = oskCheckEffectLevels(h, m);
  if (rc == 0) rc = oskLoadEftLevels(b, h, m, pool);
  if (rc == 0) rc = oskLoadRoleVars(b, h, lh, pool);
  return rc;
}

extern "C" int32_t zoskisTask(OskContext* b, int32_t task) {
  OskStoreHandle* in = oskInputHandle(b);
  int32_t rc = 0;
  switch (task) {
    case 1: rc = zoskisPrint(b, in); break;
    case 2: rc = zoskisPrint(b, oskOutputHandle(b)); break;
    case 3: rc = zoskisbysync(b); break;
    case 5: {
      QorStatus s = zoskisOpen(in, 1);
      // A store of BY groups is read from its first group on.
      void* byVars = nullptr;
      if (s == 0 && oskOpenItem(in->store, &byVars, "ByVars", 4, 1) == 0) {
        int64_t count = 0;
        xysrems(byVars, &count);
        xysclos(byVars, 1);
        in->byVarCount = (int32_t)(count > 64 ? 64 : count);
        if (in->byVarCount > 0) {
          in->byGroup = 1;
          s = zoskisOpen(in, 1);
          if (s != 0) xpmlog(505, 431, in->nameLength, in->storeName);
        }
      }
      rc = s == 0 ? 0 : 2;
      if (s == 0) b->currentStore = in;
      break;
    }
    case 6: rc = zoskisReadEnv(b); break;
    case 7: rc = zoskisReadWritePercentilesRead(b) == 0 ? 0 : 6; break;
    case 8: rc = zoskisReadModel(b, nullptr); break;
    case 9: rc = zoskisLoadLevels(b); break;
    case 14: rc = oskOutputHandle(b) ? zoskisReadWriteGroup(b, oskOutputHandle(b), 8) : 0; break;
    // Stored groups are read when the caller has numbered the group it wants.
    case 15: rc = in && in->groupNumber > 0 ? zoskisReadWriteGroup(b, in, 1) : 0; break;
    case 11: rc = zoskisbyvals(b, 0); break;
    case 12: rc = zoskisbyalloc(b); break;
    // A store without a full model (one written before it was stored, or
    // without kind 23) restores all the same; a damaged one does not.
    case 18: rc = zoskisReadFullModel(b) == 0 || !in || in->returnCode < QOR_RC_ERROR ? 0 : 3; break;
    // No BY listing or user formats are read yet.
    case 10: case 13: case 16: rc = 0; break;
    default: rc = 2;
  }
  if (in) oskRaise(b, in->returnCode);
  return rc;
}

// The dependent variables of the stored model ("Depvars") as variable records
// of their own from pool, for the texts of statements that name the response;
// the restored handle keeps none. 0 with *count 0 when the store has none.
int32_t zoskisLoadDependents(OskContext* b, MemPool* pool, LevelizeClassVar** vars, int32_t* count) {
  *vars = nullptr;
  *count = 0;
  OskStoreHandle* h = oskInputHandle(b);
  if (!h || !h->store) return 0;
  void* dir = nullptr;
  if (oskOpenItem(h->store, &dir, "Depvars", 4, 1) != 0) return 0;
  void* pass = nullptr;
  if (zoskisHandlePass(h, dir, &pass, 1) != 0 || !pass) pass = dir;
  int64_t n = 0;
  xysrems(pass, &n);
  int32_t rc = 0;
  if (n > 0 && n <= kMaxEffects) {
    LevelizeClassVar* v = static_cast<LevelizeClassVar*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeClassVar) * n, 8198));
    std::memset(v, 0, sizeof(LevelizeClassVar) * (size_t)n);
    rc = oskLoadVarList(b, h, pass, false, v, (int32_t)n, pool);
    if (rc == 0) {
      *vars = v;
      *count = (int32_t)n;
    }
  }
  if (pass != dir) xysclos(pass, 1);
  xysclos(dir, 1);
  return rc;
}
