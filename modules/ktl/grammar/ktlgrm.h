// The grammar records of the two procedures of the module.
#pragma once
#include "qor/grammar.h"

// The Ktl grammar and the ANOVA grammar: step-lifetime copies of the generated
// headers with the addresses of their fifteen tables.
GrammarRecord* ktlg();
GrammarRecord* ktlang();
