// A SUBJECT= or GROUP= effect list of the RANDOM or REPEATED statements.
// The read-back creates the four lists, the levelization counts their
// subjects and groups, and the data pass fills the per-observation levels.
#pragma once
#include <cstdint>

struct SubjectEffectList {
  int32_t count;            // entries, at most one per statement
  int16_t statementCount;   // group lists: statements of the kind
  int16_t pad;
  int16_t* effectIndex;     // the entry's effect in randomModel or repeatedModel, ascending
  int16_t* statementIndex;  // the entry's statement among those of its kind
  int32_t* levelIndex;      // per storage position: the entry's level (data pass)
  int32_t* continuous;      // 1 when the entry's effect has continuous variables
  int32_t* levelCount;      // subjects or groups of each entry
  union {
    int32_t* blocksPerStatement;  // group lists: covariance blocks per statement
    int32_t* levelObsCount;       // subject lists: stored observations per level
  };
};
