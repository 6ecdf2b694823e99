// Worker threads of the level collection and of the effect levels. The
// reading thread packs usable observations into rows of a buffer and hands
// full buffers to workers; each worker keeps its own trees, which are merged
// once every worker is idle. A worker that fails ends its thread and the work
// is redone on the reading thread.
#include <csetjmp>
#include <cstring>
#include <initializer_list>
#include <new>

#include "levelize_internal.h"
#include "qor/effects/levelize_threads.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

extern "C" {
// The callers here pass the CLASS variables' numbers in CLASS order, so index j in a context is
// CLASS variable j. One call makes the contexts for all workers, and zvrufmtContext then gives
// each worker its own. A null result or a nonzero status makes zlevrinit give up.
FormatContexts* zvrufmt(QorDataSet* ds, const int32_t* numbers, int32_t count, int32_t workers, int32_t* status,
                        int32_t option);
void zvruftrm(FormatContexts** pointer);
HostFormatBuffer* zvrufmtContext(FormatContexts* f, int32_t worker);
}

namespace {

// The code travels with the error event: HandOver and AwaitIdle read it back and turn kNoMemory
// into error 56 and any other code into 55.
const QorStatus kNoMemory = 0x803FC002u;
const QorStatus kWorkerFault = 0x803FC009u;
const int32_t kFormattedBlock = 50, kRawBlock = 25, kEffectBlock = 50;

// Rounds up to a multiple of eight, so that 10 gives 16 and 16 stays 16. Row slots and node fields
// are placed by it, which keeps the 8-byte fields at 8-byte offsets.
int32_t Round8(int32_t n) { return (n + 7) / 8 * 8; }
// A size of zero still asks for 8 bytes, so a null result means a failed allocation and not an
// empty array. The memory comes zeroed, and the cleanup relies on that: pointers that were not
// filled in yet read as null and are passed over.
void* Take(HKPool* pool, int64_t size) { return pool->ops->allocate(pool, size > 0 ? size : 8, HK_ALLOC_ZERO); }

// Offsets in a formatted-value node (after the tree header and the key).
struct FormattedNode {
  int64_t frequency;
  // Counts from 1 in reading order and includes observations that were dropped before they reached
  // a buffer, since the counter steps before the filters run.
  int64_t firstObservation;
  // The smallest raw value met among those that format to this text; a missing value ranks below
  // every number.
  double number;
  int32_t length;
  int32_t reserved;
  // Points just behind this struct, inside the same node, so the text goes away with the node's
  // pool and the merge has to copy it out.
  char* text;
};

HKEvent* NewEvent() {
  HKEventAttributes a{};
  return static_cast<HKEvent*>(hkEventCreate(Exported_HKHandle, &a, 0, 0));
}
// An event that was not created counts as not set. When the caller passes code, it receives the
// status the event was set with, which is how a worker's reason for failing reaches the reading
// thread.
bool IsSet(HKEvent* e, QorStatus* code = nullptr) { return e && e->ops->test(e, code) == 1; }

// Takes the kind as the hook received it, not the stored faultKind, which is one higher. Kinds 1
// to 9 give 43 to 51, kinds 11 to 13 give 52 to 54, and the rest, 0 and 10 among them, give 55.
int32_t ErrorCodeOfFault(int32_t k) {
  if (k >= 1 && k <= 9) return 42 + k;
  if (k == 11) return 52;
  if (k == 12) return 53;
  if (k == 13) return 54;
  return 55;
}

// Under these orders every observation has to be counted. Under the others a raw value that a
// worker has already seen adds nothing it needs, and LevelizeBuffer skips it.
bool FrequencyOrder(int32_t c) { return c == 'F' || c == 'X' || c == 'Y' || c == 'Z'; }

// A node from the block, a new block when it is full; null when no block is had.
char* NextNode(LevelizeThreads* t, int which, HKPool* pool, NodeBlock* block, int32_t nodeSize, int32_t capacity) {
  // The slot is handed out without advancing fill. The caller adds one only when a tree has taken
  // the node; after a duplicate or a skipped key the next call returns the same slot, which the
  // caller then overwrites. Advancing fill here would spend a slot on every repeated value.
  if (block->base && block->fill < block->capacity) return block->base + (int64_t)block->fill * nodeSize;
  // Workers count the injected failure down together.
  if (__atomic_load_n(&t->injectedNodeFailure[which], __ATOMIC_RELAXED) > 0 &&
      __atomic_sub_fetch(&t->injectedNodeFailure[which], 1, __ATOMIC_RELAXED) == 0)
    return nullptr;
  // A full block is simply left behind: its nodes are still linked into a tree, and its memory
  // goes when the pool is destroyed. So a pool may be destroyed only once its tree is no longer
  // walked.
  char* base = static_cast<char*>(pool->ops->allocate(pool, (int64_t)capacity * nodeSize, HK_ALLOC_ZERO));
  if (!base) return nullptr;
  block->base = base;
  block->fill = 0;
  block->capacity = capacity;
  return base;
}

LevelizeThreads* ThreadsOf(LevelizeWorker* w) { return w->threads; }

}  // namespace

extern "C" {

// The floating-point fault hook of a worker: records the kind and leaves
// through the worker's jump point.
int32_t ZLEVMathError(void* argument, int64_t kind) {
  LevelizeWorker* w = static_cast<LevelizeWorker*>(argument);
  // Stored one higher than the kind, so that 0 can mean no fault; kind 3 is kept as 4 and later
  // reported as 45.
  w->faultKind = (int32_t)kind + 1;
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  // Control resumes at the sigsetjmp in WorkerLoop and the frames between are dropped without
  // running destructors. The work functions therefore hold plain data only; a local object with a
  // destructor in LevelizeBuffer or TreeEffects would break that.
  self->ops->resumeAtJump(self, w->jump, w->faultKind);
  return 2;
}

}  // extern "C"

namespace {

// One buffer of observation rows into the worker's trees. 1 when a node block
// cannot be had.
int32_t LevelizeBuffer(LevelizeWorker* w) {
  LevelizeThreads* t = ThreadsOf(w);
  RowBuffer* b = w->buffer;
  LevelizeModel* m = b->model;
  const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
  const int32_t keyOffset = HKEAVL_NODE_HEADER_SIZE;
  // Every variable's formatted key takes the room of the widest format, so that the fields behind
  // it sit at one offset in all formatted nodes.
  const int32_t fmtKey = Round8(m->maxFormatWidth);
  // Pairs with the release store of the reading thread: the rows below this count are completely
  // written when the worker sees it.
  const int64_t rows = __atomic_load_n(&b->rowCount, __ATOMIC_ACQUIRE);
  for (int64_t r = 0; r < rows; r++) {
    const unsigned char* row = b->rows + r * b->rowSize;
    int64_t observation;
    std::memcpy(&observation, row, 8);
    int64_t d = 1;
    if (m->freqVar) {
      // A missing frequency or one below 1 counts as 0 and a fraction is cut off, so 2.7 counts as
      // 2. An observation with frequency 0 still brings its value into the trees; it just adds
      // nothing to the count.
      double f;
      std::memcpy(&f, row + 8, 8);
      d = (f != f || f < 1 || f > 9.223372036854776e18) ? 0 : (int64_t)f;
    }
    for (int32_t j = 0; j < m->classCount; j++) {
      LevelizeClassVar& v = m->classVars[j];
      if (!v.hostVar) continue;
      // The reading thread wrote one byte per row and CLASS variable; zero means that this
      // observation does not give the variable a level.
      if (b->filterBytes && !b->filterBytes[r * m->classCount + j]) continue;
      const unsigned char* slot = row + b->offsets[j];
      const bool character = v.hostVar->type == QOR_VAR_CHARACTER;
      const int32_t length = b->widths[j];
      double x = 0;
      if (!character) std::memcpy(&x, slot, 8);
      const bool missing = character ? vzatl(' ', slot, length) == 1 : x != x;
      // Without the keep-missing flag the reading thread has already dropped rows with a missing
      // value, except for variables where missing is a level or that are multimember. A missing
      // value that gets past this line becomes a level like any other.
      if (((keepMissing && !v.missingIsLevel) || v.multimemberMember) && missing) continue;
      // The raw value first: a value seen before needs no formatting.
      const char* key = reinterpret_cast<const char*>(slot);
      // Character variables can differ in length, but their raw keys all have the longest length.
      // The value is padded with blanks in the worker's own scratch buffer, because the key
      // comparison reads that full length.
      if (character) {
        std::memset(w->padded, ' ', (size_t)t->longestCharLength);
        std::memcpy(w->padded, slot, (size_t)length);
        key = w->padded;
      }
      HkeavlTree* raw = w->rawTrees[j];
      void* found = raw->ops->find(raw, key);
      // The value's text is in the formatted tree already, and rows reach a worker in rising
      // observation order, so the first appearance held there stands. The price is that, outside
      // the frequency orders, the frequency of a node covers only the rows that got past this
      // line.
      if (found && !FrequencyOrder(v.orderCode)) continue;
      HostFormatBuffer* fc = w->format;
      if (character) {
        fc->charValue = reinterpret_cast<const char*>(slot);
        fc->charLength = length;
      } else {
        fc->value = &x;
      }
      // An injected kind goes through the same hook as a real fault, and the call does not come
      // back here: the worker leaves by its jump point.
      if (t->injectedFaultKind[0] > 0) ZLEVMathError(w, t->injectedFaultKind[0] - 1);
      char text[512];
      const int32_t fw = v.formatWidth < (int32_t)sizeof text ? v.formatWidth : (int32_t)sizeof text;
      std::memset(text, ' ', sizeof text);
      // The text was filled with blanks beforehand, so output shorter than the format width is
      // blank-padded, and a value whose formatting fails is collected under the blank text.
      if (HKFormatToVRU(fc, j) == 0) {
        const int64_t n = fc->outputLength < fw ? fc->outputLength : fw;
        std::memcpy(text, fc->output, (size_t)n);
      }
      if (!found) {
        // Raw node behind the header: the key, an int32 level index in an 8-byte field, then the
        // formatted text. The index starts at -1 and is filled in by zlevIndexRawValues once the
        // levels have been ordered.
        const int32_t rawKey = character ? Round8(t->longestCharLength) : 8;
        char* node = NextNode(t, 0, w->rawPools[j], &w->rawBlocks[j], t->rawNodeSizes[j], kRawBlock);
        if (!node) return 1;
        std::memcpy(node + keyOffset, key, character ? (size_t)t->longestCharLength : 8);
        int32_t none = -1;
        std::memcpy(node + keyOffset + rawKey, &none, 4);
        if (t->retainRawTrees) {
          char* stored = node + keyOffset + rawKey + 8;
          std::memcpy(stored, text, (size_t)fw);
          // The stored text is what zlevIndexRawValues searches for among the level texts, so it
          // is left-justified here when the variable does not keep its leading blanks.
          if (!v.keepLeadingBlanks) wzstjls(stored, fw, 'l', nullptr, nullptr);
        }
        raw->ops->insert(raw, node);
        w->rawBlocks[j].fill++;
      }
      // Then the formatted value, blank-padded to the widest format.
      char* node = NextNode(t, 0, w->formattedPools[j], &w->formattedBlocks[j], t->formattedNodeSizes[j], kFormattedBlock);
      if (!node) return 1;
      std::memset(node + keyOffset, ' ', (size_t)fmtKey);
      std::memcpy(node + keyOffset, text, (size_t)fw);
      HkeavlTree* ft = w->formattedTrees[j];
      // The insert returns the node the tree holds for this key: the new one if the text was
      // unknown, otherwise the earlier one, whose fields are then updated while the new slot stays
      // free for reuse.
      char* held = static_cast<char*>(ft->ops->insert(ft, node));
      FormattedNode* fields = reinterpret_cast<FormattedNode*>(held + keyOffset + fmtKey);
      if (held == node) {
        w->formattedBlocks[j].fill++;
        fields->frequency = d;
        fields->firstObservation = observation;
        if (character) {
          fields->text = node + keyOffset + fmtKey + sizeof(FormattedNode);
          std::memcpy(fields->text, slot, (size_t)length);
          fields->length = length;
        } else {
          fields->number = x;
        }
      } else {
        // A text seen before adds its frequency and keeps the smallest raw value. With 3 held, 2
        // replaces it and 5 does not; a missing value replaces any number and is itself not
        // replaced by one. The first observation needs no update, as rows come in rising order
        // within a worker.
        fields->frequency += d;
        if (character) {
          if (wzstcom(reinterpret_cast<const char*>(slot), length, fields->text, fields->length) < 0)
            std::memcpy(fields->text, slot, (size_t)length);
        } else if (x != x || (fields->number == fields->number && x < fields->number)) {
          fields->number = x;
        }
      }
    }
  }
  return 0;
}

// One buffer of level rows into the worker's effect trees. 1 when a node
// block cannot be had.
int32_t TreeEffects(LevelizeWorker* w) {
  LevelizeThreads* t = ThreadsOf(w);
  RowBuffer* b = w->buffer;
  LevelizeModel* m = b->model;
  const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
  const int64_t rows = __atomic_load_n(&b->rowCount, __ATOMIC_ACQUIRE);
  for (int64_t r = 0; r < rows; r++) {
    // The buffer row holds level indexes in CLASS order. They are copied to an int32 array of the
    // worker, from which the key of each effect is picked.
    std::memcpy(w->levelRow, b->rows + r * b->rowSize, 4 * (size_t)m->classCount);
    if (t->injectedFaultKind[1] > 0) ZLEVMathError(w, t->injectedFaultKind[1] - 1);
    for (int32_t k = 0; k < t->effectCount; k++) {
      const LevelizeEffect& e = m->effects[t->effectIndex[k]];
      char* node = NextNode(t, 1, w->effectPools[k], &w->effectBlocks[k], t->keyNodeSizes[k], kEffectBlock);
      if (!node) return 1;
      int32_t* key = reinterpret_cast<int32_t*>(node + HKEAVL_NODE_HEADER_SIZE);
      bool negative = false;
      int32_t q = 0;
      // Nested variables come first and crossed ones after them. The keys are passed on in this
      // order by the merge, so the layout has to stay the same for every worker.
      for (int32_t i = 0; i < e.nestedCount; i++) key[q++] = w->levelRow[e.nested[i]];
      for (int32_t i = 0; i < e.crossedCount; i++) key[q++] = w->levelRow[e.crossed[i]];
      for (int32_t i = 0; i < q; i++) negative = negative || key[i] < 0;
      // A level of -1 takes the observation out of this effect only; its other effects still get
      // their keys. The node was not inserted and fill was not advanced, so the slot is used
      // again.
      if (keepMissing && negative) continue;
      HkeavlTree* tree = w->effectTrees[k];
      if (tree->ops->insert(tree, node) == node) w->effectBlocks[k].fill++;
    }
  }
  return 0;
}

// The loop of a worker thread, for the level collection and the effect levels.
int32_t WorkerLoop(LevelizeWorker* w, int32_t (*work)(LevelizeWorker*)) {
  // The worker sleeps until its work or its stop event is set. A set work event means that the
  // worker owns its buffer; clearing it gives the buffer back to the reading thread. On a failure
  // the error event is set and the thread ends, leaving rows of the buffer unprocessed.
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  if (!w->hookRegistration) w->hookRegistration = self->ops->registerMathHook(self, ZLEVMathError, w, 0);
  void* objects[2] = {w->work, w->stop};
  for (;;) {
    int32_t index = 0;
    const QorStatus st = self->ops->wait(self, 2, objects, &index, 0, 0);
    // Stop is tested before work, so a worker that finds both events set ends without starting on
    // another buffer.
    if (IsSet(w->stop)) break;
    if (st != 0 || !IsSet(w->work)) {
      if (st != 0) {
        w->error->ops->set(w->error, kWorkerFault);
        break;
      }
      continue;
    }
    sigjmp_buf* jump = static_cast<sigjmp_buf*>(w->jump);
    // The jump point is set anew for each buffer and has to be set in this frame, which is still
    // live while the work function runs. The second return, with a nonzero value, is the arrival
    // from ZLEVMathError; the 0 argument leaves the signal mask out of what is saved.
    if (sigsetjmp(*jump, 0) != 0) {
      w->error->ops->set(w->error, kWorkerFault);
      break;
    }
    // Cleared only after the jump point is set, so on the way back from a fault the kind is still
    // there for StopWorkers to read.
    w->faultKind = 0;
    if (work(w) != 0) {
      w->error->ops->set(w->error, kNoMemory);
      break;
    }
    // The buffer is emptied before it goes back: the reader may refill it as
    // soon as the work event is clear.
    __atomic_store_n(&w->buffer->rowCount, 0, __ATOMIC_RELEASE);
    w->work->ops->reset(w->work);
  }
  // The hook's argument is this worker's record, so the hook is taken off before the thread ends
  // and the record can be released.
  self->ops->removeMathHook(self, w->hookRegistration);
  w->hookRegistration = nullptr;
  if (IsSet(w->stop)) w->stop->ops->reset(w->stop);
  if (IsSet(w->work)) w->work->ops->reset(w->work);
  return 0;
}

int32_t ThProcessBuffer(void* argument) { return WorkerLoop(static_cast<LevelizeWorker*>(argument), LevelizeBuffer); }
int32_t ThProcessEffectsBuffer(void* argument) {
  return WorkerLoop(static_cast<LevelizeWorker*>(argument), TreeEffects);
}

// Stops every worker of the record and reports their failures.
void StopWorkers(LevelizeThreads* t, LevelizeModel* m) {
  // The log message is written once however many workers failed, while the status is raised for
  // each of them.
  bool reported = false;
  for (int32_t i = 0; i < t->workerCount; i++) {
    LevelizeWorker& w = t->workers[i];
    if (!w.thread) continue;
    w.stop->ops->set(w.stop, 0);
    w.thread->ops->signal(w.thread);
    // WorkerLoop does not set the exit event itself; the event was handed over in the thread's
    // start record. Until it is set the worker may still use its trees, its buffer and its events,
    // so nothing of it is destroyed before this wait ends.
    while (!IsSet(w.exit)) {
    }
    // The worker's fault kind is read once its thread has ended.
    if (t->errorCode > 1 && w.faultKind) t->errorCode = ErrorCodeOfFault(w.faultKind - 1);
    if (IsSet(w.error)) {
      if (!reported) xpmlog(174, 66);
      reported = true;
      qorLevRaiseStatus(m, 1012);
      w.error->ops->reset(w.error);
    }
    // The thread handle becomes null after the thread has ended, which lets StopWorkers run a
    // second time over the same records without touching this worker again.
    w.thread->ops->destroy(w.thread);
    w.thread = nullptr;
    for (HKEvent** e : {&w.work, &w.error, &w.exit, &w.stop}) {
      if (*e) (*e)->ops->destroy(*e);
      *e = nullptr;
    }
  }
  t->running = 0;
  // Codes 0 and 1 stand for no failure and for having given up on threads, and neither is reported
  // here. HandOver and AwaitIdle set 55 or 56, and a recorded fault kind may have narrowed that to
  // a code from 43 to 55 above.
  if (t->errorCode >= 43) {
    xpmlog(174, t->errorCode);
    qorLevRaiseStatus(m, 1012);
  }
}

// Starts the worker threads; false when one cannot be had.
bool StartWorkers(LevelizeThreads* t, HKThreadRoutine routine) {
  for (int32_t i = 0; i < t->workerCount; i++) {
    LevelizeWorker& w = t->workers[i];
    // The thread may run as soon as it is created, so the record has to be complete before that:
    // events, jump buffer and back pointer here, and trees and buffer by the caller before
    // StartWorkers.
    w.index = i;
    w.threads = t;
    w.work = NewEvent();
    w.error = NewEvent();
    w.exit = NewEvent();
    w.stop = NewEvent();
    w.jump = Take(t->pool, sizeof(sigjmp_buf));
    if (!w.work || !w.error || !w.exit || !w.stop || !w.jump) return false;
    HKThreadStart start{routine, &w, w.exit, 0x80000000u, 0};
    w.thread = static_cast<HKThread*>(hkThreadCreate(Exported_HKHandle, &start, 0, 0));
    if (!w.thread) return false;
    t->threadHandles[i] = w.thread;
  }
  t->started = 1;
  return true;
}

HkeavlTree* NewTree(LevelizeThreads* t, int32_t elements, int32_t kind, HKPool* pool) {
  // The key starts right behind the tree header and its length is counted in elements of its kind:
  // a format width in bytes, one double for a numeric raw value, or one int32 for each CLASS
  // variable of an effect.
  HkeavlKeyDescriptor d{elements, HKEAVL_NODE_HEADER_SIZE, kind, 1};
  return t->avl->ops->create(t->avl, &d, 0, nullptr, pool);
}

HKPool* NewNodePool() {
  uint32_t options[4] = {};
  return hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
}

void DestroyPool(HKPool*& p) {
  if (p) p->ops->destroy(p);
  p = nullptr;
}

void LoadTrees(LevelizeThreads* t) {
  void* word = nullptr;
  if (!t->avl) t->avl = static_cast<HkeavlExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeavl", 6, 0, &word));
}

// Hands the buffer in hand to its worker and finds a worker whose buffer is
// free; -1 when a worker failed (its error code is set).
int32_t HandOver(LevelizeThreads* t, int32_t current) {
  // Setting the work event gives the buffer away, and the reading thread must not write to it
  // afterwards. It then polls from worker 0 upwards for one that is not working, which may be the
  // same worker again, and goes on filling that worker's buffer. With every worker busy it keeps
  // polling, which holds the reading back to the pace of the workers.
  RowBuffer& b = t->buffers[current];
  b.handOvers++;
  LevelizeWorker& w = t->workers[current];
  w.work->ops->set(w.work, 0);
  for (;;) {
    for (int32_t i = 0; i < t->workerCount; i++) {
      QorStatus code = 0;
      // The error event is looked at before the work event because a failed worker also clears its
      // work event on the way out; a clear work event alone would look like a free buffer.
      if (IsSet(t->workers[i].error, &code)) {
        t->errorCode = code == kNoMemory ? 56 : 55;
        return -1;
      }
      if (!IsSet(t->workers[i].work)) {
        RowBuffer& free = t->buffers[i];
        // The worker is idle, so nobody else reads the count now and no ordering is needed; the
        // release store after the next row publishes it.
        __atomic_store_n(&free.rowCount, 0, __ATOMIC_RELAXED);
        free.writePosition = 0;
        return i;
      }
    }
  }
}

// Waits until every worker is idle; false when one failed.
bool AwaitIdle(LevelizeThreads* t) {
  for (int32_t i = 0; i < t->workerCount; i++) {
    for (;;) {
      QorStatus code = 0;
      if (IsSet(t->workers[i].error, &code)) {
        t->errorCode = code == kNoMemory ? 56 : 55;
        return false;
      }
      if (!IsSet(t->workers[i].work)) break;
    }
  }
  return true;
}

int64_t RowsPerBuffer(LevelizeThreads* t, int64_t perRow, QorDataSet* ds) {
  int64_t kb = 0;
  wmrlmem(&kb, 0, 0);
  // 256 times a kilobyte count is a quarter of that memory in bytes; if no amount is given, 1 GB
  // is assumed and B is 256 MB. R is what one row costs across the buffers of all workers, so B /
  // R rows per buffer fill that quarter.
  const int64_t B = 256 * (kb > 0 ? kb : 1024 * 1024);
  const int64_t R = (int64_t)t->workerCount * perRow;
  int64_t rows;
  // A size set by the caller is only cut down to what fits, and is at least 1. For an owned record
  // the size is worked out again on each call, and the value left from the last run is not used.
  if (t->rowsPerBuffer > 0 && !t->owned) {
    rows = t->rowsPerBuffer;
    if (rows * R > B) rows = B / R;
    return rows < 1 ? 1 : rows;
  }
  int64_t N = 0;
  if (ds) xoinfo(ds, QOR_INFO_OBS_COUNT, &N);
  // The aim is several hand-overs per worker. With 8 workers, 100000 observations give 100000 / 16
  // = 6250 rows and 400000 give 400000 / 32 = 12500; an unknown count gives 1000. The memory
  // limit, here a fifth of B, may lower this, but the result is at least 20.
  int64_t Q = N <= 0 ? 1000 : (N >= 200000 ? N / (4 * t->workerCount) : N / (2 * t->workerCount));
  rows = B / (5 * R);
  if (Q < rows) rows = Q;
  return rows < 20 ? 20 : rows;
}

}  // namespace

extern "C" {

void CleanupLThreads(LevelizeThreads* t, LevelizeModel* m, int32_t releaseAll);

// The count is set to 0 when zlevrinit gives up and when the collection fails, so this also tells
// whether the threaded path is still in use.
int32_t zlevThreadsHaveWorkers(const LevelizeThreads* t) { return t && t->workerCount > 0 ? 1 : 0; }

int32_t zlevrinit(LevelizeHandle* h, LevelizeReader* r) {
  LevelizeModel* m = h->model;
  // Every way out of the setup goes through here. What was built so far is released, the worker
  // count drops to 0, and useThreads is cleared so that later calls on this handle keep to the
  // reading thread. The cleanup runs before the count is cleared, because it walks the workers by
  // that count.
  auto giveUp = [h](LevelizeThreads* t) {
    if (t) {
      CleanupLThreads(t, h->model, 1);
      t->workerCount = 0;
      t->errorCode = 1;
    }
    h->useThreads = 0;
    return 0;
  };
  if (h->useThreads != 1 || m->classCount == 0) return giveUp(h->threads);
  // The workers format values by the variable's number in the data set, so a single CLASS variable
  // that is not in the data set rules threads out for the whole model.
  for (int32_t j = 0; j < m->classCount; j++)
    if (!m->classVars[j].hostVar || m->classVars[j].hostVar->number <= 0) return giveUp(h->threads);
  QorDataSet* ds = h->source ? h->source->dataSet : nullptr;
  if (!ds) return giveUp(h->threads);
  LevelizeThreads* t = h->threads;
  if (!t) {
    // Taken from the session pool and marked as owned; zlevReleaseWorkers frees an owned record,
    // while one supplied by the caller stays with the caller.
    t = static_cast<LevelizeThreads*>(vmalcp_handler(qorGcb()->sessionPool, sizeof(LevelizeThreads), 0x3006));
    t->owned = 1;
    h->threads = t;
  }
  t->errorCode = 0;
  t->retainRawTrees = t->ready = t->started = 0;
  r->threads = t;
  // An owned record asks for the number of processors each time and takes two workers for each; a
  // supplied record keeps its own count if it has one.
  if (t->owned || t->workerCount <= 0) {
    uint8_t on = 0;
    int32_t cpus = 0;
    zquerythreads(&on, &cpus);
    if (!on) return giveUp(t);
    t->workerCount = 2 * cpus;
    if (t->workerCount <= 0) return giveUp(t);
  }
  // The raw trees outlive the collection only if they are asked for or if an effect has CLASS
  // variables: the threaded effect levels find the level of each raw value in them instead of
  // formatting it again.
  t->retainRawTrees = t->forceRawTrees;
  for (int32_t e = 0; e < m->effectCount; e++)
    if (m->effects[e].classCount > 0) t->retainRawTrees = 1;
  uint32_t options[4] = {};
  t->pool = hkPoolCreate(Exported_HKHandle, options, 0, "Levelize pool");
  if (!t->pool) return giveUp(t);
  const int32_t nw = t->workerCount, nc = m->classCount;
  t->classCount = nc;
  t->threadHandles = static_cast<HKThread**>(Take(t->pool, sizeof(HKThread*) * (int64_t)nw));
  t->workers = static_cast<LevelizeWorker*>(Take(t->pool, sizeof(LevelizeWorker) * (int64_t)nw));
  t->buffers = static_cast<RowBuffer*>(Take(t->pool, sizeof(RowBuffer) * (int64_t)nw));
  t->filterFlags = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)nc));
  for (int32_t j = 0; j < nc; j++) {
    // A reference into the model: an order code that is not one of the known letters is replaced
    // there by the default, before the workers read it to decide whether they have to count.
    int32_t& code = m->classVars[j].orderCode;
    if (!(code == 'M' || code == 'F' || code == 'D' || code == 'X' || code == 'Y' || code == 'Z' || code == 'I'))
      code = m->defaultOrder;
  }
  // Row layout: the observation number, the frequency, one slot per CLASS variable.
  t->rowOffsets = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)nc));
  t->valueWidths = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)nc));
  t->formattedNodeSizes = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)nc));
  t->rawNodeSizes = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)nc));
  // Each slot is rounded up to 8 bytes. With a frequency, a character variable of length 10 and
  // then a numeric one, the offsets are 16 and 32 and the row takes 40 bytes; without the
  // frequency everything moves down by 8.
  int32_t at = m->freqVar ? 16 : 8;
  t->longestCharLength = 0;
  for (int32_t j = 0; j < nc; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    const bool character = d->type == QOR_VAR_CHARACTER;
    t->rowOffsets[j] = at;
    t->valueWidths[j] = character ? (int32_t)d->length : 8;
    at += Round8(t->valueWidths[j]);
    if (character && (int32_t)d->length > t->longestCharLength) t->longestCharLength = (int32_t)d->length;
  }
  t->rowSize = at;
  LoadTrees(t);
  if (!t->avl) return giveUp(t);
  const int32_t fmtKey = Round8(m->maxFormatWidth);
  for (int32_t j = 0; j < nc; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    const bool character = d->type == QOR_VAR_CHARACTER;
    // Key, fields, and for a character variable room for its raw text behind them. These sizes
    // have to agree with the offsets that LevelizeBuffer and the merge work out for themselves.
    t->formattedNodeSizes[j] = HKEAVL_NODE_HEADER_SIZE + fmtKey + (int32_t)sizeof(FormattedNode) +
                               Round8(character ? (int32_t)d->length : 0);
    t->rawNodeSizes[j] = HKEAVL_NODE_HEADER_SIZE + (character ? Round8(t->longestCharLength) : 8) + 8 + fmtKey;
  }
  for (int32_t i = 0; i < nw; i++) {
    LevelizeWorker& w = t->workers[i];
    w.formattedTrees = static_cast<HkeavlTree**>(Take(t->pool, sizeof(void*) * (int64_t)nc));
    w.rawTrees = static_cast<HkeavlTree**>(Take(t->pool, sizeof(void*) * (int64_t)nc));
    w.formattedPools = static_cast<HKPool**>(Take(t->pool, sizeof(void*) * (int64_t)nc));
    w.rawPools = static_cast<HKPool**>(Take(t->pool, sizeof(void*) * (int64_t)nc));
    w.formattedBlocks = static_cast<NodeBlock*>(Take(t->pool, sizeof(NodeBlock) * (int64_t)nc));
    w.rawBlocks = static_cast<NodeBlock*>(Take(t->pool, sizeof(NodeBlock) * (int64_t)nc));
    w.padded = static_cast<char*>(Take(t->pool, t->longestCharLength + 8));
    for (int32_t j = 0; j < nc; j++) {
      const bool character = m->classVars[j].hostVar->type == QOR_VAR_CHARACTER;
      // Each tree has a node pool of its own, used by one worker only while the threads run. The
      // merge can then drop a tree's nodes all at once by destroying its pool.
      w.formattedPools[j] = NewNodePool();
      w.rawPools[j] = NewNodePool();
      if (!w.formattedPools[j] || !w.rawPools[j]) return giveUp(t);
      w.formattedTrees[j] = NewTree(t, m->maxFormatWidth, HKEAVL_KEY_BYTES, t->pool);
      w.rawTrees[j] = character ? NewTree(t, t->longestCharLength, HKEAVL_KEY_BYTES, t->pool)
                                : NewTree(t, 1, HKEAVL_KEY_DOUBLES, t->pool);
      if (!w.formattedTrees[j] || !w.rawTrees[j]) return giveUp(t);
    }
  }
  if (t->retainRawTrees) {
    void* word = nullptr;
    t->aa = static_cast<HkeaaExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkeaa", 5, 0, &word));
    if (!t->aa) return giveUp(t);
  }
  // The filter bytes lie in an array of their own but count as part of the cost of a row when the
  // buffer size is worked out.
  const int64_t perRow = t->rowSize + (h->levelFilter ? nc : 0);
  t->rowsPerBuffer = RowsPerBuffer(t, perRow, ds);
  for (int32_t i = 0; i < nw; i++) {
    RowBuffer& b = t->buffers[i];
    b.capacity = t->rowsPerBuffer;
    b.workerIndex = i;
    b.rowSize = t->rowSize;
    b.nodeSizes = t->formattedNodeSizes;
    b.offsets = t->rowOffsets;
    b.widths = t->valueWidths;
    b.rows = static_cast<unsigned char*>(Take(t->pool, b.capacity * b.rowSize));
    if (h->levelFilter) b.filterBytes = static_cast<unsigned char*>(Take(t->pool, b.capacity * nc));
    b.model = m;
    b.reader = r;
    t->workers[i].buffer = &b;
    if (!b.rows) return giveUp(t);
  }
  int32_t* numbers = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)nc));
  for (int32_t j = 0; j < nc; j++) numbers[j] = m->classVars[j].hostVar->number;
  int32_t status = 0;
  t->formatContexts = zvrufmt(ds, numbers, nc, nw, &status, m->formatWidthOption);
  if (!t->formatContexts || status != 0) return giveUp(t);
  for (int32_t i = 0; i < nw; i++) t->workers[i].format = zvrufmtContext(t->formatContexts, i);
  // Comes last, when every worker has its trees, buffer and format context; from here on those
  // belong to the running threads.
  if (!StartWorkers(t, ThProcessBuffer)) return giveUp(t);
  t->ready = 1;
  return 1;
}

// The threaded reading loop of the level collection; false when a worker
// failed (the workers are then stopped and the collection starts again).
bool zlevaddThreaded(LevelizeReader* r, LevelizeModel* m) {
  LevelizeThreads* t = r->threads;
  r->serial = 0;
  t->observationCounter = 0;
  for (int32_t i = 0; i < t->workerCount; i++) {
    t->buffers[i].rowCount = 0;
    t->buffers[i].writePosition = 0;
  }
  t->running = 1;
  int32_t current = 0;
  const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
  bool failed = false;
  if (r->iterInit) r->iterInit(r, m);
  while (!failed && r->iterNext && r->iterNext(r, m)) {
    if (r->fetchValues) r->fetchValues(r, m);
    // Steps for every observation read, before any filter, so the numbers are positions in the
    // reading order and do not depend on how many rows are dropped or which worker gets them.
    t->observationCounter++;
    if (r->filter && r->filter(r, m) == 0) continue;
    if (!keepMissing) {
      bool skip = false;
      int32_t nu = 0, nb = 0;
      for (int32_t j = 0; j < m->classCount && !skip; j++) {
        const LevelizeClassVar& v = m->classVars[j];
        const bool character = v.hostVar->type == QOR_VAR_CHARACTER;
        const bool missing = character ? vzatl(' ', r->characterValues[nb].text, r->characterValues[nb].length) == 1
                                       : r->numericValues[nu] != r->numericValues[nu];
        // Numeric and character values lie packed in two separate arrays, so exactly one of the
        // two counters has to step for each CLASS variable, whether its value is missing or not.
        character ? nb++ : nu++;
        if (!v.missingIsLevel && !v.multimemberMember && missing) skip = true;
      }
      for (int32_t i = 0; i < m->contCount && !skip; i++) skip = r->contValues[i] != r->contValues[i];
      if (skip) continue;
    }
    RowBuffer& b = t->buffers[current];
    // The write position belongs to the reading thread alone; workers go by rowCount, which is
    // raised only after the row and its filter bytes are in place.
    const int64_t k = b.writePosition++;
    unsigned char* row = b.rows + k * b.rowSize;
    std::memcpy(row, &t->observationCounter, 8);
    if (m->freqVar) std::memcpy(row + 8, &r->frequency, 8);
    int32_t nu = 0, nb = 0;
    for (int32_t j = 0; j < m->classCount; j++) {
      if (m->classVars[j].hostVar->type == QOR_VAR_CHARACTER) {
        std::memcpy(row + t->rowOffsets[j], r->characterValues[nb].text, (size_t)t->valueWidths[j]);
        nb++;
      } else {
        std::memcpy(row + t->rowOffsets[j], &r->numericValues[nu], 8);
        nu++;
      }
      if (b.filterBytes) b.filterBytes[k * m->classCount + j] = r->levelizeFlags[j] ? 1 : 0;
    }
    for (int32_t i = 0; i < m->contCount; i++) {
      const double x = r->contValues[i];
      // Under the keep-missing flag a missing covariate can get this far; it must not enter the
      // range.
      if (x != x) continue;
      if (x < r->minima[i]) r->minima[i] = x;
      if (x > r->maxima[i]) r->maxima[i] = x;
    }
    __atomic_store_n(&b.rowCount, b.writePosition, __ATOMIC_RELEASE);
    if (b.writePosition >= b.capacity) {
      current = HandOver(t, current);
      if (current < 0) failed = true;
    }
  }
  // The buffer in hand may be partly filled or empty, and it is handed over either way: an empty
  // one costs its worker a loop over no rows. The merge may begin only when all workers are idle,
  // since it reads their trees without locks.
  if (!failed) {
    current = HandOver(t, current);
    failed = current < 0 || !AwaitIdle(t);
  }
  if (failed) {
    // The cleanup needs the worker count to find the threads and trees, so the count is cleared
    // only afterwards.
    CleanupLThreads(t, m, 1);
    t->retainRawTrees = 0;  // the workers have stopped: nothing reads it now
    t->workerCount = 0;
    return false;
  }
  // Merge: the raw values of every worker into the first worker's raw trees,
  // then every worker's formatted values into the reader's level trees.
  const int32_t keyOffset = HKEAVL_NODE_HEADER_SIZE;
  const int32_t fmtKey = Round8(m->maxFormatWidth);
  for (int32_t j = 0; j < m->classCount; j++) r->levelCounts[j] = 0;
  // After this the first worker's raw trees hold each distinct raw value once, whichever worker
  // met it, and these are the trees that stay for the lookups.
  if (t->retainRawTrees) {
    LevelizeWorker& first = t->workers[0];
    for (int32_t j = 0; j < m->classCount; j++)
      for (int32_t i = 1; i < t->workerCount; i++) {
        HkeavlTree* raw = t->workers[i].rawTrees[j];
        for (void* p = raw->ops->first(raw); p; p = raw->ops->next(raw, p)) {
          char* src = static_cast<char*>(p);
          if (first.rawTrees[j]->ops->find(first.rawTrees[j], src + keyOffset)) continue;
          char* node = NextNode(t, 0, first.rawPools[j], &first.rawBlocks[j], t->rawNodeSizes[j], kRawBlock);
          if (!node) continue;
          // Everything behind the header is copied: key, index field and text. The header is left
          // out because its contents belong to the tree the node came from.
          std::memcpy(node + keyOffset, src + keyOffset, (size_t)(t->rawNodeSizes[j] - keyOffset));
          first.rawTrees[j]->ops->insert(first.rawTrees[j], node);
          first.rawBlocks[j].fill++;
        }
        raw->ops->destroy(raw);
        t->workers[i].rawTrees[j] = nullptr;
        DestroyPool(t->workers[i].rawPools[j]);
      }
  }
  LevelNode* spare = nullptr;
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar& v = m->classVars[j];
    const bool character = v.hostVar->type == QOR_VAR_CHARACTER;
    for (int32_t i = 0; i < t->workerCount; i++) {
      HkeavlTree* ft = t->workers[i].formattedTrees[j];
      for (void* p = ft->ops->first(ft); p; p = ft->ops->next(ft, p)) {
        const char* src = static_cast<const char*>(p);
        const FormattedNode* fields = reinterpret_cast<const FormattedNode*>(src + keyOffset + fmtKey);
        // The candidate is allocated once and offered again and again until the level tree keeps
        // it; then spare becomes null and the next round allocates another. Repeated texts
        // therefore cost no memory.
        if (!spare) spare = static_cast<LevelNode*>(vmalcp_handler(r->pool, r->nodeSize, 0x3006));
        std::memcpy(spare->formattedText, src + keyOffset, (size_t)v.formatWidth);
        LevelNode* held =
            static_cast<LevelNode*>(ztrebdf(&r->levelTrees[j], spare, v.formatWidth, r->keyOffset, nullptr));
        if (held == spare) {
          held->frequency = fields->frequency;
          held->firstAppearance = fields->firstObservation;
          if (character) {
            // The text still lies in the worker's node, whose pool is destroyed below, so the
            // level node gets a copy from the reader's pool.
            held->text = static_cast<char*>(vmalcp_handler(r->pool, fields->length > 0 ? fields->length : 1, 0x3006));
            std::memcpy(held->text, fields->text, (size_t)fields->length);
            held->length = fields->length;
          } else {
            held->number = fields->number;
          }
          r->levelCounts[j]++;
          spare = nullptr;
        } else {
          // Sum, smallest observation and smallest raw value do not depend on the order of the
          // workers. If one worker has frequency 3 first seen at 40 and another has 5 first seen
          // at 12, the level ends with 8 and 12.
          held->frequency += fields->frequency;
          if (fields->firstObservation < held->firstAppearance) held->firstAppearance = fields->firstObservation;
          if (character) {
            if (wzstcom(fields->text, fields->length, held->text, held->length) < 0) {
              held->text = static_cast<char*>(vmalcp_handler(r->pool, fields->length, 0x3006));
              std::memcpy(held->text, fields->text, (size_t)fields->length);
              held->length = fields->length;
            }
          } else if (fields->number != fields->number ||
                     (held->number == held->number && fields->number < held->number)) {
            held->number = fields->number;
          }
        }
      }
      ft->ops->destroy(ft);
      t->workers[i].formattedTrees[j] = nullptr;
      DestroyPool(t->workers[i].formattedPools[j]);
    }
  }
  // Stops the workers and releases the working storage, but leaves the first worker's raw trees in
  // place if they are to be retained.
  CleanupLThreads(t, m, 0);
  return true;
}

void CleanupLThreads(LevelizeThreads* t, LevelizeModel* m, int32_t releaseAll) {
  if (!t) return;
  // The threads have to end before any tree, pool or buffer is destroyed, as a running worker may
  // be using them.
  if (t->running || t->started) StopWorkers(t, m);
  t->running = 0;
  const bool keepFirst = t->retainRawTrees && !releaseAll;
  for (int32_t i = 0; t->workers && i < t->workerCount; i++) {
    LevelizeWorker& w = t->workers[i];
    for (int32_t j = 0; j < t->classCount; j++) {
      // The arrays are tested as well as their entries: the setup may have stopped halfway, and
      // the records of effect workers have no formatted or raw arrays at all. Cleared entries let
      // the cleanup run again over the same records.
      if (w.formattedTrees && w.formattedTrees[j]) w.formattedTrees[j]->ops->destroy(w.formattedTrees[j]);
      if (w.formattedTrees) w.formattedTrees[j] = nullptr;
      if (w.formattedPools) DestroyPool(w.formattedPools[j]);
      if (i == 0 && keepFirst) continue;
      if (w.rawTrees && w.rawTrees[j]) w.rawTrees[j]->ops->destroy(w.rawTrees[j]);
      if (w.rawTrees) w.rawTrees[j] = nullptr;
      if (w.rawPools) DestroyPool(w.rawPools[j]);
    }
  }
  // Tells zlevIndexRawValues and ThreadInit that the first worker's raw trees are still there.
  if (keepFirst) t->rawTreesRetained = 1;
  t->started = 0;
  zvruftrm(&t->formatContexts);
  if (releaseAll || (!t->retainRawTrees && !t->forceRawTrees)) {
    if (t->workers && t->rawTreesRetained)
      for (int32_t j = 0; j < t->classCount; j++) {
        LevelizeWorker& w = t->workers[0];
        if (w.rawTrees && w.rawTrees[j]) w.rawTrees[j]->ops->destroy(w.rawTrees[j]);
        if (w.rawPools) DestroyPool(w.rawPools[j]);
      }
    if (t->avl) t->avl->ops->release(t->avl);
    if (t->aa) t->aa->ops->release(t->aa);
    t->avl = nullptr;
    t->aa = nullptr;
    // The worker, buffer and handle arrays were allocated in this pool and vanish with it, which
    // is why their pointers are cleared right after. The extensions are released before it, after
    // the trees they made.
    DestroyPool(t->pool);
    t->workers = nullptr;
    t->buffers = nullptr;
    t->threadHandles = nullptr;
    t->ready = 0;
    t->rawTreesRetained = 0;
  }
  t->classCount = releaseAll ? 0 : t->classCount;
}

// After the levels are ordered: every raw value of the first worker learns
// the index of its level, through an associative array of the level texts.
void zlevIndexRawValues(LevelizeThreads* t, LevelizeModel* m, int32_t j) {
  if (!t || !t->rawTreesRetained || !t->workers || !t->aa) return;
  LevelizeClassVar& v = m->classVars[j];
  int64_t kb = 0;
  wmrlmem(&kb, 0, 0);
  HkeaaOptions options{kb, v.levelCount};
  HkeaaArray* a = t->aa->ops->create(t->aa, &options);
  if (!a) return;
  // The position k in levelTexts is the value stored under each text. If the second level text is
  // "B", every raw value whose stored text is "B" gets index 1.
  for (int32_t k = 0; k < v.levelCount; k++) a->ops->insert(a, v.levelTexts[k], v.formatWidth, &k);
  const bool character = v.hostVar->type == QOR_VAR_CHARACTER;
  const int32_t rawKey = character ? Round8(t->longestCharLength) : 8;
  HkeavlTree* raw = t->workers[0].rawTrees[j];
  for (void* p = raw ? raw->ops->first(raw) : nullptr; p; p = raw->ops->next(raw, p)) {
    char* node = static_cast<char*>(p);
    int32_t index = -1;
    // A raw value whose text is not among the levels is marked with -1, so a later lookup treats
    // it like a value that was not seen.
    if (a->ops->find(a, node + HKEAVL_NODE_HEADER_SIZE + rawKey + 8, v.formatWidth, &index) != 0) index = -1;
    std::memcpy(node + HKEAVL_NODE_HEADER_SIZE + rawKey, &index, 4);
  }
  a->ops->destroy(a);
}

void zlevReleaseRetainedLookups(LevelizeHandle*) {}

// The level index of the raw value of CLASS variable j in the first worker's
// raw tree; -1 when it has none.
int32_t zlevRawLevel(LevelizeThreads* t, LevelizeModel* m, int32_t j, const void* value) {
  HkeavlTree* raw = t->workers[0].rawTrees[j];
  if (!raw) return -1;
  const char* key = static_cast<const char*>(value);
  const bool character = m->classVars[j].hostVar->type == QOR_VAR_CHARACTER;
  LevelizeWorker& first = t->workers[0];
  // A character value has to be padded just as LevelizeBuffer padded it, or the key would not
  // match. The padding goes into the holder's single scratch buffer, so only one thread at a time
  // may look values up.
  if (character) {
    const LevelizeCharValue* c = static_cast<const LevelizeCharValue*>(value);
    std::memset(first.padded, ' ', (size_t)t->longestCharLength);
    std::memcpy(first.padded, c->text, (size_t)c->length);
    key = first.padded;
  }
  const char* node = static_cast<const char*>(raw->ops->find(raw, key));
  if (!node) return -1;
  int32_t index;
  std::memcpy(&index, node + HKEAVL_NODE_HEADER_SIZE + (character ? Round8(t->longestCharLength) : 8), 4);
  return index;
}

int32_t ThreadInit(LevelizeHandle* h) {
  LevelizeThreads* t = h->threads;
  LevelizeModel* m = h->model;
  // Needs the raw trees left by the collection: without them there is no level to be had for a raw
  // value, and the caller is told 0, meaning no threads.
  if (!t || h->useThreads != 1 || m->classCount == 0 || !t->rawTreesRetained || !t->workers) return 0;
  int32_t E = 0;
  for (int32_t e = 0; e < m->effectCount; e++) E += m->effects[e].classCount > 0 ? 1 : 0;
  if (E == 0) return 0;
  // The level-collection workers have been stopped by their cleanup: the
  // effect levels always start workers of their own.
  uint8_t on = 0;
  int32_t cpus = 0;
  zquerythreads(&on, &cpus);
  const int32_t nw = t->owned || t->workerCount <= 0 ? 2 * cpus : t->workerCount;
  if (!on || nw <= 0) return 0;
  // The first worker's raw trees stay where they are; the effect workers use
  // records of their own.
  LevelizeWorker* rawHolder = t->workers;
  // One record more than there are workers: the extra one at the end keeps the raw trees where no
  // effect worker touches them, and the lookups read it from there.
  LevelizeWorker* workers = static_cast<LevelizeWorker*>(Take(t->pool, sizeof(LevelizeWorker) * (int64_t)(nw + 1)));
  workers[nw] = rawHolder[0];  // kept for the lookups
  t->workers = workers;
  t->workerCount = nw;
  t->effectCount = E;
  t->effectIndex = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)E));
  t->keyNodeSizes = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)E));
  t->threadHandles = static_cast<HKThread**>(Take(t->pool, sizeof(HKThread*) * (int64_t)nw));
  t->buffers = static_cast<RowBuffer*>(Take(t->pool, sizeof(RowBuffer) * (int64_t)nw));
  int32_t k = 0;
  for (int32_t e = 0; e < m->effectCount; e++)
    if (m->effects[e].classCount > 0) {
      t->effectIndex[k] = e;
      // The key is one int32 for each CLASS variable, rounded up: three variables take 12 bytes
      // and get 16.
      t->keyNodeSizes[k] = HKEAVL_NODE_HEADER_SIZE + Round8(4 * m->effects[e].classCount);
      k++;
    }
  for (int32_t i = 0; i < nw; i++) {
    LevelizeWorker& w = workers[i];
    w.effectTrees = static_cast<HkeavlTree**>(Take(t->pool, sizeof(void*) * (int64_t)E));
    w.effectPools = static_cast<HKPool**>(Take(t->pool, sizeof(void*) * (int64_t)E));
    w.effectBlocks = static_cast<NodeBlock*>(Take(t->pool, sizeof(NodeBlock) * (int64_t)E));
    w.levelRow = static_cast<int32_t*>(Take(t->pool, 4 * (int64_t)m->classCount));
    for (int32_t q = 0; q < E; q++) {
      w.effectPools[q] = NewNodePool();
      if (!w.effectPools[q]) {
        CleanupEThreads(h);
        return 0;
      }
      w.effectTrees[q] = NewTree(t, m->effects[t->effectIndex[q]].classCount, HKEAVL_KEY_INT32, t->pool);
      if (!w.effectTrees[q]) {
        CleanupEThreads(h);
        return 0;
      }
    }
  }
  t->numericValues = static_cast<double*>(Take(t->pool, 8 * (int64_t)m->classCount));
  t->characterValues = static_cast<LevelizeCharValue*>(Take(t->pool, sizeof(LevelizeCharValue) * (int64_t)m->classCount));
  int32_t nb = 0;
  for (int32_t j = 0; j < m->classCount; j++)
    if (m->classVars[j].hostVar->type == QOR_VAR_CHARACTER) {
      // Character values are packed in their own order, so the n-th entry belongs to the n-th
      // character variable and not to CLASS variable n.
      t->characterValues[nb].length = (int32_t)m->classVars[j].hostVar->length;
      t->characterValues[nb].text = static_cast<char*>(Take(t->pool, t->characterValues[nb].length + 1));
      nb++;
    }
  t->rowSize = Round8(4 * m->classCount);
  int64_t rows = t->rowsPerBuffer > 0 ? t->rowsPerBuffer : 1000;
  int64_t kb = 0;
  wmrlmem(&kb, 0, 0);
  // 102 bytes for each kilobyte is about a tenth of the memory, shared by all buffers. With 8
  // workers, 24-byte rows and 1000 kilobytes, 1000 rows would take 192000 bytes, so the count
  // drops to 102000 / 192 = 531.
  if (kb > 0 && nw * (int64_t)t->rowSize * rows > 102 * kb) rows = 102 * kb / (nw * (int64_t)t->rowSize);
  if (rows < 1) rows = 1;
  for (int32_t i = 0; i < nw; i++) {
    RowBuffer& b = t->buffers[i];
    b.capacity = rows;
    b.workerIndex = i;
    b.rowSize = t->rowSize;
    b.nodeSizes = t->keyNodeSizes;
    b.model = m;
    b.effectWork = 1;
    b.rows = static_cast<unsigned char*>(Take(t->pool, rows * t->rowSize));
    workers[i].buffer = &b;
  }
  if (!StartWorkers(t, ThProcessEffectsBuffer)) {
    CleanupEThreads(h);
    return 0;
  }
  t->effectWorkersCreated = 1;
  t->ready = 1;
  return 1;
}

void CleanupEThreads(LevelizeHandle* h) {
  LevelizeThreads* t = h ? h->threads : nullptr;
  // Once the effect workers are gone the flag is 0 and a further call does nothing, so
  // zlevReleaseWorkers can call this even after zlevEffectLevelsThreaded has cleaned up.
  if (!t || !t->effectWorkersCreated) return;
  StopWorkers(t, h->model);
  for (int32_t i = 0; i < t->workerCount; i++) {
    LevelizeWorker& w = t->workers[i];
    for (int32_t q = 0; q < t->effectCount; q++) {
      if (w.effectTrees && w.effectTrees[q]) w.effectTrees[q]->ops->destroy(w.effectTrees[q]);
      if (w.effectTrees) w.effectTrees[q] = nullptr;
      if (w.effectPools) DestroyPool(w.effectPools[q]);
    }
  }
  // The raw-tree holder goes back to the first place.
  t->workers[0] = t->workers[t->workerCount];
  t->effectWorkersCreated = 0;
  t->effectCount = 0;
  t->ready = 0;
}

// The threaded branch of the effect levels: 0 when it finished, 1 when a
// worker failed (the caller then finds the levels serially).
int32_t zlevEffectLevelsThreaded(LevelizeHandle* h, void* trees, double* responses, double* weight,
                                 double* frequency) {
  LevelizeThreads* t = h->threads;
  LevelizeModel* m = h->model;
  const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
  const bool zeroAllowed = (m->flags2 & QOR_LEV2_ZERO_WEIGHTS_ALLOWED) != 0;
  t->errorCode = 0;
  t->observationCounter = 0;
  for (int32_t i = 0; i < t->workerCount; i++) {
    t->buffers[i].rowCount = 0;
    t->buffers[i].writePosition = 0;
  }
  t->running = 1;
  int32_t current = 0;
  bool failed = false;
  const LevelizeWorker& holder = t->workers[t->workerCount];
  // zlevRawLevel reads the raw trees from the first worker of the record it is given. This copy
  // points its workers at the holder, so the lookup finds the raw trees while the real record goes
  // on serving the effect workers.
  LevelizeThreads lookup = *t;
  lookup.workers = const_cast<LevelizeWorker*>(&holder);
  bool anyConstructed = false;
  for (int32_t e = 0; e < m->effectCount; e++) anyConstructed = anyConstructed || m->effects[e].eftCount > 0;
  if (h->iterInit) h->iterInit(h);
  while (!failed && h->iterNext && h->iterNext(h)) {
    h->fetchValues(h, "zubywf", h->contValues, t->numericValues, t->characterValues, responses, weight, frequency);
    t->observationCounter++;
    uint32_t status = 0;
    if (responses && h->responseCount > 0 && wzmisn(responses, h->responseCount)) status |= ZLEV_OBS_RESPONSE;
    // A missing or negative weight makes the observation unusable; a weight of zero does so only
    // when the model does not allow it. Frequencies are held to the same rule.
    auto unusable = [zeroAllowed](double w) { return w != w || (zeroAllowed ? w < 0 : w <= 0); };
    if (h->weightVars && weight && unusable(*weight)) status |= ZLEV_OBS_WEIGHT;
    if (h->freqVar && frequency && unusable(*frequency)) status |= ZLEV_OBS_WEIGHT;
    if (!status)
      for (int32_t i = 0; i < m->contCount; i++)
        if (h->contValues[i] != h->contValues[i]) status |= ZLEV_OBS_UNUSABLE;
    // With the keep-missing flag the observation goes on, because the test of the constructed
    // effects below may still take the unusable mark back.
    if (status && !keepMissing) continue;
    bool filtered = false;
    if (m->classCount > 0 && h->levelFilter) {
      h->levelFilter(t->filterFlags, m->levelFilterContext, t->filterFlags, m);
      filtered = true;
    }
    int32_t nu = 0, nb = 0;
    for (int32_t j = 0; j < m->classCount; j++) {
      const bool character = m->classVars[j].hostVar->type == QOR_VAR_CHARACTER;
      const void* value = character ? static_cast<const void*>(&t->characterValues[nb++])
                                    : static_cast<const void*>(&t->numericValues[nu++]);
      const int32_t level = zlevRawLevel(&lookup, m, j, value);
      if (level >= 0) {
        h->levels[j] = level;
        continue;
      }
      // A variable that the filter switched off for this observation needs no level, so its
      // absence does not count against the observation.
      if (filtered && t->filterFlags[j] == 0) continue;
      status |= ZLEV_OBS_UNUSABLE;
      h->levels[j] = -1;
      // Only constructed effects can rescue the observation, so without them it is lost at the
      // first unknown level and the other variables need no lookup.
      if (!anyConstructed) break;
    }
    // The mark is taken back when every constructed effect accepts the observation and none of its
    // CLASS variables has level -1. Just the two bits named below are cleared, so other reasons
    // for dropping the observation remain.
    if (anyConstructed && (status & ZLEV_OBS_UNUSABLE)) {
      bool pass = true;
      for (int32_t e = 0; e < m->effectCount && pass; e++) {
        if (m->effects[e].eftCount == 0) continue;
        uint32_t probe = 0;
        pass = zlevCheckEftEXMISS(&probe, h, m, e) == 1;
        for (int32_t i = 0; i < m->effects[e].classCount && pass; i++) pass = h->levels[m->effects[e].classVars[i]] != -1;
      }
      if (pass) status &= ~(uint32_t)(ZLEV_OBS_UNUSABLE | ZLEV_OBS_KEPT_EMPTY);
    }
    if (status != 0) continue;
    RowBuffer& b = t->buffers[current];
    // The row is the level indexes alone. Lookup and filtering have been done on the reading
    // thread, and the workers only build and collect the effect keys.
    std::memcpy(b.rows + b.writePosition * b.rowSize, h->levels, 4 * (size_t)m->classCount);
    b.writePosition++;
    __atomic_store_n(&b.rowCount, b.writePosition, __ATOMIC_RELEASE);
    if (b.writePosition >= b.capacity) {
      current = HandOver(t, current);
      failed = current < 0;
    }
  }
  if (!failed) {
    current = HandOver(t, current);
    failed = current < 0 || !AwaitIdle(t);
  }
  if (failed) {
    CleanupEThreads(h);
    return 1;
  }
  for (int32_t q = 0; q < t->effectCount; q++) {
    const int32_t e = t->effectIndex[q];
    for (int32_t i = 0; i < t->workerCount; i++) {
      // Several workers can hold the same key, each having met it in its own rows, so one key may
      // be passed on more than once here.
      HkeavlTree* tree = t->workers[i].effectTrees[q];
      for (void* p = tree->ops->first(tree); p; p = tree->ops->next(tree, p))
        zlevInsertEffectKey(trees, m, e, reinterpret_cast<const int32_t*>(static_cast<char*>(p) + HKEAVL_NODE_HEADER_SIZE));
      tree->ops->destroy(tree);
      t->workers[i].effectTrees[q] = nullptr;
      DestroyPool(t->workers[i].effectPools[q]);
    }
  }
  CleanupEThreads(h);
  return 0;
}

void zlevReleaseWorkers(LevelizeHandle* h) {
  LevelizeThreads* t = h->threads;
  if (!t) return;
  t->forceRawTrees = 0;
  // Threads still running from a loop that was left early are stopped first, before the records
  // they use are taken apart.
  if (t->running) StopWorkers(t, h->model);
  // The effect cleanup comes before the level cleanup: it puts the raw-tree holder back in the
  // first place, where CleanupLThreads looks for the raw trees, and it needs records that the
  // level cleanup destroys with the pool.
  CleanupEThreads(h);
  CleanupLThreads(t, h->model, 1);
  if (t->owned) {
    vmfree_handler(qorGcb()->sessionPool, t, -1, 4);
    h->threads = nullptr;
  }
}

}  // extern "C"
