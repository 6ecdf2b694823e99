// Data-set records the modules touch: the reader ("data-set request"), the
// variable descriptor, the output open request and the host format object.
// The data set itself is opaque to the modules.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/hkchar.h"

struct QorDataSet;     // host data-set handle
struct QorReadGroup;   // variables bound for xyvget (xvgeti .. xvgett)
struct QorPutGroup;    // variables bound for xyvput (xvputi .. xvputt)

// Variable numbers are 1-based; 0 is "no variable".
enum : int32_t {
  QOR_VAR_NUMERIC = 1,
  QOR_VAR_CHARACTER = 2,
};

// Reader flag word.
enum : uint32_t {
  QOR_READER_USE_BYGET = 0x1,  // fetch rows with xybyget
  QOR_READER_NO_ROW = 0x2,     // error, or no row was fetched
};
// Reader request word: the read code in the low bits, count-rows bit.
enum : uint32_t {
  QOR_REQ_READ = 11,
  QOR_REQ_COUNT_ROWS = 0x40,
  QOR_REQ_CODE_MASK = 0x3F,
};

struct QorDataReader;
typedef int32_t (*QorReaderNextRow)(QorDataReader* reader);
typedef int32_t (*QorReaderGetValues)(QorDataReader* reader, void* buffer);
typedef int32_t (*QorReaderPut)(QorDataReader* reader);

// One open of a data set. The host owns it; modules read the counters and
// call the operations. xoreadr gives a data set's primary reader (the one its
// BY groups position); the reader services also take the data-set handle
// itself, cast, for that reader.
struct QorDataReader {
  QorDataSet* dataSet;          // 0
  uint32_t flags;               // 8
  uint32_t request;             // 12
  QorReaderNextRow nextRow;     // 16: next row of the BY group under `request`
  QorReaderGetValues getValues; // 24: bound values of the current row into a buffer
  QorReaderPut put;             // 32: write the current output row (output readers)
  int64_t rowCount;             // 40: rows fetched with the count-rows bit
  int64_t obsNumber;            // 48: observation number of the current row (1-based)
  const void* currentRow;       // 56: non-null while a row is current
  int32_t error;                // 64: last read or write failure, 0 = none
  int32_t reserved;             // 68
  void* hostPrivate;            // 72
};
static_assert(offsetof(QorDataReader, dataSet) == 0, "reader layout");
static_assert(offsetof(QorDataReader, flags) == 8, "reader layout");
static_assert(offsetof(QorDataReader, request) == 12, "reader layout");
static_assert(offsetof(QorDataReader, nextRow) == 16, "reader layout");
static_assert(offsetof(QorDataReader, getValues) == 24, "reader layout");
static_assert(offsetof(QorDataReader, put) == 32, "reader layout");
static_assert(offsetof(QorDataReader, rowCount) == 40, "reader layout");
static_assert(offsetof(QorDataReader, obsNumber) == 48, "reader layout");
static_assert(offsetof(QorDataReader, currentRow) == 56, "reader layout");
static_assert(offsetof(QorDataReader, error) == 64, "reader layout");
static_assert(sizeof(QorDataReader) == 80, "reader layout");

// Variable descriptor (xvname, xvnamei, xvputd). A variable has a format when
// formatNameLength or formatLength2 is non-zero.
struct QorVarDesc {
  int32_t number;            // 0: 1-based variable number
  int32_t type;              // 4: QOR_VAR_NUMERIC / QOR_VAR_CHARACTER
  int64_t length;            // 8: bytes: 8 numeric, the value length character
  int64_t displayLength;     // 16: character/display length
  const char* name;          // 24
  int32_t nameLength;        // 32
  int32_t labelLength;       // 36
  const char* label;         // 40
  int16_t formatNameLength;  // 48: "nfl"
  int16_t formatLength2;     // 50
  int32_t formatWidth;       // 52
  int32_t formatDecimals;    // 56
  int32_t formattedWidth;    // 60: width of the formatted value (default format included)
  char formatName[32];       // 64: e.g. "BEST", "$", "PERCENT"; not terminated
  char nameBuffer[32];       // 96: the name, blank-padded
};
static_assert(offsetof(QorVarDesc, length) == 8, "descriptor layout");
static_assert(offsetof(QorVarDesc, name) == 24, "descriptor layout");
static_assert(offsetof(QorVarDesc, label) == 40, "descriptor layout");
static_assert(offsetof(QorVarDesc, formatNameLength) == 48, "descriptor layout");
static_assert(offsetof(QorVarDesc, formattedWidth) == 60, "descriptor layout");
static_assert(offsetof(QorVarDesc, formatName) == 64, "descriptor layout");
static_assert(offsetof(QorVarDesc, nameBuffer) == 96, "descriptor layout");
static_assert(sizeof(QorVarDesc) == 128, "descriptor layout");

// xoopen request: the data set a statement named (openOutputDataSet) or, with
// target null, a work data set by name ("OUTMERGE").
struct QorOutputRequest {
  QorDataSet* target;        // 0
  const char* name;          // 8: work member name when target is null
  int64_t nameLength;        // 16
  const char* label;         // 24: data-set label or null
  int64_t labelLength;       // 32
  uint32_t mode;             // 40: 0 create (replace)
  uint32_t reserved;         // 44
};
static_assert(sizeof(QorOutputRequest) == 48, "request layout");

// Positions (xonote item 7) are int64 observation numbers. xopnt modes:
// 0 first observation across BY groups; 2 back to the position xonote noted
// last on that reader; 3 the observation whose number is in obsNumber; 7 go on.

// xoinfo answer for the text items 81 and 166 (host-owned, NUL-terminated).
struct QorInfoText {
  const char* text;
  int64_t length;
};

// xoinfo items. Answers: 1, 15, 17, 23, 95 int32; 3, 9 int64 (9: observation
// length of an input, position length 8 of an output); 11 8 bytes and
// 12 32 bytes blank-padded; 22 takes a NUL-terminated label; 81, 166 QorInfoText.
enum : int32_t {
  QOR_INFO_OPEN = 1,
  QOR_INFO_OBS_COUNT = 3,
  QOR_INFO_OBS_LENGTH = 9,
  QOR_INFO_LIBRARY = 11,
  QOR_INFO_MEMBER = 12,
  QOR_INFO_OUTPUT_BITS = 15,
  QOR_INFO_HAS_OBS_NUMBERS = 17,
  QOR_INFO_SET_LABEL = 22,
  QOR_INFO_READABLE = 23,
  QOR_INFO_MESSAGE_NAME = 81,
  QOR_INFO_VAR_COUNT = 95,
  QOR_INFO_MEMBER_TEXT = 166,
};

// Host format object: one per variable per worker (not shared across threads),
// made by xfrfilet. The routine writes the value's text (no padding) into
// output and sets outputLength; 0 = ok. release frees the object (as xfrdel).
struct HostFormatObject;
typedef int32_t (*HostFormatRoutine)(HostFormatObject* object);
typedef void (*HostFormatRelease)(HostFormatObject* object);
struct HostFormatObject {
  int32_t width;             // 0: width parameter
  int32_t second;            // 4: second parameter (decimals)
  const void* input;         // 8: double for numeric formats, HKChar[] or bytes for character
  int64_t inputSize;         // 16: bytes (8 numeric) or characters (HKChar input)
  HKChar* output;            // 24
  int64_t outputCapacity;    // 32: characters
  int64_t reserved;          // 40: set to 0 before each call
  int64_t outputLength;      // 48: characters produced
  int32_t inputKind;         // 56: 2 = HKChar (character formats)
  int32_t outputKind;        // 60: 2 = HKChar
  HostFormatRoutine routine; // 64
  HostFormatRelease release; // 72
  void* hostPrivate;         // 80
};
static_assert(offsetof(HostFormatObject, input) == 8, "format object layout");
static_assert(offsetof(HostFormatObject, output) == 24, "format object layout");
static_assert(offsetof(HostFormatObject, outputLength) == 48, "format object layout");
static_assert(offsetof(HostFormatObject, routine) == 64, "format object layout");
static_assert(offsetof(HostFormatObject, release) == 72, "format object layout");
static_assert(sizeof(HostFormatObject) == 88, "format object layout");
enum : int32_t { QOR_FMT_KIND_BYTES = 1, QOR_FMT_KIND_HKCHAR = 2 };

// The format service extension "hkefmt" (hkExtensionLoad): a formatter, bound
// to the session's text service, makes the format instances of a data set's
// variables for one worker each.
struct HkefmtExtension;
struct HkefmtFormatter;
struct HkefmtExtensionOps {
  void* reserved[2];
  void (*release)(HkefmtExtension* x);                                   // slot 2
  HkefmtFormatter* (*createFormatter)(HkefmtExtension* x);               // slot 3
  int32_t (*bindTextService)(HkefmtFormatter* f, void* textService);     // slot 4
  void (*destroyFormatter)(HkefmtFormatter* f);                          // slot 5
  // A format instance of variable `number` of ds, as xfrfilet makes it.
  int32_t (*newInstance)(HkefmtFormatter* f, QorDataSet* ds, int32_t number,
                         HostFormatObject** object);                     // slot 6
};
static_assert(offsetof(HkefmtExtensionOps, release) == 0x10, "release in slot 2");
static_assert(offsetof(HkefmtExtensionOps, newInstance) == 0x30, "instances in slot 6");
struct HkefmtExtension {
  const HkefmtExtensionOps* ops;
};
