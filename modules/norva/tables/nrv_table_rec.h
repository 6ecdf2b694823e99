// The table-helper record of a Norva step: the output objects every table,
// note and factoid of the procedure is created under.
#pragma once
#include <cstdint>

struct MemPool;

struct NrvTableRec {
  void* rootObject;        // the procedure's output-object block
  void* manager;           // the output manager every table is created under
  void* currentTable;      // the table of the last start
  void* registration;      // handed back when the table is released
  void* graphWork[4];      // the graph writers' own work area
  MemPool* pool;           // the current BY group's pool
  void* hostBlock;         // 32 bytes owned by the host's output-object code
  uint64_t hostWord;
  // The IterHistory table while the fit runs: its row cells (Iteration,
  // Evaluations, -2 log likelihood, Criterion) and whether it is open.
  double iterRow[4];
  int16_t iterOpen;
  // The data handle the output layer keeps for the graphs of a phantom table.
  void* keptData;
};

// Closes the step's output object, when there is one.
void nrvTableRecClose(NrvTableRec* rec);
