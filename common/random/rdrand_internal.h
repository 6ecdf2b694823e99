// Internal RDRAND helpers shared by the availability test, the automatic
// seeds and the RDRAND generator.
#pragma once
#include <cstdint>

namespace qor_rng {

// A source that never delivers must not hold the caller for ever.
enum { kRdRandTries = 100 };

// One 32-bit draw: 1 and the word, or 0 (word 0) when the instruction gave
// nothing after kRdRandTries attempts or does not exist.
int rdrandTry32(uint32_t* word);

// 1 when the host's processor-feature record reports RDRAND.
int rdrandHostReports();

}  // namespace qor_rng
