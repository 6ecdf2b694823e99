// Grid (distributed computation) settings as host-character texts, and the
// formatting of one variable's value through its host format object into the
// session encoding.
#pragma once
#include <cstddef>
#include <cstdint>
#include "qor/dataset.h"
#include "qor/hk_handle.h"

struct GridInfo {
  int64_t size;            // 0: 192
  uint32_t port;           // 8
  uint32_t pad0;
  HKChar* master;          // 16
  int64_t masterLength;    // 24
  HKChar* rshCommand;      // 32
  int64_t rshLength;       // 40
  HKChar* installLocation; // 48
  int64_t installLength;   // 56
  HKChar* linkText1;       // 64
  int64_t linkText1Length; // 72
  HKChar* linkText2;       // 80
  int64_t linkText2Length; // 88
  HKChar* macro1;          // 96
  int64_t macro1Length;    // 104
  HKChar* macro2;          // 112
  int64_t macro2Length;    // 120
  uint8_t zero[52];        // 128
  uint32_t hostCount;      // 180
  uint32_t linkCount;      // 184
  uint32_t threadCount;    // 188
};
static_assert(sizeof(GridInfo) == 192, "grid information is 192 bytes");
static_assert(offsetof(GridInfo, master) == 16, "grid information layout");
static_assert(offsetof(GridInfo, macro2Length) == 120, "grid information layout");
static_assert(offsetof(GridInfo, hostCount) == 180, "grid information layout");
static_assert(offsetof(GridInfo, threadCount) == 188, "grid information layout");

// The grid part of the session's remote link ("_GCB_RLINK").
struct GridRemoteLink {
  const char* text1;
  int32_t text1Length;
  const char* text2;
  int32_t text2Length;
  const char* macro1;  // names of macro variables
  int32_t macro1Length;
  const char* macro2;
  int32_t macro2Length;
  uint32_t counts[3];  // host count, second count, thread count
};

enum : uint32_t { QOR_ST_GRID_NO_MEMORY = 0x80000803u, QOR_ST_GRID_CONVERT = 0x8001C80Bu };

// The formatting descriptor shared by the format buffers of one set-up.
struct HostFormatDescriptor {
  int32_t encoding;            // session encoding
  int32_t variableCount;
  int64_t outputCapacity;      // bytes of the output text
  const int32_t* kind;         // 1 numeric
  const int32_t* formatWidth;
  const int32_t* param1;       // width parameter of formats producing host characters
  const int32_t* param2;
  HKNlsService* nls;
};

struct HostFormatBuffer {
  char* output;
  int64_t outputLength;
  const double* value;         // numeric variables
  const char* charValue;       // character variables
  int32_t charLength;          // bytes
  int32_t pad;
  HKChar* work;                // the format's output area
  HKChar* work2;               // converted character input
  HostFormatObject** formats;  // one per variable
  HostFormatDescriptor* descriptor;
  HKTranscoder* toSession;     // created on first need
  HKTranscoder* fromSession;
  int64_t workCapacity;        // characters of work
  int64_t work2Capacity;       // characters of work2
};

extern "C" {
// 0, 407 (a macro variable named by the remote link is absent), 0x80000803, 0x8001C80B.
QorStatus zgridinf(void* task, HKPool* pool, GridInfo* info);
// The remote-link part of zgridinf.
QorStatus zgridFromLink(const GridRemoteLink* link, HKPool* pool, GridInfo* info);
// Parses a grid number option text: decimal, or hexadecimal after an X.
uint32_t zgridNumber(const HKChar* text, int64_t length);
// 0 done, 1 no descriptor or transcoder, 2 bad index, 3 nothing formatted or input
// not converted, 4 output not converted.
int32_t HKFormatToVRU(HostFormatBuffer* buffer, int32_t index);
}
