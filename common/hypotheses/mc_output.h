// Output-object calls of the comparison reports. A failing call is an
// internal fault of the step: it is logged and the step ends with its status.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "qor/runtime/object_methods.h"
#include "qor/services.h"
#include "qor/vep.h"

namespace mcout {

inline int32_t Call(void* object, uint32_t method, std::initializer_list<ObjectMethodArg> list,
                    ObjectMethodArg* out = nullptr) {
  ObjectMethodArg args[16];
  int32_t n = 0;
  for (const ObjectMethodArg& a : list) args[n++] = a;
  const int32_t st = wobmth(object, nullptr, method, n, n ? args : nullptr);
  if (st < 0) {
    xprrlog(0, (QorStatus)st);
    xexit(st, 0);
  }
  if (out) *out = args[0];
  return st;
}

inline ObjectMethodArg Lit(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}
inline ObjectMethodArg Text(uint16_t attribute, const char* text) {
  return vepArgText(attribute, veptxt(text, -1));
}
inline ObjectMethodArg Msg(uint16_t attribute, int32_t catalog, int32_t number) {
  return vepArgText(attribute, vepmsg(catalog, number));
}

// 147 under the output object; the created object comes back in the first entry.
inline void* CreateData(void* output, const char* name, std::initializer_list<ObjectMethodArg> more = {}) {
  ObjectMethodArg args[8];
  int32_t n = 0;
  args[n++] = vepArgObject(VEP_A_CREATED, nullptr);
  args[n++] = Lit(VEP_A_CONTEXT, "vep");
  args[n++] = Lit(VEP_A_KIND, "data");
  args[n++] = vepArgInt(VEP_A_DEFAULT, -1);
  args[n++] = Text(VEP_A_NAME, name);
  for (const ObjectMethodArg& a : more) args[n++] = a;
  const int32_t st = wobmth(output, nullptr, VEP_M_CREATE, n, args);
  if (st < 0) {
    xprrlog(0, (QorStatus)st);
    xexit(st, 0);
  }
  return vepArgObjectOut(args[0]);
}

// 298, then 422 with the template: the output instance.
inline void* Register(void* output, void* table, const char* templatePath) {
  Call(table, VEP_M_START_ROWS, {});
  ObjectMethodArg first;
  Call(output, VEP_M_REGISTER,
       {vepArgObject(0, nullptr), vepArgObject(0, table), Text(VEP_A_TEMPLATE, templatePath)}, &first);
  return vepArgObjectOut(first);
}

inline void Column(void* table, const char* name, int32_t type, const void* bound) {
  Call(table, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, type), vepArgAddress(VEP_A_BOUND, bound),
                                 Text(VEP_A_NAME, name)});
}

inline void Finish(void* output, void* table, void* instance) {
  Call(table, VEP_M_CLOSE, {});
  Call(output, VEP_M_RELEASE, {vepArgObject(0, instance)});
}

}  // namespace mcout
