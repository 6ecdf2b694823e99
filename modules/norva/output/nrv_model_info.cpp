// ModelInfo and ClassLevels. Both are written in two passes: the rows are made
// once to find the column widths, then again for the table.
#include "tables/nrv_model_info.h"

#include <cstdint>
#include <cstring>

#include "model/nrv_typeload.h"
#include "tables/nrv_table_helpers.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

// Turns the model's settings and CLASS variables into table rows by refilling character buffers
// that the columns are bound to, so a row is emitted only after its cells are written.
// modelInfoRow both measures and fills the ModelInfo rows, while nrvClassLevels measures with
// levelsLength and fills in its own loop. Both tables go through nrvtsu, the column calls,
// nrvtini, nrvtout, one nrvtput per row and nrvtcls, in that order. The buffers come from the
// session pool or are ctx->nameBuf, and the pool ones are freed only after nrvtcls.
void* stepAlloc(int64_t size) {
  void* p = vmalcp_handler(qorGcb()->sessionPool, size > 0 ? size : 1, 0x3004);
  if (!p) qorOutOfMemory();
  return p;
}
void stepFree(void* p) {
  if (p) vmfree_handler(qorGcb()->sessionPool, p, -1, 4);
}

// A text buffer that never writes past its size.
struct Text {
  char* buffer;
  int32_t size;
  // Bytes in use; the text has no terminator, so this count is the only record of where it ends.
  int32_t length;
  void clear() {
    length = 0;
    // The whole buffer is blanked because a column emits its full width: without this a short text
    // would show the tail of the previous row.
    std::memset(buffer, ' ', (size_t)size);
  }
  void add(const char* text, int64_t n) {
    if (!text || n <= 0) return;
    // Text that does not fit is cut: with size 10 and length 8, adding 5 bytes copies 2, and later
    // adds copy nothing.
    int64_t room = size - length;
    if (n > room) n = room;
    std::memcpy(buffer + length, text, (size_t)n);
    length += (int32_t)n;
  }
  void add(const char* text) { add(text, (int64_t)std::strlen(text)); }
  void message(int32_t number) {
    char local[256];
    int64_t n = xpmstr(local, sizeof local, 337, number);
    // A negative result adds nothing, and a length above 256 is held to the bytes that local
    // really has.
    add(local, n < 0 ? 0 : n > (int64_t)sizeof local ? (int64_t)sizeof local : n);
  }
};

const char* effectName(const LevelizeModel* m, int32_t e) {
  // A missing model, an index out of range or an unnamed effect gives an empty text, which add
  // accepts.
  return m && e >= 0 && e < m->effectCount && m->effects[e].name ? m->effects[e].name : "";
}

// The effect names of a kind's entries: the RANDOM ones, then the REPEATED one.
int32_t effectNames(const NrvContext* ctx, const SubjectEffectList* random, const SubjectEffectList* repeated,
                    Text* value) {
  int32_t n = 0;
  const SubjectEffectList* lists[2] = {random, repeated};
  // An effect index has meaning only in the model its list was built from, so the two arrays must
  // stay in the same order.
  const LevelizeModel* models[2] = {ctx->randomModel, ctx->repeatedModel};
  for (int k = 0; k < 2; k++)
    for (int32_t j = 0; lists[k] && j < lists[k]->count; j++) {
      // n counts entries, not distinct names: an effect in both lists is written twice and makes
      // the caller choose the plural label.
      if (n++) value->add(", ");
      value->add(effectName(models[k], lists[k]->effectIndex[j]));
    }
  return n;
}

// Row k of ModelInfo into label and value; false when the row is not shown.
bool modelInfoRow(NrvContext* ctx, int k, Text* label, Text* value) {
  label->clear();
  value->clear();
  int32_t labelId = 0;
  switch (k) {
    case 0: {
      labelId = 700;
      QorDataSet* ds = nrvInputDataSet(&ctx->levelizer);
      char library[8];
      QorInfoText member = {nullptr, 0};
      // Both queries must succeed before anything is written; otherwise the row is still shown,
      // with a blank value.
      if (ds && xoinfo(ds, QOR_INFO_LIBRARY, library) == 0 && xoinfo(ds, QOR_INFO_MEMBER_TEXT, &member) == 0) {
        int32_t n = wzstrip(library, 8);
        value->add(library, n);
        if (n > 0) value->add(".");
        value->add(member.text, member.length);
      }
      break;
    }
    case 1:
    case 2: {
      if (k == 2 && !ctx->haveWeight) return false;
      labelId = k == 1 ? 701 : 702;
      const LevelizeClassVar* v = k == 1 ? ctx->levelizer.responses : ctx->levelizer.weightVars;
      if (v && v->hostVar) value->add(v->hostVar->name, v->hostVar->nameLength);
      break;
    }
    case 3: {
      int32_t names = 0;
      char name[128];
      for (int32_t i = 0; i < ctx->nCovStructs; i++) {
        bool seen = false;
        // Structures are compared by code, so codes 1, 2, 1 give two names: the third entry
        // matches the first and is skipped.
        for (int32_t p = 0; p < i && !seen; p++) seen = ctx->covStructs[p].code == ctx->covStructs[i].code;
        if (seen) continue;
        int64_t n = TypeLoad(name, sizeof name, &ctx->covStructs[i]);
        if (n <= 0) continue;
        if (names++) value->add(", ");
        value->add(name, n);
      }
      if (names == 0) value->message(703);
      // names counts only the names written, so one name or the fallback message takes label 705
      // and two or more take 704.
      labelId = names >= 2 ? 704 : 705;
      break;
    }
    case 4:
    case 5: {
      int32_t n = k == 4 ? effectNames(ctx, ctx->randomSubjects, ctx->repeatedSubjects, value)
                         : effectNames(ctx, ctx->randomGroups, ctx->repeatedGroups, value);
      if (n == 0) return false;
      labelId = k == 4 ? (n >= 2 ? 706 : 707) : (n >= 2 ? 708 : 709);
      break;
    }
    case 6:
      labelId = 710;
      // sscp wins over estMethod, and mivque0 matters only when estMethod is 0.
      if (ctx->sscp) value->add("SSCP");
      else if (ctx->estMethod == 3) value->add("Type 1");
      else if (ctx->estMethod == 4) value->add("Type 2");
      else if (ctx->estMethod == 5) value->add("Type 3");
      else if (ctx->estMethod == 0) value->add(ctx->mivque0 ? "MIVQUE0" : "REML");
      else value->add("ML");
      break;
    case 7:
      labelId = 711;
      value->message(ctx->residualMethod == 2 ? 712 : ctx->residualMethod == 1 ? 713
                     : ctx->residualMethod == 3 ? 714 : 715);
      break;
    case 8:
      labelId = 716;
      // For methods 4 and 5 the empirical flag is not consulted. A first-order dfRecord gives
      // message 719 for both, otherwise each has its own message.
      if (ctx->ddfMethod == 4 || ctx->ddfMethod == 5)
        value->message(ctx->dfRecord && ctx->dfRecord->firstOrder ? 719 : ctx->ddfMethod == 4 ? 724 : 725);
      else
        value->message(ctx->empirical ? 717 : 718);
      break;
    case 9: {
      labelId = 720;
      static const int32_t kDdfm[] = {723, 721, 722, 277, 724, 725};
      // The array is indexed by ddfMethod from 0 to 5; a value outside that range gets the same
      // message as method 3.
      value->message(ctx->ddfMethod >= 0 && ctx->ddfMethod <= 5 ? kDdfm[ctx->ddfMethod] : 277);
      break;
    }
    default:
      return false;
  }
  label->message(labelId);
  return true;
}

// Must match the cases 0 to 9 of modelInfoRow: a case added there is not shown until this grows.
const int kModelInfoRows = 10;

// The formatted levels of a CLASS variable, each without its trailing blanks
// and followed by one blank.
int64_t levelsLength(const LevelizeClassVar* v) {
  int64_t n = 0;
  // Must count exactly what nrvClassLevels writes. Levels "A" and "BB" take 2 + 3 = 5 bytes, the
  // last blank included.
  for (int32_t l = 0; l < v->levelCount; l++) n += wzstrip(v->levelTexts[l], v->formatWidth) + 1;
  return n;
}

}  // namespace

void nrvModelInfo(NrvContext* ctx) {
  NrvTableRec* rec = ctx->tableRec;
  if (!rec || !ctx->nameBuf) return;
  char* labelBuffer = static_cast<char*>(stepAlloc(ctx->nameWidth));
  Text label{labelBuffer, ctx->nameWidth, 0};
  Text value{ctx->nameBuf, ctx->nameWidth, 0};
  // Starting at 1 keeps a column from being declared with width zero when its texts are all empty.
  int32_t labelWidth = 1, valueWidth = 1;
  for (int k = 0; k < kModelInfoRows; k++)
    if (modelInfoRow(ctx, k, &label, &value)) {
      if (label.length > labelWidth) labelWidth = label.length;
      if (value.length > valueWidth) valueWidth = value.length;
    }
  nrvtsu(rec, nullptr, 188, "ModelInfo", 0);
  nrvtas(rec, labelWidth, labelBuffer, 12, "Descr");
  nrvtas(rec, valueWidth, ctx->nameBuf, 13, "Value");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.ModelInfo");
  for (int k = 0; k < kModelInfoRows; k++)
    if (modelInfoRow(ctx, k, &label, &value)) nrvtput(rec);
  nrvtcls(rec);
  stepFree(labelBuffer);
}

void nrvClassLevels(NrvContext* ctx) {
  NrvTableRec* rec = ctx->tableRec;
  const LevelizeModel* m = ctx->levelizer.model;
  if (!rec || !m || m->classCount == 0) return;
  // 0 means no practical limit, 1 suppresses the whole table, and other values use
  // noClassPrintLimit. The limit itself is excluded: with 20, a variable of 19 levels is listed
  // and one of 20 is not.
  const int64_t limit = ctx->noClassPrint == 0 ? 2147483647 : ctx->noClassPrint == 1 ? 0 : ctx->noClassPrintLimit;
  if (limit <= 0) return;

  const char kNotPrinted[] = "not printed";
  const int32_t n = m->classCount;
  char* notPrinted = static_cast<char*>(stepAlloc(n));
  int32_t classWidth = 1;
  // The column is at least 11 wide, so that "not printed" fits whatever the levels need.
  int64_t valuesWidth = (int64_t)sizeof kNotPrinted - 1;
  for (int32_t i = 0; i < n; i++) {
    const LevelizeClassVar* v = &m->classVars[i];
    if (v->hostVar->nameLength > classWidth) classWidth = v->hostVar->nameLength;
    int64_t length = v->levelCount < limit ? levelsLength(v) : 0;
    // The decision is kept per variable because the second loop needs the same answer; a variable
    // whose text passes 32767 bytes is also left out and so never widens the column.
    notPrinted[i] = v->levelCount >= limit || length > 32767;
    if (notPrinted[i]) {
      char name[65];
      // The log message needs a terminated name, so it is copied and cut at 64 bytes.
      int32_t nl = v->hostVar->nameLength < 64 ? v->hostVar->nameLength : 64;
      std::memcpy(name, v->hostVar->name, (size_t)nl);
      name[nl] = 0;
      xpmlog(337, 194, name);
    } else if (length > valuesWidth) {
      valuesWidth = length;
    }
  }
  char* classBuffer = static_cast<char*>(stepAlloc(classWidth));
  // The shared name buffer is used when it is wide enough; the pointer comparison at the end keeps
  // it from being freed here.
  char* values = valuesWidth > ctx->nameWidth ? static_cast<char*>(stepAlloc(valuesWidth)) : ctx->nameBuf;
  // The Levels column is bound to this variable's address, so the row loop assigns to it and must
  // not declare its own.
  double levels = 0;

  nrvtsu(rec, nullptr, 195, "ClassLevels", 0);
  nrvtas(rec, classWidth, classBuffer, 196, "Class");
  nrvtad(rec, &levels, 197, "Levels");
  nrvtas(rec, (int32_t)valuesWidth, values, 198, "Values");
  nrvtini(rec);
  nrvtout(rec, "Anvo.Norva.ClassLevels");
  for (int32_t i = 0; i < n; i++) {
    const LevelizeClassVar* v = &m->classVars[i];
    Text cls{classBuffer, classWidth, 0};
    cls.clear();
    cls.add(v->hostVar->name, v->hostVar->nameLength);
    levels = v->levelCount;
    Text text{values, (int32_t)valuesWidth, 0};
    text.clear();
    if (notPrinted[i]) {
      text.add(kNotPrinted);
    } else {
      for (int32_t l = 0; l < v->levelCount; l++) {
        text.add(v->levelTexts[l], wzstrip(v->levelTexts[l], v->formatWidth));
        text.add(" ");
      }
    }
    nrvtput(rec);
  }
  nrvtcls(rec);
  stepFree(notPrinted);
  stepFree(classBuffer);
  if (values != ctx->nameBuf) stepFree(values);
}
