// Blank-padded byte strings in the session encoding: lengths, trimming,
// justification, moves into fixed fields, comparison, search, translation and
// the record-field comparison used by sorts and trees.
//
// A field size s >= 0 means blank-padding to exactly s bytes; s < 0 means a
// NUL-terminated text of at most -s-1 bytes.
#pragma once
#include <cstdint>
#include "qor/status.h"

enum : uint32_t {
  QOR_ST_BAD_TABLE_INDEX = 0x8000200Au,  // translation table index outside 0..4
  QOR_ST_FIELD_OVERFLOW = 0x8000200Du,   // number does not fit its field
};

extern "C" {
int32_t wzstlen(const char* text);
int32_t wzstrip(const char* text, int32_t length);
void wzstjls(char* text, int32_t length, int32_t mode, int32_t* trimmedLength, int32_t* offset);
// Justifies in place as wzstjls does; the length of the non-blank content.
int32_t wzstjus(char* text, int32_t length, int32_t mode);
// Collapses every run of c to one c in place. length < 0: a NUL-terminated
// text; otherwise the freed tail is blank-filled. The new length.
int32_t wzstsqz(char* text, int32_t length, int32_t c);
// The missing kind of a double as a character: 0 for a number, '_' for ._,
// '.' for the ordinary missing value (and a NaN of no host pattern), 'A'..'Z'.
int32_t wzmism(double value);
int32_t wzstmov(const char* source, int32_t sourceLength, char* destination, int32_t size);
// Pieces follow the count as (const char* text, int32_t length) pairs.
int32_t wzstcat(char* destination, int32_t size, int32_t separator, int32_t count, ...);
int32_t wzstcom(const char* a, int32_t lengthA, const char* b, int32_t lengthB);
int32_t wzstcmn(const char* a, int32_t lengthA, const char* b, int32_t lengthB);
int32_t wzbcup(const char* a, const char* b, int32_t n);
int32_t wzstndx(const char* text, int32_t textLength, const char* pattern, int32_t patternLength);
int32_t wzstpos(const char* buffer, int32_t n, int32_t byte);
int32_t wzstver(const char* text, int32_t n, const char* set, int32_t setLength);
QorStatus wzclchr(int64_t value, char* field, int32_t width);
// Record-field comparison: length > 0 bytes, 0 int32, < 0 doubles with missing
// values (coded missings by code, below all numbers). Returns -1, 0 or 1.
int32_t wzbcoff(const void* a, const void* b, int32_t length, int32_t offset);

// Translation through session table 0..4 (0/1 national characters and back,
// 2 upper case, 3 lower case, 4 plain). Source and destination may be the same.
QorStatus wztxxlt(int32_t index, const char* source, char* destination, int32_t n);
}

// Missing code of a double: 0 for a number (and a NaN without a code byte),
// otherwise the negated signed byte at bits 40..47 (ordinary missing: 2).
inline int32_t qorMissingCode(double d) {
  if (d == d) return 0;
  return -(int32_t)(int8_t)((qorDoubleBits(d) >> 40) & 0xFF);
}
inline bool qorIsCodedMissing(double d) {
  return d != d && ((qorDoubleBits(d) >> 40) & 0xFF) != 0;
}
