// How every Norva graph reaches the output layer: output groups, a data
// table whose data the output layer keeps, and graph requests naming a
// template, that kept data and the template's dynamic variables.
#pragma once
#include <cstdint>

struct NrvTableRec;
struct VepText;
struct ObjectMethodArg;

// One dynamic variable of a graph: 0 text, 1 integer, 2 double; 3 a list of
// further entries in place (attribute 174: integer entries at entries).
struct NrvGraphDynamic {
  const char* name;
  int32_t kind;
  VepText* text;
  int32_t integer;
  double number;
  const ObjectMethodArg* entries = nullptr;
};
inline NrvGraphDynamic nrvDynText(const char* n, VepText* t) { return NrvGraphDynamic{n, 0, t, 0, 0}; }
inline NrvGraphDynamic nrvDynInt(const char* n, int32_t v) { return NrvGraphDynamic{n, 1, nullptr, v, 0}; }
inline NrvGraphDynamic nrvDynDouble(const char* n, double v) { return NrvGraphDynamic{n, 2, nullptr, 0, v}; }
inline NrvGraphDynamic nrvDynEntries(const ObjectMethodArg* e, int32_t count) {
  return NrvGraphDynamic{"", 3, nullptr, count, 0, e};
}

// Most dynamic variables one graph request carries.
constexpr int32_t kNrvGraphMaxDynamics = 24;

// Method 300 on the manager; panelGroup adds the panel-group option 435 = 0.
void* nrvGraphOpenGroup(void* manager, VepText* name, VepText* label, int32_t panelGroup);
// The group's own end routine with code 4.
void nrvGraphCloseGroup(void* group);
// Registers the current table of the record (method 422) so that the output
// layer keeps its data in rec->keptData instead of showing it.
void nrvGraphKeepTable(NrvTableRec* rec, const char* phantomTemplate);
// Method 2826 (4660 with a panel variable): name, label, content label (none
// when null), template, the kept data and the dynamics in order.
void nrvGraphCreate(void* manager, VepText* name, VepText* label, VepText* contentLabel, const char* templatePath,
                    void** kept, const NrvGraphDynamic* dyn, int32_t count, int32_t panelSize,
                    const char* panelVariable = nullptr);
