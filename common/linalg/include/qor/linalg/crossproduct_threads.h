// A fill-and-process pipeline over a fixed set of buffers: the calling thread
// fills buffers, one host worker thread per buffer processes them, and each
// worker runs a finish callback when the data are exhausted.
#pragma once
#include <cstdint>

struct ZcthreadJob {
  int32_t bufferCount;  // buffers and worker threads
  void** buffers;       // none may be null
  // Calling thread: status 0 filled and more follow, -1 last buffer, other = abort.
  void (*fill)(void* buffer, int32_t* status);
  int32_t (*process)(void* buffer);  // worker: 0 for success
  void (*finish)(void* buffer);      // worker, once at a normal end; may be null
  void* endPointer;                  // set to null by every run that gets going
  int64_t workerTime;                // microseconds added by each run
};

// Results: 0 done; 1 refused (no buffers, a null buffer); 43..51 first failing
// worker status 1..9 (+42); 52..54 status 11..13; 55 other failures; 56 the
// run could not be set up. 43 and above are message numbers of catalog 174.
enum : int32_t {
  ZCT_OK = 0,
  ZCT_REFUSED = 1,
  ZCT_PROCESS_FAILED = 43,
  ZCT_FAILED = 55,
  ZCT_NO_RESOURCES = 56,
};

extern "C" {
int32_t zcthread(ZcthreadJob* job);
int32_t ThZCT_ProcessBuffer(void* slot);
int32_t ZCTHREADHKMathError(void* slot, int64_t code);
}
