// placeholder
#include "zreg_internal.h"
extern "C" void ZREG_ZlevFitPlots(ZregGraph*, void*, void*, void*) {}
