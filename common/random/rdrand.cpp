// The processor's RDRAND instruction: availability and raw 32-bit draws.
#include <cstring>

#include "qor/random/rng_method.h"
#include "rdrand_internal.h"
#include "rng_host.h"

using namespace qor_rng;

namespace qor_rng {

int rdrandTry32(uint32_t* word) {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < kRdRandTries; ++i) {
    uint32_t v;
    unsigned char ok;
    __asm__ __volatile__("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
    if (ok) {
      *word = v;
      return 1;
    }
  }
#endif
  *word = 0;
  return 0;
}

}  // namespace qor_rng

int IsRdRandAvailable(void) { return rdrandHostReports(); }

uint32_t RdRand32(void) {
  uint32_t w;
  rdrandTry32(&w);
  return w;
}

uint32_t RdRand16(void) { return RdRand32(); }

double RdRandDb(void) { return (double)RdRand32() * 2.3283064370807974e-10; }

namespace qor_rng {

// The processor-feature record: status word at 0, CPUID leaf-1 ECX at byte 116.
int rdrandHostReports() {
  if (!v_global_gcb_anchor) return 0;
  alignas(8) unsigned char record[256];
  std::memset(record, 0, sizeof record);
  if (hkzinfo(record) != 0) return 0;
  uint32_t status, ecx;
  std::memcpy(&status, record, 4);
  std::memcpy(&ecx, record + 116, 4);
  return status == 0 && (ecx & (1u << 30)) ? 1 : 0;
}

}  // namespace qor_rng
