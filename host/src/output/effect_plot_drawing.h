// SVG drawings of the effect plots (template families "effect-fit",
// "effect-slicefit", "effect-interaction", "effect-box", "effect-contour",
// "effect-mosaic", each also with "-panel" for its panels and matrices).
#pragma once
#include <string>

#include "output/document.h"

namespace qor::host {

// obsTable, when not null, is the panel's observation table ("PhantomObs").
std::string drawEffectPlot(const OutputGraph& graph, const OutputTable& fitTable, const OutputTable* obsTable,
                           const std::string& family, std::string* why);

}  // namespace qor::host
