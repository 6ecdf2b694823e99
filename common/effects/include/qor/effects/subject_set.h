// The subjects of a lag constructed effect and their design.
#pragma once
#include <cstdint>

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
