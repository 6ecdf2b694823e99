// The Dru procedure: restores a stored model through the post-fit service and
// lists what the store holds.
#pragma once
#include <cstdint>

struct OskContext;
struct ParsedStatement;

// The step's state, the task's procedure anchor while the step runs.
struct DruContext {
  void* rootObject;            // the procedure's output-object block (first word)
  void* manager;
  OskContext* bridge;
  ParsedStatement* procedure;
  int32_t stepReturnCode;
  int32_t terminated;
};

void drumain(void* hostArguments);
