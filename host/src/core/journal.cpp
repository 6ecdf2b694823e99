/*
 * Collects messages as entries under a lock until a flush replays them, in the order they were
 * added, into the attached sink. Callers reach the functions through the operation table that the
 * constructor installs. A sink must be attached before a flush, and the journal stores just its
 * pointer, so it has to outlive its use here.
 */
#include "core/journal.h"

namespace qor::host {

namespace {
HostJournal* self(HKJournal* j) { return reinterpret_cast<HostJournal*>(j); }

int hasContent(HKJournal* j) {
  std::lock_guard<std::mutex> g(self(j)->lock);
  return self(j)->entries.empty() ? 0 : 1;
}

QorStatus setSink(HKJournal* j, uint32_t mode, int64_t, JournalSink* sink) {
  if (mode != HKJ_SINK_MODE) return QOR_ST_INVALID_ARG;
  // A null sink passes this check and detaches the current one.
  if (sink && (sink->tag[0] != 'n' || sink->tag[1] != 'e' || sink->tag[2] != 'v' || sink->tag[3] != 'o'))
    return QOR_ST_INVALID_ARG;
  std::lock_guard<std::mutex> g(self(j)->lock);
  self(j)->sink = sink;
  return 0;
}

// Replays every entry into the attached sink, then empties the journal.
QorStatus flush(HKJournal* j) {
  HostJournal* h = self(j);
  std::vector<HostJournal::Entry> entries;
  JournalSink* sink;
  {
    std::lock_guard<std::mutex> g(h->lock);
    sink = h->sink;
    // Without a sink the flush fails before the swap, so the entries are kept for a later one.
    if (!sink) return QOR_ST_INVALID_ARG;
    // Taken out under the lock but written after it is released, so a sink that appends to this
    // journal does not deadlock; what it adds waits for the next flush.
    entries.swap(h->entries);
  }
  for (const auto& e : entries)
    if (sink->writeLine) sink->writeLine(sink, e.text.data(), (int64_t)e.text.size(), e.severity);
  if (sink->flush) sink->flush(sink);
  return 0;
}

QorStatus append(HKJournal* j, int severity, const HKChar* text, int64_t count) {
  std::lock_guard<std::mutex> g(self(j)->lock);
  // A negative count is taken as 0; the empty entry is still stored and makes hasContent return 1.
  self(j)->entries.push_back({severity, std::u32string(text, (size_t)(count < 0 ? 0 : count))});
  return 0;
}

void clear(HKJournal* j) {
  std::lock_guard<std::mutex> g(self(j)->lock);
  self(j)->entries.clear();
}

const HKJournalOps kJournalOps = {&hasContent, &setSink, &flush, &append, &clear};
}  // namespace

HostJournal::HostJournal() { base.ops = &kJournalOps; }

}  // namespace qor::host
