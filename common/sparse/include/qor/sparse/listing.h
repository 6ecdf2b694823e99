// The bordered listing of a matrix: the listing as print destination, a rule
// line, the rows (each line begins with a blank), the rule line again, and the
// default destination restored.
#pragma once

extern "C" {
void zsmBorderedListing(void (*rows)(void* context), void* context);
}
