// The global control block and the running step's task record.
// Only the host-kernel handle word at byte 0x290 is fixed for the modules; the
// rest is our own layout, shared by the host and the module-side runtime.
#pragma once
#include <cstddef>
#include <cstdint>
#include "qor/hk_handle.h"
#include "qor/mempool.h"

struct QorServiceTable;
struct StepOutputContext;

typedef void (*QorExitHandler)(void);

// One running step. The host creates it before the procedure entry and frees it
// after the step boundary.
struct QorTaskRecord {
  StepOutputContext* output;   // set by xinit
  void* procedureSlot;         // per-task procedure anchor (NrvContext*, KtlContext*, ...)
  MemPool* taskPool;           // lives for the whole step (grammar records, run pool)
  void* statementList;         // first parsed statement of the step
  void* effectParseAnchor;     // effect-list parse callback record
  int32_t statementStatus;
  uint8_t debugFlag;
  uint8_t reserved[3];
  void* statementAnchor;       // macro symbol table root (xalanch)
  const char* procedureName;   // as invoked, upper case ("KTL", "ANOVA", ...)
  const char* stepText;        // the step's statements, NUL-terminated
  int64_t stepTextLength;
  int64_t stepLine;            // first line of the step in the program file
  void* hostStep;              // host-private step state
};

struct Gcb {
  const QorServiceTable* services;      // 0x000 service vectors
  QorTaskRecord* task;                  // 0x008 running step
  MemPool* sessionPool;                 // 0x010 released at the end of every step
  uint8_t* caseFold;                    // 0x018 256 B
  uint8_t* translate[5];                // 0x020 five 256-B translation tables: 2 upper, 3 lower
  uint8_t* nlsDescriptor;               // 0x048 national-language descriptor, byte 0 = active
  const double* specialMissing;         // 0x050 indexed by character code
  const double* hostConstants;          // 0x058 numbered constants (73, 77, 95, 65 used)
  const char* missingLetters;           // 0x060 " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ"
  double largestDouble;                 // 0x068
  double mostNegativeDouble;            // 0x070
  void* hostPrivate;                    // 0x078
  uint8_t reserved[0x290 - 0x080];
  HKHandle* hk;                         // 0x290 host-kernel handle (word 82)
  uint8_t reserved2[0x400 - 0x298];
};
static_assert(offsetof(Gcb, hk) == 0x290, "host-kernel handle word at byte 0x290");
static_assert(sizeof(Gcb) == 0x400, "control block size");

// Module-side anchors, written once by mcn_main.
extern "C" {
extern void* v_global_gcb_anchor;
extern void* v_global_pidb_anchor;
extern HKHandle* Exported_HKHandle;
}

inline Gcb* qorGcb() { return static_cast<Gcb*>(v_global_gcb_anchor); }
