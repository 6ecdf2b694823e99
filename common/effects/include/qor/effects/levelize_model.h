// The model record of the levelization: variables, constructed effects,
// effects and the model-wide options.
#pragma once
#include <cstdint>

#include "qor/effects/effect_statement_entry.h"
#include "qor/effects/extra_variable_provider.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_usage.h"
#include "qor/effects/standardize_record.h"

struct LagControl;

// flags
enum : uint8_t {
  QOR_LEV_NO_NAMES = 0x01,              // noNames: the pass builds no level or parameter names
  QOR_LEV_ACROSS_BY = 0x02,             // acrossBy
  QOR_LEV_NO_RESPONSE_ARRAYS = 0x08,    // noResponseArrays
  QOR_LEV_FIXED_LEVELS = 0x10,          // fixedLevels
  QOR_LEV_NO_STANDARDIZE = 0x20,        // continuous variables are not standardized
  QOR_LEV_NO_INTERCEPT = 0x40,          // noIntercept
};
// flags2
enum : uint8_t {
  QOR_LEV2_KEEP_ROW_LEVELS = 0x01,      // the collected levels are kept by observation (zlevKeepRowLevels)
  QOR_LEV2_NEVER_SPLIT = 0x04,          // constructed effects are never split into pieces
  QOR_LEV2_ZERO_WEIGHTS_ALLOWED = 0x10, // zeroWeightsAllowed
  QOR_LEV2_SPLIT_SPLINES = 0x20,        // every spline is split into one piece per column
  QOR_LEV2_KEEP_MISSING = 0x40,         // keepMissing
  QOR_LEV2_NAMES_MADE_UNIQUE = 0x80,    // namesMadeUnique
};

// For the current observation: the product of the effect's continuous values
// and its row in levelTable (-1 when none).
struct LevelizeEffectValue {
  double value;
  int64_t level;
};

struct LevelizeModel {
  int32_t columnCount;                 // design columns of the whole model
  uint8_t flags;
  uint8_t flags2;
  int32_t classCount;
  LevelizeClassVar* classVars;
  int32_t contCount;
  LevelizeClassVar* contVars;
  LevelizeClassVar* freqVar;
  int32_t eftCount;
  uint8_t effectStatementsDone;
  LevelizeEft* efts;
  int32_t effectSpecCount;
  int32_t* expansionCounts;            // [effectSpecCount]
  EffectStatementEntry* eftStatements; // one per EFFECT statement
  int32_t effectCount;                 // the intercept included
  LevelizeEffect* effects;             // allocated with one spare slot in front
  LevelizeEffectValue* effectValues;   // [effectCount]
  int32_t defaultOrder;                // ORDER letter, 'M'
  int32_t defaultParam;
  int32_t defaultMissingIsLevel;
  int32_t defaultRef;                  // -2
  char levelSeparator;                 // ' '
  int32_t defaultDescending;
  char** parmNames;                    // one per design column
  char** parmLabels;
  int32_t parmNameWidth;
  int32_t parmLabelWidth;
  int32_t formatWidthOption;           // -1 from the format, 0 use 16, else as given
  int32_t maxFormatWidth;
  int32_t totalFormatWidth;            // bytes of the formatted-value buffer of one observation
  int32_t maxEffectNameLength;         // 20 unless the statement gives one
  LevelizeUsage* usage;
  uint8_t labelNaming;
  uint8_t numberedNames;
  char* namePrefix;
  int32_t namePrefixLength;            // length + 1; 0 none
  char* interactionSeparator;
  int32_t interactionSeparatorLength;  // length + 1; 0 none (" * ")
  ExtraVariableProvider* extraVariables;
  StandardizeRecord* standardize;
  StandardizeRecord* standardizeWeighted;
  int32_t lagGroupCount;
  LagControl** lagGroups;
  uint8_t lagPresent;
  int64_t levelFilterContext;
  int32_t status;                      // only rises: 4, 112, 1012, 3000
};

// Raises the model's status to at least code.
inline void qorLevRaiseStatus(LevelizeModel* m, int32_t code) {
  if (m->status < code) m->status = code;
}
