// The generator descriptor: names, sizes, capability flags and the operation
// slots every random-number generator fills in.
#pragma once
#include <cstdint>

#include "qor/hkchar.h"

// Operation slot types. "state" is the generator's own block; dumps get the blob.
typedef int32_t (*RngBlobSizeFn)(void);
typedef void (*RngDump32Fn)(const uint32_t* words, int32_t count);
typedef void (*RngDump64Fn)(const uint64_t* words, int32_t count);
typedef int32_t (*RngStateFn)(void* state, const void* bytes, int32_t length, uint32_t mode);
typedef int32_t (*RngValue32Fn)(void* state, uint32_t value);
typedef int32_t (*RngValue64Fn)(void* state, uint64_t value);
typedef int32_t (*RngValueDoubleFn)(void* state, double value);
typedef uint32_t (*RngUint32Fn)(void* state);
typedef uint64_t (*RngUint64Fn)(void* state);
typedef double (*RngDoubleFn)(void* state);

// Capability bits of RngMethod::flags.
enum : uint32_t {
  RNG_HAS_DESCRIPTION = 0x0001,
  RNG_REPRODUCIBLE = 0x0002,
  RNG_STATE_SETTABLE = 0x0004,
  RNG_SEED_32 = 0x0008,
  RNG_SEED_64 = 0x0010,
  RNG_KEY_32 = 0x0020,
  RNG_KEY_64 = 0x0040,
  RNG_THREAD_32 = 0x0080,
  RNG_THREAD_64 = 0x0100,
  RNG_COUNT_32 = 0x0200,
  RNG_COUNT_64 = 0x0400,
  RNG_NATIVE_32 = 0x0800,
  RNG_NATIVE_64 = 0x1000,
  RNG_GROUP_BIT = 0x2000,
};

// Modes of the state operation.
enum : uint32_t { RNG_STATE_KEEP_REST = 1, RNG_STATE_REPEAT = 2 };

// Stream statuses.
enum : uint32_t {
  RNG_ST_NULL = 0x803fc002u,
  RNG_ST_NOT_INITIALISED = 0x8c7fe80au,
  RNG_ST_UNKNOWN_METHOD = 0x8c7fe80bu,
  RNG_ST_NO_RDRAND = 0x8c7fe80cu,
  RNG_ST_SEED_IGNORED = 0x8c7fe80du,
  RNG_ST_KEY_IGNORED = 0x8c7fe80fu,
  RNG_ST_BAD_KEY = 0x8c7fe810u,
};

// Journal message identifiers (texts in the status catalog).
enum : uint32_t {
  RNG_MSG_METHOD_FILLED = 0x8c7fe851u,
  RNG_MSG_BLOB_SIZE = 0x8c7fe852u,
  RNG_MSG_CHOICE = 0x8c7fe828u,
  RNG_MSG_CHOICE_SEED = 0x8c7fe829u,
  RNG_MSG_CHOICE_SEED_KEY = 0x8c7fe82au,
  RNG_MSG_SEED_IGNORED = 0x8c7fe817u,
  RNG_MSG_SEED_CONVERTED = 0x8c7fe818u,
  RNG_MSG_KEY_IGNORED = 0x8c7fe81au,
  RNG_MSG_SEED_UNREPRESENTABLE = 0x8c7fe819u,
  RNG_MSG_KEY_INVALID = 0x8c7fe81bu,
  RNG_MSG_KEY_TOO_LARGE = 0x8c7fe81cu,
  RNG_MSG_BINOMIAL_UNDERFLOW = 0x8c7fe85bu,
};

// Message severities of zrngmsg.
enum { RNG_SEV_ALL = 0, RNG_SEV_INFO = 1, RNG_SEV_NOTE = 2, RNG_SEV_WARNING = 3, RNG_SEV_ERROR = 4 };

struct RngMethod {
  uint32_t name_capacity;         // always 16
  uint32_t description_capacity;  // always 64
  char name[16];
  char description[64];
  HKChar wide_name[16];           // also the registry's scratch buffer for the requested name
  uint64_t state_bytes;           // bytes the state operation accepts
  uint32_t state_bits;
  uint32_t output_bits;           // above 32 means a 64-bit generator
  uint32_t flags;
  uint64_t max_seed;
  uint64_t max_key;

  RngBlobSizeFn blob_size;
  RngDump32Fn dump_blob_32;
  RngDump64Fn dump_blob_64;
  RngStateFn state;
  RngValue32Fn seed_32;
  RngValue64Fn seed_64;
  RngValueDoubleFn seed_double;
  RngValue32Fn key_32;
  RngValue64Fn key_64;
  RngValueDoubleFn key_double;
  RngValue32Fn thread_32;
  RngValue64Fn thread_64;
  RngValue32Fn count_32;
  RngValue64Fn count_64;
  RngUint32Fn uint32;
  RngUint64Fn uint64;
  RngDoubleFn double_default;
  RngDoubleFn double_crude;
  RngDoubleFn double_fast;
  RngDoubleFn reserved;
  RngDoubleFn double_32_reject_zero;
  RngDoubleFn double_32_open_open;
  RngDoubleFn double_32_open_closed;
  RngDoubleFn double_32_closed_open;
  RngDoubleFn double_32_closed_closed;
  RngDoubleFn double_53_reject_zero;
  RngDoubleFn double_53_open_open;
  RngDoubleFn double_53_open_closed;
  RngDoubleFn double_53_closed_open;
  RngDoubleFn double_53_closed_closed;
  RngDoubleFn double_64_reject_zero_one;
  RngDoubleFn double_64_open_open;
  RngDoubleFn double_64_open_closed;
  RngDoubleFn double_64_closed_open;
  RngDoubleFn double_64_closed_closed;
  RngDoubleFn double_infinite;
};

struct RandStream;

// Registry: fills method with the generator named (8-bit, or host characters
// when bit 1 of streamFlags is set); a negative length means NUL-terminated.
uint32_t zrngmeth(const void* name, int64_t length, RngMethod* method, uint64_t streamFlags);
uint32_t zrand_method(const void* name, int64_t length, RandStream* stream);

// Reports one message under the OSENV.QOR_RNG_* controls; returns 0 or the
// journal writer's failing status.
uint32_t zrngmsg(int severity, uint32_t identifier, ...);

// Descriptor fillers.
void zrnfSUBKEY32(RngMethod* method, uint64_t streamFlags);
void zrnfSUBKEY64(RngMethod* method, uint64_t streamFlags);
void zrnfLCG31(RngMethod* method, uint64_t streamFlags);
void zrnfRDRAND(RngMethod* method, uint64_t streamFlags);
void zrnfMT1998(RngMethod* method, uint64_t streamFlags);
void zrnfMTHYBRID(RngMethod* method, uint64_t streamFlags);
void zrnfMT32(RngMethod* method, uint64_t streamFlags);
void zrnfMT64(RngMethod* method, uint64_t streamFlags);
void zrnfMH3(RngMethod* method, uint64_t streamFlags);
void zrnfXOR64(RngMethod* method, uint64_t streamFlags);
void zrnfXOR128(RngMethod* method, uint64_t streamFlags);
void zrnfXOR1024(RngMethod* method, uint64_t streamFlags);
void zrnfXOR4096(RngMethod* method, uint64_t streamFlags);
void zrnfXORGENS(RngMethod* method, uint64_t streamFlags);
void zrnfFRY2X32(RngMethod* method, uint64_t streamFlags);
void zrnfFRY2X64(RngMethod* method, uint64_t streamFlags);
void zrnfFRY4X64(RngMethod* method, uint64_t streamFlags);
void zrnfPCG32I(RngMethod* method, uint64_t streamFlags);
void zrnfPCG64I(RngMethod* method, uint64_t streamFlags);

// The bare LCG31 step on a 64-bit seed word.
double zlcg31(uint64_t* seedWord);

// MurmurHash3 helpers.
uint32_t zmurmur32(const void* data, int64_t length, uint32_t seed);
void zmurmur128(const uint64_t* words, int64_t count, uint64_t seed, uint64_t result[2]);
uint64_t zmurmur64(const uint64_t* words, int64_t count, uint64_t seed);

// Hardware random instruction.
int IsRdRandAvailable(void);
uint32_t RdRand32(void);
uint32_t RdRand16(void);
double RdRandDb(void);
