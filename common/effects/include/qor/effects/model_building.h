// Building the levelization model from a statement's variable lists and its
// parsed effects.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/effects/parsed_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/mempool.h"
#include "qor/parsed_statement.h"

// statementLists is an array of list slots (count and int32 variable numbers,
// 1-based); the effect list's slot holds EffectSpec pointers instead. A negative
// index means the statement has no such list.
int32_t zlevmod(LevelizeModel* model, QorDataSet* dataSet, int32_t contListIndex, int32_t classListIndex,
                const OptionSlot* statementLists, int32_t effectListIndex, int32_t noIntercept,
                int32_t fixedLevels);
int32_t zlevmodef(LevelizeModel* model, QorDataSet* dataSet, const OptionSlot* statementLists,
                  int32_t effectListIndex, int32_t dataSetContCount, int32_t noIntercept, int32_t fixedLevels);
// Fills one effect record from a parsed effect; returns its new name (or null).
char* zlevktl(LevelizeEffect* effect, EffectSpec* parsed);
// Names an effect that has constructed components.
void zlevMakeEffectName(LevelizeModel* model, LevelizeEffect* effect);
// Grows a side model's effects by k zeroed records (alloc gives zeroed memory
// or ends the step); returns the first new one.
LevelizeEffect* zlevAppendEffects(LevelizeModel* model, int32_t k, void* (*alloc)(int64_t bytes));
// One effect of a side model from its parsed form, its names and class lists
// its own.
void zlevEffectFromParsed(LevelizeModel* model, LevelizeEffect* effect, EffectSpec* parsed);
// An effect named after the model was built; all its arrays come from pool.
void zlevktlAddLater(LevelizeModel* model, LevelizeEffect* effect, EffectSpec* parsed, MemPool* pool);
// The model effects a parsed effect names: 1 and (first, count) when found.
int32_t zlevMatchKTLEfToEf(const EffectSpec* parsed, const LevelizeModel* model, const int32_t* selected,
                           int32_t* first, int32_t* count);
int32_t zlevEqualKtlEfs(const EffectSpec* a, const EffectSpec* b);

// List helpers of the EFFECT statement processing.
void zlevAddToClassList(QorDataSet* dataSet, LevelizeModel* model, int32_t* variableNumber);
int32_t zlevPosOnClassList(const LevelizeModel* model, int32_t variableNumber);
int32_t zlevIsOnClassList(const LevelizeModel* model, int32_t n, const int32_t* numbers);
int32_t zlevAddContVars(QorDataSet* dataSet, LevelizeModel* model, int32_t n, int32_t* numbers,
                        int32_t* positions);
int32_t zlevEliminateListDups(int32_t* list, int32_t n);

// Turns the step's EFFECT statements into constructed effects (once per step).
int32_t zlevProcessEffectStatements(LevelizeModel* model, QorDataSet* dataSet);
