// The Tarnvel options that are accepted and act on nothing.
#pragma once
#include "qor/parsed_statement.h"

// Logs the no-effect note once for each of them that the step gives.
void tvlNoteInertOptions(const ParsedStatement* first);
