// The step output context: allocated by xinit, hung in the task record, shared by
// the procedure code and the host parser.
#pragma once
#include <cstddef>
#include <cstdint>

struct PrintLineDescriptor {
  int64_t lineSize;
  int64_t position;
  int64_t leftMargin;
  int64_t continuation;
  char* buffer;
  uint8_t reserved[24];
};
static_assert(sizeof(PrintLineDescriptor) == 64, "");

struct StepOutputContext {
  int64_t logLineSize;              // 0
  int64_t printLineSize;            // 8
  PrintLineDescriptor printLine;    // 16, filled by xpoutl
  int64_t messageLineSize;          // 80
  uint8_t syntaxDebug;              // 88 DEBUG contains "SYN"
  uint8_t semanticsDebug;           // 89 DEBUG contains "SEM"
  uint8_t pad0[6];
  void* firstStatement;             // 96 statement list head, written by the parser
  int16_t parseError;               // 104 written by the parser
  uint8_t pad1[6];
  void* lookupDataSet;              // 112 names are resolved against it
  void* effectParseContext;         // 120
  void* scanRecord;                 // 128 current scan record
  uint64_t savedWord;               // 136
  uint8_t reserved[400 - 144];
};
static_assert(sizeof(StepOutputContext) == 400, "step output context is 400 bytes");
static_assert(offsetof(StepOutputContext, messageLineSize) == 80, "");
static_assert(offsetof(StepOutputContext, firstStatement) == 96, "");
