// What the single-estimate routines of the inference record share: the
// statistic and p-value of one estimate and its limits.
#pragma once
#include <cstdint>

#include "inference/osk_linear.h"

namespace osklin {

double missing();
bool present(double x);

// fScale, waldStat, the two-sided p (z: 2 Phi(-|z|) whatever the df method),
// its one-sided form and tValue/Probt.
void singleTest(OskLinear* lin);

// The limits quantile at `level` for the record's mode and df, or missing;
// stores `level` and replaces an Alpha outside (0, 1) by 0.05.
double limitQuantile(OskLinear* lin);

// Prediction limits around e from the variance v and quantile q.
void predictionLimits(OskLinear* lin, double e, double v, double q);

// Satterthwaite df of the record's rows with the variance (r = 1) or packed
// covariance (r > 1) at varBuffer; missing when the eigen decomposition fails.
double satterthwaiteDf(OskLinear* lin);

}  // namespace osklin
