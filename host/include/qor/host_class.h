// Host object classes as the modules see them: a hashed table of numbered
// methods, a parent chain, and one directly callable class operation.
// A host object's first word is its class. The byte positions of the fields
// that wobmth reads are fixed; both sides build on this one declaration.
#pragma once
#include <cstddef>
#include <cstdint>

struct HostClass;
struct HostMethodEntry;

// One argument of a method call (attribute id, value type, three words).
struct ObjectMethodArg {
  uint16_t attribute;   // 0x00
  uint8_t type;         // 0x02 value type (1 char, 3 int32, 4 int64, 5 double, 12 object out, 20 counted text, ...)
  uint8_t reserved[5];  // 0x03
  uint64_t word1;       // 0x08
  uint64_t word2;       // 0x10
  uint64_t word3;       // 0x18
};
static_assert(sizeof(ObjectMethodArg) == 32, "method arguments are 32 bytes");
static_assert(offsetof(ObjectMethodArg, type) == 2, "value type at byte 2");
static_assert(offsetof(ObjectMethodArg, word1) == 8, "word 1 at byte 8");
static_assert(offsetof(ObjectMethodArg, word2) == 16, "word 2 at byte 16");
static_assert(offsetof(ObjectMethodArg, word3) == 24, "word 3 at byte 24");

// A method routine: (object, entry's self, descriptor argument, argument count,
// argument block, the entry found). Returns a host status (negative = failure).
typedef int32_t (*HostMethodFn)(void* object, void* self, int64_t argument, int64_t count,
                                ObjectMethodArg* args, HostMethodEntry* entry);

struct HostMethodDescriptor {
  HostMethodFn routine;  // 0x00
  void* reserved;        // 0x08
  int32_t argument;      // 0x10 handed to the routine sign-extended
  int32_t reserved2;     // 0x14
};
static_assert(offsetof(HostMethodDescriptor, routine) == 0, "routine at byte 0");
static_assert(offsetof(HostMethodDescriptor, argument) == 0x10, "argument at byte 0x10");

struct HostMethodEntry {
  HostMethodEntry* next;               // 0x00 next entry of the bucket chain
  void* self;                          // 0x08
  const HostMethodDescriptor* method;  // 0x10
  uint32_t id;                         // 0x18 method identifier
  uint32_t reserved;                   // 0x1C
};
static_assert(offsetof(HostMethodEntry, next) == 0, "next entry at byte 0");
static_assert(offsetof(HostMethodEntry, self) == 8, "self at byte 8");
static_assert(offsetof(HostMethodEntry, method) == 0x10, "descriptor at byte 0x10");
static_assert(offsetof(HostMethodEntry, id) == 0x18, "method id at byte 0x18");

// The class operation, called directly (not looked up):
// (object, operationSelf, kind 1 set / 2 get attributes / 4 release, count, entries).
typedef int32_t (*HostClassOpFn)(void* object, void* self, int64_t kind, int64_t count,
                                 ObjectMethodArg* args);

struct HostClass {
  const char* name;             // 0x00 for diagnostics
  const HostClass* parent;      // 0x08 null for the root class
  HostMethodEntry** buckets;    // 0x10 hashMask + 1 chains
  HostClassOpFn operation;      // 0x18
  void* operationSelf;          // 0x20
  void* hostPrivate[11];        // 0x28 the host's own
  uint32_t hashMask;            // 0x80 bucket = method id & hashMask
  uint32_t reserved;            // 0x84
};
static_assert(offsetof(HostClass, parent) == 8, "parent class at byte 8");
static_assert(offsetof(HostClass, buckets) == 0x10, "bucket array at byte 0x10");
static_assert(offsetof(HostClass, hashMask) == 0x80, "hash mask at byte 0x80");

// A host object begins with its class.
struct HostObject {
  const HostClass* cls;
};
