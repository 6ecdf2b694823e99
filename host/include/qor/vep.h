// The output layer as modules reach it: method and attribute numbers, value
// types of method arguments, the graphics query block, and small builders for
// argument entries. Objects are driven through wobmth and their class operation
// (qor/host_class.h); texts are the text objects of the veptxt family.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "qor/host_class.h"

// Value types of ObjectMethodArg.
enum : uint8_t {
  VEP_T_CHAR = 1,          // word1: one character
  VEP_T_INT32 = 3,         // word1
  VEP_T_INT64 = 4,         // word1
  VEP_T_DOUBLE = 5,        // word1: the double's bits
  VEP_T_VARIABLE = 7,      // word1: host variable descriptor (or model record)
  VEP_T_OBJECT = 12,       // word1: object in; the host writes created objects here
  VEP_T_FLAG = 13,         // word2: integer flag
  VEP_T_ADDRESS = 17,      // word1: address (bound cell) or handle
  VEP_T_COUNTED = 20,      // word2 length, word3 pointer
  VEP_T_LIST = 27,         // word2 count, word3 array of handles or ints
  VEP_T_ENTRIES = 28,      // word2 count, word3 array of ObjectMethodArg
  VEP_T_TEXT = 66,         // word1: text object (or output handle)
  VEP_T_HANDLE_SLOT = 67,  // word1: address of a word that receives a handle
};

// Method numbers.
enum : uint32_t {
  VEP_M_CLOSE_GROUP = 4,
  VEP_M_RESTORE_FORMATS = 136,
  VEP_M_CREATE = 147,
  VEP_M_FACTOID_ROW = 164,
  VEP_M_MAKE = 286,
  VEP_M_START_ROWS = 298,
  VEP_M_CLOSE = 299,
  VEP_M_OPEN_GROUP = 300,
  VEP_M_DYNAMIC = 316,
  VEP_M_EMIT_ROW = 329,
  VEP_M_LAST_COLUMN = 330,
  VEP_M_ADD_COLUMN = 338,
  VEP_M_SET_COLUMN = 346,
  VEP_M_NOTE = 358,
  VEP_M_FINISH_MATRIX = 388,
  VEP_M_REGISTER = 422,
  VEP_M_RELEASE = 428,
  VEP_M_END_GROUP = 435,
  VEP_M_HEADINGS = 439,
  VEP_M_DESTINATION = 451,
  VEP_M_MATRIX_DATA = 462,
  VEP_M_CLOSE_DATASET = 494,
  VEP_M_RENDER_TEXT = 644,
  VEP_M_OPEN_AS_DATASET = 708,
  VEP_M_WRITE_FORMATS = 899,
  VEP_M_CONTAINER = 943,
  VEP_M_GRAPH = 2826,
  VEP_M_QUERY_FORMAT = 3541,
  VEP_M_FIND_FORMAT = 3544,
  VEP_M_PANEL_GRAPH = 4660,
};

// Method 3544 of a format stream: the format is not a user format (not a failure).
enum : uint32_t { VEP_ST_NOT_USER_FORMAT = 0x001222B5u };

// Kinds of the class operation.
enum : int64_t { VEP_OP_SET = 1, VEP_OP_GET = 2, VEP_OP_RELEASE = 4 };

// Attribute numbers.
enum : uint16_t {
  VEP_A_POSITIONAL = 0,
  VEP_A_COLUMN_TYPE = 103,
  VEP_A_STORAGE = 105,
  VEP_A_NAME = 138,
  VEP_A_CONTEXT = 143,
  VEP_A_CREATED = 144,
  VEP_A_KIND = 146,
  VEP_A_DEFAULT = 148,
  VEP_A_TITLE_TEXT = 267,
  VEP_A_DECIMALS = 270,
  VEP_A_WIDTH = 272,
  VEP_A_ALIGN = 273,
  VEP_A_MANAGER_SETTING = 280,
  VEP_A_BOUND = 285,
  VEP_A_KEYED = 286,
  VEP_A_VALUE = 287,
  VEP_A_KEY_NAME = 288,
  VEP_A_CHAR_LENGTH = 289,
  VEP_A_LABEL = 296,
  VEP_A_DATA_ITEM = 307,
  VEP_A_CONTENTS_LABEL = 310,
  VEP_A_DYN_NAME = 311,
  VEP_A_ROWS_UNKNOWN = 332,
  VEP_A_ROW_COUNT = 333,
  VEP_A_ROWS_GIVEN = 336,
  VEP_A_NUMERIC_KIND = 337,
  VEP_A_TEMPLATE = 339,
  VEP_A_FORMAT = 340,
  VEP_A_COLUMN_NUMBER = 347,
  VEP_A_NOTE_SETTING = 371,
  VEP_A_ATTACH_TITLE = 378,
  VEP_A_CATALOG = 383,
  VEP_A_SECOND_RESULT = 384,
  VEP_A_MATRIX_DATA = 389,
  VEP_A_MATRIX_ROWS = 390,
  VEP_A_MATRIX_COLUMNS = 391,
  VEP_A_MATRIX_DECIMALS = 393,
  VEP_A_CORNER_LABEL = 394,
  VEP_A_COLUMN_LABELS = 399,
  VEP_A_COLUMN_LABEL_COUNT = 400,
  VEP_A_COLUMN_LABEL_WIDTH = 401,
  VEP_A_ROW_LABELS = 409,
  VEP_A_ROW_LABEL_COUNT = 410,
  VEP_A_ROW_LABEL_WIDTH = 411,
  VEP_A_GROUP_OPTION = 435,
  VEP_A_LINE = 440,
  VEP_A_RESET_FROM = 442,
  VEP_A_VALUE_LABEL = 471,
  VEP_A_RENDER_TEXT = 507,
  VEP_A_TEXT = 577,
  VEP_A_NOTE_KIND = 619,
  VEP_A_BUFFER_LENGTH = 646,
  VEP_A_OUTPUT_PATH = 784,
  VEP_A_GRAPHICS = 1334,
  VEP_A_VARIABLE = 2224,
  VEP_A_MANAGER_FLAG = 2558,
  VEP_A_HIDDEN = 2640,
  VEP_A_DATA_OBJECTS = 2829,
  VEP_A_APPEND_PATHS = 2978,
  VEP_A_APPEND_NAME = 2979,
  VEP_A_APPEND_LABEL = 2980,
  VEP_A_PANEL_SIZE = 4661,
  VEP_A_PANEL_VARIABLE = 4662,
  VEP_A_MORE_ENTRIES = 174,
};

// Column types (attribute 103).
enum : int32_t {
  VEP_COL_CHAR1 = 1,
  VEP_COL_INT32 = 3,
  VEP_COL_INT64 = 4,
  VEP_COL_DOUBLE = 5,
  VEP_COL_FIXED_CHARS = 6,
  VEP_COL_COUNTED = 20,
  VEP_COL_TEXT = 66,
};

// A counted-text cell (column type 20).
struct VepCountedText {
  int64_t length;
  const char* text;
};

// Decimals codes.
enum : int32_t { VEP_DECIMALS_FREE = 99, VEP_DECIMALS_LAYER = 98 };

// Entry builders. Unused words are zero, as the host reads only the words of the type.
inline ObjectMethodArg vepArg(uint16_t attribute, uint8_t type, uint64_t w1 = 0, uint64_t w2 = 0,
                              uint64_t w3 = 0) {
  ObjectMethodArg a;
  std::memset(&a, 0, sizeof a);
  a.attribute = attribute;
  a.type = type;
  a.word1 = w1;
  a.word2 = w2;
  a.word3 = w3;
  return a;
}
inline ObjectMethodArg vepArgInt(uint16_t attribute, int32_t v) {
  return vepArg(attribute, VEP_T_INT32, (uint64_t)(int64_t)v);
}
inline ObjectMethodArg vepArgInt64(uint16_t attribute, int64_t v) {
  return vepArg(attribute, VEP_T_INT64, (uint64_t)v);
}
inline ObjectMethodArg vepArgDouble(uint16_t attribute, double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return vepArg(attribute, VEP_T_DOUBLE, b);
}
inline ObjectMethodArg vepArgChar(uint16_t attribute, char c) {
  return vepArg(attribute, VEP_T_CHAR, (uint64_t)(uint8_t)c);
}
inline ObjectMethodArg vepArgFlag(uint16_t attribute, int32_t v) {
  return vepArg(attribute, VEP_T_FLAG, 0, (uint64_t)(int64_t)v);
}
inline ObjectMethodArg vepArgCounted(uint16_t attribute, const char* text, int64_t length) {
  return vepArg(attribute, VEP_T_COUNTED, 0, (uint64_t)length, (uint64_t)(uintptr_t)text);
}
inline ObjectMethodArg vepArgText(uint16_t attribute, const void* textObject) {
  return vepArg(attribute, VEP_T_TEXT, (uint64_t)(uintptr_t)textObject);
}
inline ObjectMethodArg vepArgObject(uint16_t attribute, const void* object) {
  return vepArg(attribute, VEP_T_OBJECT, (uint64_t)(uintptr_t)object);
}
inline ObjectMethodArg vepArgAddress(uint16_t attribute, const void* address) {
  return vepArg(attribute, VEP_T_ADDRESS, (uint64_t)(uintptr_t)address);
}
inline ObjectMethodArg vepArgVariable(uint16_t attribute, const void* descriptor) {
  return vepArg(attribute, VEP_T_VARIABLE, (uint64_t)(uintptr_t)descriptor);
}
inline ObjectMethodArg vepArgList(uint16_t attribute, int64_t count, const void* items) {
  return vepArg(attribute, VEP_T_LIST, 0, (uint64_t)count, (uint64_t)(uintptr_t)items);
}
inline ObjectMethodArg vepArgEntries(uint16_t attribute, int64_t count, const ObjectMethodArg* items) {
  return vepArg(attribute, VEP_T_ENTRIES, 0, (uint64_t)count, (uint64_t)(uintptr_t)items);
}
inline ObjectMethodArg vepArgHandleSlot(uint16_t attribute, void** slot) {
  return vepArg(attribute, VEP_T_HANDLE_SLOT, (uint64_t)(uintptr_t)slot);
}

// The object written into a type-12 out entry.
inline void* vepArgObjectOut(const ObjectMethodArg& a) { return (void*)(uintptr_t)a.word1; }

// Calls an object's class operation directly (set, get, release).
inline int32_t vepClassOp(void* object, int64_t kind, int64_t count, ObjectMethodArg* args) {
  const HostClass* cls = static_cast<HostObject*>(object)->cls;
  return cls->operation(object, cls->operationSelf, kind, count, args);
}

// Closes a procedure's table record: forgets its current table and
// registration and releases its output manager. Tables belong to the output
// layer, which finishes them at the step boundary.
inline void vepCloseTableRecord(void** manager, void** currentTable, void** registration) {
  void* m = *manager;
  *currentTable = nullptr;
  *registration = nullptr;
  *manager = nullptr;
  if (m) vepClassOp(m, VEP_OP_RELEASE, 0, nullptr);
}

// The graphics query: {1334, type 13} through the get operation; the answer is
// the 32-bit word at byte 16 of the entry (word2), non-zero when graphics are on.
static_assert(offsetof(ObjectMethodArg, word2) == 16, "graphics answer at byte 16");
