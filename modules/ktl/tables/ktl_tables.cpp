// The output manager, tables, columns, groups and notes of the Ktl procedure.
#include "tables/ktl_tables.h"

#include <cstdio>
#include <cstring>

#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/vep.h"

namespace {

// Turns the steps of building a table into method calls on output objects, with the handles kept
// in the KtlTableRec. Each step needs a handle left by an earlier one: ktltvep stores the manager,
// startTable creates a table under it and makes it current, and the column, dynamic and row
// helpers act on that current table. ktltout registers the table with the manager, and ktltcls
// gives up both handles. The record holds one table at a time, so a table is closed before the
// next is started. Message texts come from the catalog numbered here.
const int32_t kKtlCatalog = 172;

// A negative status of an output method ends the step.
int32_t call(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  // The helpers below ignore the returned status, so they count on zvepexit not coming back: after
  // a failed create they would go on to read a handle that was not set.
  int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}
ObjectMethodArg literal(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}
ObjectMethodArg named(uint16_t attribute, const char* text) { return vepArgText(attribute, veptxt(text, -1)); }
// Label id 0 means "no message", so the column's own name becomes its label; this is what the
// helpers' default argument gives.
ObjectMethodArg columnLabel(int32_t labelId, const char* name) {
  return vepArgText(VEP_A_LABEL, labelId ? vepmsg(kKtlCatalog, labelId) : veptxt(name, -1));
}

}  // namespace

extern "C" {

void ktltvep(KtlTableRec* rec, int32_t titleId) {
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),
      literal(VEP_A_KIND, "manager"),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_CATALOG, kKtlCatalog),
  };
  call(rec->rootObject, VEP_M_CREATE, 4, create);
  // Element 2 goes in as a null object and comes back holding the new manager, so the index must
  // follow any change to the order of the array.
  rec->manager = vepArgObjectOut(create[2]);
  // The first heading line, kept for the whole step as the other procedures keep theirs.
  ObjectMethodArg heading[] = {
      vepArgInt(VEP_A_LINE, 1),          vepArgFlag(VEP_A_MANAGER_FLAG, 1), vepArgInt(VEP_A_DEFAULT, -1),
      vepArgInt(VEP_A_MANAGER_SETTING, 1), vepArgText(VEP_A_TEXT, vepmsg(kKtlCatalog, titleId)),
  };
  call(rec->manager, VEP_M_HEADINGS, 5, heading);
}

namespace {
// The common part of ktltsu and ktltsus, which differ in how they make the label. The same label
// text is used twice, as the table's label and as its "Title" dynamic.
void startTable(KtlTableRec* rec, const char* tableName, VepText* label) {
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),      literal(VEP_A_KIND, "data"),  vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_DEFAULT, -1),       named(VEP_A_NAME, tableName), vepArgText(VEP_A_LABEL, label),
  };
  call(rec->manager, VEP_M_CREATE, 6, create);
  rec->currentTable = vepArgObjectOut(create[2]);
  ObjectMethodArg title[] = {vepArgText(VEP_A_DYN_NAME, veptxt("Title", 5)), vepArgText(VEP_A_VALUE, label)};
  // The dynamic is sent to the new table and not to the manager, so it has to come after
  // currentTable is stored.
  call(rec->currentTable, VEP_M_DYNAMIC, 2, title);
}
}  // namespace

void ktltsu(KtlTableRec* rec, const char* tableName, int32_t labelId, const char* labelText) {
  // A given labelText wins and labelId is then not looked at.
  startTable(rec, tableName, labelText ? veptxt(labelText, -1) : vepmsg(kKtlCatalog, labelId));
}

void ktltsus(KtlTableRec* rec, const char* tableName, int32_t labelId, const char* argument) {
  startTable(rec, tableName, vepmsgs(kKtlCatalog, labelId, argument));
}

void ktltai(KtlTableRec* rec, int32_t* cell, const char* name, int32_t labelId) {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32), vepArgAddress(VEP_A_BOUND, cell),
                         named(VEP_A_NAME, name), columnLabel(labelId, name)};
  call(rec->currentTable, VEP_M_ADD_COLUMN, 4, a);
}

void ktltad(KtlTableRec* rec, double* cell, const char* name, int32_t width, int32_t decimals, int32_t labelId) {
  // Four arguments are fixed and up to two are appended; n counts those filled, so unused elements
  // are not sent. With the defaults n stays 4, while width 8 and decimals 0 give 6.
  ObjectMethodArg a[6] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE), vepArgAddress(VEP_A_BOUND, cell),
                          named(VEP_A_NAME, name), columnLabel(labelId, name)};
  int32_t n = 4;
  if (width > 0) a[n++] = vepArgInt(VEP_A_WIDTH, width);
  // Zero decimals is a real request, unlike width 0, hence the different test and the default of
  // -1.
  if (decimals >= 0) a[n++] = vepArgInt(VEP_A_DECIMALS, decimals);
  call(rec->currentTable, VEP_M_ADD_COLUMN, n, a);
}

void ktltas(KtlTableRec* rec, int32_t width, char* buffer, const char* name, int32_t labelId) {
  // The column is given a length and an address but no terminator, so the writer should blank-fill
  // the whole width before each row.
  ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS), vepArgInt(VEP_A_CHAR_LENGTH, width),
                         vepArgAddress(VEP_A_BOUND, buffer), named(VEP_A_NAME, name), columnLabel(labelId, name)};
  call(rec->currentTable, VEP_M_ADD_COLUMN, 5, a);
}

void ktltac(KtlTableRec* rec, void* cell, int32_t width, const char* name, int32_t labelId) {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_COUNTED), vepArgInt(VEP_A_CHAR_LENGTH, width),
                         vepArgAddress(VEP_A_BOUND, cell), named(VEP_A_NAME, name), columnLabel(labelId, name)};
  call(rec->currentTable, VEP_M_ADD_COLUMN, 5, a);
}

void ktltdyn(KtlTableRec* rec, const char* name, const char* text) {
  ObjectMethodArg a[] = {vepArgText(VEP_A_DYN_NAME, veptxt(name, -1)), vepArgText(VEP_A_VALUE, veptxt(text, -1))};
  call(rec->currentTable, VEP_M_DYNAMIC, 2, a);
}

void ktltdynm(KtlTableRec* rec, const char* name, int32_t messageId, const char* argument) {
  // A null argument selects the message form that takes none.
  VepText* t = argument ? vepmsgs(kKtlCatalog, messageId, argument) : vepmsg(kKtlCatalog, messageId);
  ObjectMethodArg a[] = {vepArgText(VEP_A_DYN_NAME, veptxt(name, -1)), vepArgText(VEP_A_VALUE, t)};
  call(rec->currentTable, VEP_M_DYNAMIC, 2, a);
}

void ktltdynd(KtlTableRec* rec, const char* name, double value) {
  ObjectMethodArg a[] = {vepArgText(VEP_A_DYN_NAME, veptxt(name, -1)), vepArgDouble(VEP_A_VALUE, value)};
  call(rec->currentTable, VEP_M_DYNAMIC, 2, a);
}

void ktltlines(KtlTableRec* rec, char* cells, int32_t count) {
  char name[32];
  // Each column is bound to one byte of cells. For count 3 the columns are Line1, Line2 and Line3,
  // with "spans" set to Line1 and "spane" to Line3.
  for (int32_t k = 0; k < count; k++) {
    std::snprintf(name, sizeof name, "Line%d", k + 1);
    ktltas(rec, 1, &cells[k], name);
  }
  // Without columns there is nothing to span, so neither dynamic is set.
  if (count <= 0) return;
  ktltdyn(rec, "spans", "Line1");
  std::snprintf(name, sizeof name, "Line%d", count);
  ktltdyn(rec, "spane", name);
}

void ktltini(KtlTableRec* rec) { call(rec->currentTable, VEP_M_START_ROWS, 0, nullptr); }

void ktltout(KtlTableRec* rec, const char* templatePath) {
  // Both objects carry the same positional attribute, so their order tells them apart: first the
  // empty slot that receives the registration, then the table.
  ObjectMethodArg a[] = {vepArgObject(VEP_A_POSITIONAL, nullptr), vepArgObject(VEP_A_POSITIONAL, rec->currentTable),
                         named(VEP_A_TEMPLATE, templatePath)};
  call(rec->manager, VEP_M_REGISTER, 3, a);
  rec->registration = vepArgObjectOut(a[0]);
}

void ktltput(KtlTableRec* rec) { call(rec->currentTable, VEP_M_EMIT_ROW, 0, nullptr); }

void ktltcls(KtlTableRec* rec) {
  // A null record or one without a current table is accepted, so a second close does nothing.
  if (!rec || !rec->currentTable) return;
  void* table = rec->currentTable;
  void* registration = rec->registration;
  // The handles are cleared before the calls, because a negative status leaves through zvepexit;
  // the record then no longer points at a table that is being closed.
  rec->currentTable = nullptr;
  rec->registration = nullptr;
  call(table, VEP_M_CLOSE, 0, nullptr);
  // A table closed before ktltout has no registration to release.
  if (!registration) return;
  ObjectMethodArg a[] = {vepArgObject(VEP_A_POSITIONAL, registration)};
  call(rec->manager, VEP_M_RELEASE, 1, a);
}

void* ktltgrp(KtlTableRec* rec, const char* name, int32_t labelId, int32_t argument) {
  // A negative argument means none; 0 is a valid value and is put into the message.
  VepText* label = argument >= 0 ? vepmsgs(kKtlCatalog, labelId, argument) : vepmsg(kKtlCatalog, labelId);
  ObjectMethodArg a[] = {vepArgObject(VEP_A_CREATED, nullptr), named(VEP_A_NAME, name), vepArgText(VEP_A_LABEL, label)};
  call(rec->manager, VEP_M_OPEN_GROUP, 3, a);
  // The group is not kept in the record: the caller holds it and hands it to ktltgcls.
  return vepArgObjectOut(a[0]);
}

void ktltgcls(KtlTableRec*, void* group) {
  if (!group) return;
  // Release is a class operation and does not go through call, so the status test is repeated
  // here.
  const int32_t st = vepClassOp(group, VEP_OP_RELEASE, 0, nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}

void ktltnote(KtlTableRec* rec, int32_t messageId) {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_NOTE_SETTING, 1), vepArgChar(VEP_A_ALIGN, 'l'),
                         vepArgText(VEP_A_TEXT, vepmsg(kKtlCatalog, messageId))};
  call(rec->manager, VEP_M_NOTE, 3, a);
}

int32_t ktltgraphics(KtlTableRec* rec) {
  ObjectMethodArg q = vepArgFlag(VEP_A_GRAPHICS, 0);
  int32_t st = vepClassOp(rec->manager, VEP_OP_GET, 1, &q);
  // Unlike in call, a failed query does not end the step; it counts as graphics off.
  if (st < 0) return 0;
  // The answer comes back in the queried argument itself, and its low 32 bits alone decide.
  return (int32_t)(q.word2 & 0xFFFFFFFFu) != 0;
}

int32_t ktltgraphshown(void) { return vepgshow() != 0; }

}  // extern "C"

// Defined outside the extern "C" block, yet it keeps C linkage from its declaration in the header.
// The addresses of the three handles are passed, not their values.
void ktltclose(KtlTableRec* rec) {
  if (rec) vepCloseTableRecord(&rec->manager, &rec->currentTable, &rec->registration);
}
