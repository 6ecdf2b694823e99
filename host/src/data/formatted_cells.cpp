/*
 * Produces the formatted text of table cells, either as a fresh string or copied into a caller's
 * buffer through a per-column cache. Numeric texts come from formatNumber and are kept in a table
 * with one candidate slot per value; a change of format empties it. Character cells bypass the
 * table.
 */
#include "data/formatted_cells.h"

#include <cstring>
#include <string_view>

namespace qor::host {
namespace {

// Fills all size bytes and adds no terminator.
void copyPadded(char* dest, int64_t size, const char* src, int64_t n) {
  if (size <= 0) return;
  const int64_t k = n < size ? n : size;
  std::memcpy(dest, src, (size_t)k);
  if (k < size) std::memset(dest + k, ' ', (size_t)(size - k));
}

bool sameFormat(const FormatSpec& a, const FormatSpec& b) {
  return a.width == b.width && a.decimals == b.decimals && a.hasWidth == b.hasWidth &&
         a.hasDecimals == b.hasDecimals && a.name == b.name;
}

}  // namespace

FormatSpec effectiveFormat(const Column& c) {
  if (c.hasFormat) return c.format;
  if (c.type == 1) return defaultNumericFormat();
  FormatSpec s;
  s.name = "$";
  s.width = (int)c.length;
  s.hasWidth = true;
  return s;
}

std::string formattedCell(const Column& c, int64_t row) {
  FormatSpec s = effectiveFormat(c);
  if (c.type == 1) return formatNumber(s, c.numbers[row]);
  std::string_view v = c.value(row);
  return formatText(s, v.data(), v.size());
}

bool FormattedCellCache::holdsFormatOf(const Column& c) const {
  return c.hasFormat == hasFormat_ && (!hasFormat_ || sameFormat(c.format, format_));
}

void FormattedCellCache::copy(const Column& c, int64_t row, char* dest, int64_t size) {
  if (c.type != 1) {
    // As formatText: the value cut to the format's width (never inside a
    // UTF-8 sequence), then blanks to that width.
    const std::string_view v = c.value(row);
    // Must agree with effectiveFormat and formatText: the format's width, else the value's own
    // length, else the column length when there is no format.
    const int64_t width = c.hasFormat ? (c.format.hasWidth ? c.format.width : (int64_t)v.size()) : c.length;
    int64_t cut = (int64_t)v.size();
    if (cut > width) {
      cut = width;
      while (cut > 0 && ((unsigned char)v[(size_t)cut] & 0xC0) == 0x80) cut--;
    }
    // cut never passes the width, so the rest up to size is blank.
    copyPadded(dest, size, v.data(), cut);
    return;
  }
  // The table is allocated at the first numeric read, so character columns never pay for it.
  if (entries_.empty() || !holdsFormatOf(c)) {
    entries_.assign((size_t)1 << kSlotBits, Entry{});
    hasFormat_ = c.hasFormat;
    format_ = c.hasFormat ? c.format : FormatSpec{};
  }
  const double value = c.numbers[row];
  uint64_t bits;
  // Compares bit patterns because a NaN is unequal to itself and would miss every time.
  std::memcpy(&bits, &value, 8);
  // The top 12 bits of the product choose one of 4096 slots; a colliding value simply overwrites
  // the entry.
  Entry& e = entries_[(size_t)((bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits))];
  // used is needed because 0.0 has all bits zero and would otherwise match a fresh entry with
  // empty text.
  if (!e.used || e.bits != bits) {
    e.text = formatNumber(effectiveFormat(c), value);
    e.bits = bits;
    e.used = true;
  }
  copyPadded(dest, size, e.text.data(), (int64_t)e.text.size());
}

}  // namespace qor::host
