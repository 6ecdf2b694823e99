// The test program's own image record, so that the common runtime's mcn_main links.
#include "qor/module_image.h"

extern "C" void qortest_entry(void*) {}

QOR_DEFINE_MODULE_IMAGE(QORTEST, "qortest ", qortest_entry, QOR_MODULE_PROCEDURE, 1ull)
