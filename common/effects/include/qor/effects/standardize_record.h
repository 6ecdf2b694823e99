// Standardization sums of the polynomial constructed effects.
#pragma once
#include <cstdint>

struct StandardizeRecord {
  double* sumDev;         // per continuous variable of the model: sum of u (x - center)
  double* sumSqDev;       // sum of u (x - center)^2
  double sumFreq;         // sum of the integer frequencies
  double obsCount;        // observations used
  double sumWeight;       // sum of u
  int32_t variableCount;
  int32_t* variables;     // positions of the continuous variables whose sums are kept
};
