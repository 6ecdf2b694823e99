// The influence plots. They are drawn through the graph output protocol of
// the residual graphs, which this build does not have yet: the hook keeps
// the place of the call, and the Influence table is complete without it.
#include "influence/nrv_influence.h"

void InfGraphs(NrvContext*) {}
