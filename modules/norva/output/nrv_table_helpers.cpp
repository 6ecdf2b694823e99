// The output manager, table creation, the scalar and character columns, and
// the row and close calls of the Norva table helpers.
#include "tables/nrv_table_helpers.h"

#include <cstring>

#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/vep.h"

namespace {

// Wraps the output layer's calls for a table's life, with the manager, the open table and its
// registration kept in NrvTableRec. nrvtvep creates the manager, nrvtsu creates a table under it,
// and the column helpers add to whichever table is current. nrvtini then starts the rows, nrvtout
// registers the table, nrvtput emits a row from what the bound cells hold at that moment, and
// nrvtcls ends it. A record holds one open table at a time. A negative status goes to zvepexit, so
// callers do not test results.
const int32_t kNorvaCatalog = 337;

ObjectMethodArg literal(uint16_t attribute, const char* text) {
  // Passes the characters with their counted length, without making a VepText as named does.
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}
ObjectMethodArg named(uint16_t attribute, const char* text) {
  return vepArgText(attribute, veptxt(text, -1));
}
ObjectMethodArg message(uint16_t attribute, int32_t id) { return vepArgText(attribute, vepmsg(0, id)); }
// A label given as text, or as a message of the Norva catalog.
VepText* labelText(const char* text, int64_t lengthOrId) {
  // The second argument has two meanings: a length when text is given, a message number when text
  // is null.
  return text ? veptxt(text, lengthOrId) : vepmsg(0, (int32_t)lengthOrId);
}

}  // namespace

int32_t nrvTableCall(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  int32_t st = wobmth(object, nullptr, method, count, args);
  // Only negative statuses are errors; zero and positive ones are handed back to the caller.
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}

extern "C" {

void nrvtvep(NrvTableRec* rec) {
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),
      literal(VEP_A_KIND, "manager"),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_CATALOG, kNorvaCatalog),
  };
  nrvTableCall(rec->rootObject, VEP_M_CREATE, 4, create);
  // The new object comes back in the VEP_A_CREATED entry, so the index 2 must follow that entry if
  // the array is reordered.
  rec->manager = vepArgObjectOut(create[2]);
  // Six entries with the first left empty: the host skips an empty entry.
  ObjectMethodArg config[6];
  std::memset(config, 0, sizeof config);
  config[1] = vepArgInt(VEP_A_LINE, 1);
  config[2] = vepArgFlag(VEP_A_MANAGER_FLAG, 1);
  config[3] = vepArgInt(VEP_A_DEFAULT, -1);
  config[4] = vepArgInt(VEP_A_MANAGER_SETTING, 1);
  config[5] = message(VEP_A_TEXT, 5);
  nrvTableCall(rec->manager, VEP_M_HEADINGS, 6, config);
}

// Works on the manager and not on a table, so it needs nrvtvep but no nrvtsu before it.
void nrvtdat(NrvTableRec* rec, const char* tableName, int64_t nameLength, void* dataSet) {
  ObjectMethodArg a[] = {
      vepArgText(VEP_A_NAME, veptxt(tableName, nameLength)),
      vepArgAddress(VEP_A_DATA_ITEM, dataSet),
  };
  nrvTableCall(rec->manager, VEP_M_MAKE, 2, a);
}

// rowCount has three cases: 0 declares nothing about the rows, a negative value says that their
// number is unknown, and a positive one gives the number.
void nrvtsu(NrvTableRec* rec, const char* label, int64_t labelLengthOrId, const char* tableName,
            int64_t rowCount) {
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),
      literal(VEP_A_KIND, "data"),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_DEFAULT, -1),
      named(VEP_A_NAME, tableName),
      vepArgText(VEP_A_LABEL, labelText(label, labelLengthOrId)),
  };
  nrvTableCall(rec->manager, VEP_M_CREATE, 6, create);
  void* table = vepArgObjectOut(create[2]);
  // This overwrites the previous handle without closing it, so an earlier table has to be ended
  // with nrvtcls first.
  rec->currentTable = table;
  // The label is also set as the dynamic value "Title", in addition to the table's own label
  // attribute.
  ObjectMethodArg title[] = {
      vepArgText(VEP_A_DYN_NAME, veptxt("Title", 5)),
      vepArgText(VEP_A_VALUE, labelText(label, labelLengthOrId)),
  };
  nrvTableCall(table, VEP_M_DYNAMIC, 2, title);
  if (rowCount == 0) return;
  ObjectMethodArg rows[2];
  // Only the first entry is filled when the count is unknown, so n keeps the second, unset entry
  // out of the call.
  int64_t n = 1;
  if (rowCount < 0) {
    rows[0] = vepArgInt(VEP_A_ROWS_UNKNOWN, 1);
  } else {
    rows[0] = vepArgInt(VEP_A_ROWS_GIVEN, 1);
    rows[1] = vepArgInt(VEP_A_ROW_COUNT, (int32_t)rowCount);
    n = 2;
  }
  int32_t st = vepClassOp(table, VEP_OP_SET, n, rows);
  // vepClassOp does not go through nrvTableCall, so its status is tested here.
  if (st < 0) zvepexit((QorStatus)st);
}

// The column keeps the address of cell, not its value: the caller changes cell before each
// nrvtput, and it must stay alive until the last one.
void nrvtai(NrvTableRec* rec, int32_t* cell, int32_t labelId, const char* name) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32), vepArgAddress(VEP_A_BOUND, cell), message(VEP_A_LABEL, labelId),
      vepArgInt(VEP_A_WIDTH, 8),                   vepArgText(VEP_A_FORMAT, veptxt("BEST", 4)), named(VEP_A_NAME, name),
  };
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 6, a);
}

// Differs from nrvtai only in the cell's size; the column type must match the type behind the
// pointer.
void nrvtal(NrvTableRec* rec, int64_t* cell, int32_t labelId, const char* name) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT64), vepArgAddress(VEP_A_BOUND, cell), message(VEP_A_LABEL, labelId),
      vepArgInt(VEP_A_WIDTH, 8),                   vepArgText(VEP_A_FORMAT, veptxt("BEST", 4)), named(VEP_A_NAME, name),
  };
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 6, a);
}

void nrvtad(NrvTableRec* rec, double* cell, int32_t labelId, const char* name) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE),
      vepArgAddress(VEP_A_BOUND, cell),
      message(VEP_A_LABEL, labelId),
      named(VEP_A_NAME, name),
  };
  // No width or format is passed here, unlike for the integer columns.
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 4, a);
}

void nrvtadg(NrvTableRec* rec, double* cell, const char* label, int64_t labelLengthOrId, int32_t index,
             const char* name, const char* templateColumn) {
  // index goes into the message text only; it is ignored when a label is given.
  VepText* text = label ? veptxt(label, labelLengthOrId) : vepmsgs(0, (int32_t)labelLengthOrId, index);
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE), vepArgAddress(VEP_A_BOUND, cell), vepArgText(VEP_A_LABEL, text),
      named(VEP_A_NAME, name),                      named(VEP_A_TEMPLATE, templateColumn),
  };
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 5, a);
}

// buffer must hold at least width bytes. No terminator is looked for, so callers pad short texts
// with blanks.
void nrvtas(NrvTableRec* rec, int32_t width, char* buffer, int32_t labelId, const char* name) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS), vepArgInt(VEP_A_CHAR_LENGTH, width),
      vepArgAddress(VEP_A_BOUND, buffer),                message(VEP_A_LABEL, labelId),
      named(VEP_A_NAME, name),
  };
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 5, a);
}

// For columns numbered at run time: the label is text instead of a message, and several columns,
// such as Subject1 and Subject2, can share one template column.
void nrvtasg(NrvTableRec* rec, int32_t width, char* buffer, const char* label, int64_t labelLength,
             const char* name, const char* templateColumn) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS),
      vepArgInt(VEP_A_CHAR_LENGTH, width),
      vepArgAddress(VEP_A_BOUND, buffer),
      vepArgText(VEP_A_LABEL, veptxt(label, labelLength)),
      named(VEP_A_NAME, name),
      named(VEP_A_TEMPLATE, templateColumn),
  };
  nrvTableCall(rec->currentTable, VEP_M_ADD_COLUMN, 6, a);
}

void nrvtini(NrvTableRec* rec) { nrvTableCall(rec->currentTable, VEP_M_START_ROWS, 0, nullptr); }

void nrvtout(NrvTableRec* rec, const char* templatePath) {
  ObjectMethodArg a[] = {
      vepArgObject(VEP_A_POSITIONAL, nullptr),
      vepArgObject(VEP_A_POSITIONAL, rec->currentTable),
      named(VEP_A_TEMPLATE, templatePath),
  };
  nrvTableCall(rec->manager, VEP_M_REGISTER, 3, a);
  // The first positional entry is filled by the call. Its object is kept because nrvtcls has to
  // release it.
  rec->registration = vepArgObjectOut(a[0]);
}

void nrvtput(NrvTableRec* rec) { nrvTableCall(rec->currentTable, VEP_M_EMIT_ROW, 0, nullptr); }

void nrvtcls(NrvTableRec* rec) {
  // Closing a table twice (or none) fails in the output layer and would end
  // the step: only an open table is closed.
  if (!rec || !rec->currentTable) return;
  void* table = rec->currentTable;
  void* registration = rec->registration;
  // Both fields are cleared before the calls, so a repeated nrvtcls stops at the test above.
  rec->currentTable = nullptr;
  rec->registration = nullptr;
  nrvTableCall(table, VEP_M_CLOSE, 0, nullptr);
  // A table that never went through nrvtout has nothing to release.
  if (!registration) return;
  ObjectMethodArg a[] = {vepArgObject(VEP_A_POSITIONAL, registration)};
  nrvTableCall(rec->manager, VEP_M_RELEASE, 1, a);
}

}  // extern "C"
