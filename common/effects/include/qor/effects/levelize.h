// The levelization: level collection and ordering, the levelization pass,
// observation levels and design rows, coding rows and the handle reset.
#pragma once
#include <cstdint>

#include "qor/effects/coding_rows.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_reader.h"

// Status bits of zlevrgd.
enum : uint32_t {
  ZLEV_OBS_WEIGHT = 0x01,        // weight or frequency unusable
  ZLEV_OBS_UNUSABLE = 0x02,      // the observation cannot enter the design
  ZLEV_OBS_RESPONSE = 0x04,      // a response is missing
  ZLEV_OBS_NO_LEVEL = 0x08,      // a CLASS value has no level
  ZLEV_OBS_CONT_MISSING = 0x10,  // a continuous value is missing
  ZLEV_OBS_DESIGN = 0x20,        // a design value is missing
  ZLEV_OBS_KEPT_EMPTY = 0x40,    // a multimember effect with all members missing was kept
};

// Reset bits of zlevtrm.
enum : int32_t {
  ZLEV_RESET_LEVELS = 0x01,
  ZLEV_RESET_WORK_ARRAYS = 0x02,
  ZLEV_RESET_CALLBACKS = 0x04,
  ZLEV_RESET_FIT = 0x08,
  ZLEV_RESET_VARIABLE_LISTS = 0x10,
  ZLEV_RESET_POOL = 0x20,
  ZLEV_RESET_WORKERS = 0x40,
};

// Results of zlevrgi.
enum : int32_t { ZLEV_READY = 0, ZLEV_NO_DATA = 1, ZLEV_BAD_REFERENCE = 2, ZLEV_CONSTRUCTED_FAILED = 6 };

extern "C" {

// Level collection.
LevelizeReader* zlevini(QorDataSet* dataSet, LevelizeModel* model);
void zlevadd(QorDataSet* dataSet, LevelizeReader* reader, LevelizeModel* model);
int32_t zlevad1(QorDataSet* dataSet, LevelizeReader* reader, LevelizeModel* model, LevelNode** last,
                LevelNode** spare);

// Level ordering and lookup.
int32_t zlevlls(MemPool* pool, LevelizeReader* reader, LevelizeModel* model, int32_t j, char*** levelTexts);
void zlevror(MemPool* pool, LevelizeReader* reader, LevelizeModel* model, int32_t j, char*** levelTexts,
             int32_t walk);
int32_t zlevllm(MemPool* pool, LevelizeReader* reader, LevelizeModel* model, int32_t i, double* center);
int32_t zlevlwh(LevelizeClassVar* variable, char* text);
// From now on (on nonzero) the data-set CLASS variables of the model keep the
// level each observation's text was found to have, for passes over the same
// levels that read the observations again, until the levels are made again
// or the call with on 0.
void zlevKeepRowLevels(LevelizeModel* m, int32_t on);

// The levelization pass.
int32_t zlevrgi(LevelizeHandle* h);
// Makes the parameter names of the model's columns unique ("A", "A" -> "A", "A2").
void zlevUniqueParmNames(LevelizeModel* model, MemPool* pool, int32_t nameLimit);

// Observations and design rows.
uint32_t zlevrgd(LevelizeHandle* h, double* responseValues, double* weight, double* frequency);
// zlevrgd(h, 0, 0, 0) of the handle's model for the observation whose levels
// and values the handle holds from the zlevrgd of model `from` just before
// (the same observation, no fetch between): the model is evaluated from them
// without fetching or looking its levels up again. 1 and the status; 0 when
// they do not serve (other variables, a level filter, a usage record that
// leaves variables out, standardized values, lags, constructed effects):
// nothing is done.
int32_t zlevrgdAgain(LevelizeHandle* h, const LevelizeModel* from, uint32_t* status);
// zlevrgdAgain in two steps, for a pass that keeps its models and asks the
// same of every observation: whether what the handle holds after model
// `from` serves model `to` (the variables, usage records, values as read, no
// lags or constructed effects: the level filter aside), asked once; then
// zlevrgdAlike as zlevrgdAgain for the handle's model when it does.
int32_t zlevRowValuesAlike(const LevelizeModel* from, const LevelizeModel* to);
int32_t zlevrgdAlike(LevelizeHandle* h, uint32_t* status);
// The CLASS levels of the observations of the handle's data set as zlevrgd
// would take them kept from the level collection of the handle's model: per
// CLASS variable its table (the level of observation o at o - 1,
// ZLEV_NO_KEPT_LEVEL where none is kept), null for a variable without
// levels; the number of observations the tables cover, 0 when some variable
// keeps none.
enum { ZLEV_NO_KEPT_LEVEL = INT32_MIN };
int64_t zlevKeptLevelTables(LevelizeHandle* h, const int32_t** tables);
// The observation number zlevrgd keys kept levels by: the reader's current
// row of the handle's data set, 0 when there is none.
int64_t zlevRowObservation(const LevelizeHandle* h);
int32_t zlevCheckEftEXMISS(uint32_t* status, LevelizeHandle* h, LevelizeModel* model, int32_t e);
int32_t zlevwel(const LevelizeEffect* effect, const int32_t* levels);
int32_t zlevrgx(LevelizeHandle* h, const double* contValues, const int32_t* levels, double* row);
// The columns of the row zlevrgx just made that may be nonzero, ascending,
// into at (room for most): their count, or -1 when the model's rows are not
// of one column per effect (fixed levels, constructed effects, level
// weights, a row hook, a usage record) or there is no room.
int32_t zlevRowColumns(const LevelizeHandle* h, int32_t* at, int32_t most);
// zlevrgx followed by zlevRowColumns, the model looked at once.
int32_t zlevrgxColumns(LevelizeHandle* h, const double* contValues, const int32_t* levels, double* row, int32_t* at,
                       int32_t most);
int32_t zlevscp(LevelizeHandle* h, double* P, int32_t extraCount, const double* extra, double weight);
int32_t FitGetY(LevelizeHandle* h, double* responseValues);
int32_t FitGetW(LevelizeHandle* h, double* weight);
int32_t zlevedf(LevelizeModel* model, int32_t e);
void FindYonClass(LevelizeHandle* h);
// The per-observation arrays of the handle, from pool.
void zlevAllocObservationArrays(LevelizeHandle* h, MemPool* pool);
// Prepares a handle for reading observations without a pass: its source
// record, the per-observation arrays and the default callbacks; 1 without a
// model.
int32_t zlevseci(LevelizeHandle* h, MemPool* pool);
// Installs the levelizer's own reading callbacks in the empty slots.
void zlevInstallDefaults(LevelizeHandle* h);
int32_t zlevchk(LevelizeHandle* h);
int32_t clcmp(const void* a, const void* b, int32_t ignored, int32_t offset);

// Coding rows of a CLASS variable and the CLASS part of an effect.
void zlevflr(const LevelizeClassVar* variable, double* row, int32_t a, int32_t c, double x);
int32_t zlevpar(LevelizeHandle* h, int32_t e, double* dst);

// Handle reset and release.
int32_t zlevtrm(LevelizeHandle* h, int32_t flags);

// Later stages of the pass: constructed-effect set-up and the level and
// parameter names.
int32_t zlevefti(LevelizeHandle* h);
int32_t zlevEftVarLevNames(LevelizeHandle* h, int32_t n, const int32_t* list);
// Coded and column tables of every effect (count 0) or of the count listed.
int32_t zlevLevelsAll(LevelizeHandle* h, int32_t count, const int32_t* list);
int32_t zlevParmName(LevelizeHandle* h, int32_t n, const int32_t* list);

}  // extern "C"
