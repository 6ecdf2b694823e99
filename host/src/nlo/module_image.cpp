// The bridge's image information and procedure-control records.
#include "qor/module_image.h"
#include "qor/nlo_bridge.h"

extern "C" int32_t qornlobr(NloBridgeArea* area);

QOR_DEFINE_MODULE_IMAGE(QORNLOBR, "qornlobr", qornlobr, QOR_MODULE_SERVICE, 0x4e4c4f42ull)
