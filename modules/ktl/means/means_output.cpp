/*
 * Wraps the output system's object calls so that the displays can pass plain C++ arguments. Each
 * request packs its values into an argument array, and the method calls go through one dispatcher
 * that hands a negative status to the error exit. Groups, headings, notes, new factoids and graphs
 * are asked of the table context's manager, while factoid rows and the closing go to the factoid
 * itself. An opened group or factoid comes back as a handle that the caller must later release or
 * close.
 */
#include "means/means_output.h"

#include <cstring>

#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

const int32_t kMeansCatalog = 183;

void* manager() { return ktlContext()->tables->manager; }

int32_t call(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, method, count, args);
  // Only a negative status counts as failure; zero and positive values go back to the caller.
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}

ObjectMethodArg literal(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}

}  // namespace

VepText* mnText(int32_t number) { return vepmsg(kMeansCatalog, number); }
const char* mnString(int32_t number) { return vepgstr(vepmsg(kMeansCatalog, number)); }

void* mnOpenGroup(const char* name, VepText* label) {
  ObjectMethodArg a[] = {vepArgObject(VEP_A_CREATED, nullptr), vepArgText(VEP_A_NAME, veptxt(name, -1)),
                         vepArgText(VEP_A_LABEL, label)};
  call(manager(), VEP_M_OPEN_GROUP, 3, a);
  // The call fills the created slot, so the handle is read from the array only afterwards, by its
  // position.
  return vepArgObjectOut(a[0]);
}

void mnReleaseGroup(void* group) {
  if (group) vepClassOp(group, VEP_OP_RELEASE, 0, nullptr);
}

void mnHeading(VepText* text) {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_LINE, 3), vepArgText(VEP_A_TEXT, text)};
  call(manager(), VEP_M_HEADINGS, 2, a);
}

void mnResetHeadings() {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_RESET_FROM, 3)};
  call(manager(), VEP_M_HEADINGS, 1, a);
}

void mnNote(VepText* text, char align) {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_NOTE_SETTING, 1), vepArgChar(VEP_A_ALIGN, align),
                         vepArgText(VEP_A_TEXT, text)};
  call(manager(), VEP_M_NOTE, 3, a);
}

void* mnFactoidOpen(const char* name, VepText* label, const char* templatePath) {
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),
      literal(VEP_A_KIND, "factoid"),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1)),
      vepArgText(VEP_A_NAME, veptxt(name, -1)),
      vepArgText(VEP_A_LABEL, label),
  };
  call(manager(), VEP_M_CREATE, 6, create);
  // The index 2 is the place of VEP_A_CREATED in the array and must follow if the arguments are
  // reordered.
  return vepArgObjectOut(create[2]);
}

void mnFactoidEntry(void* factoid, VepText* label, double value, int32_t width, int32_t decimals) {
  ObjectMethodArg row[] = {vepArgText(VEP_A_LABEL, label), vepArgDouble(VEP_A_VALUE, value),
                           vepArgInt(VEP_A_WIDTH, width), vepArgInt(VEP_A_DECIMALS, decimals)};
  call(factoid, VEP_M_FACTOID_ROW, 4, row);
}

void mnFactoidClose(void* factoid) { call(factoid, VEP_M_CLOSE, 0, nullptr); }

void mnRegisterGraphData(KtlTableRec* rec, const char* templatePath, void** kept) {
  *kept = nullptr;
  ObjectMethodArg a[] = {vepArgObject(VEP_A_POSITIONAL, nullptr), vepArgObject(VEP_A_POSITIONAL, rec->currentTable),
                         vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1)), vepArgFlag(VEP_A_HIDDEN, 1),
                         vepArgHandleSlot(VEP_A_OUTPUT_PATH, kept)};
  call(rec->manager, VEP_M_REGISTER, 5, a);
  // The first positional argument goes in as null and is read back as the registration, which the
  // table record then keeps.
  rec->registration = vepArgObjectOut(a[0]);
}

void mnGraph(const char* name, VepText* label, const char* templatePath, void** kept, const MnDynamic* dyn,
             int32_t count, int32_t panelSize, const char* panelVariable) {
  // At most six fixed arguments plus two for each of at most 12 dynamics take 30 of the 32 places.
  // Dynamics past the twelfth are dropped.
  ObjectMethodArg a[8 + 2 * 12];
  int32_t k = 0;
  // The list holds the address of the caller's handle, not the handle itself.
  void* list[1] = {kept};
  a[k++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  a[k++] = vepArgText(VEP_A_LABEL, label);
  a[k++] = vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1));
  a[k++] = vepArgList(VEP_A_DATA_OBJECTS, 1, list);
  if (panelVariable) {
    a[k++] = vepArgText(VEP_A_PANEL_VARIABLE, veptxt(panelVariable, -1));
    a[k++] = vepArgInt(VEP_A_PANEL_SIZE, panelSize);
  }
  for (int32_t i = 0; i < count && i < 12; i++) {
    // A name and its value must stay next to each other as a pair, and kind decides which member
    // is read. The lines plot, with five dynamics and no panel, sends 4 + 10 = 14 arguments.
    a[k++] = vepArgText(VEP_A_DYN_NAME, veptxt(dyn[i].name, -1));
    if (dyn[i].kind == 0) a[k++] = vepArgText(VEP_A_VALUE, dyn[i].text ? dyn[i].text : veptxt("", 0));
    else if (dyn[i].kind == 1) a[k++] = vepArgInt(VEP_A_VALUE, dyn[i].integer);
    else a[k++] = vepArgDouble(VEP_A_VALUE, dyn[i].number);
  }
  call(manager(), panelVariable ? VEP_M_PANEL_GRAPH : VEP_M_GRAPH, k, a);
}
