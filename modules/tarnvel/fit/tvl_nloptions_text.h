// The NLOPTIONS statement as the optimization bridge reads it.
#pragma once

#include <string>

struct ParsedStatement;

// Every setting the statement gives, as "KEY=value" words (a second value
// after the first, a switch bare or with its value): the bridge applies the
// ones it knows and names each other one once (856/201).
std::string tvlNloptionsText(const ParsedStatement* st);
