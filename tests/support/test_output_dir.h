// The directory test sessions write output data sets to.
#pragma once
#include <string>

namespace qortest {

// A temporary directory of this test program's own, created on first use and
// removed with its files when the program ends: tests never write into the
// current directory.
const std::string& outputDir();

}  // namespace qortest
