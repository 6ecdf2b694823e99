// Reading method arguments by value type. Every reader checks the type and
// reports a bad one as an internal error naming the method and the attribute.
#pragma once
#include <cstdint>
#include <string>

#include "qor/host_class.h"
#include "qor/status.h"
#include "output/document.h"

namespace qor::host {

struct MethodCall {
  const char* objectKind;
  uint32_t method;
  int64_t count;
  ObjectMethodArg* args;
};

// 0 on success, else the failure status after the internal error was logged.
QorStatus argText(const MethodCall& call, const ObjectMethodArg& a, std::string* out);
QorStatus argInt(const MethodCall& call, const ObjectMethodArg& a, int64_t* out);
QorStatus argDouble(const MethodCall& call, const ObjectMethodArg& a, double* out);
QorStatus argAddress(const MethodCall& call, const ObjectMethodArg& a, const void** out);
QorStatus argDynamicValue(const MethodCall& call, const ObjectMethodArg& a, DynamicValue* out);

// Writes a created object into an out entry (type 12 word 1, or through a type 67/17 slot).
QorStatus argPutObject(const MethodCall& call, ObjectMethodArg& a, void* object);

// Reports an attribute the method does not take (with its type).
QorStatus badAttribute(const MethodCall& call, const ObjectMethodArg& a);

// An entry left empty by the caller (attribute 0, type 0).
inline bool emptyEntry(const ObjectMethodArg& a) { return a.attribute == 0 && a.type == 0; }

}  // namespace qor::host
