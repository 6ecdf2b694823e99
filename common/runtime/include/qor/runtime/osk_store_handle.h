// The open-store handle of the post-fit service's item store, shared with the
// procedures that hand the service a store to read, and the naming of a store
// from a store option (STORE, ITEMSTORE, RESTORE=) or a plain member name.
#pragma once
#include <cstdint>

#include "qor/mempool.h"

struct ParsedStatement;
struct QorDataSet;

// One open store. The fields the service core reads come first.
struct OskStoreHandle {
  int32_t returnCode;          // highest condition met: 0, 4 or 1012
  int32_t byVarCount;
  uint8_t groupCommitted;
  uint8_t modelCommitted;
  uint8_t quiet;               // failing statuses are no longer logged
  uint8_t pad0;
  char* name;                  // storeName
  int32_t nameLength;
  int32_t hasGroupItem;        // the current BY group has its group item
  MemPool* groupPool;
  // The rest of the handle.
  void* store;
  void* groupItem;
  QorDataSet* dataSet;
  void* fitInfoItem;
  void* classVarsItem;
  void* auxItem;
  void* modelItem;
  MemPool* infoPool;
  void* auxWord;
  void* lastPayload;
  char* textBuffer;
  const char* sourceLabel;
  uint8_t kindMask[4];
  uint8_t readMask[4];
  uint8_t modelWritten;        // the model records are in the current group item
  uint8_t optionFlag;
  uint8_t pad1[2];
  int32_t textBufferSize;
  int32_t byGroup;
  int32_t modelIndex;
  int32_t auxIndex;
  int32_t recordIndex;
  int32_t groupNumber;
  int32_t passNumber;
  int32_t passCount;
  int32_t readRecordIndex;
  int32_t openMode;
  int32_t pad2;
  int64_t memNeedKB;
  int64_t memPoolKB;
  int32_t* byVars;
  int16_t memberLength;
  char memberName[32];
  char libraryName[8];
  char storeName[158];
  void* infoList;
  void* effectSpecs;
  void* ziEffectSpecs;
  void* fullModelItem;
};

// Names a handle from an option node (its slot-1 text "library.member" and
// its LABEL= text, when labelSlot is not negative) or from a member name in
// the default library. The library QORHELP ends the step with 3000 (505/6); a
// member that is not a plain name of at most 32 characters, or a name the
// system keeps for itself, is refused with 505/7 before any file is touched:
// the result is then false.
bool oskNameTheStore(OskStoreHandle* h, const ParsedStatement* option, int32_t memberSlot, int32_t labelSlot,
                     int32_t labelBit, const char* name);
