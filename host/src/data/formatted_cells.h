// Formatted values of data-set cells as the variable reads deliver them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "data/formats.h"
#include "data/table.h"

namespace qor::host {

// The format a column's values are shown with: its own, else the default.
FormatSpec effectiveFormat(const Column& c);
// The formatted value of a cell, exactly the formatted width.
std::string formattedCell(const Column& c, int64_t row);

// Formatted values of one bound column, for reads that format every row.
// Numeric texts are remembered by the bits of the raw value (so -0 and 0,
// and every special missing value, keep their own text) for as long as the
// column's format stays the one they were made with; character values are
// cut and padded in place. Either way the bytes are those of formattedCell.
class FormattedCellCache {
 public:
  // The cell's formatted value blank-padded (or cut) to size bytes.
  void copy(const Column& c, int64_t row, char* dest, int64_t size);

 private:
  struct Entry {
    uint64_t bits = 0;
    bool used = false;
    std::string text;
  };
  static constexpr int kSlotBits = 12;
  bool holdsFormatOf(const Column& c) const;
  bool hasFormat_ = false;
  FormatSpec format_;  // meaningful when hasFormat_
  std::vector<Entry> entries_;
};

}  // namespace qor::host
