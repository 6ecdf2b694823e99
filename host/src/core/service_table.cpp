/*
 * Fills the table by including a list of services whose macros each store the address of the qorh_
 * function of that name.
 */
#include "core/host_services.h"

namespace qor::host {

void fillServiceTable(QorServiceTable* t) {
#define QOR_SERVICE(ret, name, params, args) t->name = &qorh_##name;
#define QOR_SERVICE_V(ret, name, params, args, last) t->name = &qorh_##name;
#define QOR_SERVICE_NORETURN(name, params, args) t->name = &qorh_##name;
#include "qor/services.def"
#undef QOR_SERVICE
#undef QOR_SERVICE_V
#undef QOR_SERVICE_NORETURN
}

}  // namespace qor::host
