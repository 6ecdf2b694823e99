// Column means of effects with spline, polynomial or collection components,
// which the LS-means use in place of equal weights, and the covariate an AT
// option names.
#pragma once
#include <cstdint>

struct LevelizeHandle;
struct LevelizeModel;

struct LsmNameRecord {
  int32_t length;
  const char* text;
};

extern "C" {
// columnValues: the model's column means; effectMeans: one mean per effect (out).
void zlevEfMeans(LevelizeHandle* h, const double* columnValues, double* effectMeans, const double* divisors,
                 double scale);
// Re-evaluates the means of the constructed effects that have them at the AT
// values (one per continuous variable of the model); the number of effects.
int32_t zlevlsmEftAtVars(LevelizeHandle* h, const double* atValues);
// > 0 when found (position stored), -1 when compared and not found, 0 when nothing was compared.
int32_t zlevFindContVarInModel(const LevelizeModel* model, const LsmNameRecord* name, int32_t* position);
}
