// The three globals that mcn_main writes; null until the host enters the module.
#include "qor/gcb.h"
#include "qor/module_export.h"

extern "C" {
QOR_EXPORT void* v_global_gcb_anchor = nullptr;
QOR_EXPORT void* v_global_pidb_anchor = nullptr;
QOR_EXPORT HKHandle* Exported_HKHandle = nullptr;
}
