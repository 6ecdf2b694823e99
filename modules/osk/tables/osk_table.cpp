// The life cycle of one output table: set-up with its label, title and BY
// columns, end of columns, output under a template, rows, close; and the
// dynamics of the current table.
#include <cstring>

#include "qor/dataset.h"
#include "qor/runtime/osk_bridge.h"
#include "tables/osk_table.h"
#include "tables/osk_table_calls.h"

using namespace osktbl;

namespace {

// Hands one named value to the table object for its template. tableObject must exist, so callers
// test it first.
void setDynamic(OskTable* t, const char* name, ObjectMethodArg value) {
  ObjectMethodArg a[] = {txt(VEP_A_DYN_NAME, text(name)), value};
  call(t->tableObject, VEP_M_DYNAMIC, a, 2);
}

// The BY columns, leftmost, from the BY area of the context.
void addByColumns(OskTable* t) {
  // If any piece of the BY area is absent there are no BY columns, and "printBy" is not set
  // either.
  const OskContext* ctx = t->byContext;
  if (!ctx || ctx->byCount <= 0 || !ctx->byBuffer || !ctx->bySlotOffsets || !ctx->bySlotLengths || !ctx->byVarDescs)
    return;
  const int64_t* offsets = static_cast<const int64_t*>(ctx->bySlotOffsets);
  const int32_t* lengths = static_cast<const int32_t*>(ctx->bySlotLengths);
  QorVarDesc* const* descs = static_cast<QorVarDesc* const*>(ctx->byVarDescs);
  char* buffer = static_cast<char*>(ctx->byBuffer);
  for (int32_t i = 0; i < ctx->byCount; i++) {
    const QorVarDesc* d = descs[i];
    if (!d) continue;
    // Offsets and lengths come in pairs per BY variable, so variable i uses entries 2i and 2i + 1.
    // A numeric variable takes its width from the second length; a character one starts from the
    // first and drops trailing blanks, so "east" in a slot of 8 gets width 4.
    char* value = buffer + offsets[2 * i];
    int32_t width;
    if (d->type == QOR_VAR_NUMERIC) {
      width = lengths[2 * i + 1];
    } else {
      width = lengths[2 * i];
      while (width > 0 && value[width - 1] == ' ') width--;
    }
    zosktblAddColumnV(t, value, d, width, "ByVar", 0);
  }
  zosktblAddScalarInt(t, "printBy", 0);
}

}  // namespace

// Creates the table object, then sets titles, row count and BY columns. The label comes from the
// text object, else from the text, else from a message whose number is passed in labelLength.
void zosktblSetUpTable(OskTable* t, VepText* labelObject, const char* labelText, int32_t labelLength,
                       const char* tableName, int32_t rowCount) {
  if (!t || !t->outputObject) return;
  VepText* label;
  VepText* title = nullptr;
  if (labelObject) {
    label = title = labelObject;
  } else if (labelText) {
    label = text(labelText, labelLength);
    title = text(labelText, labelLength);
  } else if (labelLength <= 0) {
    // The sign of the message number decides about the title: -12 uses message 12 as label only,
    // while 12 uses it for both label and "Title".
    label = msg(-labelLength);
  } else {
    label = msg(labelLength);
    title = msg(labelLength);
  }
  ObjectMethodArg a[] = {lit(VEP_A_CONTEXT, "vep"),        lit(VEP_A_KIND, "data"),
                         vepArgObject(VEP_A_CREATED, nullptr), vepArgInt(VEP_A_DEFAULT, -1),
                         txt(VEP_A_NAME, text(tableName)),  txt(VEP_A_LABEL, label)};
  call(t->outputObject, VEP_M_CREATE, a, 6);
  // The new object comes back through the third argument. If it is null, the row, output and close
  // calls all return without effect, so callers need no test of their own.
  t->tableObject = vepArgObjectOut(a[2]);
  if (!t->tableObject) return;
  if (title) setDynamic(t, "Title", txt(VEP_A_VALUE, title));
  // "FirstSpace" is set on both paths: 0 when a second title follows, 1 when the first stands
  // alone.
  if (t->title2) {
    setDynamic(t, "Title2", txt(VEP_A_VALUE, t->title2));
    zosktblAddScalarInt(t, "FirstSpace", 0);
  } else {
    zosktblAddScalarInt(t, "FirstSpace", 1);
  }
  // Three cases: -1 announces an unknown number of rows, 0 says nothing about rows, and any other
  // value is passed on as the count.
  if (rowCount == -1) {
    ObjectMethodArg r[] = {vepArgInt(VEP_A_ROWS_UNKNOWN, 1)};
    classOp(t->tableObject, VEP_OP_SET, r, 1);
  } else if (rowCount != 0) {
    ObjectMethodArg r[] = {vepArgInt(VEP_A_ROWS_GIVEN, 1), vepArgInt(VEP_A_ROW_COUNT, rowCount)};
    classOp(t->tableObject, VEP_OP_SET, r, 2);
  }
  // Done during set-up, before the caller can add columns of its own, which is what puts the BY
  // columns leftmost.
  addByColumns(t);
}

// Belongs between the last added column and the first zosktblPut.
void zosktblInit(OskTable* t) {
  if (t && t->tableObject) call(t->tableObject, VEP_M_START_ROWS, nullptr, 0);
}

namespace {

// Registers the table under a template path and keeps the output instance returned in the first
// argument. The close calls and zosktblGetPath depend on that instance.
void outputTable(OskTable* t, VepText* path, bool hidden) {
  ObjectMethodArg a[] = {vepArgObject(0, nullptr), vepArgObject(0, t->tableObject), txt(VEP_A_TEMPLATE, path),
                         vepArgFlag(VEP_A_HIDDEN, 1)};
  // The hidden flag is the last argument on purpose: a visible table passes only the first three,
  // so the flag is not sent at all.
  call(t->outputObject, VEP_M_REGISTER, a, hidden ? 4 : 3);
  t->outputInstance = vepArgObjectOut(a[0]);
}

}  // namespace

void zosktblOut(OskTable* t, const char* templateText, VepText* templateObject) {
  if (!t || !t->tableObject) return;
  // A template given as text wins; the object is used only when that text is null.
  outputTable(t, templateText ? text(templateText) : templateObject, false);
}

void zosktblHide(OskTable* t, const char* templateText) {
  if (!t || !t->tableObject) return;
  outputTable(t, text(templateText), true);
}

void zosktblPut(OskTable* t) {
  if (t && t->tableObject) call(t->tableObject, VEP_M_EMIT_ROW, nullptr, 0);
}

void zosktblClose(OskTable* t) {
  if (!t || !t->tableObject) return;
  // A table with a note is closed entirely by the other function, and the return keeps it from
  // being closed and released a second time.
  if (t->note) {
    zosktblCloseAfterNote(t, t->note);
    return;
  }
  // The table is closed first, and only then is its output instance released.
  call(t->tableObject, VEP_M_CLOSE, nullptr, 0);
  ObjectMethodArg a[] = {vepArgObject(0, t->outputInstance)};
  call(t->outputObject, VEP_M_RELEASE, a, 1);
}

// Closes the table and releases its output with a left-aligned title attached. The title object is
// made after the close and handed over with the release.
void zosktblCloseAfterNote(OskTable* t, VepText* title) {
  if (!t || !t->tableObject) return;
  call(t->tableObject, VEP_M_CLOSE, nullptr, 0);
  void* titleObject = nullptr;
  if (title) {
    ObjectMethodArg c[] = {lit(VEP_A_CONTEXT, "template"),   lit(VEP_A_KIND, "title"),
                           vepArgObject(VEP_A_CREATED, nullptr), vepArgInt(VEP_A_DEFAULT, -1),
                           vepArgInt(VEP_A_NOTE_SETTING, 0),  txt(VEP_A_TEXT, title),
                           vepArgChar(VEP_A_ALIGN, 'l')};
    call(t->outputObject, VEP_M_CREATE, c, 7);
    titleObject = vepArgObjectOut(c[2]);
  }
  if (titleObject) {
    ObjectMethodArg a[] = {vepArgObject(0, t->outputInstance), vepArgObject(VEP_A_ATTACH_TITLE, titleObject)};
    call(t->outputObject, VEP_M_RELEASE, a, 2);
    // The title is let go only after the release call that uses it.
    classOp(titleObject, VEP_OP_RELEASE, nullptr, 0);
  } else {
    // Without a title, or if creating it gave nothing, the instance is still released, just as in
    // zosktblClose.
    ObjectMethodArg a[] = {vepArgObject(0, t->outputInstance)};
    call(t->outputObject, VEP_M_RELEASE, a, 1);
  }
}

// Works only after zosktblOut or zosktblHide has set the output instance. Slot 0 stores the path
// in pathText and slot 1 in templateRoot; other slots are ignored.
void zosktblGetPath(OskTable* t, int32_t slot) {
  if (!t || !t->outputInstance || slot < 0 || slot > 1) return;
  ObjectMethodArg a[] = {vepArgText(VEP_A_OUTPUT_PATH, nullptr)};
  classOp(t->outputInstance, VEP_OP_GET, a, 1);
  // The get operation returns the text as a pointer held in the argument's first word, hence the
  // two casts.
  VepText* path = reinterpret_cast<VepText*>(static_cast<uintptr_t>(a[0].word1));
  if (slot == 0) t->pathText = path;
  else t->templateRoot = path;
}

// Goes to the output object rather than the table, so it needs no table to have been set up.
void zosktblOutData(OskTable* t, const char* name, int32_t length, void* address) {
  if (!t || !t->outputObject) return;
  ObjectMethodArg a[] = {txt(VEP_A_NAME, text(name, length)), vepArgAddress(VEP_A_DATA_ITEM, address)};
  call(t->outputObject, VEP_M_MAKE, a, 2);
}

void zosktblAddScalarInt(OskTable* t, const char* name, int32_t value) {
  // setDynamic uses tableObject unchecked, so the test here turns a call without a created table
  // into no action.
  if (t && t->tableObject) setDynamic(t, name, vepArgInt(VEP_A_VALUE, value));
}

void zosktblAddScalarDouble(OskTable* t, const char* name, double value) {
  if (t && t->tableObject) setDynamic(t, name, vepArgDouble(VEP_A_VALUE, value));
}

void zosktblAddDynamicSkey(OskTable* t, const char* name, VepText* value) {
  if (t->tableObject) setDynamic(t, name, txt(VEP_A_VALUE, value));
}

void zosktblAddDynamicString(OskTable* t, const char* name, const char* s, int32_t length) {
  if (t && t->tableObject) setDynamic(t, name, txt(VEP_A_VALUE, fmt(length, s)));
}

void zosktblSetContentsLabel(OskTable* t, VepText* label) {
  if (!t || !t->tableObject) return;
  ObjectMethodArg a[] = {txt(VEP_A_CONTENTS_LABEL, label)};
  // The contents label is set as an attribute of the table object, not sent as a dynamic like
  // "Title".
  classOp(t->tableObject, VEP_OP_SET, a, 1);
}
