// The LS-means model view: zlsmean writes LS-means rows knowing the model only
// through these gates, so the Ktl procedure fills the same record over its
// own model. Every routine is registered with vir2g before it is stored.
#pragma once
#include <cstdint>

struct LsmModelView;
struct LsmEffectView;
struct LevelizeEffect;
struct LevelizeModel;

typedef int32_t (*LsmEfNumberOfFn)(LsmEffectView* effect, int32_t selector);
typedef int32_t (*LsmNextNestGroupFn)(LsmEffectView* effect, int32_t level);
typedef int32_t (*LsmScaleCoeffsFn)(LsmEffectView* effect, double* r, int32_t n, int32_t groups);
typedef int32_t (*LsmModNumberOfFn)(LsmModelView* view, int32_t selector);
typedef int32_t (*LsmModOptionFn)(LsmModelView* view, int32_t selector);
typedef int32_t (*LsmCompatibleFn)(LsmEffectView* a, int32_t level, LsmEffectView* other, int32_t otherLevel);

struct LsmEffectView {
  LsmEfNumberOfFn EfNumberOf;        // 0 column count, 1 first column, else -1
  LsmNextNestGroupFn NextNestGroup;  // first level past the level's nest group
  LsmScaleCoeffsFn ScaleCoeffs;      // or null
  LevelizeEffect* effect;
  LevelizeModel* model;
  uint8_t keepGroups;                // set, without margins: the nest groups are not normalised
};

struct LsmModelView {
  LsmEffectView* effects;            // one per model effect
  LsmModNumberOfFn ModNumberOf;      // 0 effects, 1 columns, else -1
  LsmModOptionFn ModOption;          // 2 the no-intercept flag, else -1
  void* data;                        // the model
};

extern "C" {
// Rows of the LS-means of effect a into block (levels x columns).
void zlsmean(double* block, LsmModelView* view, int32_t a, const double* weights, const double* margins,
             LsmCompatibleFn test);
int32_t Compatible(LsmEffectView* p, int32_t e, LsmEffectView* q, int32_t f);
int32_t NextNestGroup(LsmEffectView* view, int32_t h);
int32_t ScaleCoeffs(LsmEffectView* view, double* r, int32_t n, int32_t groups);
}
