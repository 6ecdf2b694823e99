// Per-worker format contexts: each worker formats CLASS values through its own
// format instances, transcoders and buffers, all in one "Format pool".
#include <cstring>
#include <initializer_list>

#include "levelize_internal.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/runtime/grid_format.h"
#include "qor/services.h"

struct FormatContexts {
  int64_t sessionEncoding;
  int32_t workerCount;
  int32_t variableCount;
  int32_t widestText;
  int32_t longestValue;
  int32_t* types;
  int32_t* widths;
  int32_t* formatWidths;
  int32_t* formatDecimals;
  int32_t* variableNumbers;
  QorDataSet* dataSet;
  HKPool* pool;
  HkefmtExtension* formatService;
  HKNlsService* textObject;
  HostFormatBuffer* contexts;
  HkefmtFormatter* formatter;
  HostFormatDescriptor descriptor;
};

namespace {

void* Take(HKPool* pool, int64_t size) { return pool->ops->allocate(pool, size > 0 ? size : 8, HK_ALLOC_ZERO); }

bool HasFormat(const QorVarDesc& d) { return d.formatNameLength != 0 || d.formatLength2 != 0; }

// Output width and input length of a variable under the width option.
void Widths(const QorVarDesc& d, int32_t option, int32_t* width, int32_t* input) {
  const int32_t own = HasFormat(d) && d.formatWidth > 0 ? d.formatWidth : d.formattedWidth;
  const int32_t charLength = d.type == QOR_VAR_CHARACTER ? (int32_t)d.length : 8;
  if (option == -1) *width = HasFormat(d) && d.formatWidth > 0 ? d.formatWidth : (d.type == QOR_VAR_CHARACTER ? (int32_t)d.length : 12);
  else if (option == -2) *width = own;
  else if (option == 0) *width = 16;
  else *width = option;
  *input = charLength;
}

}  // namespace

extern "C" {

void zvruftrm(FormatContexts** pointer);

FormatContexts* zvrufmt(QorDataSet* ds, const int32_t* numbers, int32_t count, int32_t workers, int32_t* status,
                        int32_t option) {
  *status = 2;
  if (!numbers || count < 1 || workers < 1) return nullptr;
  *status = 1;
  HKHandle* hk = Exported_HKHandle;
  uint32_t options[4] = {};
  HKPool* pool = hkPoolCreate(hk, options, 0, "Format pool");
  if (!pool) return nullptr;
  FormatContexts* f = static_cast<FormatContexts*>(Take(pool, sizeof(FormatContexts)));
  f->pool = pool;
  f->workerCount = workers;
  f->variableCount = count;
  f->dataSet = ds;
  f->contexts = static_cast<HostFormatBuffer*>(Take(pool, sizeof(HostFormatBuffer) * (int64_t)workers));
  f->types = static_cast<int32_t*>(Take(pool, 4 * (int64_t)count));
  f->widths = static_cast<int32_t*>(Take(pool, 4 * (int64_t)count));
  f->formatWidths = static_cast<int32_t*>(Take(pool, 4 * (int64_t)count));
  f->formatDecimals = static_cast<int32_t*>(Take(pool, 4 * (int64_t)count));
  f->variableNumbers = static_cast<int32_t*>(Take(pool, 4 * (int64_t)count));
  f->textObject = hk->nls;
  FormatContexts* self = f;
  if (!f->textObject) {
    zvruftrm(&self);
    return nullptr;
  }
  int64_t encoding = 0, size = 8;
  static const HKChar kOption[] = U"HKNLS.VRU_SESSION_CEI";
  if (hkNameValueGet(hk, kOption, 21, HKNV_INT64, &encoding, &size) != 0) {
    // Without the option the session's own encoding stands.
    encoding = f->textObject->ops->sessionEncoding(f->textObject);
    if (encoding <= 0) {
      *status = 3;
      zvruftrm(&self);
      return nullptr;
    }
  }
  f->sessionEncoding = encoding;
  void* word = nullptr;
  f->formatService = static_cast<HkefmtExtension*>(hkExtensionLoad(hk, U"hkefmt", 6, 0, &word));
  if (f->formatService) f->formatter = f->formatService->ops->createFormatter(f->formatService);
  if (!f->formatter || f->formatService->ops->bindTextService(f->formatter, wztxgrlh(0)) != 0) {
    zvruftrm(&self);
    return nullptr;
  }
  bool anyCharacter = false;
  for (int32_t w = 0; w < workers; w++) {
    HostFormatBuffer& c = f->contexts[w];
    c.descriptor = &f->descriptor;
    c.formats = static_cast<HostFormatObject**>(Take(pool, sizeof(HostFormatObject*) * (int64_t)count));
    for (int32_t i = 0; i < count; i++) {
      QorVarDesc d{};
      if (xvname(ds, numbers[i], &d) != 0) {
        zvruftrm(&self);
        return nullptr;
      }
      if (w == 0) {
        int32_t width = 0, input = 0;
        Widths(d, option, &width, &input);
        f->types[i] = d.type;
        f->widths[i] = width;
        f->formatWidths[i] = HasFormat(d) && d.formatWidth > 0 ? d.formatWidth : width;
        f->formatDecimals[i] = d.formatDecimals;
        f->variableNumbers[i] = numbers[i];
        if (width > f->widestText) f->widestText = width;
        if (input > f->longestValue) f->longestValue = input;
        if (d.type != QOR_VAR_NUMERIC) anyCharacter = true;
      }
      if (f->formatService->ops->newInstance(f->formatter, ds, numbers[i], &c.formats[i]) != 0 || !c.formats[i]) {
        zvruftrm(&self);
        return nullptr;
      }
    }
  }
  HostFormatDescriptor& d = f->descriptor;
  d.encoding = (int32_t)f->sessionEncoding;
  d.variableCount = count;
  d.outputCapacity = f->widestText;
  d.kind = f->types;
  d.formatWidth = f->widths;
  d.param1 = f->formatWidths;
  d.param2 = f->formatDecimals;
  d.nls = f->textObject;
  for (int32_t w = 0; w < workers; w++) {
    HostFormatBuffer& c = f->contexts[w];
    char* buffer = static_cast<char*>(Take(pool, (int64_t)f->longestValue + f->widestText));
    c.output = buffer + f->longestValue;
    c.work = static_cast<HKChar*>(Take(pool, 4 * (int64_t)f->widestText));
    c.workCapacity = f->widestText;
    if (anyCharacter) {
      const int32_t n = f->widestText > f->longestValue ? f->widestText : f->longestValue;
      c.work2 = static_cast<HKChar*>(Take(pool, 4 * (int64_t)n));
      c.work2Capacity = n;
    }
    if (!buffer || !c.work || (anyCharacter && !c.work2)) {
      zvruftrm(&self);
      return nullptr;
    }
  }
  *status = 0;
  return f;
}

void zvruftrm(FormatContexts** pointer) {
  FormatContexts* f = pointer ? *pointer : nullptr;
  if (!f) return;
  for (int32_t w = 0; f->contexts && w < f->workerCount; w++) {
    HostFormatBuffer& c = f->contexts[w];
    for (int32_t i = 0; c.formats && i < f->variableCount; i++)
      if (c.formats[i] && c.formats[i]->release) c.formats[i]->release(c.formats[i]);
    for (HKTranscoder* t : {c.toSession, c.fromSession})
      if (t) t->ops->destroy(t);
    c.toSession = c.fromSession = nullptr;
  }
  if (f->formatter) f->formatService->ops->destroyFormatter(f->formatter);
  if (f->formatService) {
    for (int32_t i = 0; i < f->variableCount && f->dataSet; i++) {
      int32_t number = f->variableNumbers[i];
      if (number > 0) xffile(f->dataSet, 70, &number, 1);
    }
    f->formatService->ops->release(f->formatService);
  }
  HKPool* pool = f->pool;
  *pointer = nullptr;
  pool->ops->destroy(pool);
}

}  // extern "C"

extern "C" HostFormatBuffer* zvrufmtContext(FormatContexts* f, int32_t worker) { return &f->contexts[worker]; }
