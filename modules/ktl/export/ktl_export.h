// The fitted model handed to the post-fit service, and the levelized-model
// handle that the service and the fit graphics read.
#pragma once
#include <cstdint>

struct KtlContext;
struct LevelizeHandle;

// X'X of the design columns to the service (before the sweep): the model
// handle, then the crossproducts; keeps the uncentred crossproducts for the
// handle's fit.
void ktlExportXpx(KtlContext* ctx);
// The means of the continuous variables and of the effects, after the fit.
void ktlExportMeans(KtlContext* ctx);
// The uncentred crossproducts of the design columns and the dependents,
// packed lower by rows over m (the dependents' crossproducts with the
// intercept are their sums).
double* ktlUncentredXpx(KtlContext* ctx);
