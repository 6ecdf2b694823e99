// Small helpers of the post-fit service: names and labels of generated output
// variables from a prefix code, blank-padded field moves, byte replacement,
// strided vector copies, the width of a format and the name of a statement
// node.
#pragma once
#include <cstddef>
#include <cstdint>

struct OptionSlot;

// A text buffer passed by address; the text is not NUL-terminated.
struct TextField {
  int64_t capacity;  // bytes of text (read as a 32-bit count)
  int64_t used;      // bytes in use
  char* text;
};
static_assert(offsetof(TextField, capacity) == 0, "text field layout");
static_assert(offsetof(TextField, used) == 8, "text field layout");
static_assert(offsetof(TextField, text) == 16, "text field layout");
static_assert(sizeof(TextField) == 24, "text field layout");

enum : int32_t {
  QOR_PREFIX_CODES = 50,
  QOR_PREFIX_LOWER_LIMIT = 37,  // labels carry the confidence level
  QOR_PREFIX_UPPER_LIMIT = 38,
  QOR_PREFIX_WARN = 39,         // a fixed name with a fixed label
  QOR_PREFIX_LABEL_CATALOG = 210,
  QOR_PREFIX_LABEL_BASE = 8000,  // label of code c: 210/(8000 + c)
};

// The prefix text of a code, "" for a code without a prefix, null outside 0..49.
const char* zprefixText(int32_t code);

// Name and label of a generated variable. For codes 37 and 38 the variable part
// holds the confidence level (a double in [0, 1]). 0 done, 1 rejected.
int32_t zprefix(int32_t code, const TextField* sourceName, const TextField* sourceLabel,
                TextField* nameOut, TextField* labelOut, ...);
// 1 when the text begins with one of the prefixes (case ignored), else 0.
int32_t zprefno(const char* text, int32_t length);

// Moves the source into a fixed field: min(lengths) bytes (overlap-safe), the
// rest blanks.
void vzmp(const char* source, int32_t sourceLength, char* field, int32_t fieldLength);
// Replaces every target byte of the first n bytes by the replacement.
void wzstrnc(char* buffer, int32_t n, char replacement, char target);
// Contiguous source to destination entries 0, stride, 2 stride, ...
void zvmovj1(double* destination, int64_t stride, const double* source, int64_t n);
// Source entries 0, stride, 2 stride, ... to contiguous destination values.
void zvmov1j(double* destination, const double* source, int64_t stride, int64_t n);

// Width and first figure of a format text (NUL-terminated): 0 when the host
// knows the format, else the host's status (first figure 0, the parsed width).
int32_t zldfmt(const char* format, int64_t* firstFigure, int16_t* width);

// The name text held in a parsed-statement node (a name, text or data-set
// slot); null for none.
const char* zfname3(const OptionSlot* node);
