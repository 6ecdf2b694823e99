// The grammar record of the Tarnvel statements.
#pragma once
#include "qor/grammar.h"

// A new grammar record for the Tarnvel statements; it lives to the end of the
// step. A failed allocation ends the step (1016).
GrammarRecord* tvlg();
