// The program symbols of the OUTPUT data set (ID entries, SYMBOLS,
// DERIVATIVES).
#pragma once
#include <cstdint>
#include <vector>

struct TvlProcState;
struct TvlOutputRequest;
struct CmpSymbol;
struct QorVarDesc;
struct QorPutGroup;
struct MemPool;

// One ID entry in statement order: a copied input variable (number > 0), or
// a symbol variable (a computed symbol, or an input variable the
// programming statements assign: modified, labelled 839/309).
struct TvlOutIdEntry {
  int32_t number;
  CmpSymbol* symbol;
  int16_t modified;
};
std::vector<TvlOutIdEntry> tvlOutIdEntries(TvlProcState* s);
// Whether the step has an ID statement (one that names nothing included).
bool tvlIdStatementGiven(const TvlProcState* s);

// A symbol variable: derivative symbols are renamed by ConvertDerName.
struct TvlOutSymbol {
  CmpSymbol* symbol;
  int16_t modified;
  int16_t derivative;
};
// The SYMBOLS variables (assigned computed symbols not among the ID
// entries, in program order), then the DERIVATIVES ones.
std::vector<TvlOutSymbol> tvlOutSymbols(TvlProcState* s, const TvlOutputRequest* o,
                                        const std::vector<TvlOutIdEntry>& ids);
// Defines the variable of a symbol entry bound to the symbol's value; the
// host status.
uint32_t tvlOutPutSymbol(QorPutGroup* group, const TvlOutSymbol& entry);

// The variable of one program symbol, labelled with 839/messageNumber (the
// symbol's name its argument) into labelText when it has no label.
uint32_t AddSymToOutFile(CmpSymbol* symbol, QorVarDesc* description, QorPutGroup* group, char* labelText,
                         int64_t labelLength, int32_t messageNumber);
// The derivative generator's name in a description as a valid variable
// name: each at sign becomes "d", each "/d" that follows "wrt".
extern "C" void ConvertDerName(QorVarDesc* description, MemPool* pool);
