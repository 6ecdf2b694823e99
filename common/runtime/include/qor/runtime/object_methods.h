// Calls of host object methods by numeric method identifier.
#pragma once
#include <cstdint>
#include "qor/host_class.h"

extern "C" {
// Looks the method up in cls (the object's own class when null) and then in its
// parents; the method's status, or 0x80008001 when no class has it.
int32_t wobmth(void* object, const HostClass* cls, uint32_t methodId, int32_t count, ObjectMethodArg* args);
}
