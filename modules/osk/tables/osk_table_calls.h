// The few shapes every builder call takes: a method on an object with a list
// of entries, a negative status sent to zvepexit, and the text objects.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "tables/osk_table.h"

namespace osktbl {

// A method on an object; a negative status ends the step unless the user
// asked for the stop.
inline void call(void* object, uint32_t method, ObjectMethodArg* args, int32_t count) {
  const int32_t st = wobmth(object, nullptr, method, count, count > 0 ? args : nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}
inline void classOp(void* object, int64_t kind, ObjectMethodArg* args, int32_t count) {
  const int32_t st = vepClassOp(object, kind, count, args);
  if (st < 0) zvepexit((QorStatus)st);
}

inline VepText* text(const char* s) { return veptxt(s ? s : "", s ? (int64_t)std::strlen(s) : 0); }
inline VepText* text(const char* s, int64_t n) { return veptxt(s ? s : "", s ? n : 0); }
inline VepText* msg(int32_t number) { return vepmsg(OSK_CATALOG, number); }
// fmt(w, s): the text s right-aligned in w characters.
inline VepText* fmt(int32_t width, const char* s) { return veptxts("%*s", -1, width, s ? s : ""); }

inline ObjectMethodArg txt(uint16_t attribute, VepText* t) { return vepArgText(attribute, t); }
inline ObjectMethodArg lit(uint16_t attribute, const char* s) {
  return vepArgCounted(attribute, s, (int64_t)std::strlen(s));
}

}  // namespace osktbl
