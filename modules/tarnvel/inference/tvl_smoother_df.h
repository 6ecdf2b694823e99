// The trace of the smoother matrix of a model with smoother random effects.
#pragma once

struct TvlProcState;

// A G-side radial-smoother or P-spline random effect is in the model.
bool tvlHasSmoother(const TvlProcState* s);
// The trace of the smoother matrix at the fitted covariance parameters, or
// -1 when it cannot be formed (a multinomial response, a subject of more
// than 2000 rows, a subject that cannot be read, a V that cannot be
// inverted).
double tvlSmootherTrace(TvlProcState* s);
