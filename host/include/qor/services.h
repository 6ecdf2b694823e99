// The host service table and the module-side stubs that call through it.
#pragma once
#include <cstdarg>
#include <cstdint>
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/mempool.h"
#include "qor/status.h"
#include "qor/service_types.h"

#define QOR_UNPAREN(...) __VA_ARGS__

// The vector layout: one function pointer per service, in list order.
struct QorServiceTable {
#define QOR_SERVICE(ret, name, params, args) ret(*name) params;
#define QOR_SERVICE_V(ret, name, params, args, last) ret (*name)(QOR_UNPAREN params, va_list);
#define QOR_SERVICE_NORETURN(name, params, args) void(*name) params;
#include "qor/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_V
#undef QOR_SERVICE_NORETURN
};

// Module-side stubs (common/runtime): each passes its arguments unchanged.
extern "C" {
#define QOR_SERVICE(ret, name, params, args) ret name params;
#define QOR_SERVICE_V(ret, name, params, args, last) ret name(QOR_UNPAREN params, ...);
#define QOR_SERVICE_NORETURN(name, params, args) [[noreturn]] void name params;
#include "qor/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_V
#undef QOR_SERVICE_NORETURN
}
