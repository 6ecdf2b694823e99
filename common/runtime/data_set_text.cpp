/*
 * Fetches a data set's library and member names into blank-filled buffers, trims each, and joins
 * them with a dot when a library name remains.
 */
#include "qor/runtime/data_set_text.h"

#include <cstring>

#include "qor/services.h"

namespace {

std::string trimmed(const char* s, size_t n) {
  std::string t(s, n);
  // Cutting at the NUL first exposes blanks before it to the loop below.
  const size_t z = t.find('\0');
  if (z != std::string::npos) t.resize(z);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

std::string qorDataSetText(QorDataSet* ds) {
  char lib[9], mem[33];
  std::memset(lib, ' ', sizeof lib);
  std::memset(mem, ' ', sizeof mem);
  if (!ds || xoinfo(ds, QOR_INFO_LIBRARY, lib) != 0) lib[0] = 0;
  if (!ds || xoinfo(ds, QOR_INFO_MEMBER, mem) != 0) mem[0] = 0;
  const std::string l = trimmed(lib, 8);
  return l.empty() ? trimmed(mem, 32) : l + "." + trimmed(mem, 32);
}
