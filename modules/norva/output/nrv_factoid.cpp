// A factoid: one labelled value reported outside the tables. It is closed at
// once and never becomes the current table.
#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "qor/vep.h"

extern "C" void nrvtfct(NrvTableRec* rec, const char* name, int64_t nameLength, const char* value,
                        int64_t valueLength) {
  ObjectMethodArg create[] = {
      vepArgCounted(VEP_A_CONTEXT, "vep", 3),
      vepArgCounted(VEP_A_KIND, "factoid", 7),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgText(VEP_A_TEMPLATE, veptxt("Anvo.Norva.Factoid", 18)),
      vepArgInt(VEP_A_DEFAULT, -1),
      vepArgText(VEP_A_NAME, veptxt(name, nameLength)),
  };
  nrvTableCall(rec->manager, VEP_M_CREATE, 6, create);
  void* factoid = vepArgObjectOut(create[2]);
  ObjectMethodArg row[] = {
      vepArgText(VEP_A_LABEL, vepmsg(0, 806)),
      vepArgText(VEP_A_VALUE, veptxt(value, valueLength)),
  };
  nrvTableCall(factoid, VEP_M_FACTOID_ROW, 2, row);
  nrvTableCall(factoid, VEP_M_CLOSE, 0, nullptr);
}
