#include "output/tvl_output_tables.h"
extern "C" void PrintOddsRatios(TvlProcState*) {}
