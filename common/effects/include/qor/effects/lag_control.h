// Control record of one lag constructed effect.
#pragma once
#include <cstdint>

#include "qor/effects/subject_set.h"

struct LagControl {
  int32_t lag;                  // periods back (1 unless given)
  int32_t withinCount;
  int32_t* withinVars;          // positions among the model's CLASS variables
  int32_t laggedVar;
  int32_t periodVar;
  int32_t periodCount;          // levelCount of the period variable
  int32_t roleVar;              // continuous position of the role variable, -1 none
  int32_t currentLevel;         // per observation, the lagged level; -1 none
  uint8_t showLevelNumbers;
  void* keyNode;                // work node with the current observation's within levels
  SubjectSet subjects;
  SubjectSet* roleZeroSubjects;
  SubjectSet* scoreSubjects;    // replaces subjects when present
};
