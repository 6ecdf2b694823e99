// Modified Bessel function of the first kind I_nu(x), nu >= 0, x >= 0.
#pragma once
#include <cstdint>

enum : int32_t { ZIBESS_VALUE = 0, ZIBESS_SCALED = 1, ZIBESS_LOG = 2 };

struct BesselIRecord {
  double x;
  double halfX;
  double halfXSquared;
  double nu;
  double fraction;        // nu minus its integer part
  double twoOverX;
  double workingOrder;
  double upperStart;      // log I at the higher starting order
  double lowerStart;
  double result;          // output
  int32_t integerOrder;
  int32_t startOrder;
  int32_t asymptotic;     // 1 when the large-argument expansion was used
  int32_t scaling;        // ZIBESS_*
  int32_t status;
};

int32_t zibess(BesselIRecord* rec);
