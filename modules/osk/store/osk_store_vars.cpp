// Variable information and the variable lists of a stored model: one
// 112-byte record per variable, with the levels of the CLASS variables.
#include <cstdio>
#include <cstring>

#include "qor/dataset.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// The return of 0 for a missing or empty label leaves no "Label" item at all. The item is closed
// even after a failed write, and the write's status wins over the close's, so the first failure is
// the one the caller sees.
QorStatus writeLabel(void* dir, const QorVarDesc* d) {
  if (!d || d->labelLength <= 0 || !d->label) return 0;
  void* item = nullptr;
  QorStatus s = oskOpenItem(dir, &item, "Label", 16, 2);
  if (s != 0) return s;
  s = xyswrit(item, "*c", d->labelLength, d->label);
  const QorStatus c = xysclos(item, 0);
  return s != 0 ? s : c;
}

// The directory "%*s.%d" of a variable at position i, with its "VarInfo" and "Label".
QorStatus writeVariable(OskContext* b, OskStoreHandle* h, void* parent, LevelizeClassVar* v, int32_t i, bool suffix,
                        bool continuous, void** dirOut) {
  const QorVarDesc* d = v->hostVar;
  char name[48];
  // The precision bounds the read of the name, which therefore needs no terminator. At most 32
  // characters, a dot, ten digits and the final null make 44 bytes, within the 48 of the buffer.
  // The position keeps names apart that agree in their first 32 characters.
  if (suffix) std::snprintf(name, sizeof name, "%.*s.%d", d->nameLength < 32 ? d->nameLength : 32, d->name, i);
  else std::snprintf(name, sizeof name, "%.*s", d->nameLength < 32 ? d->nameLength : 32, d->name);
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, name, 4, 2);
  if (s != 0) return s;
  OskVarInfo info;
  zoskisReadWriteVarInfo(b, h, &info, v, 8, i);
  // This must follow the mode 8 call, which zeroes the whole record first. Only continuous
  // variables carry their center and half range in these two fields.
  if (continuous) {
    info.mean = v->center;
    info.stdDev = v->halfRange;
  }
  s = oskWriteBytesRecord(dir, "VarInfo", &info, kOskVarInfoBytes);
  if (s == 0) s = writeLabel(dir, d);
  // On success the open directory passes to a caller that asked for it, which must close it. On
  // failure it is closed here and *dirOut stays untouched, so a caller's null still means there is
  // nothing to close.
  if (dirOut && s == 0) {
    *dirOut = dir;
    return 0;
  }
  xysclos(dir, 0);
  return s;
}

QorStatus writeLevels(OskStoreHandle* h, void* dir, const LevelizeClassVar* v) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(dir, &item, "Levels", 16, 2);
  if (s != 0) return s;
  // Without level texts the item holds a count of 0, while "VarInfo" still records levelCount.
  const int32_t n = v->levelTexts ? v->levelCount : 0;
  s = xyswrit(item, "i", n);
  // Each text is written as a fixed-width field: a formatWidth of 8 gives the format "8b". With a
  // width of 0 the loop writes nothing and only the count is stored.
  std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%db", v->formatWidth);
  for (int32_t k = 0; k < n && s == 0 && v->formatWidth > 0; k++) s = xyswrit(item, h->textBuffer, v->levelTexts[k]);
  xysclos(item, 0);
  // The unformatted values go beside the texts in the same level order: doubles for a numeric
  // variable, counted characters otherwise. A null text becomes a count of 0.
  if (s == 0 && v->levelValues && n > 0 && (s = oskOpenItem(dir, &item, "True", 16, 2)) == 0) {
    const bool numeric = v->hostVar->type == QOR_VAR_NUMERIC;
    for (int32_t k = 0; k < n && s == 0; k++) {
      const LevelizeLevelValue& lv = v->levelValues[k];
      s = numeric ? xyswrit(item, "d", lv.number)
                  : xyswrit(item, "*c", (int32_t)(lv.text ? lv.length : 0), lv.text ? lv.text : "");
    }
    xysclos(item, 0);
  }
  const int32_t p = v->paramCode;
  if (s == 0 && v->codingMatrix && n > 1 && (p == 1 || p == 3 || p == 5 || p == 8 || p == 10) &&
      (s = oskOpenItem(dir, &item, "OrthoColMat", 16, 2)) == 0) {
    // The matrix has n * (n - 1) doubles, so 4 levels give "12d". A single level would give none,
    // hence the test for n > 1.
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%dd", n * (n - 1));
    s = xyswrit(item, h->textBuffer, v->codingMatrix);
    xysclos(item, 0);
  }
  return s;
}

}  // namespace

// Mode 8 fills the record from the variable and mode 1 copies it back; other modes do nothing and
// return 0. A missing argument or host variable gives 2 in the two working modes.
extern "C" int32_t zoskisReadWriteVarInfo(OskContext*, void*, void* infoWord, void* varWord, int32_t mode,
                                          int32_t index) {
  OskVarInfo* info = static_cast<OskVarInfo*>(infoWord);
  LevelizeClassVar* v = static_cast<LevelizeClassVar*>(varWord);
  if (!info || !v || !v->hostVar) return mode == 8 || mode == 1 ? 2 : 0;
  QorVarDesc* d = v->hostVar;
  if (mode == 8) {
    // The record is later written as raw bytes, so clearing it keeps fields not set below, and any
    // padding, at zero.
    std::memset(info, 0, sizeof *info);
    info->position = index;
    info->formatDecimals = (int16_t)d->formatDecimals;
    info->formatNameLength = d->formatNameLength;
    info->formatWidth = (int16_t)d->formatWidth;
    info->formatLength2 = d->formatLength2;
    info->type = (uint8_t)d->type;
    info->number = d->number;
    info->length = (int32_t)d->length;
    info->displayLength = (int32_t)d->displayLength;
    char text[64] = {};
    // The result is brought into 0 to 32 before it indexes or sizes anything, then trailing blanks
    // and nulls are dropped: a text of 8 characters ending in one blank is stored with length 7.
    int64_t n = xfrshow(d, text, sizeof text);
    if (n < 0) n = 0;
    if (n > 32) n = 32;
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == 0)) n--;
    info->formatTextLength = (int32_t)n;
    std::memcpy(info->formatText, text, (size_t)n);
    info->levelCount = v->levelCount;
    info->levelWidth = v->formatWidth;
    // An order code of 0 is stored as 'U', so a variable read back holds 'U' rather than 0.
    info->optionCode = v->orderCode ? v->orderCode : 'U';
    info->paramCode = v->paramCode;
    info->classDefault = v->missingIsLevel;
    info->refLevel = v->refLevel;
    info->setting = v->descending;
    return 0;
  }
  if (mode != 1) return 0;
  // The test precedes every assignment, so a mismatch leaves the variable unchanged. With index 0
  // it is skipped, and type and length are simply taken from the record.
  if (index > 0 && (info->type != (uint8_t)d->type || info->length != (int32_t)d->length)) return 2;
  d->formatDecimals = info->formatDecimals;
  d->formatNameLength = info->formatNameLength;
  d->formatWidth = info->formatWidth;
  d->length = info->length;
  d->displayLength = info->displayLength;
  d->type = info->type;
  d->number = info->number;
  v->levelCount = info->levelCount;
  v->formatWidth = info->levelWidth;
  v->orderCode = info->optionCode;
  v->paramCode = info->paramCode;
  v->missingIsLevel = info->classDefault;
  v->refLevel = info->refLevel;
  v->descending = info->setting;
  return 0;
}

int32_t ReadWriteClassVars(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, int32_t mode) {
  if (mode != 8) return 2;
  if (!m || m->classCount <= 0) return 0;
  void* dir = nullptr;
  void* pass = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, "Classvars", 4, 2);
  if (s == 0) s = (QorStatus)zoskisHandlePass(h, dir, &pass, 8);
  for (int32_t i = 0; s == 0 && i < m->classCount; i++) {
    LevelizeClassVar* v = &m->classVars[i];
    // A skipped variable still uses up its position: if the second of three has no host variable,
    // the directories end in .0 and .2.
    if (!v->hostVar) continue;
    void* var = nullptr;
    s = writeVariable(b, h, pass, v, i, true, false, &var);
    if (s == 0) s = writeLevels(h, var, v);
    // One integer per level, written whether or not the level texts exist.
    if (s == 0 && v->levelIndex && v->levelCount > 0) {
      void* item = nullptr;
      if ((s = oskOpenItem(var, &item, "Index", 16, 2)) == 0) {
        std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%di", v->levelCount);
        s = xyswrit(item, h->textBuffer, v->levelIndex);
        xysclos(item, 0);
      }
    }
    if (var) xysclos(var, 0);
  }
  // The pass handle may be the directory itself, so it is closed separately, and first, only when
  // it differs.
  if (pass && pass != dir) xysclos(pass, 1);
  if (dir) xysclos(dir, 1);
  // The loop stops at the first failure, so this status is the one that ended the writing.
  if (s != 0) oskStoreFailed(h, s);
  return s == 0 ? 0 : 5;
}

int32_t ReadWriteContVars(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, int32_t mode) {
  if (mode != 8) return mode == 1 ? 2 : 1;
  if (!m || m->contCount <= 0) return 0;
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, "Contvars", 4, 2);
  // No directory is asked for, so writeVariable closes each one itself; nothing follows "VarInfo"
  // and "Label" here.
  for (int32_t j = 0; s == 0 && j < m->contCount; j++)
    if (m->contVars[j].hostVar) s = writeVariable(b, h, dir, &m->contVars[j], j, true, true, nullptr);
  if (dir) xysclos(dir, 1);
  if (s != 0) oskStoreFailed(h, s);
  return s == 0 ? 0 : 1;
}

int32_t WriteDepVars(OskContext* b, OskStoreHandle* h) {
  // The context's stores must exist before this call; a null model is accepted and writes nothing.
  const LevelizeHandle* lh = static_cast<const LevelizeHandle*>(b->stores->model);
  if (!lh) return 0;
  QorStatus s = 0;
  if (lh->responseCount > 0 && lh->responses) {
    void* dir = nullptr;
    void* pass = nullptr;
    s = oskOpenItem(h->store, &dir, "Depvars", 4, 2);
    if (s == 0) s = (QorStatus)zoskisHandlePass(h, dir, &pass, 8);
    for (int32_t i = 0; s == 0 && i < lh->responseCount; i++)
      if (lh->responses[i].hostVar) s = writeVariable(b, h, pass, &lh->responses[i], i, true, false, nullptr);
    if (pass && pass != dir) xysclos(pass, 1);
    if (dir) xysclos(dir, 1);
  }
  const struct {
    const char* item;
    LevelizeClassVar* var;
  } roles[] = {{"Offsetvar", lh->auxB},
               {"Trialvar", lh->auxA},
               {"Weightvar", lh->weightCount > 0 ? lh->weightVars : nullptr},
               {"Freqvar", lh->freqVar}};
  for (const auto& r : roles) {
    // After a failure the remaining roles are passed over, which keeps the first status for the
    // report below.
    if (s != 0 || !r.var || !r.var->hostVar) continue;
    void* dir = nullptr;
    s = oskOpenItem(h->store, &dir, r.item, 4, 2);
    // Each role has a directory of its own holding one variable, so its name needs no position
    // suffix.
    if (s == 0) s = writeVariable(b, h, dir, r.var, 0, false, false, nullptr);
    if (dir) xysclos(dir, 1);
  }
  if (s != 0) oskStoreFailed(h, s);
  return s == 0 ? 0 : 1;
}
