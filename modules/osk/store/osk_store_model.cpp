// The levelized model in the store: "ZLEVMOD", "Names", the standardization
// records and the effects under "Model".
#include <cstdio>
#include <cstring>

#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/standardize_record.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// Writes a levelized model into the store as a tree of items under the model level.
// oskWriteModelRecords drives the work: header, names, constructed-effect records, standardization
// vectors, then one directory per effect through oskWriteEffects and writeEffect. A step runs only
// while the status is still 0, so the first failure ends the writing and is the one reported.
// Array formats are printed into the handle's shared text buffer, so a format has to be used
// before the next one is built.
QorStatus writeZlevmod(void* item, const LevelizeModel* m) {
  QorStatus s = xyswrit(item, "iiiiiiiiiiiiii", m->effectSpecCount, m->effectCount, m->defaultOrder, m->defaultParam,
                        m->defaultRef, m->defaultDescending, m->formatWidthOption, m->maxFormatWidth,
                        m->totalFormatWidth, m->defaultMissingIsLevel, m->parmNameWidth, m->parmLabelWidth,
                        m->maxEffectNameLength, m->eftCount);
  // Nine option bytes go out as one array, the last seven zero, followed by the two single bytes.
  uint8_t options[9] = {m->flags, m->flags2, 0, 0, 0, 0, 0, 0, 0};
  if (s == 0) s = xyswrit(item, "9ccc", options, (int)m->labelNaming, (int)m->numberedNames);
  return s;
}

QorStatus writeStandardize(OskStoreHandle* h, void* model, const char* name, const StandardizeRecord* r, int32_t n) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(model, &item, name, 16, 2);
  if (s != 0) return s;
  // A vector is written only when its array exists and n is positive. The same three flags go into
  // the header record, so a reader can tell from it which vectors follow.
  const bool first = r->sumDev && n > 0, second = r->sumSqDev && n > 0, ints = r->variables && n > 0;
  s = xyswrit(item, "dddiccc", r->sumFreq, r->obsCount, r->sumWeight, r->variableCount, first ? 1 : 0,
              second ? 1 : 0, ints ? 1 : 0);
  // With n at 4 this gives "4d", which serves both double vectors before the buffer is printed
  // again for the integers.
  std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%dd", n);
  if (s == 0 && first) s = xyswrit(item, h->textBuffer, r->sumDev);
  if (s == 0 && second) s = xyswrit(item, h->textBuffer, r->sumSqDev);
  std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%di", n);
  if (s == 0 && ints) s = xyswrit(item, h->textBuffer, r->variables);
  // The item is closed even after a failed write, and the write's status wins over the close's.
  const QorStatus c = xysclos(item, 0);
  return s != 0 ? s : c;
}

}  // namespace

QorStatus oskWriteVarLists(void* dir, int32_t contCount, const int32_t* contVars, int32_t classCount,
                           const int32_t* classVars) {
  if (contCount <= 0 && classCount <= 0) return 0;
  void* item = nullptr;
  QorStatus s = oskOpenItem(dir, &item, "varLists", 16, 2);
  if (s != 0) return s;
  // An empty list still leaves a 0 in its place, so the class list is always the second one:
  // contCount 0 and classCount 2 give a 0 and then the class list.
  s = contCount > 0 && contVars ? xyswrit(item, "*i", contCount, contVars) : xyswrit(item, "i", 0);
  if (s == 0) s = classCount > 0 && classVars ? xyswrit(item, "*i", classCount, classVars) : xyswrit(item, "i", 0);
  xysclos(item, 0);
  return s;
}

namespace {

QorStatus writeEffect(OskStoreHandle* h, void* parent, const LevelizeEffect* e, int32_t i) {
  const char* name = e->name ? e->name : "";
  char dirName[48];
  // The name is cut to 24 characters and the index appended, so effects with equal or missing
  // names still get distinct directories; a null name at index 3 gives ".3".
  std::snprintf(dirName, sizeof dirName, "%.*s.%d", 24, name, i);
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, dirName, 4, 2);
  if (s != 0) return s;
  void* item = nullptr;
  // An effect with constructed components has a column table of its own
  // (its levels of each component and CLASS variable, column by column);
  // "LevelsAll" keeps it, the width beside the table width in "Sizes".
  const bool allLevels = e->eftCount > 0 && e->columnTable && e->columnTableWidth > 0 && e->columnCount > 0;
  if ((s = oskOpenItem(dir, &item, "Sizes", 16, 2)) == 0) {
    s = xyswrit(item, "i", i);
    if (s == 0)
      s = xyswrit(item, "iiiiiiiiiicc", e->firstColumn, e->columnCount, e->classColumnCount, e->levelCount,
                  e->columnTableWidth, allLevels ? e->columnTableWidth : 0, e->allClassCount, e->classCount,
                  e->contCount, e->eftCount, (int)e->exmissSkip, (int)e->isCopy);
    xysclos(item, 0);
  }
  if (s == 0) s = oskWriteVarLists(dir, e->contCount, e->contVars, e->classCount, e->classVars);
  if (s == 0 && (s = oskOpenItem(dir, &item, "Levels", 16, 2)) == 0) {
    // The product is taken in 64 bits: 3 levels by 2 CLASS variables print "6i". Without a table
    // or with a zero product, the item exists but holds no record.
    const int64_t n = e->levelTable ? (int64_t)e->levelCount * e->classCount : 0;
    if (n > 0) {
      std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldi", (long long)n);
      s = xyswrit(item, h->textBuffer, e->levelTable);
    }
    xysclos(item, 0);
  }
  if (s == 0 && e->means && e->columnCount > 0 && (s = oskOpenItem(dir, &item, "Means", 16, 2)) == 0) {
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%dd", e->columnCount);
    s = xyswrit(item, h->textBuffer, e->means);
    xysclos(item, 0);
  }
  if (s == 0) s = oskWriteParsedEffect(h, dir, e, i);
  if (s == 0 && e->eftCount > 0 && e->efts) {
    void* info = nullptr;
    if ((s = oskOpenItem(dir, &info, "EftVarInfo", 4, 2)) == 0) {
      if (e->baseName) s = oskWriteBytesRecord(info, "BaseName", e->baseName, (int32_t)std::strlen(e->baseName));
      if (s == 0 && (s = oskOpenItem(info, &item, "EfCt", 16, 2)) == 0) {
        std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%di", e->eftCount);
        s = xyswrit(item, h->textBuffer, e->efts);
        xysclos(item, 0);
      }
      xysclos(info, 0);
    }
  }
  // Depends on the same flag that put a nonzero second width into "Sizes", so that number tells
  // whether this item was due.
  if (s == 0 && allLevels && (s = oskOpenItem(dir, &item, "LevelsAll", 16, 2)) == 0) {
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldi", (long long)e->columnCount * e->columnTableWidth);
    s = xyswrit(item, h->textBuffer, e->columnTable);
    xysclos(item, 0);
  }
  xysclos(dir, 0);
  return s;
}

}  // namespace

QorStatus oskWriteEffects(OskStoreHandle* h, void* parent, const LevelizeModel* m) {
  void* effects = nullptr;
  void* pass = nullptr;
  QorStatus s = oskOpenItem(parent, &effects, "Effects", 4, 2);
  if (s == 0) s = (QorStatus)zoskisHandlePass(h, effects, &pass, 8);
  for (int32_t i = 0; s == 0 && i < m->effectCount; i++) s = writeEffect(h, pass, &m->effects[i], i);
  // Without a pass number, pass is the same handle as effects, and closing both would close it
  // twice.
  if (pass && pass != effects) xysclos(pass, 1);
  if (effects) xysclos(effects, 1);
  return s;
}

// Does nothing and returns 0 when there is no model. On failure the status is recorded in the
// handle first, then raised; the caller sees 5 only if qorFailed counts the status as a failure.
int32_t oskWriteModelRecords(OskContext* b, OskStoreHandle* h, LevelizeModel* m) {
  if (!m) return 0;
  // The model level is reused if an earlier call opened it, and it stays open in the handle
  // afterwards.
  QorStatus s = oskOpenModel(h, 8);
  void* item = nullptr;
  if (s == 0 && (s = oskOpenItem(h->modelItem, &item, "ZLEVMOD", 16, 2)) == 0) {
    s = writeZlevmod(item, m);
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(h->modelItem, &item, "Names", 16, 2)) == 0) {
    s = xyswrit(item, "i", m->effectCount);
    for (int32_t i = 0; s == 0 && i < m->effectCount; i++) {
      // A null name is written with length zero, so a position in "Names" still equals the
      // effect's index.
      const char* name = m->effects[i].name ? m->effects[i].name : "";
      s = xyswrit(item, "*c", (int32_t)std::strlen(name), name);
    }
    xysclos(item, 0);
  }
  if (s == 0 && m->eftCount > 0) s = oskWriteEffectTexts(h, h->modelItem);
  if (s == 0 && m->eftCount > 0) s = zoskisWriteEftVars(h, m);
  if (s == 0 && m->standardize) s = writeStandardize(h, h->modelItem, "stddize", m->standardize, m->contCount);
  if (s == 0 && m->standardizeWeighted)
    s = writeStandardize(h, h->modelItem, "stddizew", m->standardizeWeighted, m->contCount);
  if (s == 0 && m->effectCount > 0) s = oskWriteEffects(h, h->modelItem, m);
  if (s != 0) {
    oskStoreFailed(h, s);
    oskRaise(b, h->returnCode);
    return qorFailed(s) ? 5 : 0;
  }
  return 0;
}
