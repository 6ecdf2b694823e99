// The host journal: host extensions write wide-character entries into it and a
// module replays them into its sink (the step log or print file).
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "qor/hk_handle.h"
#include "qor/journal_sink.h"

namespace qor::host {

struct HostJournal {
  HKJournal base;  // first: modules hold HKJournal*
  struct Entry {
    int severity;
    std::u32string text;
  };
  std::mutex lock;
  std::vector<Entry> entries;
  JournalSink* sink = nullptr;
  HostJournal();
};

}  // namespace qor::host
