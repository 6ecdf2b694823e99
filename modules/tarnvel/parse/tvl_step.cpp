/*
 * Gives the step its shared helpers: zeroed pool memory, a return code that only rises, a stop
 * that ends the step with it, and reads of the parsed statements. Statement searches start at the
 * step output context's first statement and follow the next links, so without a context they find
 * nothing. An absent option or a position out of range reads as 0, not as an error.
 */
#include "state/tvl_step.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "state/tvl_state.h"

void* tvlStepAlloc(int64_t size) {
  if (size < 1) size = 1;
  void* p = vmalcp_handler(qorGcb()->sessionPool, size, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)size);
  return p;
}

void tvlRaise(TvlProcState* s, int32_t code) {
  if (s && code > s->returnCode) s->returnCode = code;
}

void tvlStop(TvlProcState* s, int32_t code) {
  tvlRaise(s, code);
  xexit(s ? s->returnCode : code, 0);
}

int32_t tvlGroupCode(const TvlProcState* s, int32_t withoutBy) {
  if (!s || s->byVarCount == 0) return withoutBy;
  return withoutBy - 900;
}

const char* tvlDistributionName(int32_t dist, char* buffer, int64_t size) {
  if (size <= 0) return buffer;
  // The distributions' labels are catalog entries 111 to 126, in code order.
  int64_t n = dist >= 1 && dist <= 16 ? xpmstr(buffer, size, 839, 110 + dist, 1.0) : xpmstr(buffer, size, 839, 127);
  // Clamped so that the terminating null fits: a length of 30 in a buffer of 20 becomes 19.
  n = n < 0 ? 0 : n < size ? n : size - 1;
  buffer[n] = 0;
  if (dist == 10) std::snprintf(buffer, (size_t)size, "t");
  // Lower case as in a sentence, but for the names of persons.
  for (char* c = buffer; *c; ++c) {
    bool person = false;
    for (const char* name : {"Gaussian", "Poisson", "Weibull"})
      if (std::strncmp(c, name, std::strlen(name)) == 0) person = true;
    // The skip ends on the name's last character, and the loop's own step then moves past it.
    if (person) {
      while (c[1] && c[1] != ' ') ++c;
      continue;
    }
    if (*c >= 'A' && *c <= 'Z') *c = (char)(*c - 'A' + 'a');
  }
  return buffer;
}

double tvlItem(const ParsedStatement* s, int k, int32_t i) {
  const OptionSlot* o = qorStatementSlot(s, k);
  if (!o || !o->present || !o->isList || i < 0 || i >= o->list.count) return 0;
  if (o->present == QOR_LIST_NUMBERS) return static_cast<const double*>(o->items)[i];
  return static_cast<const int32_t*>(o->items)[i];
}

ParsedStatement* tvlFirstStatement() {
  StepOutputContext* out = qorStepOutput();
  return out ? static_cast<ParsedStatement*>(out->firstStatement) : nullptr;
}

int32_t tvlfst(const char* name, ParsedStatement** statement) {
  size_t n = std::strlen(name);
  int32_t count = 0;
  for (ParsedStatement* s = tvlFirstStatement(); s; s = s->next)
    if (std::strncmp(s->keyword, name, n) == 0) {
      count++;
      // The name is matched as a prefix and the last match wins; without a match the caller's
      // pointer is left untouched.
      if (statement) *statement = s;
    }
  return count;
}

void tvlfil(int32_t value, int32_t* array, int64_t n) {
  for (int64_t i = 0; array && i < n; i++) array[i] = value;
}
