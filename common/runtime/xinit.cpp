// xinit: the step's print, log and message destinations and the DEBUG flags.
#include <cstring>

#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"

StepOutputContext* qorStepOutput() {
  Gcb* g = qorGcb();
  return g && g->task ? g->task->output : nullptr;
}

// Upper-case search: true when the (already upper-cased) text holds word.
static bool containsWord(const char* text, int64_t length, const char* word) {
  int64_t n = (int64_t)std::strlen(word);
  for (int64_t i = 0; i + n <= length; i++)
    if (std::memcmp(text + i, word, (size_t)n) == 0) return true;
  return false;
}

extern "C" void xinit(void*) {
  Gcb* g = qorGcb();
  QorTaskRecord* task = g->task;
  StepOutputContext* ctx =
      static_cast<StepOutputContext*>(vmalcp_handler(g->sessionPool, sizeof(StepOutputContext), 0x3006));
  if (!ctx) {
    // The step cannot run without its context.
    qorOutOfMemory();
  }
  task->output = ctx;
  xpopen(task);
  xpoutl(task, &ctx->printLine);
  ctx->printLineSize = xpprnl(0);
  ctx->logLineSize = xplogl(0);
  ctx->messageLineSize = xpmsgl(0);
  xpselec(nullptr, -2);

  int64_t length = 0;
  const char* debug = xoptcgt("DEBUG", &length);
  if (!debug || length <= 0) return;
  bool blank = true;
  for (int64_t i = 0; i < length; i++)
    if (debug[i] != ' ') blank = false;
  if (blank) return;

  char local[200];
  char* copy = local;
  if (length > (int64_t)sizeof local) {
    copy = static_cast<char*>(vmalcp_handler(g->sessionPool, length, 0x3006));
    if (!copy) qorOutOfMemory();
  }
  wztxxlt(2, debug, copy, (int32_t)length);
  ctx->syntaxDebug = containsWord(copy, length, "SYN") ? 1 : 0;
  ctx->semanticsDebug = containsWord(copy, length, "SEM") ? 1 : 0;
  if (copy != local) vmfree_handler(g->sessionPool, copy, 0, 4);
}
