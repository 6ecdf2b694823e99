// The subjects of a lag constructed effect and their design.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/runtime/level_tree.h"

struct SubjectSet {
  int32_t count;      // subjects
  int32_t* design;    // count x periodCount: 1 + lagged level seen, 0 no observation
  void* tree;         // subjects keyed by their within levels, or null
};

// A subject node: the tree links, then these fields, then withinCount int32 levels.
struct SubjectNodeFields {
  int32_t index;      // 0-based, in ascending key order
  int32_t obsCount;
  // int32_t levels[withinCount] follow
};

// A subject node as the subject trees hold it.
struct SubjectNode {
  TreNode links;
  SubjectNodeFields fields;
  int32_t levels[1];  // withinCount entries
};
const int32_t kSubjectKeyOffset = (int32_t)offsetof(SubjectNode, levels);
