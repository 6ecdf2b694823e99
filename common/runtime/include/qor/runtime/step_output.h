// Step output set-up, the journal-to-log copy, the output-failure reaction and
// the packed name lists of the parser.
#pragma once
#include <cstdint>
#include "qor/hk_handle.h"
#include "qor/runtime/step_output_context.h"
#include "qor/status.h"

extern "C" {
// Called first by every procedure entry, with the entry's own arguments.
void xinit(void* entryArguments);
QorStatus jnltolog(void* destination, HKJournal* journal, uint32_t flags);
void zvepexit(QorStatus status);
int32_t zgetnmr(const void* list, int64_t index, const char** text, int64_t* length);
}

// The step output context of the running step, or null before xinit.
StepOutputContext* qorStepOutput();
