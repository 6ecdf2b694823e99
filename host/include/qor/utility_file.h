// The 288-byte open request of a utility (scratch) member.
#pragma once
#include <cstddef>
#include <cstdint>

struct UtilityOpenRequest {
  char library[8];        // 0 "WORK    "
  uint8_t zero0[40];
  int16_t nameLength;     // 48 member-name length + 1 (0 allowed)
  char member[8];         // 50 blank-padded; blanks = the host picks a name
  uint8_t zero1[24];
  char kind[8];           // 82 "UTILITY "
  uint8_t zero2[30];
  int32_t flags;          // 120 host hints (0x04000008 ...)
  int32_t mode;           // 124 host hints
  uint8_t zero3[288 - 128];
};
static_assert(sizeof(UtilityOpenRequest) == 288, "utility open request is 288 bytes");
static_assert(offsetof(UtilityOpenRequest, nameLength) == 48, "");
static_assert(offsetof(UtilityOpenRequest, member) == 50, "");
static_assert(offsetof(UtilityOpenRequest, kind) == 82, "");
static_assert(offsetof(UtilityOpenRequest, flags) == 120, "");
static_assert(offsetof(UtilityOpenRequest, mode) == 124, "");
