// Host-character (HKChar) string and memory primitives, case mapping and
// case-insensitive comparison, and character classification.
#pragma once
#include <cstdint>
#include "qor/hk_handle.h"
#include "qor/hkchar.h"
#include "qor/status.h"

extern "C" {
QorStatus qkUnsup(void);
int64_t qkStrLen(const char* s);
int64_t qkStrTLen(const HKChar* s);
// The copy functions take the source first, the reverse of strcpy and memcpy. A null source stores
// an empty string, and a null destination is ignored.
void qkStrCpy(const char* source, char* destination);
void qkStrTCpy(const HKChar* source, HKChar* destination);
void qkStrUp(char* buffer, int64_t n);
void qkStrLow(char* buffer, int64_t n);
int32_t qkMemNot(int32_t value, const void* buffer, int64_t n);
int32_t qkMemTNot(HKChar value, const HKChar* chars, int64_t n);
void qkMemSet(void* buffer, int32_t value, int64_t n);
void qkMemTSet(HKChar* chars, HKChar value, int64_t n);
int32_t qkMemCmp(const void* a, const void* b, int64_t n);
int32_t qkWMemCmp(const HKChar* a, const HKChar* b, int64_t n);
void qkMemCpy(const void* source, void* destination, int64_t n);
void qkMemSCpy(const void* source, void* destination, int64_t n);
void* qkMemDup(const void* source, int64_t n, HKPool* pool);
// The three scans return a zero-based offset, so 0 is a hit on the first element; test for -1, not
// for false.
int64_t qkMemScan(const void* buffer, int64_t n, int32_t byte);
int64_t qkMemNScan(const void* buffer, int64_t n, int32_t byte);
int64_t qkMemTNScan(const HKChar* chars, int64_t n, HKChar value);

void hkzstlo(HKChar* chars, int64_t n);
void hkzstup(HKChar* chars, int64_t n);
void hkzstmin(HKChar* chars, int64_t n);
void hkzstmax(HKChar* chars, int64_t n);
int32_t hkzseqn(const HKChar* a, int64_t na, const HKChar* b, int64_t nb);
int32_t hkzsncmp(const HKChar* a, int64_t na, const HKChar* b, int64_t nb);

int32_t hknlsisdigit(HKChar c);
int32_t hknlsislower(HKChar c);
int32_t hknlsisupper(HKChar c);
int32_t hknlsisalpha(HKChar c);
// zgridNumber uses this to find where a number ends, so a change in what it accepts changes how
// option texts parse.
int32_t hknlsisalnum(HKChar c);
int32_t hknlsisprint(HKChar c);
int32_t hknlsisgraph(HKChar c);
int32_t hknlsispunct(HKChar c);
int32_t hknlsiscntrl(HKChar c);
int32_t hknlsisxdigit(HKChar c);
int32_t hknlsisspace(HKChar c);
}

// Table forms, also used by the host's language service.
HKChar qorTableLower(HKChar c);
HKChar qorTableUpper(HKChar c);
// Range-table test of a class mask (upper, lower, digit, alpha, alnum, print,
// graph, punct, cntrl); 0 for any other mask.
int32_t qorTableClassTest(HKChar c, uint32_t mask);

// The fixed uint32_t type matters because QOR_CLASS_GRAPH sets bit 31, which a 32-bit int cannot
// hold.
enum : uint32_t {
  QOR_CLASS_UPPER = 0x1,
  QOR_CLASS_LOWER = 0x2,
  QOR_CLASS_DIGIT = 0x40,
  QOR_CLASS_ALPHA = 0x60007,
  // QOR_CLASS_ALPHA with the digit bit added: 0x60007 | 0x40 = 0x60047. Keep the two in step.
  QOR_CLASS_ALNUM = 0x60047,
  QOR_CLASS_PRINT = 0x3FFE03FF,
  // Not a subset of QOR_CLASS_PRINT: bit 15 is set only here, and bit 9 only there.
  QOR_CLASS_GRAPH = 0xFFFE81FF,
  QOR_CLASS_PUNCT = 0x3F80000,
  // Shares no bit with the print or graph masks.
  QOR_CLASS_CNTRL = 0x3C00,
};
