// The output calls of the constructed-effect detail tables.
#include "eft_detail_output.h"

#include <cstring>

#include "qor/gcb.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"

namespace eftout {

namespace {

// Passes the caller's own array to the host, not a copy: methods that create an object read it
// back from that array after this returns. The position of each argument therefore has to hold
// until the result is read.
void Method(void* object, uint32_t id, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, id, count, args);
  if (st < 0) zvepexit((QorStatus)st);
}

ObjectMethodArg Literal(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}

}  // namespace

void* OpenGroup(void* root, VepText* name, int32_t flag, VepText* label) {
  // Slot 0 goes in as a null object and comes back as the new group, which is why line order
  // matters for the return below. With a null label the fourth argument changes its attribute too,
  // from the label to a key name.
  ObjectMethodArg a[4] = {vepArgObject(VEP_A_CREATED, nullptr), vepArgText(VEP_A_NAME, name),
                          vepArgInt(VEP_A_KEYED, flag),
                          label ? vepArgText(VEP_A_LABEL, label) : Literal(VEP_A_KEY_NAME, "ConstructedEffect")};
  Method(root, VEP_M_OPEN_GROUP, 4, a);
  return vepArgObjectOut(a[0]);
}

void CloseObject(void* object) {
  // Null is accepted, so a caller can close a handle without testing it first.
  if (!object) return;
  const int32_t st = vepClassOp(object, VEP_OP_RELEASE, 0, nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}

void* CreateTable(void* root, const char* kind, const char* name, VepText* title, VepText* header,
                  const char* templatePath) {
  // Seven arguments are common to both kinds and a factoid adds two, so nine slots are exactly
  // enough.
  ObjectMethodArg a[9];
  int32_t n = 0;
  a[n++] = Literal(VEP_A_CONTEXT, "vep");
  a[n++] = Literal(VEP_A_KIND, kind);
  a[n++] = vepArgObject(VEP_A_CREATED, nullptr);
  a[n++] = vepArgInt(VEP_A_DEFAULT, -1);
  a[n++] = Literal(VEP_A_NAME, name);
  a[n++] = vepArgText(VEP_A_CONTENTS_LABEL, title);
  a[n++] = vepArgText(VEP_A_LABEL, header);
  // For any other kind templatePath is not read here; such a table gets its template when it goes
  // through Register.
  if (std::strcmp(kind, "factoid") == 0) {
    a[n++] = Literal(VEP_A_TEMPLATE, templatePath);
    a[n++] = vepArgText(VEP_A_TITLE_TEXT, header);
  }
  Method(root, VEP_M_CREATE, n, a);
  // The created object is the third argument pushed, after context and kind. Inserting an argument
  // before it would make this index read the wrong slot.
  return vepArgObjectOut(a[2]);
}

void AddColumn(void* table, const Column& c) {
  // Eight optional attributes and two name and value pairs make at most 12 arguments.
  ObjectMethodArg a[14];
  int32_t n = 0;
  // A field left at its default is not sent at all, which leaves that property to the host.
  if (c.type) a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, c.type);
  if (c.name) a[n++] = vepArgText(VEP_A_NAME, c.name);
  if (c.charLength > 0) a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, c.charLength);
  if (c.bound) a[n++] = vepArgAddress(VEP_A_BOUND, c.bound);
  if (c.label) a[n++] = vepArgText(VEP_A_LABEL, c.label);
  if (c.templateColumn) a[n++] = Literal(VEP_A_TEMPLATE, c.templateColumn);
  if (c.variable) a[n++] = vepArgVariable(VEP_A_VARIABLE, c.variable);
  if (c.displayWidth > 0) a[n++] = vepArgInt(VEP_A_WIDTH, c.displayWidth);
  // Each value directly follows the name it belongs to. An empty first slot does not stop the
  // second, and an integer of 0 is still sent when no value text is given.
  for (int32_t i = 0; i < 2; i++) {
    if (!c.dynamicNames[i]) continue;
    a[n++] = Literal(VEP_A_DYN_NAME, c.dynamicNames[i]);
    a[n++] = c.dynamicValues[i] ? vepArgText(VEP_A_VALUE, c.dynamicValues[i]) : vepArgInt(VEP_A_VALUE, c.dynamicInts[i]);
  }
  Method(table, VEP_M_ADD_COLUMN, n, a);
}

void AddTyped(void* table, int32_t type, const char* name, const void* bound, const QorVarDesc* variable) {
  Column c;
  c.type = type;
  c.name = veptxt(name, -1);
  // The address is bound, not the present value: callers fill the cell before each EmitRow, so it
  // must stay in place until the table is closed.
  c.bound = bound;
  c.variable = variable;
  AddColumn(table, c);
}

void* Alloc(int64_t size) {
  Gcb* g = qorGcb();
  // A size of 0 or less becomes 8 bytes, so a design with no within variables still asks for a
  // real block.
  return vmalcp_handler(g ? g->sessionPool : nullptr, size > 0 ? size : 8, 0x3006);
}

void Free(void* p) {
  Gcb* g = qorGcb();
  // Picks the pool by the same rule as Alloc, so a block goes back to the pool it came from.
  vmfree_handler(g ? g->sessionPool : nullptr, p, -1, 4);
}

void SetDynamic(void* table, const char* name, int32_t value) {
  ObjectMethodArg a[2] = {Literal(VEP_A_DYN_NAME, name), vepArgInt(VEP_A_VALUE, value)};
  Method(table, VEP_M_DYNAMIC, 2, a);
}

void EndColumns(void* table) { Method(table, VEP_M_START_ROWS, 0, nullptr); }

void* Register(void* root, void* table, VepText* header, VepText* periodLabel, const char* templatePath) {
  // Four leading arguments, two for the period label and one for the template fill the seven
  // slots. The first positional argument receives the output instance and the second hands over
  // the table.
  ObjectMethodArg a[7];
  int32_t n = 0;
  a[n++] = vepArgObject(VEP_A_POSITIONAL, nullptr);
  a[n++] = vepArgObject(VEP_A_POSITIONAL, table);
  a[n++] = Literal(VEP_A_DYN_NAME, "Header");
  a[n++] = vepArgText(VEP_A_VALUE, header);
  if (periodLabel) {
    a[n++] = Literal(VEP_A_DYN_NAME, "PeriodVarLabel");
    a[n++] = vepArgText(VEP_A_VALUE, periodLabel);
  }
  a[n++] = Literal(VEP_A_TEMPLATE, templatePath);
  Method(root, VEP_M_REGISTER, n, a);
  return vepArgObjectOut(a[0]);
}

void EmitRow(void* table) { Method(table, VEP_M_EMIT_ROW, 0, nullptr); }

void CloseAndRelease(void* root, void* table, void* instance) {
  // The table is closed before its output instance is released from the root. Cells and buffers
  // bound to columns are freed by the callers after both steps.
  Method(table, VEP_M_CLOSE, 0, nullptr);
  ObjectMethodArg a[1] = {vepArgObject(VEP_A_POSITIONAL, instance)};
  Method(root, VEP_M_RELEASE, 1, a);
}

void FactoidLine(void* factoid, VepText* label, int32_t value) {
  ObjectMethodArg a[2] = {vepArgText(VEP_A_LABEL, label), vepArgInt(VEP_A_VALUE, value)};
  Method(factoid, VEP_M_FACTOID_ROW, 2, a);
}

void FactoidLine(void* factoid, VepText* label, VepText* value) {
  ObjectMethodArg a[2] = {vepArgText(VEP_A_LABEL, label), vepArgText(VEP_A_VALUE, value)};
  Method(factoid, VEP_M_FACTOID_ROW, 2, a);
}

VepText* Counted(const char* text, int32_t length) { return veptxts("%*s", -1, length, text ? text : ""); }

VepText* VariableName(const QorVarDesc* d) {
  // A null descriptor gives an empty text, so callers can pass a class variable's hostVar
  // unchecked.
  return d ? veptxts("%*v", -1, d->nameLength, d->name) : veptxt("", 0);
}

}  // namespace eftout
