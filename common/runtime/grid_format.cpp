// Grid settings and host-format conversion. The grid texts (remote shell
// command, installation location, master host) are only collected here: no
// code of ours runs or contacts them.
#include "qor/runtime/grid_format.h"

#include <cstring>

#include "qor/gcb.h"
#include "qor/runtime/host_chars.h"
#include "qor/runtime/named_options.h"
#include "qor/services.h"

namespace {

HKNlsService* nls() {
  HKHandle* h = Exported_HKHandle;
  return h ? h->nls : nullptr;
}

// Session-encoding bytes to a host-character copy from the caller's pool.
QorStatus convertText(const char* text, int32_t length, HKPool* pool, HKChar** out, int64_t* outLength) {
  HKNlsService* n = nls();
  HKTranscoder* t = zSessToHKChar();
  int64_t size = 0;
  // A missing language service or transcoder is reported with the same status as a failed
  // conversion.
  if (!n || !t || n->ops->convertedSize(n, zSessCei(), text, length, HK_ENC_HKCHAR, &size) != 0 || size < 0)
    return QOR_ST_GRID_CONVERT;
  // The four extra zeroed bytes end the copy with a zero character. Sizes here count bytes, while
  // the length handed back counts characters: 12 bytes written give a length of 3.
  HKChar* copy = static_cast<HKChar*>(pool->ops->allocate(pool, size + 4, HK_ALLOC_ZERO));
  if (!copy) return QOR_ST_GRID_NO_MEMORY;
  int64_t written = 0;
  if (t->ops->convert(t, text, length, copy, size, &written, 0) != 0) return QOR_ST_GRID_CONVERT;
  *out = copy;
  *outLength = written / 4;
  return 0;
}

// A host-character option into a pool copy; false when the option has no value.
bool optionText(const HKChar* name, HKPool* pool, HKChar** out, int64_t* outLength) {
  HKChar buffer[1024];  // 4096 bytes
  int64_t n = hknrtget(name, 0, buffer, 1024);
  // An empty value counts as absent, which is what sends callers on to their fallback option.
  if (n <= 0) return false;
  HKChar* copy = static_cast<HKChar*>(pool->ops->allocate(pool, n * 4 + 4, HK_ALLOC_ZERO));
  if (copy) {  // no memory: the field stays empty
    std::memcpy(copy, buffer, (size_t)n * 4);
    *out = copy;
    *outLength = n;
  }
  // Still true after a failed allocation, so zgridinf treats the option as given and does not try
  // the next name.
  return true;
}

bool optionNumber(const HKChar* name, uint32_t* value) {
  HKChar buffer[1024];
  int64_t n = hknrtget(name, 0, buffer, 1024);
  // *value stays untouched here, so a default stored earlier, such as a threadCount of 1, survives
  // a missing option.
  if (n <= 0) return false;
  *value = zgridNumber(buffer, n);
  return true;
}

}  // namespace

extern "C" {

uint32_t zgridNumber(const HKChar* text, int64_t length) {
  if (length <= 0) return 0;
  HKChar t[64];
  if (length > 63) length = 63;
  std::memcpy(t, text, (size_t)length * 4);
  // Raising the case of the local copy lets the loop test capitals only and leaves the caller's
  // text unchanged.
  hkzstup(t, length);
  if (!hknlsisalnum(t[0])) return 0;
  uint64_t base = 10, value = 0;
  // X changes the base and keeps the value so far: "0x1F" runs through 0, base 16, 1, then 1 * 16
  // + 15 = 31.
  for (int64_t i = 0; i < length; ++i) {
    HKChar c = t[i];
    if (c >= U'0' && c <= U'9') value = value * base + (c - U'0');
    else if (c >= U'A' && c <= U'F') value = value * base + 10 + (c - U'A');
    else if (c == U'X') base = 16;
    else return 0;
    // A following character that is not alphanumeric ends the number, so "16,4" gives 16. An
    // alphanumeric the loop does not know, as in "16G", makes the whole result 0.
    if (i + 1 < length && !hknlsisalnum(t[i + 1])) break;
  }
  return (uint32_t)value;
}

// Stops at the first failure and leaves the fields filled so far. Texts and macros that the link
// does not give are skipped without touching their fields, so zgridinf clears the structure
// beforehand.
QorStatus zgridFromLink(const GridRemoteLink* link, HKPool* pool, GridInfo* g) {
  g->hostCount = link->counts[0];
  g->linkCount = link->counts[1];
  g->threadCount = link->counts[2];
  QorStatus st = 0;
  if (link->text1 && link->text1Length) st = convertText(link->text1, link->text1Length, pool, &g->linkText1, &g->linkText1Length);
  if (!st && link->text2 && link->text2Length)
    st = convertText(link->text2, link->text2Length, pool, &g->linkText2, &g->linkText2Length);
  if (st) return st;
  Gcb* gcb = qorGcb();
  void* anchor = xalanch(gcb ? static_cast<void*>(gcb->task) : nullptr);
  struct {
    const char* name;
    int32_t length;
    HKChar** out;
    int64_t* outLength;
  } macros[2] = {{link->macro1, link->macro1Length, &g->macro1, &g->macro1Length},
                 {link->macro2, link->macro2Length, &g->macro2, &g->macro2Length}};
  for (const auto& m : macros) {
    if (!m.name || m.length <= 0) continue;
    char* text = nullptr;
    int64_t textLength = 0;
    int32_t rc = xjsymgc(anchor, m.name, m.length, &text, &textLength, 'N', nullptr);
    if (rc == -3) return QOR_ST_GRID_NO_MEMORY;
    // The remaining negative codes are logged with the macro's name and end the call; zero and
    // positive codes go on to the conversion.
    if (rc < 0) {
      xpmlog(261, 407, (int)m.length, m.name);
      return 407;
    }
    st = convertText(text, (int32_t)textLength, pool, m.out, m.outLength);
    // Released before the status is tested, so that a failed conversion does not keep the text.
    xjsymfr(text);
    if (st) return st;
  }
  return 0;
}

QorStatus zgridinf(void* task, HKPool* pool, GridInfo* g) {
  void* linkValue = nullptr;
  int32_t rc = xytngp(task, 2, "_GCB_RLINK", 10, &linkValue, 0);
  std::memset(g, 0, sizeof *g);
  g->size = 192;
  QorStatus st = 0;
  if (rc == 0 && linkValue) {
    st = zgridFromLink(static_cast<const GridRemoteLink*>(linkValue), pool, g);
  } else {
    g->threadCount = 1;
    // The second name is read only when the first has no value. Without either, the other grid
    // options are not consulted and hostCount stays 0.
    if (optionText(U"OSENV.GRIDMASTER", pool, &g->master, &g->masterLength) ||
        optionText(U"OSENV.GRIDHOST", pool, &g->master, &g->masterLength)) {
      if (!optionNumber(U"OSENV.GRIDMASTERPORT", &g->port)) optionNumber(U"OSENV.GRIDPORT", &g->port);
      optionText(U"OSENV.GRIDRSHCOMMAND", pool, &g->rshCommand, &g->rshLength);
      optionText(U"OSENV.GRIDINSTALLLOC", pool, &g->installLocation, &g->installLength);
      if (!optionNumber(U"OSENV.GRIDHOSTS", &g->hostCount)) optionNumber(U"OSENV.GRIDPROCESSES", &g->hostCount);
      optionNumber(U"OSENV.GRIDTHREADS", &g->threadCount);
    }
  }
  // Reached from both branches, even after a link error, whose status is still returned. With no
  // hosts, any thread count set above is replaced, including the default of 1.
  if (g->hostCount == 0) {
    double on = 0, threads = 0;
    bool grid = wyrn6gf(4401, 0, &on, nullptr, 0) == 0 && on != 0;
    // Converting a double outside the range of uint32_t is undefined, hence the bounds before the
    // cast; a NaN fails them and gives 0.
    g->threadCount = (grid && wyrn6gf(4153, 0, &threads, nullptr, 0) == 0 && threads >= 0 && threads < 4e9)
                         ? (uint32_t)threads
                         : 0;
  }
  return st;
}

// Runs one variable's format routine into the shared work area, then moves the result to output,
// by plain copy for bytes or through toSession for host characters. Each call overwrites work and
// output, so a caller must use the text before formatting the next variable.
int32_t HKFormatToVRU(HostFormatBuffer* b, int32_t i) {
  HostFormatDescriptor* d = b ? b->descriptor : nullptr;
  if (!d) return 1;
  if (i < 0 || i >= d->variableCount) return 2;
  b->outputLength = 0;
  HostFormatObject* f = b->formats[i];
  // A transcoder stays in the buffer for later calls. Without a language service it remains null,
  // and the check below returns 1.
  if (f->outputKind == QOR_FMT_KIND_HKCHAR && !b->toSession)
    b->toSession = d->nls ? d->nls->ops->fromWide(d->nls, d->encoding) : nullptr;
  if (f->inputKind == QOR_FMT_KIND_HKCHAR && !b->fromSession)
    b->fromSession = d->nls ? d->nls->ops->toWide(d->nls, d->encoding) : nullptr;
  if ((f->outputKind == QOR_FMT_KIND_HKCHAR && !b->toSession) ||
      (f->inputKind == QOR_FMT_KIND_HKCHAR && !b->fromSession))
    return 1;
  const bool wideOut = f->outputKind == QOR_FMT_KIND_HKCHAR;
  const bool numeric = d->kind[i] == 1;
  f->output = b->work;
  f->outputCapacity = b->workCapacity;
  if (numeric) {
    f->input = b->value;
    f->inputSize = 8;
    // Host-character formats get their own width parameter; formatWidth then serves for the
    // padding further down.
    f->width = wideOut ? d->param1[i] : d->formatWidth[i];
    f->second = d->param2[i];
  } else {
    f->width = d->formatWidth[i];
    f->second = 0;
    if (f->inputKind == QOR_FMT_KIND_HKCHAR) {
      int64_t written = 0;
      if (b->fromSession->ops->convert(b->fromSession, b->charValue, b->charLength, b->work2,
                                       b->work2Capacity * 4, &written, 0) != 0)
        return 3;
      f->input = b->work2;
      // inputSize counts characters for host-character input but bytes in the branch below.
      f->inputSize = written / 4;
    } else {
      f->input = b->charValue;
      f->inputSize = b->charLength;
    }
  }
  f->reserved = 0;
  f->outputLength = 0;
  f->routine(f);
  int64_t n = f->outputLength;
  if (n <= 0) return 3;
  if (!wideOut) {
    // Byte output longer than the field is cut and still counts as success.
    if (n > d->outputCapacity) n = d->outputCapacity;
    std::memcpy(b->output, b->work, (size_t)n);
    b->outputLength = n;
    return 0;
  }
  int64_t blanks = 0;
  if (numeric) {
    // Right-aligns a number: a width of 8 with 5 characters formatted puts 3 blanks in front. The
    // cap keeps the fill inside the output, and the conversion gets only the space left.
    blanks = d->formatWidth[i] - n;
    if (blanks < 0) blanks = 0;
    if (blanks > d->outputCapacity) blanks = d->outputCapacity;
    std::memset(b->output, ' ', (size_t)blanks);
  }
  int64_t written = 0;
  QorStatus st = b->toSession->ops->convert(b->toSession, b->work, n * 4, b->output + blanks,
                                            d->outputCapacity - blanks, &written, 0);
  // A character value may be cut short, but a number that lost digits would read as another value,
  // so truncation fails there.
  if (st != 0 && !(st == QOR_ST_TRUNCATED && !numeric)) {
    b->outputLength = 0;
    return 4;
  }
  b->outputLength = blanks + written;
  return 0;
}

}  // extern "C"
