// Supplier of model variables that are not in the data set (owned by the procedure).
#pragma once
#include <cstdint>

#include "qor/dataset.h"

struct LevelizeClassVar;

// Fills hostVar of the record; counter runs from 0 over the provider's variables.
typedef void (*ExtraVariableLookup)(void* context, QorDataSet* dataSet, LevelizeClassVar* record,
                                    int32_t counter);

struct ExtraVariableProvider {
  int32_t contCount;      // extra continuous variables
  int32_t classCount;     // extra CLASS variables
  void* contContext;
  void* classContext;
  ExtraVariableLookup lookup;
};
