// The module's image information and procedure-control records.
#include "qor/module_image.h"

extern "C" void qortarnv(void* hostArguments);

QOR_DEFINE_MODULE_IMAGE(QORTARNV, "qortarnv", qortarnv, QOR_MODULE_PROCEDURE, 0xf43a0fefull)
