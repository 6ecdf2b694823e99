// Numbers as the listing shows them: BESTw., w.d, Ew., PVALUEw.d, PERCENTw.d.
#pragma once
#include <string>

namespace qor::host {

// Formats value with the named format ("BEST", "F", "E", "PVALUE", "PERCENT",
// "D"; empty = BEST) in width characters, right-aligned; decimals < 0 or 99
// means as many as fit. Missing values show as ".", "._", ".A"...; a value that
// does not fit fills the field with '*'.
std::string formatNumber(double value, const std::string& format, int width, int decimals);
// The same text without the leading blanks of the alignment.
std::string formatNumberUnpadded(double value, const std::string& format, int width, int decimals);

// Best fit of value in at most width characters (no padding).
std::string bestFit(double value, int width);

// Splits "PVALUE6.4" into name, width and decimals (0 / -1 when absent).
void splitFormat(const std::string& fmtSpec, std::string* name, int* width, int* decimals);

}  // namespace qor::host
