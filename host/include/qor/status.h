// Host status words, missing values and the constants every module shares.
#pragma once
#include <cstdint>
#include <cstring>

typedef uint32_t QorStatus;

// A status is a failure when bit 31 is set; bits 11..21 hold the facility and
// bits 0..10 the code. Callers compare under this mask.
enum : uint32_t {
  QOR_STATUS_FAILURE       = 0x80000000u,
  QOR_STATUS_COMPARE_MASK  = 0x803FFFFFu,
  QOR_ST_USER_STOP_OUTPUT  = 0x8001F835u,  // facility 63, code 53
  QOR_ST_UTIL_CREATED      = 0x0001F822u,  // xcopen: member created
  QOR_ST_VAR_RENAMED       = 0x0001F8F4u,
  QOR_ST_END_OF_LIST       = 0x0001F8AFu,
  QOR_ST_INVALID_ARG       = 0x803FC002u,
  QOR_ST_UNSUPPORTED       = 0x803FC004u,
  QOR_ST_WAIT_FAILURE      = 0x803FC009u,
  QOR_ST_INTERRUPTED       = 0x803FC211u,
  QOR_ST_OTHER_TYPE        = 0x803FC264u,
  QOR_ST_NAME_ABSENT       = 0x803FC26Au,
  QOR_ST_TRUNCATED         = 0x803FE807u,
  QOR_ST_NO_METHOD         = 0x80008001u,
  QOR_ST_SINK_REFUSED      = 0x80000805u,
};

inline bool qorFailed(QorStatus s) { return (s & QOR_STATUS_FAILURE) != 0; }
inline uint32_t qorFacility(QorStatus s) { return (s >> 11) & 0x7FFu; }
inline uint32_t qorCode(QorStatus s) { return s & 0x7FFu; }

// Missing values are quiet NaNs whose byte 5 (bits 40..47 of the little-endian
// double) holds the negated index of the missing letter in QOR_MISSING_LETTERS.
// Every comparison with them is false, so the build never uses -ffast-math.
#define QOR_MISSING_LETTERS " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ"

inline double qorBitsToDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline uint64_t qorDoubleBits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Index 1 is "._", 2 is ".", 3.. are ".A".. ".Z".
inline double qorMissingByIndex(int index) {
  return qorBitsToDouble(0xFFFF000000000000ull |
                         (uint64_t)(uint8_t)(-(int8_t)index) << 40);
}
inline double qorMissing() { return qorBitsToDouble(0xFFFFFE0000000000ull); }
inline double qorMissingUnderscore() { return qorBitsToDouble(0xFFFFFF0000000000ull); }
// Special missing of a letter 'A'..'Z' (either case), '_' or '.'; anything else is '.'.
inline double qorMissingOf(char c) {
  if (c == '_' || c == '-') return qorMissingUnderscore();
  if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return qorMissingByIndex(3 + (c - 'A'));
  return qorMissing();
}
inline bool qorIsMissing(double d) { return d != d; }
// Index of the missing kind: 0 for an ordinary number, 1 for "._", 2 for ".", 3.. for ".A"..
// Any NaN that is not one of the host patterns counts as ".".
inline int qorMissingIndex(double d) {
  if (d == d) return 0;
  uint64_t b = qorDoubleBits(d);
  if ((b & 0xFFFF00FFFFFFFFFFull) != 0xFFFF000000000000ull) return 2;
  int idx = -(int8_t)((b >> 40) & 0xFF);
  return (idx >= 1 && idx <= 28) ? idx : 2;
}
// The letter shown for a missing kind: '_', '.', 'A'..'Z'.
inline char qorMissingLetter(double d) {
  int i = qorMissingIndex(d);
  return i == 0 ? 0 : QOR_MISSING_LETTERS[i];
}
// "+infinity" and "-infinity" of the host are the special missing .I and .M.
inline double qorPlusInfinity() { return qorMissingOf('I'); }
inline double qorMinusInfinity() { return qorMissingOf('M'); }

// Step return codes used across modules.
enum : int64_t {
  QOR_RC_OK = 0,
  QOR_RC_WARNING = 4,
  // An error after which the step ran to its end (an unusable input data set,
  // a likelihood that cannot be evaluated): said and counted as an error.
  QOR_RC_ERROR_STEP_ENDED = 108,
  // Failures that end a step (or its BY group) below 1000: the post-fit
  // service's, the procedures' with a second code, the output layer's.
  QOR_RC_SERVICE_FAILURE = 112,
  QOR_RC_STEP_FAILURE = 116,
  QOR_RC_OUTPUT_FAILURE = 120,
  QOR_RC_ERROR = 1012,
  QOR_RC_NO_MEMORY = 1016,
  QOR_RC_HOST_CALL = 1020,
  QOR_RC_SYNTAX = 2000,
  QOR_RC_INVALID_REQUEST = 3000,
};

// Whether a step's return code reports an error rather than a warning: a
// negative code, 1000 and above, the error code of a step that went on, and
// the failure codes below 1000.
inline bool qorReturnCodeIsError(int64_t rc) {
  return rc < 0 || rc >= 1000 || rc == QOR_RC_ERROR_STEP_ENDED || rc == QOR_RC_SERVICE_FAILURE ||
         rc == QOR_RC_STEP_FAILURE || rc == QOR_RC_OUTPUT_FAILURE;
}

// The exit status of a program from the highest return code of its steps:
// 0 without one, 1 after warnings, 2 after an error.
inline int qorExitStatusOf(int64_t highest) {
  return highest == 0 ? 0 : qorReturnCodeIsError(highest) ? 2 : 1;
}
