#include "tables/nrv_table_rec.h"

void nrvTableRecClose(NrvTableRec* rec) {
  // The output objects belong to the output layer, which closes them at the
  // step boundary; the record only forgets them.
  if (!rec) return;
  rec->currentTable = nullptr;
  rec->registration = nullptr;
}
