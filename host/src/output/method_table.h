// The methods of each output class, by number.
#pragma once
#include <cstdint>

#include "qor/host_class.h"
#include "qor/status.h"
#include "output/output_state.h"

namespace qor::host {

typedef QorStatus (*MethodHandler)(VepNode* node, uint32_t id, int64_t count, ObjectMethodArg* args);

struct MethodSpec {
  uint32_t id;  // 0 ends a list
  MethodHandler handler;
};

// Ids 1 .. kBaseMethodIds-1 all have an entry in the base class.
constexpr uint32_t kBaseMethodIds = 16384;
const MethodSpec* baseMethods();
const MethodSpec* rootMethods();
const MethodSpec* managerMethods();
const MethodSpec* groupMethods();
const MethodSpec* tableMethods();
const MethodSpec* factoidMethods();
const MethodSpec* matrixMethods();
const MethodSpec* rendererMethods();
const MethodSpec* formatStreamMethods();

// The class operation: 1 set attributes, 2 get attributes, 4 release.
QorStatus runClassOperation(VepNode* node, int64_t kind, int64_t count, ObjectMethodArg* args);

// Method bodies shared between classes.
QorStatus createChild(VepNode* node, uint32_t id, int64_t count, ObjectMethodArg* args);
QorStatus openGroup(VepNode* node, uint32_t id, int64_t count, ObjectMethodArg* args);
QorStatus closeGroup(VepNode* group);
QorStatus createGraph(VepNode* node, uint32_t id, int64_t count, ObjectMethodArg* args);
QorStatus createContainer(VepNode* node, uint32_t id, int64_t count, ObjectMethodArg* args);

// The manager a node works under, and the group path new objects fall into.
VepNode* managerOf(VepNode* node);
std::vector<std::string> currentGroupPath(VepNode* node);

// The MAKE data sets of the step are closed at its end.
void finishMakeRequests();
void resetOutputSelection();

}  // namespace qor::host
