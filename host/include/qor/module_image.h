// The records a module hands to the host at entry: image information,
// procedure-control record and the version record. Their bytes are fixed.
#pragma once
#include <cstddef>
#include <cstdint>
#include "qor/module_export.h"

// Lays out the records by which a loaded module describes itself, and supplies the macro that
// fills them in. From vi_mcn a reader follows pcns to a null-ended list of procedure-control
// records, and from each record to the entry address. A module expands the macro once, at file
// scope, since vi_mcn and mcn_pcns carry no module suffix and a second expansion would define them
// twice. All three objects are constants with static storage, so the pointers between them stay
// good while the module is loaded.
struct ProcControlRecord {
  uint16_t zero;          // 0x00
  uint16_t allOnes16;     // 0x02 0xFFFF
  uint32_t allOnes32;     // 0x04 0xFFFFFFFF
  uint64_t size1;         // 0x08 1024
  uint64_t size2;         // 0x10 1024
  // The macro copies NAME8[0] to NAME8[7] one by one, so its argument must have eight characters,
  // blanks included. With no NUL here, readers must compare or print by length.
  char name[8];           // 0x18 lower case, blank-padded, no NUL
  uint64_t zero2;         // 0x20
  // The macro casts the function's address to void*, which drops its signature; a caller must cast
  // back to the function's real type before calling.
  void* entry;            // 0x28
  uint64_t kind;          // 0x30 3 procedure, 1 service
  uint64_t interfaceNumber;  // 0x38 9683
  uint64_t stamp;         // 0x40
  uint64_t fifteen;       // 0x48
};
static_assert(sizeof(ProcControlRecord) == 80, "procedure-control record is 80 bytes");
static_assert(offsetof(ProcControlRecord, name) == 0x18, "");
static_assert(offsetof(ProcControlRecord, entry) == 0x28, "");
static_assert(offsetof(ProcControlRecord, kind) == 0x30, "");
static_assert(offsetof(ProcControlRecord, interfaceNumber) == 0x38, "");
static_assert(offsetof(ProcControlRecord, fifteen) == 0x48, "");

struct ImageInfoRecord {
  // The text takes 22 characters, so two zero bytes fill the array.
  char tag[24];                              // 0x00 "QOR_Image_Information="
  uint8_t marker[8];                         // 0x18 ED EB BD B0 00 00 00 00
  uint64_t eight;                            // 0x20
  // The three text arrays take 6 + 20 + 30 = 56 bytes, from 0x28 to 0x60, which puts pcns on an
  // 8-byte boundary without padding. Resizing one moves all that follows.
  char release[6];                           // 0x28
  char releaseId[20];                        // 0x2E
  char buildDate[30];                        // 0x42
  // The list carries no count: a null pointer ends it, so any added record must go before that
  // null.
  const ProcControlRecord* const* pcns;      // 0x60
  const char* banner;                        // 0x68
  char code[8];                              // 0x70 "001"
};
static_assert(sizeof(ImageInfoRecord) == 120, "image information record is 120 bytes");
static_assert(offsetof(ImageInfoRecord, marker) == 0x18, "");
static_assert(offsetof(ImageInfoRecord, eight) == 0x20, "");
static_assert(offsetof(ImageInfoRecord, release) == 0x28, "");
static_assert(offsetof(ImageInfoRecord, releaseId) == 0x2E, "");
static_assert(offsetof(ImageInfoRecord, buildDate) == 0x42, "");
static_assert(offsetof(ImageInfoRecord, pcns) == 0x60, "");
static_assert(offsetof(ImageInfoRecord, banner) == 0x68, "");
static_assert(offsetof(ImageInfoRecord, code) == 0x70, "");

// The version record of the common library: 26 words, 17 meaningful.
struct VersionRecord {
  const char* releaseId;
  const char* buildLocation;
  const char* empty1;
  // A number among pointers: an initializer written in field order needs an integer in this fourth
  // place.
  uint64_t buildTime;
  const char* productCode;
  const char* opaque1;
  const char* productCode2;
  const char* token19;
  const char* empty2;
  const char* versionWord;     // "version"
  const char* separator;       // "::"
  const char* empty3;
  // The keyword is 26 characters, so 39 more bring it to 65. Only the pointer is stored here, so
  // the size check below does not cover the text length.
  const char* hotfix;          // "QOR_VERSION_HOTFIX_NUMBER=" blank-padded to 65
  const char* opaque2;
  const char* description;     // "VERCON_IMAGE_DESCRIPTION=" blank-padded to 65
  const char* platform;
  const char* buildDateTime;
  uint64_t zero[9];
};
// 17 words and 9 zero words give 26 * 8 = 208. Swapping two fields would still pass, so keep the
// order by hand.
static_assert(sizeof(VersionRecord) == 208, "version record is 208 bytes");

enum : uint64_t { QOR_MODULE_PROCEDURE = 3, QOR_MODULE_SERVICE = 1, QOR_HOST_INTERFACE = 9683 };

typedef void (*QorProcedureEntry)(void* hostArguments);

extern "C" {
QOR_EXPORT const ImageInfoRecord* mcn_main(void* gcb, void* pidb);
QOR_EXPORT void himodcn(void);
QOR_EXPORT void hkvercn1(void* destination);
// The extern matters: a namespace-scope const is otherwise local to its source file in C++, and
// the macro's definition of vi_mcn does not repeat the keyword.
QOR_EXPORT extern const ImageInfoRecord vi_mcn;
}

// Copied into release[6] with its NUL, so at most five characters compile: "10.12" fits, "10.1.2"
// does not.
#define QOR_RELEASE_TEXT "1.0"
// At most 19 characters, for releaseId[20].
#define QOR_RELEASE_ID "1.0.0"
#define QOR_BUILD_DATE_TEXT "Dec 16 2026"

// Defines pcn_<PCN>, mcn_pcns and vi_mcn for a module.
#define QOR_DEFINE_MODULE_IMAGE(PCN, NAME8, ENTRY, KIND, STAMP)                                     \
  extern "C" {                                                                                     \
  QOR_EXPORT extern const ProcControlRecord pcn_##PCN;                                           \
  QOR_EXPORT extern const ProcControlRecord* const mcn_pcns[2];                                  \
  const ProcControlRecord pcn_##PCN = {0,      0xFFFF, 0xFFFFFFFFu,                    \
                                                   1024,   1024,   {NAME8[0], NAME8[1], NAME8[2], \
                                                                    NAME8[3], NAME8[4], NAME8[5], \
                                                                    NAME8[6], NAME8[7]},          \
                                                   0,      (void*)&ENTRY, KIND,                   \
                                                   QOR_HOST_INTERFACE, STAMP, 15};                \
  const ProcControlRecord* const mcn_pcns[2] = {&pcn_##PCN, nullptr};                \
  const ImageInfoRecord vi_mcn = {"QOR_Image_Information=",                           \
                                             {0xED, 0xEB, 0xBD, 0xB0, 0, 0, 0, 0},               \
                                             8,                                                  \
                                             QOR_RELEASE_TEXT,                                   \
                                             QOR_RELEASE_ID,                                     \
                                             QOR_BUILD_DATE_TEXT,                                \
                                             mcn_pcns,                                           \
                                             "Qor statistics modules",                           \
                                             "001"};                                             \
  }                                                                                                \
  /* The entry handshake lives in the runtime library: this reference links it in. */            \
  __attribute__((used)) static const void* const qor_module_exports_##PCN[] = {                   \
      (const void*)&mcn_main, (const void*)&hkvercn1};
