// The thread-puddle extension "hkepdl": a fixed set of worker threads that run
// a routine once per queued item, and tell when every queued item is done.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/extensions.h"
#include "threads/thread_ops.h"

namespace qor::host {

namespace {

// Extensions and puddles not yet released or destroyed.
std::atomic<int64_t> gLivePuddleObjects{0};

// Workers beyond this are not started, whatever the creation record asks.
constexpr int64_t kMaxPuddleThreads = 256;

struct PuddleItem {
  void* item;
  void* context;
};

// What the puddle knows of one of its workers (guarded by the puddle lock).
struct PuddleWorker {
  HKThread* context = nullptr;
  bool running = false;          // inside an item's routine
  bool interruptedByCancel = false;
};

struct HostPuddle : HKPuddle {
  HKPuddleRoutine routine = nullptr;
  std::mutex lock;
  std::condition_variable work;  // items queued or stopping
  std::condition_variable idle;  // pending reached 0
  std::deque<PuddleItem> queue;
  int64_t pending = 0;  // queued plus running
  bool stopping = false;
  std::vector<HKEvent*> idleEvents;
  std::vector<std::thread> workers;
  std::vector<PuddleWorker> workerStates;  // one per worker, sized before they start
  int64_t reports[2] = {0, 0};  // last wait-all, last cancel
  int64_t outstanding = 0;      // items a wait-all ended by an interrupt left running or queued
};

void setIdleEventsLocked(HostPuddle* p) {
  for (HKEvent* e : p->idleEvents) e->ops->set(e, 0);
  p->idleEvents.clear();
}

void workerLoop(HostPuddle* p, size_t slot) {
  HKThread* ctx = createHostContext();
  bindCurrentThread(ctx);
  std::unique_lock<std::mutex> g(p->lock);
  PuddleWorker& me = p->workerStates[slot];
  me.context = ctx;
  for (;;) {
    p->work.wait(g, [p] { return p->stopping || !p->queue.empty(); });
    if (p->queue.empty()) break;  // stopping with nothing left
    PuddleItem it = p->queue.front();
    p->queue.pop_front();
    me.running = true;
    g.unlock();
    p->routine(it.context ? it.context : static_cast<void*>(p), it.item);
    g.lock();
    me.running = false;
    // A cancel interrupted this item: the flag must not reach the next one.
    if (me.interruptedByCancel) {
      ctx->ops->interrupt(ctx, 1, 0);
      me.interruptedByCancel = false;
    }
    if (--p->pending == 0) {
      setIdleEventsLocked(p);
      p->idle.notify_all();
    }
  }
  me.context = nullptr;
  g.unlock();
  freeHostContext(ctx);
}

QorStatus puddleEnqueue(HKPuddle* hp, void* item, int64_t, int64_t, int64_t, void* context) {
  HostPuddle* p = static_cast<HostPuddle*>(hp);
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->stopping || p->workers.empty()) return QOR_ST_INVALID_ARG;
    p->queue.push_back({item, context});
    ++p->pending;
  }
  p->work.notify_one();
  return 0;
}

QorStatus puddleSignalWhenIdle(HKPuddle* hp, HKEvent* event) {
  if (!event) return QOR_ST_INVALID_ARG;
  HostPuddle* p = static_cast<HostPuddle*>(hp);
  std::lock_guard<std::mutex> g(p->lock);
  if (p->pending == 0) return event->ops->set(event, 0);
  p->idleEvents.push_back(event);
  return 0;
}

// The waiter may destroy its event after this: forget any still registered.
QorStatus puddleEndOfWait(HKPuddle* hp) {
  HostPuddle* p = static_cast<HostPuddle*>(hp);
  std::lock_guard<std::mutex> g(p->lock);
  p->idleEvents.clear();
  return 0;
}

QorStatus puddleWaitAll(HKPuddle* hp, int64_t, uint32_t flags) {
  HostPuddle* p = static_cast<HostPuddle*>(hp);
  HKThread* self = (flags & HK_PUDDLE_INTERRUPTIBLE) ? currentThreadContext() : nullptr;
  std::unique_lock<std::mutex> g(p->lock);
  p->reports[1] = 0;
  for (;;) {
    if (p->pending == 0) {
      p->reports[0] = 0;
      p->outstanding = 0;
      return 0;
    }
    if (self && hkThreadInterrupted(self)) {
      p->reports[0] = p->pending;
      p->outstanding = p->pending;
      return QOR_ST_INTERRUPTED;
    }
    // An interrupt does not signal the puddle: look at the flag every millisecond.
    if (self) p->idle.wait_for(g, std::chrono::milliseconds(1));
    else p->idle.wait(g);
  }
}

QorStatus puddleCancel(HKPuddle* hp, int64_t, uint32_t flags) {
  HostPuddle* p = static_cast<HostPuddle*>(hp);
  std::unique_lock<std::mutex> g(p->lock);
  p->pending -= (int64_t)p->queue.size();
  p->queue.clear();
  if ((flags & HK_PUDDLE_CANCEL_INTERRUPT) == HK_PUDDLE_CANCEL_INTERRUPT) {
    for (PuddleWorker& w : p->workerStates)
      if (w.running && w.context) {
        w.interruptedByCancel = true;
        w.context->ops->interrupt(w.context, 0, 0);
      }
  }
  if (p->pending == 0) {
    setIdleEventsLocked(p);
    p->idle.notify_all();
  }
  p->idle.wait(g, [p] { return p->pending == 0; });
  // Every item is now returned or dropped: the interrupted wait's count is settled.
  p->reports[1] = -p->outstanding;
  p->outstanding = 0;
  return 0;
}

int64_t puddleCompletionReport(HKPuddle* hp, int32_t which) {
  HostPuddle* p = static_cast<HostPuddle*>(hp);
  std::lock_guard<std::mutex> g(p->lock);
  return which == 0 ? p->reports[0] : which == 1 ? p->reports[1] : 0;
}

QorStatus puddleShutdown(HKPuddle* hp, int64_t, int64_t, int64_t) {
  HostPuddle* p = static_cast<HostPuddle*>(hp);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(p->lock);
    p->stopping = true;
    workers.swap(p->workers);
  }
  p->work.notify_all();
  for (auto& w : workers) {
    // A worker cannot wait for itself.
    if (w.get_id() == std::this_thread::get_id()) w.detach();
    else w.join();
  }
  return 0;
}

void puddleDestroy(HKPuddle* hp) {
  if (!hp) return;
  puddleShutdown(hp, 0, 0, 0);
  delete static_cast<HostPuddle*>(hp);
  gLivePuddleObjects--;
}

const HKPuddleOps kPuddleOps = {puddleEnqueue, puddleSignalWhenIdle, puddleEndOfWait, puddleWaitAll,
                                puddleCancel,  puddleShutdown,       puddleDestroy,   puddleCompletionReport};

struct HostPuddleExtension : HKPuddleExtension {
  HKHandle* handle;
};

void extensionRelease(HKPuddleExtension* x) {
  if (!x) return;
  delete static_cast<HostPuddleExtension*>(x);
  gLivePuddleObjects--;
}

HKPuddle* extensionCreatePuddle(HKPuddleExtension*, const HKPuddleCreate* create, int64_t, int64_t) {
  if (!create || !create->routine) return nullptr;
  int64_t threads = create->threads;
  if (threads < 1) threads = 1;
  if (threads > kMaxPuddleThreads) threads = kMaxPuddleThreads;
  HostPuddle* p = new HostPuddle;
  p->ops = &kPuddleOps;
  p->routine = create->routine;
  // The states never move once a worker holds a reference to its own.
  p->workerStates.resize((size_t)threads);
  try {
    for (int64_t i = 0; i < threads; ++i) p->workers.emplace_back(workerLoop, p, (size_t)i);
  } catch (const std::system_error&) {
    if (p->workers.empty()) {
      delete p;
      return nullptr;
    }
  }
  gLivePuddleObjects++;
  return p;
}

const HKPuddleExtensionOps kExtensionOps = {nullptr, nullptr, extensionRelease, extensionCreatePuddle};

void* loadPuddleExtension(HKHandle* h, void*) {
  HostPuddleExtension* x = new HostPuddleExtension;
  x->ops = &kExtensionOps;
  x->handle = h;
  gLivePuddleObjects++;
  return static_cast<HKPuddleExtension*>(x);
}

const ExtensionRegistrar kRegistrar("hkepdl", &loadPuddleExtension);

}  // namespace

int64_t livePuddleObjects() { return gLivePuddleObjects.load(); }

}  // namespace qor::host
