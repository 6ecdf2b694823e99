// SVG drawings of graphs from their data objects.
#pragma once
#include <string>

#include "output/document.h"

namespace qor::host {

// The SVG of a graph, or "" when its template has no drawing (family unknown)
// or it has no data to draw; *why says which.
std::string drawGraphSvg(const OutputGraph& graph, const Document& document, std::string* why);

}  // namespace qor::host
