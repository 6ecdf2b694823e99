// Thread and performance settings, threading overrides and the procedure seed.
#include "qor/runtime/perform_settings.h"

#include <cmath>
#include <cstring>

#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

void* taskAnchor() {
  Gcb* g = qorGcb();
  return xalanch(g ? static_cast<void*>(g->task) : nullptr);
}

// -1 when the macro variable is absent or missing, else 1 for non-zero and 0 for zero.
int32_t macroSwitch(void* anchor, const char* name, int64_t length) {
  double v = 0;
  if (xjsymgn(anchor, name, length, &v, 'N', 0) < 0 || v != v) return -1;
  return v != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

void zquerythreads(uint8_t* threads, int32_t* cpuCount) {
  double v = 0;
  if (xyrngef("THREADS", 7, 0, 0, 0, &v, 0, 0) != 0) {
    xebug("problem with global threads option");
    xexit(1012, 0);
  }
  *threads = v != 0 ? 1 : 0;
  if (xyrngef("CPUCOUNT", 8, 0, 0, 0, &v, 0, 0) != 0) {
    xebug("problem with global cpucount option");
    xexit(1012, 0);
  }
  *cpuCount = (v == v && std::fabs(v) < 2e9) ? (int32_t)v : 1;
}

void zperform(const ParsedStatement* statements, PerformSettings* s) {
  std::memset(s, 0, sizeof *s);
  int found = 0;
  for (const ParsedStatement* p = statements; p; p = p->next)
    if (std::memcmp(p->keyword, "PERFORM", 7) == 0) {
      s->perform = p;
      ++found;
    }
  if (found > 1) xpmlog(210, 1300);

  int64_t cpus = 0, size = 8;
  HKHandle* h = Exported_HKHandle;
  static const HKChar kCpuCount[] = U"host.cpucount";
  if (!h || hkNameValueGet(h, kCpuCount, (int64_t)(sizeof kCpuCount / 4 - 1), HKNV_INT64, &cpus, &size) != 0 ||
      cpus < 1)
    cpus = 1;
  s->hostCpuCount = cpus > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)cpus;

  zquerythreads(&s->threads, &s->cpuCount);
  const ParsedStatement* p = s->perform;
  if (!p) return;
  const uint8_t b0 = p->flags[0], b1 = p->flags[1];
  if (b0 & 0x40) s->threads = 1;
  if (b0 & 0x20) s->threads = 0;
  s->detail[0] = (b0 & 0x02) ? 1 : 0;
  s->detail[1] = (b1 & 0x40) ? 1 : 0;
  s->detail[2] = ((b0 & 0x02) && !(b0 & 0x01)) ? 1 : 0;
  s->detail[3] = (b1 & 0x80) ? 1 : 0;
  s->detail[4] = (b1 & 0x20) ? 1 : 0;
  const OptionSlot* value = qorStatementSlot(p, 0);
  if (b0 & 0x10) s->cpuCount = 1;
  else if (b0 & 0x08) s->cpuCount = 1024;
  else if (b0 & 0x04) s->cpuCount = s->hostCpuCount;
  else if (value && value->present && value->value == value->value && std::fabs(value->value) < 2e9)
    s->cpuCount = (int32_t)value->value;
}

int32_t ztestthread(const char* component, int32_t length) {
  void* anchor = taskAnchor();
  int32_t result = macroSwitch(anchor, "_testthread", 11);
  if (length != 0 && component) {
    if (length < 0) length = (int32_t)std::strlen(component);
    // "_testthread", the name and the terminating NUL.
    const int64_t size = (int64_t)length + 12;
    Gcb* g = qorGcb();
    MemPool* pool = g ? g->sessionPool : nullptr;
    char* name = pool ? static_cast<char*>(vmalcp_handler(pool, size, 0x3006)) : nullptr;
    if (pool && !name) qorOutOfMemory();
    if (name) {
      int64_t n = xpsstr(name, size, "_testthread%*s", length, component);
      if (n > 0) {
        int32_t own = macroSwitch(anchor, name, n);
        if (own >= 0 && own > result) result = own;
      }
      vmfree_handler(pool, name, -1, 4);
    }
  }
  return result;
}

void zranms(int64_t* seed, int32_t mode) {
  void* anchor = mode == 1 || mode == 2 ? taskAnchor() : nullptr;
  if (mode == 2) {
    xjsympn(anchor, "SYSRANEND", 9, 70, 0, (double)*seed);
    return;
  }
  if (*seed < 1 || *seed > 2147483646) {
    double t = wzdttme() * 0.001;
    *seed = (int64_t)std::floor((t - std::floor(t)) * 1e9) + 1;
  }
  if (mode == 1) xjsympn(anchor, "SYSRANDOM", 9, 70, 0, (double)*seed);
}

}  // extern "C"
