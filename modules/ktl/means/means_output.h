// The output calls of the MEANS displays: method groups, heading line 3,
// notes, the constants factoids, hidden data tables of graphs and the graphs.
// Tables themselves go through the procedure's table helpers.
#pragma once
#include <cstdint>

struct VepText;
struct KtlTableRec;

// Catalog 183 text (with printf-style arguments).
VepText* mnText(int32_t number);
const char* mnString(int32_t number);
// An output group on the procedure's manager; release ends it.
void* mnOpenGroup(const char* name, VepText* label);
void mnReleaseGroup(void* group);
// Heading line 3, and the reset of the heading lines from line 3.
void mnHeading(VepText* text);
void mnResetHeadings();
// A note line aligned 'l' or 'c'.
void mnNote(VepText* text, char align);
// A factoid of the constants of a method (template anvo.KTL.SquashFact unless
// another is given).
void* mnFactoidOpen(const char* name, VepText* label, const char* templatePath = "anvo.KTL.SquashFact");
void mnFactoidEntry(void* factoid, VepText* label, double value, int32_t width, int32_t decimals);
void mnFactoidClose(void* factoid);
// The current table of rec registered as the hidden data of a graph.
void mnRegisterGraphData(KtlTableRec* rec, const char* templatePath, void** kept);
// A graph over one kept data object, with text, integer or double dynamics.
struct MnDynamic {
  const char* name;
  int32_t kind;  // 0 text, 1 integer, 2 double
  VepText* text;
  int32_t integer;
  double number;
};
void mnGraph(const char* name, VepText* label, const char* templatePath, void** kept, const MnDynamic* dyn,
             int32_t count, int32_t panelSize, const char* panelVariable);
