#include "output/method_args.h"

#include <cstring>

#include "qor/vep.h"
#include "output/output_state.h"
#include "output/text_objects.h"

namespace qor::host {

namespace {
QorStatus badType(const MethodCall& call, const ObjectMethodArg& a, const char* wanted) {
  return internalError("Output method %u on a %s object: attribute %u has value type %u, expected %s.",
                       call.method, call.objectKind, (unsigned)a.attribute, (unsigned)a.type, wanted);
}
}  // namespace

QorStatus argText(const MethodCall& call, const ObjectMethodArg& a, std::string* out) {
  switch (a.type) {
    case VEP_T_TEXT:
      *out = renderTextObject((const void*)(uintptr_t)a.word1);
      return 0;
    case VEP_T_COUNTED: {
      const char* p = (const char*)(uintptr_t)a.word3;
      int64_t n = (int64_t)a.word2;
      if (n < 0 || (n > 0 && !p)) return badType(call, a, "a counted text with a valid length");
      out->assign(p ? p : "", (size_t)n);
      return 0;
    }
    case VEP_T_CHAR:
      out->assign(1, (char)(uint8_t)a.word1);
      return 0;
    default:
      return badType(call, a, "a text (66 or 20)");
  }
}

QorStatus argInt(const MethodCall& call, const ObjectMethodArg& a, int64_t* out) {
  switch (a.type) {
    case VEP_T_INT32:
      *out = (int32_t)(uint32_t)a.word1;
      return 0;
    case VEP_T_INT64:
      *out = (int64_t)a.word1;
      return 0;
    case VEP_T_FLAG:
      *out = (int32_t)(uint32_t)a.word2;
      return 0;
    case VEP_T_CHAR:
      *out = (uint8_t)a.word1;
      return 0;
    case VEP_T_DOUBLE: {
      double d;
      std::memcpy(&d, &a.word1, sizeof d);
      if (d != d || d > 9.2e18 || d < -9.2e18) return badType(call, a, "an integer");
      *out = (int64_t)d;
      return 0;
    }
    default:
      return badType(call, a, "an integer (3, 4 or 13)");
  }
}

QorStatus argDouble(const MethodCall& call, const ObjectMethodArg& a, double* out) {
  switch (a.type) {
    case VEP_T_DOUBLE:
      std::memcpy(out, &a.word1, sizeof *out);
      return 0;
    case VEP_T_INT32:
      *out = (double)(int32_t)(uint32_t)a.word1;
      return 0;
    case VEP_T_INT64:
      *out = (double)(int64_t)a.word1;
      return 0;
    default:
      return badType(call, a, "a number (5, 3 or 4)");
  }
}

QorStatus argAddress(const MethodCall& call, const ObjectMethodArg& a, const void** out) {
  switch (a.type) {
    case VEP_T_ADDRESS:
    case VEP_T_OBJECT:
    case VEP_T_VARIABLE:
    case VEP_T_HANDLE_SLOT:
      *out = (const void*)(uintptr_t)a.word1;
      return 0;
    default:
      return badType(call, a, "an address (17)");
  }
}

QorStatus argDynamicValue(const MethodCall& call, const ObjectMethodArg& a, DynamicValue* out) {
  switch (a.type) {
    case VEP_T_INT32:
    case VEP_T_INT64:
    case VEP_T_FLAG:
      out->kind = DynamicValue::Integer;
      return argInt(call, a, &out->integer);
    case VEP_T_DOUBLE:
      out->kind = DynamicValue::Number;
      return argDouble(call, a, &out->number);
    case VEP_T_TEXT:
    case VEP_T_COUNTED:
    case VEP_T_CHAR:
      out->kind = DynamicValue::Text;
      return argText(call, a, &out->text);
    default:
      return badType(call, a, "a dynamic value (3, 4, 5, 66 or 20)");
  }
}

QorStatus argPutObject(const MethodCall& call, ObjectMethodArg& a, void* object) {
  switch (a.type) {
    case VEP_T_OBJECT:
      a.word1 = (uint64_t)(uintptr_t)object;
      return 0;
    case VEP_T_HANDLE_SLOT:
    case VEP_T_ADDRESS: {
      void** slot = (void**)(uintptr_t)a.word1;
      if (!slot) return badType(call, a, "a non-null handle slot");
      *slot = object;
      return 0;
    }
    default:
      return badType(call, a, "an object out entry (12 or 67)");
  }
}

QorStatus badAttribute(const MethodCall& call, const ObjectMethodArg& a) {
  return internalError("Output method %u on a %s object does not take attribute %u (value type %u).",
                       call.method, call.objectKind, (unsigned)a.attribute, (unsigned)a.type);
}

}  // namespace qor::host
