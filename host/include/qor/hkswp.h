// The threaded-sweep extension "hkswp" as the modules see it: the settings and
// block records handed to it and its operation tables (byte offsets fixed).
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/status.h"

struct HkswpExtension;
struct HkswpSweeper;

// Called once for each pivot the sweeper accepts, before it changes that pivot,
// with the pivot's previous status byte; never for two pivots at once.
typedef void (*HkswpPivotCallback)(void* data, int64_t k, char previousStatus);

// Settings of a sweep object (88 bytes; bytes not listed are zero).
struct HkswpSettings {
  double tolerance;  // 0x00 signed: t >= 0 sweeps pivot > t, t < 0 sweeps |pivot| > -t
  int32_t threads;   // 0x08
  int32_t one;       // 0x0C 1
  uint8_t reserved1[0x30 - 0x10];
  int32_t one2;  // 0x30 1
  int32_t reserved2;
  void* callbackData;           // 0x38
  HkswpPivotCallback callback;  // 0x40
  uint64_t reserved3;           // 0x48
  uint64_t last;                // 0x50 0
};
static_assert(offsetof(HkswpSettings, threads) == 8 && offsetof(HkswpSettings, one) == 12, "settings words");
static_assert(offsetof(HkswpSettings, one2) == 48 && offsetof(HkswpSettings, callbackData) == 56, "settings words");
static_assert(offsetof(HkswpSettings, callback) == 64 && offsetof(HkswpSettings, last) == 80, "settings words");
static_assert(sizeof(HkswpSettings) == 88, "settings record is 88 bytes");

// One block: a packed symmetric matrix of order n and its status bytes (72 bytes).
struct HkswpBlock {
  int64_t n;         // 0x00
  int32_t zero;      // 0x08
  int32_t reserved1;
  double* matrix;    // 0x10
  uint64_t zero2;    // 0x18
  char* status;      // 0x20
  uint8_t reserved2[72 - 0x28];
};
static_assert(offsetof(HkswpBlock, matrix) == 16 && offsetof(HkswpBlock, status) == 32, "block words");
static_assert(sizeof(HkswpBlock) == 72, "block record is 72 bytes");

struct HkswpSweeperOps {
  void* reserved0[3];
  // 0x18: (object, 0, block count (1), blocks, 0, 0)
  QorStatus (*describeBlocks)(HkswpSweeper* s, int64_t r, int64_t count, const HkswpBlock* blocks, int64_t r2,
                              int64_t r3);
  QorStatus (*sweepPivot)(HkswpSweeper* s, int64_t r, int64_t k);                 // 0x20
  QorStatus (*sweepRange)(HkswpSweeper* s, int64_t r, int64_t first, int64_t last);  // 0x28, last inclusive
  void* reserved1[9];
  void (*destroy)(HkswpSweeper* s);  // 0x78
};
static_assert(offsetof(HkswpSweeperOps, describeBlocks) == 0x18, "describe blocks at 0x18");
static_assert(offsetof(HkswpSweeperOps, sweepPivot) == 0x20, "sweep one pivot at 0x20");
static_assert(offsetof(HkswpSweeperOps, sweepRange) == 0x28, "sweep range at 0x28");
static_assert(offsetof(HkswpSweeperOps, destroy) == 0x78, "destroy at 0x78");

struct HkswpSweeper {
  const HkswpSweeperOps* ops;
};

struct HkswpExtensionOps {
  void* reserved0[2];
  void (*release)(HkswpExtension* x);  // slot 2
  void* reserved1[7];
  // 0x50: (extension, 0, settings) -> sweep object or null
  HkswpSweeper* (*createSweeper)(HkswpExtension* x, int64_t r, const HkswpSettings* settings);
};
static_assert(offsetof(HkswpExtensionOps, release) == 0x10, "release in slot 2");
static_assert(offsetof(HkswpExtensionOps, createSweeper) == 0x50, "create sweep object at 0x50");

struct HkswpExtension {
  const HkswpExtensionOps* ops;
};
