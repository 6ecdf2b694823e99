// jnltolog: copies a host journal onto the step's log or print file.
#include <cstring>

#include "qor/journal_sink.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"

namespace {

constexpr int64_t kChunkChars = 8180;
constexpr int64_t kChunkBytes = 16380;
constexpr int64_t kRawChunk = 999;

QorStatus sinkNothing(JournalSink*) { return 0; }

void printChunk(JournalSink* sink, const char* prefix, const char* bytes) {
  // The journal's text is never a format of its own: a '%' in it prints as it stands.
  char format[8];
  // The longest prefix used here has three characters, so the format takes 3 + 2 + 1 = 6 of the 8
  // bytes. A prefix of more than five characters would overrun the array.
  std::strcpy(format, prefix);
  std::strcat(format, "%s");
  if (sink->flags & JSINK_PRINT_FILE)
    xpsnprn(sink->destination, format, bytes);
  else
    xpsnlog(sink->destination, format, bytes);
}

QorStatus sinkWriteLine(JournalSink* sink, const HKChar* text, int64_t count, int32_t kind) {
  if (count <= 0) return 0;
  const char* prefix = "";
  // For these kinds the label up to the first colon, and one blank after it, gives way to a format
  // prefix: "AB: cd" has its colon at 2, so text moves on by 4 and "cd" is left. A line without a
  // colon is printed whole with no prefix.
  if ((sink->flags & JSINK_KIND_PREFIX) && kind != 0 && kind != 1) {
    int64_t colon = -1;
    for (int64_t i = 0; i < count; i++)
      if (text[i] == U':') {
        colon = i;
        break;
      }
    if (colon >= 0) {
      int64_t start = colon + 1;
      if (start < count && text[start] == U' ') start++;
      text += start;
      count -= start;
      prefix = kind == 2 ? "%3z" : kind == 3 ? "%2z" : "%1z";
      if (count <= 0) return 0;
    }
  }
  static thread_local char bytes[kChunkBytes + 1];
  for (int64_t off = 0; off < count; off += kChunkChars) {
    int64_t n = count - off < kChunkChars ? count - off : kChunkChars;
    int64_t written = 0;
    HKTranscoder* t = static_cast<HKTranscoder*>(sink->transcoder);
    QorStatus st = t ? t->ops->convert(t, text + off, n * (int64_t)sizeof(HKChar), bytes, kChunkBytes,
                                       &written, 0)
                     : QOR_STATUS_FAILURE;
    // Without a transcoder, or when it fails, the low byte of each character is kept. That is at
    // most 8180 bytes, so it fits the buffer.
    if (qorFailed(st)) {
      for (int64_t i = 0; i < n; i++) bytes[i] = (char)(text[off + i] & 0xFF);
      written = n;
    }
    bytes[written] = 0;
    // A chunk that ends in eight 0x05 bytes asks for a new page. The page is turned and the
    // chunk's own text is not printed.
    if ((sink->flags & JSINK_LINE_IS_FORMAT) && written >= 8) {
      bool eject = true;
      for (int64_t i = written - 8; i < written; i++)
        if (bytes[i] != 0x05) eject = false;
      if (eject) {
        xppage(sink->destination);
        continue;
      }
    }
    printChunk(sink, prefix, bytes);
  }
  return 0;
}

QorStatus sinkWrite(JournalSink* sink, const uint8_t* data, int64_t count) {
  char buf[kRawChunk + 1];
  for (int64_t off = 0; off < count; off += kRawChunk) {
    int64_t n = count - off < kRawChunk ? count - off : kRawChunk;
    std::memcpy(buf, data + off, (size_t)n);
    buf[n] = 0;
    printChunk(sink, "", buf);
  }
  return 0;
}

}  // namespace

extern "C" QorStatus jnltolog(void* destination, HKJournal* journal, uint32_t flags) {
  if (!journal || !journal->ops->hasContent(journal)) return 0;
  HKHandle* h = Exported_HKHandle;
  int64_t encoding = 0;
  int64_t size = 8;
  static const HKChar kEncodingOption[] = U"HKNLS.VRU_SESSION_CEI";
  if (hkNameValueGet(h, kEncodingOption, 21, HKNV_INT64, &encoding, &size) != 0) {
    encoding = h->nls ? h->nls->ops->sessionEncoding(h->nls) : HK_ENC_UTF8;
  }
  HKTranscoder* transcoder = h->nls ? h->nls->ops->fromWide(h->nls, (int32_t)encoding) : nullptr;

  JournalSink sink;
  std::memset(&sink, 0, sizeof sink);
  std::memcpy(sink.tag, "nevo", 4);
  // The sink lives on this function's stack and owns nothing, so destroy and flush have no work to
  // do.
  sink.destroy = &sinkNothing;
  sink.flush = &sinkNothing;
  sink.write = &sinkWrite;
  sink.writeLine = &sinkWriteLine;
  sink.destination = destination;
  sink.transcoder = transcoder;
  sink.flags = flags;
  if (journal->ops->setSink(journal, HKJ_SINK_MODE, 0, &sink) != 0) {
    if (transcoder) transcoder->ops->destroy(transcoder);
    return QOR_ST_SINK_REFUSED;
  }
  journal->ops->flush(journal);
  // The journal must let go of the sink before this frame ends. The transcoder is destroyed after
  // that, since sinkWriteLine uses it while the journal is flushed.
  journal->ops->setSink(journal, HKJ_SINK_MODE, 0, nullptr);
  if (transcoder) transcoder->ops->destroy(transcoder);
  return 0;
}
