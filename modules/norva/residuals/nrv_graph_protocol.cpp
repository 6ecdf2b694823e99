/*
 * Each request is built as a local array of tagged arguments and sent through nrvTableCall; an
 * object it creates is read back from the first argument. A table's data has to be kept by
 * registration before a graph request can name it.
 */
#include "residuals/nrv_graph_protocol.h"

#include <cstring>

#include "tables/nrv_table_helpers.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/vep.h"

void* nrvGraphOpenGroup(void* manager, VepText* name, VepText* label, int32_t panelGroup) {
  ObjectMethodArg a[4] = {vepArgObject(VEP_A_CREATED, nullptr), vepArgText(VEP_A_NAME, name),
                          vepArgText(VEP_A_LABEL, label), vepArgFlag(VEP_A_GROUP_OPTION, 0)};
  // The group option stands last, so a count of 3 leaves it out.
  nrvTableCall(manager, VEP_M_OPEN_GROUP, panelGroup ? 4 : 3, a);
  return vepArgObjectOut(a[0]);
}

void nrvGraphCloseGroup(void* group) {
  // A null group is ignored, so callers need not test it.
  if (!group) return;
  const int32_t st = vepClassOp(group, VEP_OP_RELEASE, 0, nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}

void nrvGraphKeepTable(NrvTableRec* rec, const char* phantomTemplate) {
  ObjectMethodArg a[5] = {vepArgObject(VEP_A_POSITIONAL, nullptr), vepArgObject(VEP_A_POSITIONAL, rec->currentTable),
                          vepArgText(VEP_A_TEMPLATE, veptxt(phantomTemplate, -1)), vepArgFlag(VEP_A_HIDDEN, 1),
                          vepArgHandleSlot(VEP_A_OUTPUT_PATH, &rec->keptData)};
  nrvTableCall(rec->manager, VEP_M_REGISTER, 5, a);
  rec->registration = vepArgObjectOut(a[0]);
}

void nrvGraphCreate(void* manager, VepText* name, VepText* label, VepText* contentLabel, const char* templatePath,
                    void** kept, const NrvGraphDynamic* dyn, int32_t count, int32_t panelSize,
                    const char* panelVariable) {
  // Seven fixed arguments at most plus two per dynamic: with 24 dynamics, 55 of the 56 elements
  // are used.
  ObjectMethodArg a[8 + 2 * kNrvGraphMaxDynamics];
  int32_t k = 0;
  // Holds the address of the slot, not the data pointer in it.
  void* list[1] = {kept};
  a[k++] = vepArgText(VEP_A_NAME, name);
  a[k++] = vepArgText(VEP_A_LABEL, label);
  if (contentLabel) a[k++] = vepArgText(VEP_A_CONTENTS_LABEL, contentLabel);
  a[k++] = vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1));
  a[k++] = vepArgList(VEP_A_DATA_OBJECTS, 1, list);
  if (panelVariable) {
    a[k++] = vepArgText(VEP_A_PANEL_VARIABLE, veptxt(panelVariable, -1));
    a[k++] = vepArgInt(VEP_A_PANEL_SIZE, panelSize);
  }
  for (int32_t i = 0; i < count && i < kNrvGraphMaxDynamics; i++) {
    // An entry list takes one argument and no name; its integer field is the entry count.
    if (dyn[i].kind == 3) {
      a[k++] = vepArgEntries(VEP_A_MORE_ENTRIES, dyn[i].integer, dyn[i].entries);
      continue;
    }
    a[k++] = vepArgText(VEP_A_DYN_NAME, veptxt(dyn[i].name, -1));
    // Null text becomes zero-length text, so each name keeps its value.
    if (dyn[i].kind == 0) a[k++] = vepArgText(VEP_A_VALUE, dyn[i].text ? dyn[i].text : veptxt("", 0));
    else if (dyn[i].kind == 1) a[k++] = vepArgInt(VEP_A_VALUE, dyn[i].integer);
    else a[k++] = vepArgDouble(VEP_A_VALUE, dyn[i].number);
  }
  nrvTableCall(manager, panelVariable ? VEP_M_PANEL_GRAPH : VEP_M_GRAPH, k, a);
}
