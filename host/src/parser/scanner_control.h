// Scanner modes the semantic actions switch while a statement is read.
#pragma once
#include <string>

namespace qor::host::parser {

class ScannerControl {
 public:
  virtual ~ScannerControl() = default;
  // Data-set options in parentheses right after the current position, as written.
  virtual bool takeParenthesized(std::string* out) = 0;
  virtual void setLabelMode(bool on) = 0;
};

}  // namespace qor::host::parser
