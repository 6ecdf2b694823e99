// Declarations of the host implementations of every service in the list.
#pragma once
#include "qor/services.h"

#define QOR_SERVICE(ret, name, params, args) ret qorh_##name params;
#define QOR_SERVICE_V(ret, name, params, args, last) ret qorh_##name(QOR_UNPAREN params, va_list);
#define QOR_SERVICE_NORETURN(name, params, args) [[noreturn]] void qorh_##name params;
#include "qor/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_V
#undef QOR_SERVICE_NORETURN

namespace qor::host {
// Fills a table with the host implementations.
void fillServiceTable(QorServiceTable* table);
}  // namespace qor::host
