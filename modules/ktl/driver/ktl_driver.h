// The Ktl step: the entry, the statement-loop handlers, the run groups with
// their BY and pattern loops, the end of the step and the end-of-task handler.
#pragma once
#include <cstdint>

#include "qor/services/parser_types.h"

struct KtlContext;

// Runs one step; returns to the host only through xexit.
[[noreturn]] void ktl();
// Processes one run group: mode 0 at QUIT, any other value at RUN. Returns 0.
int32_t ktldo(int32_t mode);
// Ends the step with code (1012 when it is 0 and the last levelization found
// nothing to analyse).
[[noreturn]] void ktlterm(int32_t code);
extern "C" void ktlEndOfTask(void);
// The gate the output layer asks: the gate value while idle, else 1.
int32_t ktlwchk();

// Parser callbacks.
int32_t ktlrun(StatementProcessor* sp, QorToken* token, ParsedStatement* node);
int32_t ktlquit(StatementProcessor* sp, QorToken* token, ParsedStatement* node);
int32_t ktlchk(StatementProcessor* sp, QorToken* token, ParsedStatement* node);
int32_t ktlfix(StatementProcessor* sp, QorToken* token, ParsedStatement* node);
int32_t ktlwhe(StatementProcessor* sp, QorToken* token, ParsedStatement* node);

// The step's statement list, the procedure statement first.
ParsedStatement* ktlFirstStatement();
// A step-pool block, cleared.
void* ktlStepAlloc(int64_t bytes);
