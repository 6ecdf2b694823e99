// The Norva grammar record.
#pragma once
#include "qor/grammar.h"

// A new grammar record for the Norva statements; it lives to the end of the step.
GrammarRecord* nrvgrm();
