// The CODE statement's records: its options and destination, one run of it
// for one BY group, the keys of the destinations a service has written, and
// the operations of the driver, the text routines and the program sections.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/mempool.h"
#include "qor/name_bridge.h"

struct OskContext;
struct ParsedStatement;
struct LevelizeModel;
struct LevelizeClassVar;

// The line the generator builds: the text of the current line, its size, the
// left margin (1-based column where statements start) and the continuation
// indent of a statement's further lines.
struct CodeLine {
  int32_t lineSize;
  int32_t position;      // characters in text
  int32_t leftMargin;
  int32_t continuation;
  int32_t lastBreak;     // position of the last break point of the statement, -1 none
  int32_t continued;     // the current line continues a statement
  char text[512];
};

// The name of an output variable; its first character picks the prefix.
struct PrefixedName {
  int64_t capacity;
  int64_t length;
  char* text;
};

// Destination kinds.
enum : int8_t { CODE_TO_LOG = 0, CODE_TO_LISTING = 1, CODE_TO_FILEREF = 2, CODE_TO_PATH = 3 };

struct CodeDestination {
  int32_t lookup;          // 0 auto, 1 select, 2 linear, 4 binary
  int32_t lineSize;
  int32_t printIdentifier;
  int32_t precision;       // 99: the shortest text that reads back to the same double
  int32_t width;
  int32_t keyLength;
  char* key;
  int8_t kind;
  int8_t catalog;
  int8_t residual, error, dummies, impute;
  char savedMissing;
  char prefix[17];         // GROUP, else "_"
  char fileref[9];
  int16_t assigned;        // the statement assigned the file reference
  const char* fileValue;
  int32_t fileLength;
  int16_t fileIsName;
  const char* formatValue;
  int32_t formatLength;
  char catalogParts[4][33];
  int16_t catalogLengths[4];
  CodeLine* line;
  // Generator state.
  NameBridge* bridge;
  int32_t indent;
  int32_t* levelOrder;
  int32_t* used;            // effects, then continuous, then CLASS variables
  PrefixedName* names;
  int32_t nameCount;
  char skipLabel[257];
  int16_t skipLength;
  int16_t labelNeeded;
  int16_t tempUsed;
  int32_t* emptyEffects;    // less-than-full-rank coding: effects with empty cells
  int32_t* emptyVars;       // and their CLASS variables (level index variables "__v")
};

struct CodeRun {
  MemPool* pool;
  int32_t outputStatus;     // 1: first use in the run, the header is written
  const ParsedStatement* node;
  CodeDestination* dest;
  int32_t byCount;
  int32_t byIndex;
  QorVarDesc* byVars;
  char** byFormatted;       // formatted value of each BY variable
  int32_t* byFormattedLength;
};

// A destination written in the service, kept until the service ends.
struct CodeOutputKey {
  char* key;
  int32_t keyLength;
  const ParsedStatement* owner;
  int8_t success;
  char* path;               // the file of a catalog entry (its key is the entry's name)
  int32_t pathLength;
  CodeOutputKey* next;
};

// Driver (code_statement.cpp).
extern "C" int32_t zlmcode(OskContext* b, ParsedStatement* node);
extern "C" void CheckCodeOutput(OskContext* b);
int32_t OpenDest(OskContext* b, CodeRun* run);
int32_t NewOutput(OskContext* b, CodeRun* run, const char* key, int32_t keyLength, int32_t kind);

// Text (code_text.cpp). codePut formats like the host print service, with
// %w a break point between the items of a statement and %*v a variable name;
// codeOut does the same and ends the line.
void codePut(CodeDestination* d, const char* format, ...);
void codeOut(CodeDestination* d, const char* format, ...);
void codeFlush(CodeDestination* d);
void zcodind(CodeDestination* d, int32_t delta);
void zcodqs(CodeDestination* d, const char* text, int32_t length, int32_t flags);
void zcodlab(CodeDestination* d, const PrefixedName* name, const char* label, int32_t length);
// The number text of the destination's precision and width.
int32_t codeNumber(const CodeDestination* d, double x, char* out, int32_t size);
// The format text of a variable for put(): its format, else BESTn. or $n.
int32_t codeFormatText(const QorVarDesc* v, int32_t n, char* out, int32_t size);

// Program (code_program.cpp, code_class_vars.cpp, code_response.cpp, code_scoring.cpp).
int32_t WriteDest(OskContext* b, CodeRun* run);
void OneEffect(OskContext* b, CodeRun* run, int32_t component, int32_t effect, int32_t t, const double* coefficients);
int32_t ClasVars(OskContext* b, CodeRun* run, int32_t component);
int32_t Response(OskContext* b, CodeRun* run);
int32_t Scoring(OskContext* b, CodeRun* run);
// The levelized model of a component: 0 the model, 1 its zero-inflation model.
LevelizeModel* codeComponentModel(OskContext* b, int32_t component);
// The name of a variable, checked by the naming bridge: false (after 505/921) when refused.
bool codeNameAccepted(CodeDestination* d, const char* name, int32_t length);
