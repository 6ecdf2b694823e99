// The output tables of the post-fit service: the descriptor of the table under
// construction and the builder that turns a name, bound columns, notes,
// factoids and groups into calls on the output layer; and the display names of
// effects, parameters and levels that fill the row slots behind the Effect and
// level columns.
#pragma once
#include <cstdint>

struct LevelizeEffect;
struct LevelizeModel;
struct OskContext;
struct OskGroupRecord;
struct OskModelState;
struct QorVarDesc;
struct VepText;

struct OskTable {
  void* outputObject;      // tables, groups, factoids, notes and titles are created under it
  void* tableObject;       // the current table
  void* outputInstance;    // handle of the current table's output instance
  VepText* pathText;       // text slot 0: output path of the current instance
  VepText* templateRoot;   // text slot 1: family "." procedure
  VepText* title2;         // second title of the statement's tables, or null
  VepText* note;           // closing note placed under each table, or null
  OskContext* byContext;   // source of the BY columns, or null
};

// Catalog of the service's messages and labels.
enum : int32_t { OSK_CATALOG = 505 };

// Table life cycle. Every host status below zero goes to zvepexit; a null
// table makes each call do nothing.
void zosktblSetUpTable(OskTable* t, VepText* labelObject, const char* labelText, int32_t labelLength,
                       const char* tableName, int32_t rowCount);
void zosktblInit(OskTable* t);
void zosktblOut(OskTable* t, const char* templateText, VepText* templateObject);
void zosktblHide(OskTable* t, const char* templateText);
void zosktblPut(OskTable* t);
void zosktblClose(OskTable* t);
void zosktblCloseAfterNote(OskTable* t, VepText* title);
void zosktblGetPath(OskTable* t, int32_t slot);
void zosktblOutData(OskTable* t, const char* name, int32_t length, void* address);

// Dynamics and the contents label of the current table.
void zosktblAddScalarInt(OskTable* t, const char* name, int32_t value);
void zosktblAddScalarDouble(OskTable* t, const char* name, double value);
void zosktblAddDynamicSkey(OskTable* t, const char* name, VepText* value);
void zosktblAddDynamicString(OskTable* t, const char* name, const char* text, int32_t length);
void zosktblSetContentsLabel(OskTable* t, VepText* label);

// Columns bound to the addresses of the caller's row variables. A label
// message is a message of catalog 505; a label text with a length wins over it.
void zosktblAddColumnS(OskTable* t, int32_t width, char* address, int32_t labelMessage, const char* name);
void zosktblAddColumnSG(OskTable* t, int32_t width, char* address, const char* label, int32_t labelLength,
                        const char* name, const char* templateName);
void zosktblAddColumnI(OskTable* t, int32_t* address, int32_t labelMessage, const char* name, int32_t formatWidth);
void zosktblAddColumnL(OskTable* t, int64_t* address, int32_t labelMessage, const char* name, int32_t formatWidth);
void zosktblAddColumnIG(OskTable* t, int32_t* address, const char* label, int32_t labelLength, int32_t argument,
                        const char* name, const char* templateName);
void zosktblAddColumnD(OskTable* t, double* address, int32_t labelMessage, const char* name);
void zosktblAddColumnDG(OskTable* t, double* address, const char* label, int32_t labelLength, int32_t argument,
                        int32_t headerLength, const char* name, const char* templateName);
void zosktblAddColumnDGSpan(OskTable* t, double* address, const char* label, int32_t labelLength, int32_t argument,
                            int32_t headerLength, const char* name, const char* templateName,
                            const char* firstDynamic, VepText* firstValue, const char* secondDynamic);
void zosktblAddColumnDGDI(OskTable* t, double* address, const char* label, int32_t labelLength, int32_t argument,
                          const char* name, const char* templateName, const char* dynamicName, int32_t value);
void zosktblAddColumnV(OskTable* t, void* address, const QorVarDesc* variable, int32_t width,
                       const char* templateName, int32_t print);
// The descriptor a CLASS variable's level column is made from: the variable,
// or, for a numeric one whose levels the model shows as their formatted text,
// copy made a text variable of that width without its format.
const QorVarDesc* zosktblLevelVariable(const OskModelState* s, const QorVarDesc* v, int32_t width, QorVarDesc* copy);
// The title and columns of a stored group.
void zosktblAddGroup(OskTable* t, const OskGroupRecord* group);

// Columns of the model: constructed effects, classification variables and the
// response category of a multinomial model, bound to the state's slots.
void zosktblAddColEft(OskModelState* s, const int32_t* flags);
void zosktblAddColEftPrt(OskModelState* s, const int32_t* flags, const int32_t* prints);
void zosktblAddColClass(OskModelState* s, const int32_t* widths, char* textSlots, double* numericSlots);
void zosktblAddColClassPrt(OskModelState* s, const int32_t* widths, const int32_t* prints, char* textSlots,
                           double* numericSlots);
void zosktblAddMultinomial(OskModelState* s);

// Notes, factoids, output groups and ordinal suffixes.
void zosktblPrintNote(OskTable* t, int32_t widthOrMessage, const char* text, int32_t logMode);
void zosktblPrintFactoid(OskTable* t, const char* name, int32_t nameLength, const char* value, int32_t valueLength);
void zosktblMakeGroup(OskTable* t, void** group, const char* name, int32_t labelMessage);
void zosktblDeleteGroup(OskTable* t, void* group);
// Writes the English ordinal suffix of value into suffix[0..1]; returns value.
double zosktblSetSuffix(char* suffix, double value);

// Display names. The name buffer holds the model's longest-name value plus
// 1024 characters; level slots are blank-padded, never terminated.
// The length of a name buffer of the model: its longest effect name (at least
// its effect-name limit) plus 1024.
int32_t zlmnameBufferLength(const LevelizeModel* model);
int32_t zlmnameEffectNam1(OskModelState* s, char* name, char* levels, int32_t* widths, double* values,
                          const LevelizeModel* model, const LevelizeEffect* effect, int32_t level, int32_t keep);
// The parameter cursor: call with index 0 first, then with each next index.
int32_t zlmnameParName(OskModelState* s, int32_t index, const LevelizeModel** model, const LevelizeEffect** effect,
                       int32_t* level, int32_t* levelCount);
int32_t zlmnameMaxName(OskContext* ctx);
int32_t zlmnameClassval(OskModelState* s, int32_t classVar, int32_t level);
int32_t zlmnameEffectName(char* buffer, const LevelizeModel* model, const LevelizeEffect* effect, int32_t column,
                          int32_t omitName);
int32_t zlmnameClassName(char* buffer, const LevelizeModel* model, const LevelizeEffect* effect,
                         const int32_t* selected, int32_t column);
