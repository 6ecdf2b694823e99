// One model effect.
#pragma once
#include <cstdint>

struct EffectSpec;
struct EftContainInfo;
struct LevelizeModel;

struct LevelizeEffect {
  char* name;                 // NUL-terminated, as shown in output
  char* baseName;             // name taken from the parsed effect; null for the intercept
  int32_t firstColumn;        // set by the pass
  int32_t columnCount;        // set by the pass
  int32_t classColumnCount;   // columns of the CLASS part
  int32_t contCount;
  int32_t* contVars;          // indexes into the model's contVars
  int32_t crossedCount;
  int32_t* crossed;           // view: the first crossedCount entries of classVars
  int32_t nestedCount;
  int32_t* nested;            // view: the nestedCount entries after the crossed ones
  int32_t eftCount;
  int32_t* efts;              // constructed components: indexes into the model's efts
  int32_t classCount;
  int32_t* classVars;         // crossed then nested; null when classCount is 0
  int32_t levelCount;         // 1 for effects without CLASS variables
  int32_t columnTableWidth;
  int32_t* levelTable;        // [levelCount x classCount] level index of each classVars entry
  int32_t* codedTable;
  int32_t* columnTable;
  int32_t allClassCount;
  int32_t* allClassVars;      // the same array as classVars without constructed components
  LevelizeModel* eftTable;    // the model whose eftCount and efts the components index
  LevelizeModel* model;       // owning model
  double* means;              // mean coefficient vector (hypotheses code)
  uint8_t exmissSkip;
  uint8_t isCopy;             // second and later copies of an expanded effect
  EffectSpec* parsedEffect;   // parsed effect it was built from; null for the intercept
  EftContainInfo* containInfo;  // shared by the effects with constructed components; null at creation
};
