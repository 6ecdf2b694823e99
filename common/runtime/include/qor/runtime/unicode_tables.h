// Character-class and case tables generated at build time from the Unicode
// character database (characters of Unicode 9.0, code points below 0x10000 for
// the case tables).
#pragma once
#include <cstdint>

struct HKCharRange {
  uint32_t first, last;  // inclusive
};

// Case shifts: block index (code point / 128) -> start in the shift tables, -1 for
// a block without changes; -128 in a shift table sends to the exception list.
extern const int16_t qorCaseBlockIndex[512];
extern const int8_t qorLowerShift[];
extern const int8_t qorUpperShift[];
extern const int32_t qorCaseShiftBlocks;
// (from, to) pairs ended by a zero from.
extern const uint32_t qorLowerExceptions[][2];
extern const uint32_t qorUpperExceptions[][2];
// Smallest and largest member of a character's case-equivalence class.
extern const int32_t qorMinBlockIndex[512];
extern const int32_t qorMinShift[];
extern const int32_t qorMaxBlockIndex[512];
extern const int32_t qorMaxShift[];
// Class mask of each ASCII code (general-category bits, 0x40000000 for hex letters).
extern const uint32_t qorAsciiClass[128];

extern const HKCharRange qorDigitRanges[], qorLowerRanges[], qorUpperRanges[], qorAlphaRanges[],
    qorPrintRanges[], qorGraphRanges[], qorPunctRanges[], qorCntrlRanges[], qorXdigitRanges[];
extern const int32_t qorDigitRangesCount, qorLowerRangesCount, qorUpperRangesCount, qorAlphaRangesCount,
    qorPrintRangesCount, qorGraphRangesCount, qorPunctRangesCount, qorCntrlRangesCount,
    qorXdigitRangesCount;
