// The module's image information and procedure-control records.
#include "qor/module_image.h"

extern "C" void qornorva(void* hostArguments);

QOR_DEFINE_MODULE_IMAGE(QORNORVA, "qornorva", qornorva, QOR_MODULE_PROCEDURE, 0x9f1b4b68ull)
