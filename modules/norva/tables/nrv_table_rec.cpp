#include "tables/nrv_table_rec.h"

#include "qor/vep.h"

void nrvTableRecClose(NrvTableRec* rec) {
  // Tables belong to the output layer, which finishes them at the step
  // boundary; the manager is released through its own class operation.
  if (!rec) return;
  void* manager = rec->manager;
  rec->currentTable = nullptr;
  rec->registration = nullptr;
  rec->manager = nullptr;
  if (manager) vepClassOp(manager, VEP_OP_RELEASE, 0, nullptr);
}
