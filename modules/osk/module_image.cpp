// The service module's image information and procedure-control records.
#include "qor/module_image.h"

extern "C" int qoroskbr(void* bridge, void* frame);

QOR_DEFINE_MODULE_IMAGE(QOROSKBR, "qoroskbr", qoroskbr, QOR_MODULE_SERVICE, 0x6f736b31ull)
