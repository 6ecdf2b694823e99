// Names of effects, effect levels and parameters for output rows, and the
// column description of a program symbol.
//
// The level-text table has one slot per CLASS variable of the model (slot
// width apart); the lengths and raw-value pointers are indexed the same way.
// A raw-value pointer points at the unformatted double of a numeric level,
// else at tvlMissingValue.
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeModel;
struct CmpSymbol;
struct CmpSymbolAttributes;
struct QorVarDesc;
struct MemPool;

extern "C" {
// The host's missing value that raw-value pointers of non-numeric levels see.
extern const double tvlMissingValue;

// Effect name and the level texts of one level of an effect (level -1: the
// name alone). The name buffer is blank-filled to the model's name width +
// 200; unless keep is set with a real level, every slot is blanked first.
// Numeric CLASS variables get their formatted level, character variables
// their raw value, both without trailing blanks. Returns the name's length.
int32_t tvlnam1(char* name, char* levelText, int32_t* lengths, const double** raw, LevelizeModel* model,
                int32_t effect, int32_t level, int32_t slotWidth, int32_t keep);
// As tvlnam1, but every CLASS variable takes its formatted level and only
// numeric variables get a raw-value pointer.
int32_t tvlnam2(char* name, char* levelText, int32_t* lengths, const double** raw, LevelizeModel* model,
                int32_t effect, int32_t level, int32_t slotWidth, int32_t keep);
// One line: the effect name (unless suppressed), the constructed parts' level
// texts and the formatted CLASS levels, blank separated, within the model's
// name width + 200. Returns the length without the final blank.
int32_t tvlname(char* buffer, LevelizeModel* model, int32_t effect, int32_t level, int32_t suppressName);
// Iterator over the fixed-effect parameters in X-column order: column 0
// starts it; each column below the number of X columns fills the state's
// name buffers for its effect and level. At the number of X columns it gives
// the scale row (name "Scale", empty level texts). Returns the name length.
int32_t tvlnamp(TvlProcState* state, int64_t column, LevelizeModel** model, int32_t* effect, int32_t* start,
                int32_t* level, int32_t* levels);
// Measures every parameter text of the group once: the fixed-effect and
// random-effect name widths and their per-variable level widths; returns the
// overall name width.
int32_t tvlnamx(TvlProcState* state);
// Fills a data-set variable description from a program symbol; returns the
// symbol's attribute record, or null when it has none (the name, type and
// length are filled in either case). Texts are copied into pool.
const CmpSymbolAttributes* tvlsynm(const CmpSymbol* symbol, QorVarDesc* description, MemPool* pool);
}

// The name buffers of the state for the models of the group (BY-group pool).
void tvlAllocNameBuffers(TvlProcState* state);
