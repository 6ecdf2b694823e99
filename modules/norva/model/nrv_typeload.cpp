// Names of the covariance structures.
#include "model/nrv_typeload.h"

#include <cstring>

#include "qor/services.h"
#include "state/nrv_cov_struct.h"

// Returns 0 for a null descriptor, a code outside 1 to 24 or a spatial sub-type outside 1 to 15,
// and TypeLoad turns that 0 into a blank name.
int32_t nrvCovStructMessage(const NrvCovStruct* d) {
  // Messages by code; the banded forms of UN, TOEP and UNR have their own.
  static const int32_t kByCode[25] = {0,   117, 118, 673, 674, 675, 691, 0,   692, 693, 694, 695, 618,
                                      619, 696, 697, 698, 620, 621, 622, 623, 625, 626, 627, 628};
  // For SP the order holds a sub-type, not a band count; slot 0 is filler because the lookup
  // admits only 1 to 15.
  static const int32_t kBySpatial[16] = {0, 676, 677, 678, 679, 680, 681, 682, 683, 684, 685, 686, 699, 687, 688, 689};
  if (!d || d->code < 1 || d->code > 24) return 0;
  bool banded = d->order < d->dim;
  switch (d->code) {
    case NRV_COV_UN: return banded ? 672 : 673;
    case NRV_COV_TOEP: return banded ? 690 : 691;
    case NRV_COV_UNR: return banded ? 624 : 625;
    case NRV_COV_SP: return d->order >= 1 && d->order <= 15 ? kBySpatial[d->order] : 0;
    default: return kByCode[d->code];
  }
}

int64_t TypeLoad(char* buffer, int64_t length, const NrvCovStruct* d) {
  if (!buffer || length <= 0) return 0;
  // Blanked before the lookup, so a descriptor without a message leaves blanks instead of the
  // previous name.
  std::memset(buffer, ' ', (size_t)length);
  int32_t message = nrvCovStructMessage(d);
  if (!message) return 0;
  int64_t n = xpmstr(buffer, length, 337, message);
  return n < 0 ? 0 : n;
}
