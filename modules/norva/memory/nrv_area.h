// Sizing and taking the work areas of a Norva BY group. Every count is
// checked in double precision before anything is allocated: more than 2^53
// elements or 2^64 bytes logs 337/349 and ends the step with the caller's
// code; an allocation that returns nothing logs the insufficient-memory
// message and ends it with 1016.
#pragma once
#include <cstdint>

struct NrvContext;
struct HKPool;

enum : uint32_t { NRV_AREA_CLEAR = 0x80000000u };

// Ends the step (337/349, code) when count elements of 8 bytes are too many.
void nrvCheckCount(NrvContext* ctx, double count, int32_t code);
// The same for the packed triangle of order n; returns n(n+1)/2 rounded.
int64_t nrvCheckPacked(NrvContext* ctx, double n, int32_t code);

// count elements of elemSize bytes from pool; null for a count of 0.
void* nrvTake(NrvContext* ctx, HKPool* pool, double count, int32_t elemSize, uint32_t flags);
inline double* nrvTakeDoubles(NrvContext* ctx, HKPool* pool, double count, uint32_t flags = 0) {
  return static_cast<double*>(nrvTake(ctx, pool, count, 8, flags));
}
inline int32_t* nrvTakeInts(NrvContext* ctx, HKPool* pool, double count, uint32_t flags = 0) {
  return static_cast<int32_t*>(nrvTake(ctx, pool, count, 4, flags));
}
inline uint8_t* nrvTakeBytes(NrvContext* ctx, HKPool* pool, double count, uint32_t flags = 0) {
  return static_cast<uint8_t*>(nrvTake(ctx, pool, count, 1, flags));
}

// An area of the second work pool, which the final computations may have
// given back already: then the step ends with 1016 instead of touching it.
void* nrvTakeWork2(NrvContext* ctx, double count, int32_t elemSize);
void nrvFreeWork2(NrvContext* ctx, void* block);

// Logs the insufficient-memory message for a request of bytes (with the
// memory still available) and ends the step with 1016.
[[noreturn]] void nrvNoMemory(NrvContext* ctx, double bytes);

// count elements of elemSize bytes from pool, or null where the pool refuses
// them (nothing logged, the step goes on).
void* nrvTryTake(NrvContext* ctx, HKPool* pool, double count, int32_t elemSize, uint32_t flags);

// A course that reads crossprod as the packed triangle while the data pass
// kept the compact record: the insufficient-memory message for the packed
// triangle the course would need, and the end of the step with 1016.
[[noreturn]] void nrvRefuseCompactRecord(NrvContext* ctx);

// Ends the step with code (raising the step's return code to it).
[[noreturn]] void nrvEndStep(NrvContext* ctx, int32_t code);
