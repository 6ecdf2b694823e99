// The step parse shared by the procedure modules: the host statement processor
// started with default routines, the statement-text recorder, and the scan
// that watches the statements for those the post-fit service runs and loads
// the service when they are there.
#pragma once
#include <cstdint>

#include "qor/runtime/osk_bridge.h"
#include "qor/services/parser_types.h"

struct MemPool;

// One saved statement text, always ending in ";".
struct StatementTextNode {
  StatementTextNode* next;
  int32_t length;
  int32_t pad;
  char text[1];
};

// Records the text of the step's statements for the item store. Tokens the
// host marks secret are written masked; the buffer grows with the statement.
struct StatementTextRecorder {
  int32_t length;             // bytes in buffer
  int32_t capacity;
  char* buffer;
  int32_t endWasOn;           // statement-end handling was on before the recorder
  int32_t pad;
  TokenAnchor* anchor;
  MemPool* pool;              // the recorder's own pool: buffer and saved texts
  StatementTextNode* first;
  StatementTextNode* last;
  int32_t count;
  int32_t pad2;
};

// The scan of one step parse. Its first word is the effect-name length, as
// in the callers' own scan records, so callbacks find it in either.
struct ScanRecord {
  int32_t effectNameLength;
  int32_t pad;
  char* resultText;           // the caller's result text, or null
  uint8_t storeFlag;          // 1 STORE or ITEMSTORE seen; 2 the caller asked to stop
  uint8_t capturedThis;       // the current statement's text was captured
  uint8_t pad2[6];
  TokenAnchor* anchor;
  StatementProcessor* processor;
  void* callerContext;
  void* previous;             // the scan record that was current before
  StatementTextRecorder* recorder;
  ParserCallbackEntry* callerTable;
  ParserCallbackEntry ownTable[QOR_PARSER_CALLBACKS];
};

enum { QOR_POSTFIT_MARK = 13165 };

// Parses the step through the processor with the caller's callbacks, records
// the statement texts and loads the post-fit service when a statement needs
// it. Returns the bridge record (its operation table empty when the service
// could not be loaded), or null when no statement needs the service or the
// parse failed.
OskContext* zxlpars(void* callerContext, StatementProcessor* processor, ParserCallbackEntry* callbacks,
                    char* resultText);

// Runs the host statement processor with the given callback table, filling in
// default token and semantic routines and the tracking anchor.
int32_t xsparse(StatementProcessor* processor, ParserCallbackEntry* table);

// Statement-text recorder.
StatementTextRecorder* zttksi(TokenAnchor* anchor);
int32_t zttkus(StatementTextRecorder* rec, QorToken* token, int32_t start, StatementProcessor* processor);
void zttks(StatementTextRecorder* rec);
void zttkse(StatementTextRecorder* rec);
// Appends text to the capture buffer, growing it; false when memory ran out.
bool zttkAppend(StatementTextRecorder* rec, const char* text, int32_t length);

// The number of the service statement marks: a statement is run by the
// post-fit service when its slot 1 holds this number.
bool qorIsPostfitStatement(const ParsedStatement* s);
