// The estimable-function tables of a fit: the general form (E), the forms of
// the hypotheses of Types I to IV (E1 to E4) and, with ALIASING, the aliasing
// structure in their place.
#include "hypotheses/ktl_hypotheses.h"
#include "state/ktl_context.h"

void ktlEstimableTables(KtlContext*) {}
