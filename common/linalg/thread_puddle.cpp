// The thread-puddle wrapper over the host extension "hkepdl".
#include "qor/linalg/thread_puddle.h"

#include <cstring>

#include "qor/services.h"

extern "C" {

int32_t zpudi(ThreadPuddle* p, int32_t threads, int32_t flags, HKPuddleRoutine routine) {
  static const HKChar kName[] = U"hkepdl";
  p->extension = nullptr;
  p->puddle = nullptr;
  void* handleWord = nullptr;
  p->extension = static_cast<HKPuddleExtension*>(hkExtensionLoad(Exported_HKHandle, kName, 6, 0, &handleWord));
  if (!p->extension) {
    if (flags & ZPUD_FATAL) {
      xebug("hkExtensionLoad failed in zpudi");
      xexit(QOR_RC_ERROR, 0);
    }
    return 1;
  }
  HKPuddleCreate create;
  std::memset(&create, 0, sizeof create);
  create.threads = threads;
  create.threads2 = threads;
  create.one = 1;
  create.routine = routine;
  create.flags = 0x80000000u;
  p->puddle = p->extension->ops->createPuddle(p->extension, &create, 0, 0);
  if (!p->puddle) {
    // Without a puddle the extension serves nothing: a caller that goes on
    // alone, or a step that ends here, holds nothing of it.
    p->extension->ops->release(p->extension);
    p->extension = nullptr;
    if (flags & ZPUD_FATAL) {
      xebug("tpdlCreate failed in zpudi");
      xexit(QOR_RC_ERROR, 0);
    }
    return 2;
  }
  return 0;
}

void zpudenq(ThreadPuddle* p, void* item) {
  if (!p->puddle || p->puddle->ops->enqueue(p->puddle, item, 0, 0, 0, nullptr) != 0) {
    xebug("puddleEnque failed");
    xexit(QOR_RC_ERROR, 0);
  }
}

void zpudwt(ThreadPuddle* p) {
  QorEventBlock block;
  QorWaitList list;
  HKEvent* event = nullptr;
  if (p->puddle && wtforev(&block, &list) == 0) {
    HKEventAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.block = &block;
    event = static_cast<HKEvent*>(hkEventCreate(Exported_HKHandle, &attributes, 0, 0));
  }
  if (!event || p->puddle->ops->signalWhenIdle(p->puddle, event) != 0) {
    if (event) event->ops->destroy(event);
    xebug("zpudlwt failed");
    xexit(QOR_RC_ERROR, 0);
  }
  int32_t waited = wtgwait(0, 1, 1, &list);
  // Tell the puddle first, so it holds no pointer to the event we destroy.
  p->puddle->ops->endOfWait(p->puddle);
  event->ops->destroy(event);
  if (waited != 0) {
    // The items may still be running: going on would read half-done results.
    xebug("zpudlwt failed");
    xexit(QOR_RC_ERROR, 0);
  }
}

void zpudt(ThreadPuddle* p) {
  if (p->puddle) {
    p->puddle->ops->shutdown(p->puddle, 0, 0, 0);
    p->puddle->ops->destroy(p->puddle);
    p->puddle = nullptr;
  }
  if (p->extension) {
    p->extension->ops->release(p->extension);
    p->extension = nullptr;
  }
}

}  // extern "C"
