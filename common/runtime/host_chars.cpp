// Host-character (HKChar) string and memory primitives.
#include <cstring>

#include "qor/runtime/host_chars.h"

extern "C" {

QorStatus qkUnsup(void) { return QOR_ST_UNSUPPORTED; }

int64_t qkStrLen(const char* s) { return s ? (int64_t)std::strlen(s) : 0; }

int64_t qkStrTLen(const HKChar* s) {
  if (!s) return 0;
  int64_t n = 0;
  while (s[n]) ++n;
  return n;
}

void qkStrCpy(const char* source, char* destination) {
  if (!destination) return;
  if (!source) {
    destination[0] = 0;
    return;
  }
  // memmove allows the two strings to overlap, and the + 1 carries the terminating NUL.
  std::memmove(destination, source, std::strlen(source) + 1);
}

void qkStrTCpy(const HKChar* source, HKChar* destination) {
  if (!destination) return;
  if (!source) {
    destination[0] = 0;
    return;
  }
  std::memmove(destination, source, (size_t)(qkStrTLen(source) + 1) * sizeof(HKChar));
}

// Handles exactly n bytes without stopping at a NUL, and changes only a to z.
void qkStrUp(char* buffer, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = (char)(buffer[i] - 32);
}

void qkStrLow(char* buffer, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = (char)(buffer[i] + 32);
}

// Gives 1 when all n bytes equal the low byte of value, and 0 at the first that differs. An empty
// range gives 1.
int32_t qkMemNot(int32_t value, const void* buffer, int64_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int64_t i = 0; i < n; ++i)
    if (p[i] != (uint8_t)value) return 0;
  return 1;
}

int32_t qkMemTNot(HKChar value, const HKChar* chars, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (chars[i] != value) return 0;
  return 1;
}

void qkMemSet(void* buffer, int32_t value, int64_t n) {
  // The test also stops a negative n, which would turn into a huge size_t.
  if (n > 0) std::memset(buffer, (uint8_t)value, (size_t)n);
}

void qkMemTSet(HKChar* chars, HKChar value, int64_t n) {
  for (int64_t i = 0; i < n; ++i) chars[i] = value;
}

int32_t qkMemCmp(const void* a, const void* b, int64_t n) {
  if (n <= 0) return 0;
  int c = std::memcmp(a, b, (size_t)n);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 here.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares whole characters, since byte order would mislead on a little-endian machine: 0x100 is
// stored as 00 01 00 00 and would sort below 0x01.
int32_t qkWMemCmp(const HKChar* a, const HKChar* b, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void qkMemCpy(const void* source, void* destination, int64_t n) {
  // The ranges must not overlap; qkMemSCpy is the variant that allows it.
  if (n > 0) std::memcpy(destination, source, (size_t)n);
}

void qkMemSCpy(const void* source, void* destination, int64_t n) {
  if (n > 0) std::memmove(destination, source, (size_t)n);
}

// A length of 0 still requests a block from the pool, and its result is returned without copying.
void* qkMemDup(const void* source, int64_t n, HKPool* pool) {
  if (!pool || !source || n < 0) return nullptr;
  void* p = pool->ops->allocate(pool, n, 0);
  if (p && n > 0) std::memcpy(p, source, (size_t)n);
  return p;
}

int64_t qkMemScan(const void* buffer, int64_t n, int32_t byte) {
  if (!buffer || n <= 0) return -1;
  const void* hit = std::memchr(buffer, (uint8_t)byte, (size_t)n);
  return hit ? static_cast<const uint8_t*>(hit) - static_cast<const uint8_t*>(buffer) : -1;
}

// Finds the first byte that differs: skipping blanks in "  7" gives 2. The result is -1 when all
// bytes match.
int64_t qkMemNScan(const void* buffer, int64_t n, int32_t byte) {
  if (!buffer || n <= 0) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int64_t i = 0; i < n; ++i)
    if (p[i] != (uint8_t)byte) return i;
  return -1;
}

int64_t qkMemTNScan(const HKChar* chars, int64_t n, HKChar value) {
  if (!chars || n <= 0) return -1;
  for (int64_t i = 0; i < n; ++i)
    if (chars[i] != value) return i;
  return -1;
}

}  // extern "C"
