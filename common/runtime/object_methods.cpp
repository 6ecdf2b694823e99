// Calls of host object methods by numeric method identifier.
#include "qor/runtime/object_methods.h"

#include "qor/status.h"

// A class chain longer than this is taken as a cycle.
static const int kMaxClassDepth = 1024;

extern "C" int32_t wobmth(void* object, const HostClass* cls, uint32_t methodId, int32_t count,
                          ObjectMethodArg* args) {
  if (!cls) cls = object ? static_cast<HostObject*>(object)->cls : nullptr;
  for (int depth = 0; cls && depth < kMaxClassDepth; ++depth, cls = cls->parent) {
    if (!cls->buckets) continue;
    for (HostMethodEntry* e = cls->buckets[methodId & cls->hashMask]; e; e = e->next) {
      if (e->id != methodId) continue;
      const HostMethodDescriptor* d = e->method;
      return d->routine(object, e->self, (int64_t)d->argument, (int64_t)count, args, e);
    }
  }
  return (int32_t)QOR_ST_NO_METHOD;
}
