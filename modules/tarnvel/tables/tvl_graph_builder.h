// The graphs any stage may add beside its tables: a graph's data object kept
// from the table being built, the graph itself, whether graphs are drawn, the
// close of an output group. Defined with the graphics (graphics/).
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlTableBuilder;
struct VepText;

// Attaches the hidden template to the table being built and returns the
// reference the graphs name as their data object; the builder keeps the
// output instance for the table's close.
void* tvlGraphKeepTable(TvlTableBuilder* builder, const char* templatePath);
// A graph of the output manager: its name, label, template, the data object
// and the dynamics (name, text) pairs, at most 16. With a panel variable the
// graph is paneled by it, panelSize (its sign kept) the cells per panel.
void tvlGraphCreate(TvlTableBuilder* builder, const char* name, VepText* label, VepText* contents,
                    const char* templatePath, void* kept, const char* const* dynamicNames,
                    VepText* const* dynamicValues, int32_t dynamicCount, const char* panelVariable = nullptr,
                    int32_t panelSize = 0);
// Whether the output manager draws graphs (--no-graphics turns them off).
bool tvlGraphicsOn(TvlProcState* s);
// Closes an output group.
void tvlGraphCloseGroup(void* group);
