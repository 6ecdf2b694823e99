// The one way out of a Tarnvel step, which every stage may take: the exit
// with the step's code and the release of everything the state holds. The
// driver defines both.
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
// Ends the step with code: skips the rest of the current statement, releases
// the state reached through the compiler context (unless already released)
// and leaves through the host exit.
[[noreturn]] void tvlexit(int32_t code, int32_t subcode, void* compilerContext);
// Releases everything the state holds; sets its purged flag.
void tvlpurg(TvlProcState* state);
}
