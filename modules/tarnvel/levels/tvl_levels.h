// Levelization of the five models of a Tarnvel step for one BY group, and the
// release helpers of the group's utility files and sparse matrices.
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeHandle;
struct LevelizeModel;
struct LevelizeKeptRows;
struct LevelizeClassVar;
struct QorDataSet;

extern "C" {
// 0: levelized, go on with the group; 1: the group cannot be fitted.
int32_t tvllev(TvlProcState* state);
// Closes (and deletes) the state's utility files; 0.
int32_t tvlutcl(TvlProcState* state);
// Frees the state's sparse matrices; 0.
int32_t tvlspcl(TvlProcState* state);
// Iterator initialisation of the levelization pass: _N_ back to 0 for the
// fixed-effects model, the input rewound to the start of the BY group.
int32_t TVLGetInit(LevelizeHandle* handle);
// The next observation of the pass (the levelizer's own step).
int32_t TVLGetNext(LevelizeHandle* handle);
// The CLASS levels the value fetch keeps for the observation in hand (1) or
// none (0), and the levels the levelizer found for it.
int32_t TVLRowLevels(LevelizeHandle* handle, int32_t* levels);
void TVLLevelsFound(LevelizeHandle* handle, const int32_t* levels);
// A pass that needs nothing of the observations: 1 when their runs were taken
// as made from the copy of the group's rows.
int32_t TVLRowsTaken(LevelizeHandle* handle);
// Observation k of a pass taken from that copy (one out-argument per letter,
// l its levels), while the copy holds every one.
int32_t TVLKeptRow(LevelizeHandle* handle, int64_t k, const char* letters, void* const* out);
// Where the copy's rows lie, with their levels, for a pass that takes them all.
int32_t TVLKeptRows(LevelizeHandle* handle, LevelizeKeptRows* view);
// Value fetch of the pass: runs the compiled program for the observation,
// then fills one out-argument per letter (y response, w weight, f frequency,
// z continuous values, u numeric CLASS values, b character CLASS values,
// c formatted CLASS values; other letters are skipped).
int32_t TVLGetVals(LevelizeHandle* handle, const char* letters, ...);
// Binds the program's input variables to a data set: the input data set, or
// another one a pass reads in its place. 1 when the other data set lacks a
// variable (183/110; a missing weight or frequency is dropped) or names it
// differently; 0 otherwise.
int32_t CheckOMData(LevelizeHandle* handle, QorDataSet* dataSet);
}

// The Tarnvel callbacks into the state's levelization handle; the program's
// data vector bound to the input data set.
void tvlInstallLevelCallbacks(TvlProcState* state);
// Names the variables of a model that the programming statements compute
// (their list codes from the statement parse) after the model is built.
void tvlNameComputedVariables(TvlProcState* state, LevelizeModel* model);
// Releases what the levelization keeps of the computed variables' values.
void tvlReleaseComputedValues(TvlProcState* state);
// The settings the fit of a group may change: taken at the first group,
// restored at every later one (only with BY variables or COVTEST).
void tvlSettingsSnapshot(TvlProcState* state, bool firstGroup);
// The nesting order of the subject effects and the subject key, worked out
// once per step into the state's subject index.
void tvlSubjectOrder(TvlProcState* state);

// The default denominator degrees of freedom: ddfm as given (-1 absent), the
// method code, whether a G-side model and a primary subject effect exist.
int32_t tvlDefaultDdfm(int32_t ddfm, int32_t method, bool gSide, bool primarySubject);
// Whether the group's rows may be read by the levelizer itself, by ranges on
// threads of their own: no program runs for them (no programming statements,
// distribution of DIST=BYOBS, censoring or derivative runs), no level filter,
// row hook or auxiliary values.
bool tvlRowsReadableByRanges(const TvlProcState* state);
// The levelization result of a pass, as the group sees it: 0 go on, 1 skip the
// group (return code raised), 2 end the step with 3000.
int32_t tvlPassResult(TvlProcState* state, int32_t passResult, int32_t modelStatus, bool fixedPass);

// After the pass: the response's reference code made the index of the level
// where the pass put it.
void tvlSettleResponseReference(TvlProcState* state, LevelizeClassVar* response);
// The response's REFERENCE= option on its class record, before the pass.
void tvlApplyResponseReference(TvlProcState* state, LevelizeClassVar* response);
