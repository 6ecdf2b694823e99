// The associative-array extension "hkeaa" as the modules see it: byte-string
// keys of any length mapped to int32 values. An array is used by one thread at
// a time.
#pragma once
#include <cstddef>
#include <cstdint>

struct HkeaaExtension;
struct HkeaaArray;

// Option block of create: the memory the step may use, in kilobytes (as
// wmrlmem reports it), and an expected entry count (0 when unknown).
struct HkeaaOptions {
  int64_t memoryKilobytes;
  int64_t expectedEntries;
};

struct HkeaaArrayOps {
  // Stores the value under the key (replacing a value already there): 0 when
  // the key was new, 1 when it replaced one, -1 when out of memory.
  int32_t (*insert)(HkeaaArray* a, const void* key, int64_t length, const int32_t* value);
  // 0 and the value when the key is present, 1 when absent.
  int32_t (*find)(HkeaaArray* a, const void* key, int64_t length, int32_t* value);
  void (*destroy)(HkeaaArray* a);
};
struct HkeaaArray {
  const HkeaaArrayOps* ops;
};

struct HkeaaExtensionOps {
  void* reserved[2];
  void (*release)(HkeaaExtension* x);                                      // slot 2
  HkeaaArray* (*create)(HkeaaExtension* x, const HkeaaOptions* options);  // slot 3
};
static_assert(offsetof(HkeaaExtensionOps, release) == 0x10, "release in slot 2");
struct HkeaaExtension {
  const HkeaaExtensionOps* ops;
};
