// The sink a module attaches to a host journal to receive its entries.
#pragma once
#include <cstddef>
#include <cstdint>
#include "qor/hkchar.h"
#include "qor/status.h"

struct JournalSink;
typedef QorStatus (*JournalSinkControlFn)(JournalSink* sink);
typedef QorStatus (*JournalSinkWriteFn)(JournalSink* sink, const uint8_t* bytes, int64_t count);
typedef QorStatus (*JournalSinkWriteLineFn)(JournalSink* sink, const HKChar* text, int64_t count,
                                             int32_t kind);

struct JournalSink {
  char tag[4];                       // 0x00 "nevo"
  uint8_t zero0[12];
  JournalSinkControlFn destroy;      // 0x10
  JournalSinkControlFn flush;        // 0x18
  uint8_t zero1[0x30 - 0x20];
  JournalSinkWriteFn write;          // 0x30 raw bytes
  JournalSinkWriteLineFn writeLine;  // 0x38 wide text
  uint8_t zero2[0x70 - 0x40];
  void* destination;                 // 0x70 task handle of the running step
  void* transcoder;                  // 0x78 wide -> session encoding, or null
  uint32_t flags;                    // 0x80
  uint32_t zero3;
};
static_assert(offsetof(JournalSink, destroy) == 0x10, "");
static_assert(offsetof(JournalSink, flush) == 0x18, "");
static_assert(offsetof(JournalSink, write) == 0x30, "");
static_assert(offsetof(JournalSink, writeLine) == 0x38, "");
static_assert(offsetof(JournalSink, destination) == 0x70, "");
static_assert(offsetof(JournalSink, transcoder) == 0x78, "");
static_assert(offsetof(JournalSink, flags) == 0x80, "");

enum : uint32_t {
  JSINK_LINE_IS_FORMAT = 1,
  JSINK_PRINT_FILE = 4,
  JSINK_KIND_PREFIX = 8,
};
enum : uint32_t { HKJ_SINK_MODE = 0x20000 };
