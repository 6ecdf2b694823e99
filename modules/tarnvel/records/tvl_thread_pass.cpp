// The frame of every threaded pass over the subjects.
#include <cstring>

#include "state/tvl_stages.h"
#include "qor/hk_handle.h"
#include "qor/linalg/crossproduct_threads.h"
#include "records/tvl_subject_records.h"
#include "state/tvl_state.h"

// Frames a pass over the subjects: tvlthri clears the job record before it points the job at the
// thread buffers, so the order matters, and tvlthrf drops what the threads held. Both accept a
// state without thread buffers.
extern "C" void tvlthri(TvlProcState* s, ZcthreadJob* job, int32_t keepSubSubject) {
  TvlThreadBuffers* t = s->threads;
  std::memset(job, 0, sizeof *job);
  if (t) {
    job->bufferCount = t->count;
    job->buffers = t->jobBuffers;
    t->passCounters[0] = t->passCounters[1] = 0;
    t->passWord = 0;
  }
  s->currentSubject = 0;
  s->subjectOrdinal = 0;
  if (!keepSubSubject && s->subjectInfo) {
    s->subjectInfo->savedProcessingIndex = s->subjectInfo->processingIndex;
    s->subjectInfo->processingIndex = -1;
  }
  if (s->symbolN) *s->symbolN = 0;
}

extern "C" void tvlthrf(TvlProcState* s) {
  TvlThreadBuffers* t = s->threads;
  if (!t) return;
  for (int32_t i = 0; i < t->count && t->records; i++) {
    TvlThreadBuffer& r = t->records[i];
    // Nulling the pool after its destruction lets a second call pass over it; the buffer pointers
    // are just cleared, not freed singly.
    if (r.pool) r.pool->ops->destroy(r.pool);
    r.pool = nullptr;
    for (void*& b : r.buffers) b = nullptr;
  }
  t->busy = 0;
  t->currentIndex = -1;
}
