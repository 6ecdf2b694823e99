/*
 * Releases the step's current table through its helper record, ignoring null.
 */
#include "tables/nrv_table_rec.h"

#include "qor/vep.h"

void nrvTableRecClose(NrvTableRec* rec) {
  if (rec) vepCloseTableRecord(&rec->manager, &rec->currentTable, &rec->registration);
}
