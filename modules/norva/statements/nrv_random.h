// Read-back of the PARMS, RANDOM and REPEATED statements.
#pragma once
#include <cstdint>

struct NrvContext;
struct ParsedStatement;

void nrvReadRandomRepeatedParms(NrvContext* ctx, ParsedStatement* proc, ParsedStatement* model);
// Merges the 1-based subject numbers of a number-list slot into a print
// subject list (count, then 0-based subjects ascending); the old list is replaced.
void SortList(const ParsedStatement* s, int slot, void** list);
