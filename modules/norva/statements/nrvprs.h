// Read-back of the Norva statements into the state record.
#pragma once
#include <cstdint>

struct NrvContext;
struct ParsedStatement;

// Parses the step and reads its statements back; ends the step through xexit
// on what it rejects, returns 0 otherwise.
int32_t nrvprs(NrvContext* ctx);
// The read-back of the statements once they are parsed (the part after the parse).
int32_t nrvReadBack(NrvContext* ctx, ParsedStatement* first);
// The host option "host.cpucount", else 1.
int32_t nrvNumCPUS();
