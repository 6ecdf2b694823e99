// The parts of a step's model that levelization and the data pass describe:
// the response's class variable and levels, and how the data are processed
// subject by subject. The state record (state/tvl_state.h) holds one of each.
//
// Other names: respInfo names the distribution table (state/tvl_dist_table.h),
// not TvlResponseDesc.
#pragma once
#include <cstdint>

struct LevelizeClassVar;
struct TvlResponseLevels;

// The response's class variable and its levels.
struct TvlResponseDesc {
  LevelizeClassVar* classVar;
  int32_t levelCount;
  int32_t classPosition; // among the CLASS variables
  double* levelValues;   // one per level
  int16_t cumulative;    // a cumulative multinomial model
  uint8_t savedFlags;    // the model description's words while expanded
  uint8_t pad;
  int32_t savedColumnCount;
  struct TvlResponseLevels* ownLevels;  // a levelled response outside CLASS: its values (data pass)
  int16_t orderAdjusted;  // the binary order flag was adjusted for the event level in this group
  int16_t orderFlag;      // nonzero: a binary response is its level index, else 1 minus it
  int32_t pad2;
};

// How the data are processed subject by subject.
struct TvlSubjectInfo {
  int16_t subSubjecting;
  int16_t pad;
  int32_t processingIndex;       // the SUBJECT= effect the data are processed by; -1: all at once
  int32_t savedProcessingIndex;
  int32_t pad2;
  int32_t* subCounts;            // per subject: non-empty sub-subjects
  int64_t* obsCounts;            // per subject: observations
  // Per processing subject: the observations at each level of the other
  // SUBJECT= effects, levelCountWidth counts a subject (the processing
  // effect's levels skipped); null when not counted.
  int32_t* levelCounts;
  int64_t levelCountWidth;
};
struct TvlSubjectRecordIndex;
