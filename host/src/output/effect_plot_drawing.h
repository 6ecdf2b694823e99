// SVG drawings of the effect plots (template families "effect-fit",
// "effect-slicefit", "effect-interaction", "effect-box", "effect-contour",
// "effect-mosaic", each also with "-panel" for its panels and matrices).
#pragma once
#include <string>

#include "output/document.h"

namespace qor::host {

std::string drawEffectPlot(const OutputGraph& graph, const OutputTable& fitTable, const std::string& family,
                           std::string* why);

}  // namespace qor::host
