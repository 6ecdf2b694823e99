// The item store of the post-fit service: the open-store handle and the
// routines shared by the store's readers and writers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/osk_service.h"
#include "qor/runtime/osk_store_handle.h"
#include "qor/services.h"

static_assert(offsetof(OskStoreHandle, returnCode) == offsetof(OskStoreView, returnCode), "core view");
static_assert(offsetof(OskStoreHandle, byVarCount) == offsetof(OskStoreView, byVarCount), "core view");
static_assert(offsetof(OskStoreHandle, groupCommitted) == offsetof(OskStoreView, groupCommitted), "core view");
static_assert(offsetof(OskStoreHandle, modelCommitted) == offsetof(OskStoreView, modelCommitted), "core view");
static_assert(offsetof(OskStoreHandle, quiet) == offsetof(OskStoreView, quiet), "core view");
static_assert(offsetof(OskStoreHandle, name) == offsetof(OskStoreView, name), "core view");
static_assert(offsetof(OskStoreHandle, nameLength) == offsetof(OskStoreView, nameLength), "core view");
static_assert(offsetof(OskStoreHandle, hasGroupItem) == offsetof(OskStoreView, hasGroupItem), "core view");
static_assert(offsetof(OskStoreHandle, groupPool) == offsetof(OskStoreView, pool), "core view");

// Size of the stored variable-information record.
constexpr int32_t kOskVarInfoBytes = 112;

// The variable-information record of a stored variable.
struct OskVarInfo {
  int16_t formatDecimals;
  int16_t formatNameLength;
  int16_t formatWidth;
  uint8_t zero0[2];
  int32_t formatLength2;
  uint8_t type;
  uint8_t zero1[3];
  int32_t number;
  int32_t length;
  int32_t displayLength;
  int32_t formatTextLength;
  char formatText[32];
  int32_t levelCount;
  int32_t levelWidth;
  int32_t optionCode;
  int32_t paramCode;
  int32_t classDefault;
  int32_t refLevel;
  int32_t setting;
  int32_t position;
  double mean;
  double stdDev;
};
static_assert(offsetof(OskVarInfo, formatLength2) == 8, "stored record layout");
static_assert(offsetof(OskVarInfo, type) == 12, "stored record layout");
static_assert(offsetof(OskVarInfo, number) == 16, "stored record layout");
static_assert(offsetof(OskVarInfo, formatTextLength) == 28, "stored record layout");
static_assert(offsetof(OskVarInfo, formatText) == 32, "stored record layout");
static_assert(offsetof(OskVarInfo, levelCount) == 64, "stored record layout");
static_assert(offsetof(OskVarInfo, position) == 92, "stored record layout");
static_assert(offsetof(OskVarInfo, mean) == 96, "stored record layout");
static_assert(offsetof(OskVarInfo, stdDev) == 104, "stored record layout");
static_assert(sizeof(OskVarInfo) == kOskVarInfoBytes, "stored record layout");

struct LevelizeClassVar;

// The six-byte type tag of a store.
extern const uint8_t kOskStoreTypeTag[6];

inline OskStoreHandle* oskOutputHandle(OskContext* b) {
  return b->stores ? static_cast<OskStoreHandle*>(b->stores->outputStore) : nullptr;
}
inline OskStoreHandle* oskInputHandle(OskContext* b) {
  return b->stores ? static_cast<OskStoreHandle*>(b->stores->inputStore) : nullptr;
}
// The store a reader takes: the current store, else the input, else the output store.
OskStoreHandle* oskReadHandle(OskContext* b);

// The failure convention: a failing status is logged unless the store is
// quiet, and raises the store's return code to 1012 (negative) or 4.
void oskStoreFailed(OskStoreHandle* h, QorStatus status);
// The store says something that cannot be so: 505/1102 naming what, the
// store's return code raised to 1012; 2, the result of the failed read.
int32_t oskStoreDamaged(OskStoreHandle* h, const char* what);
// The length of an entry name "name.index" without the ".index" the writers
// add: a last period followed by digits only; the whole length otherwise.
int32_t oskEntryBaseLength(const char* name, int32_t n);
// One entry of an item directory's list: its bytes, and its name cut to 32
// characters and terminated, with the length the entry gives, which may be
// more.
struct OskDirEntry {
  uint8_t bytes[QOR_ITEM_ENTRY_BYTES];
  char name[33];
  int32_t length;        // of name
  int32_t storedLength;  // as the entry gives it
};
// Reads the next entry of dir's list: 0, QOR_ST_ITEM_END_OF_LIST past the
// last one, or the failed read's status.
QorStatus oskNextEntry(void* dir, OskDirEntry* e);
// Logs the status of a failed open or close of the store itself and ends the
// step with 1020, unless the user asked for the stop.
void zoskioexit(QorStatus status);

OskStoreHandle* GrabTheStore(OskContext* b, const ParsedStatement* option, int32_t slot, const char* name);
QorStatus zoskisOpen(OskStoreHandle* h, int32_t mode);

// Opens (mode 1 read, 2 create, 8 write) an item under parent; a record or a
// directory. The name is NUL-terminated; index may be null.
QorStatus oskOpenItem(void* parent, void** item, const char* name, int32_t kind, int32_t mode,
                      int32_t* index = nullptr);
// Creates a record under parent, writes one counted byte string and closes it.
QorStatus oskWriteBytesRecord(void* parent, const char* name, const void* bytes, int32_t length);
// Reads the 32-bit count of a counted array and checks count x width against
// what the record still holds: the count, or -1 when it does not fit.
int64_t oskReadCheckedCount(void* record, int64_t width);
// The bytes a record item still holds.
int64_t oskRecordLeft(void* record);

int32_t zoskisHandleGroup(OskStoreHandle* h, void* parent, void** item, int32_t mode);
int32_t zoskisHandlePass(OskStoreHandle* h, void* parent, void** item, int32_t mode);
// Opens "Model" under the group item when it is not open.
QorStatus oskOpenModel(OskStoreHandle* h, int32_t mode);

// Kind k is bit 0x80 >> (k % 8) of byte k / 8.
inline bool oskKindSelected(const uint8_t* mask, int32_t k) {
  return k >= 0 && k < 32 && (mask[k / 8] & (0x80 >> (k % 8))) != 0;
}
inline void oskKindSet(uint8_t* mask, int32_t k, bool on) {
  if (k < 0 || k >= 32) return;
  if (on) mask[k / 8] |= (uint8_t)(0x80 >> (k % 8));
  else mask[k / 8] &= (uint8_t)~(0x80 >> (k % 8));
}

// Variable lists and the model records.
int32_t ReadWriteClassVars(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, int32_t mode);
int32_t ReadWriteContVars(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, int32_t mode);
int32_t WriteDepVars(OskContext* b, OskStoreHandle* h);
int32_t oskWriteModelRecords(OskContext* b, OskStoreHandle* h, LevelizeModel* m);
// The constructed effects of the model under "Model" ("EftVars"). The
// reader fills a new table of m->eftCount records from the pool and attaches
// it to m; a spline, polynomial or lag effect whose control record is not
// stored (a store written before they were) is refused with 505/1108. 0, or
// 2 with a numbered message and no table attached.
QorStatus zoskisWriteEftVars(OskStoreHandle* h, const LevelizeModel* m);
int32_t LoadEftVars(OskContext* b, OskStoreHandle* h, LevelizeModel* m, MemPool* pool);
// The parts of the constructed effects that need the CLASS levels (the level
// maps of multimember effects, the control records of lag effects), read
// once the levels are loaded.
int32_t oskLoadEftLevels(OskContext* b, OskStoreHandle* h, LevelizeModel* m, MemPool* pool);

// "KTLEF" under an effect's directory: the parsed effect of effect i (its
// name, its four variable lists, its integers and fixed nesting values). The
// reader puts a new parsed effect at its stored index of specs (count
// entries); a record that is absent leaves specs as it was. 0, or 2 with a
// numbered message and nothing placed.
QorStatus oskWriteParsedEffect(OskStoreHandle* h, void* dir, const struct LevelizeEffect* e, int32_t i);
int32_t oskReadParsedEffect(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, int32_t count,
                            struct EffectSpec** specs);
// The fields of a "ZLEVMOD" record (its first thirteen integers, the option
// bytes and the two label bytes) into a model.
void oskApplyZlevmod(LevelizeModel* m, const int32_t* v, const uint8_t* options, char naming, char numbered);
// "varLists" under an effect's or a constructed effect's directory: the
// continuous list, then the CLASS list, each "*i" or "i" 0; none when both
// are empty.
QorStatus oskWriteVarLists(void* dir, int32_t contCount, const int32_t* contVars, int32_t classCount,
                           const int32_t* classVars);
// The effects of a model under parent ("Effects" with its pass level): the
// writer, the reader of "Names" (counted: with the leading effect count) and
// of the effect records (their parsed effects into a new table in specs).
QorStatus oskWriteEffects(OskStoreHandle* h, void* parent, const LevelizeModel* m);
int32_t oskReadEffectNames(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, MemPool* pool,
                           bool counted, bool required);
int32_t oskLoadEffects(OskContext* b, OskStoreHandle* h, void* parent, LevelizeModel* m, MemPool* pool, void** specs);
// The members of a variable list directory into count records at their
// positions, and the check that the effects' level indexes exist.
int32_t oskLoadVarList(OskContext* b, OskStoreHandle* h, void* dir, bool classes, LevelizeClassVar* vars, int32_t count,
                       MemPool* pool);
int32_t oskCheckEffectLevels(OskStoreHandle* h, const LevelizeModel* m);
// One stored variable ("VarInfo", "Label", with levels "Levels") into a record.
int32_t LoadVarInfo(OskContext* b, OskStoreHandle* h, void* dir, const char* entryName, LevelizeClassVar* v,
                    MemPool* pool, bool levels);
// The stored role variables (offset, trials, weight, frequency) onto the
// restored handle; a role the store does not hold is left empty.
int32_t oskLoadRoleVars(OskContext* b, OskStoreHandle* h, struct LevelizeHandle* lh, MemPool* pool);
// 1 when the stored model fits the caller's (its effects then take the stored
// column layout), else 0 with the messages that say why.
int32_t zoskisModCompare(const struct LevelizeHandle* descriptor, OskStoreHandle* h);

// The EFFECT statement texts of a model with constructed effects
// ("EftParseInfo" under "Model" or "FullModel"). The reader refuses, with a numbered
// message, a text longer than the limit or not one EFFECT statement of the
// EFFECT grammar; 0, or 2 with nothing returned.
constexpr int32_t kOskEffectTextLimit = 32767;
QorStatus oskWriteEffectTexts(OskStoreHandle* h, void* parent);
int32_t oskReadEffectTexts(OskContext* b, OskStoreHandle* h, void* parent, MemPool* pool, char*** texts,
                           int32_t* count);

// The description of stored group h->groupNumber under the group item
// ("Group%d"): mode 8 writes the context's group record as the next group,
// mode 1 reads it into a new group record (none is left after a failed read).
// 0, or 2 (read) or 5 (write) after a failure.
constexpr int32_t kOskGroupTextLimit = 1 << 20;
constexpr int32_t kOskGroupVarLimit = 1 << 16;
int32_t zoskisReadWriteGroup(OskContext* b, OskStoreHandle* h, int32_t mode);

// The BY area of the context: zoskisbyalloc lays out the raw and formatted
// slot of each BY variable once; zoskisbyvals reads the stored BY values of
// the input store's group item into it. 0, or 6 after a failure (a stored
// BY variable the data lacks, a value longer than its slot), the area blank.
constexpr int32_t kOskByValueLimit = 32767;
// Writes "ByValues" of the output store's new group item: each BY variable's
// raw and formatted value in the current BY group of its data set.
QorStatus oskWriteByValues(OskContext* b, OskStoreHandle* out);
int32_t zoskisbyalloc(OskContext* b);
int32_t zoskisbyvals(OskContext* b, int32_t rebuild);
// The stored model's dependent variables, for the effect plots' texts.
int32_t zoskisLoadDependents(OskContext* b, MemPool* pool, LevelizeClassVar** vars, int32_t* count);
