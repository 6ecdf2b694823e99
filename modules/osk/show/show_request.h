// The SHOW statement's request: what to print of a fitted or stored model,
// the column arrays of its tables and the availability report; and the
// printers of its parameter, fit-statistic and matrix tables.
#pragma once
#include <cstdint>

struct MemPool;
struct OskContext;
struct OskTable;
struct ParsedStatement;

// One line of the availability report.
struct ShowInfoLine {
  char* text;
  int32_t length;
  ShowInfoLine* next;
};

// The report of one statement kind.
struct ShowStatementInfo {
  char name[24];
  int32_t nameLength;
  int32_t lineCount;
  ShowInfoLine* first;
  ShowInfoLine* last;
};

struct ShowRequest {
  int16_t parms;
  int16_t covb;
  int16_t corrb;
  int16_t effectDetails;
  int16_t xpx;
  int16_t xpxChol;
  int16_t xpxi;
  int16_t hermite;
  int16_t hessian;
  int16_t fitStats;
  int16_t sampleExists;
  int16_t all;               // everything; also silences the not-available messages
  int16_t analysisInfo;
  int32_t sampleRows;        // draws to list; -1 when not given
  int32_t listingWidth;      // width of the stored program listing
  int32_t* eftPrint;         // second half of the eftWidths allocation
  int32_t* eftWidths;        // per constructed effect; 0 = no column
  int32_t* classPrint;       // second half of the classWidths allocation
  int32_t* classWidths;      // per CLASS variable; 0 = no column
  uint8_t dataAvailable;     // objects may come from a pass over the data
  double* values;            // row buffer of the matrix and sample tables
  ParsedStatement* statement;
  ShowStatementInfo statementInfo[10];  // by statement kind
  MemPool* pool;
};

// SHOW's option bits: flag byte and bit mask as the grammar sets them.
enum : int32_t {
  SHOW_B0_XPXI = 0x01, SHOW_B0_XPX = 0x02, SHOW_B0_CORRB = 0x04, SHOW_B0_COVB = 0x08, SHOW_B0_PARMS = 0x10,
  SHOW_B0_ALL = 0x20,
  SHOW_B1_CHOLESKY = 0x01, SHOW_B1_HESSIAN = 0x02, SHOW_B1_PROGRAM = 0x04, SHOW_B1_INFO = 0x08,
  SHOW_B1_EFFECTS = 0x10, SHOW_B1_HERMITE = 0x40, SHOW_B1_FITSTATS = 0x80,
};
// Slots of the statement: 2 the draws to list, 3 the listing width.
enum : int32_t { SHOW_SLOT_NDRAWS = 2, SHOW_SLOT_WIDTH = 3 };

// Whether mask is set in flag byte `byte` of the statement.
bool showFlag(const ParsedStatement* node, int32_t byte, int32_t mask);

int32_t PrintFitStats(OskContext* b, ShowRequest* r);
int32_t PrintParmEsts(OskContext* b, ShowRequest* r);
int32_t PrintCovCorr(OskContext* b, ShowRequest* r, int32_t covariance);
int32_t PrintXpX(OskContext* b, ShowRequest* r, int32_t kind);

extern "C" {
int32_t zlmprt(OskContext* b, ParsedStatement* node);
// Lists the stored program; table and request may be null.
int32_t zlmprg(OskContext* b, OskTable* table, ShowRequest* request);
}
// Emits one stored line in pieces no wider than width.
int32_t BreakLine(OskTable* t, char* slot, const char* text, int32_t length, int32_t width, char first,
                  int32_t type, int32_t indent, int32_t line);
