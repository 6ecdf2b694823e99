// The values the levelization passes of a BY group fetch for each
// observation, kept from the first pass that ran the programming statements
// for it: later passes over the same observations take them from here
// instead of reading the row and running the program again. Only programs
// whose runs depend on the observation alone qualify; the runs not made are
// still counted (the observation counter and the problem counts of the log
// grow as if they had been made).
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeHandle;
struct LevelizeModel;
struct LevelizeKeptRows;
struct TvlRowCopy;

enum TvlRowCopyMode {
  TVL_ROWS_RECORD = 1,   // every fetch reads the row and runs the program, and is kept
  TVL_ROWS_REPLAY = 2,   // every fetch of a kept row comes from the copy
  TVL_ROWS_REPEATS = 3,  // the first fetch of a row in a pass is made; its repeats come from the copy
};

// Starts the copy of the group's observations (recording) when the program
// qualifies and the copy fits; false (and no copy) otherwise.
bool tvlRowCopyBegin(TvlProcState* state);
void tvlRowCopySetMode(TvlProcState* state, int32_t mode);
// The copy's end: the runs not made are counted, the copy is released.
void tvlRowCopyEnd(TvlProcState* state);
// Counts the runs not made so far (before a run is made or counts are read).
void tvlRowCopyFlush(TvlProcState* state);

// The levelization callbacks' side: a pass starts; the next observation.
void tvlRowCopyRewind(TvlProcState* state);
void tvlRowCopyNext(TvlProcState* state);
// The pass read its last observation.
void tvlRowCopyRowsEnd(TvlProcState* state);
// A pass that needs nothing of the observations: when the copy holds every
// one of the group for the handle's model, their runs are taken as made (as
// a pass over the copy would take them) and true; false otherwise.
bool tvlRowCopyTakeAll(TvlProcState* state, const LevelizeHandle* handle);
// The number of the group's observations when the copy holds every one of
// them for the handle's model (a pass read them all), -1 otherwise.
int64_t tvlRowCopyRows(TvlProcState* state, const LevelizeHandle* handle);
// A fetch with the copy: the out-arguments (one per letter) filled from it
// and the run taken as made (COPIED), filled from it with the program still
// to run for the row (RUN), or not filled: the row is read and the program
// run (FETCH). The copy keeps no CLASS values, raw or formatted (once an
// observation's levels are found nothing needs them): a fetch that asks for
// them is a FETCH.
enum TvlRowReplay { TVL_ROW_FETCH = 0, TVL_ROW_COPIED = 1, TVL_ROW_RUN = 2 };
int32_t tvlRowCopyReplay(TvlProcState* state, LevelizeHandle* handle, const char* letters, void* const* out,
                         int32_t n);
// Whether the row in hand came from the copy for model `from` and a fetch of
// it for the handle's model would come from the copy too, its run taken as
// made; the fetch it stands for is then counted with tvlRowCopyTakeRepeat.
bool tvlRowCopyRepeats(TvlProcState* state, const LevelizeHandle* handle, const LevelizeModel* from);
void tvlRowCopyTakeRepeat(TvlProcState* state);
// The levelizer's fetch of all the letters "zcubywf" (one out-argument each)
// followed by the program's values, as the caller makes it: 1 when fetched.
struct TvlRowFetch {
  int32_t (*run)(TvlProcState* state, LevelizeHandle* handle, const char* letters, void* const* out);
};
// In recording, after the program ran for the row: fetches the row into the
// copy and fills the out-arguments from it (the CLASS values straight into
// the caller's; two out-arguments of one such letter give the copy up);
// false when the row could not be kept (the copy is then given up and the
// caller fetches as usual).
bool tvlRowCopyFetch(TvlProcState* state, LevelizeHandle* handle, const char* letters, void* const* out, int32_t n,
                     const TvlRowFetch& fetch);
// Whether the fetch in hand is kept: recording, and the row is the next one.
bool tvlRowCopyRecording(const TvlProcState* state);
// Around the recorded program run: the problem counts before and after it.
void tvlRowCopyRunStarts(TvlProcState* state);
void tvlRowCopyRunEnds(TvlProcState* state);
// The CLASS levels of the row in hand, once the levelization found them
// (1, and the levels) or 0; and the levels it found.
int32_t tvlRowCopyLevels(TvlProcState* state, const LevelizeHandle* handle, int32_t* levels);
void tvlRowCopyKeepLevels(TvlProcState* state, const LevelizeHandle* handle, const int32_t* levels);
// Kept row k of a pass that takes its rows from the copy: one out-argument
// per letter as a fetch fills it, l its levels (1); 0 past the last. At k = 0
// the runs of every kept row are taken as made when the copy holds all of
// them for the handle's model, after a pass read them all (with their
// levels when l asks for them: rows without levels yet take those the level
// collection keeps by observation); otherwise (and when the letters ask for
// CLASS values) 0 and nothing counted. The
// rows after the first take the letters of k = 0 when given them again.
int32_t tvlRowCopyKeptRow(TvlProcState* state, LevelizeHandle* handle, int64_t k, const char* letters,
                          void* const* out);
// The kept rows with their levels at once, as tvlRowCopyKeptRow takes them
// at k = 0: 1 and where they lie, or 0.
int32_t tvlRowCopyKeptRows(TvlProcState* state, LevelizeHandle* handle, LevelizeKeptRows* view);
