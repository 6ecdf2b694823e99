// The MEANS statement: the data pass over the BY group's observations that
// gives, per level of each effect, the counts, sums of weights, means and
// standard deviations; the statement's tables and comparisons; its box plot.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/parsed_statement.h"

struct EffectSpec;
struct KtlContext;

// The level record of the data pass: 24 + 16n bytes, n analysis variables.
struct MeansLevelRecord {
  int32_t level;       // index within the effect, in the effect's level order
  int32_t reserved;
  double n;            // sum of frequencies
  double w;            // sum of frequency times weight
  double values[];     // per analysis variable: mean, standard deviation (2n)
};
static_assert(offsetof(MeansLevelRecord, n) == 8, "level record layout");
static_assert(offsetof(MeansLevelRecord, w) == 16, "level record layout");
static_assert(offsetof(MeansLevelRecord, values) == 24, "level record layout");

// One effect of the statement.
struct MeansEffectEntry {
  const EffectSpec* effect;
  int32_t level_table;     // index of the effect's level table in the pass result
  int32_t chunk_first;     // the effect's first level inside the chunk being processed
  double file_position;    // byte position of the effect's first record
};

// The levels of one effect: its CLASS variables and, per level, their levels.
struct MeansLevelTable {
  int32_t classCount;
  int32_t* classVars;      // indexes into the model's CLASS variables
  int32_t levelCount;
  int32_t* levels;         // levelCount x classCount
  int32_t* radixIndex;     // per mixed-radix code of the CLASS levels, the level or -1
  int64_t codeCount;
  char* name;
};

// What ktlmean hands to ktlpmn.
struct MeansPassResult {
  ParsedStatement* statement;
  int32_t effectCount;
  MeansEffectEntry* entries;
  MeansLevelTable* tables;
  int32_t variableCount;   // analysis variables: the pattern's dependents, then covariates
  int32_t dependentCount;
  const char** variableNames;
  int64_t recordBytes;
  char* records;           // the level records, effect after effect
  int32_t passes;          // passes over the observations
};

// Largest work area of the level accumulation in bytes; 0 restores the
// default. Lets the chunked passes be exercised on small data.
void ktlMeansWorkLimit(int64_t bytes);
// The level of the observation just read in a level table, -1 when none.
int32_t ktlMeansObservationLevel(const KtlContext* ctx, const MeansLevelTable* t);
const MeansLevelRecord* ktlMeansRecord(const MeansPassResult* r, int32_t effect, int32_t level);
// Draws the box plot of a MODEL dependent (pattern index) over an effect.
int32_t MakeBoxPlot(const MeansPassResult* r, int32_t effect, int32_t dependent, int32_t panelSize);
