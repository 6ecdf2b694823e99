// Thread and performance settings of a procedure, threading overrides through
// macro variables, and the procedure random seed.
#pragma once
#include <cstdint>

struct ParsedStatement;

struct PerformSettings {
  const ParsedStatement* perform;  // the PERFORM statement used, or null
  int32_t cpuCount;                // CPUs to use
  int32_t hostCpuCount;            // at least 1
  uint8_t threads;                 // 0 or 1
  uint8_t detail[5];
};

extern "C" {
void zquerythreads(uint8_t* threads, int32_t* cpuCount);
void zperform(const ParsedStatement* statements, PerformSettings* settings);
// -1 no override, 0 threading forced off, 1 forced on.
int32_t ztestthread(const char* component, int32_t length);
// mode 0 validate, 1 validate and publish in SYSRANDOM, 2 publish in SYSRANEND.
void zranms(int64_t* seed, int32_t mode);
}
