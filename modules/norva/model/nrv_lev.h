// Levelization of a BY group: pools, per-group state, the fixed-effects and
// effect models, subject and group counts, the covariance descriptors and
// the model tables.
#pragma once
#include <cstdint>

struct NrvContext;
struct LevelizeModel;
struct SubjectEffectList;

extern "C" {
// 0: the group is ready for the data pass; 1: skip it.
int32_t nrvlev(NrvContext* ctx);
}
// Levelizes one effect model and counts the subjects and groups of its
// statements; returns the descriptors they contribute, -1 when the group has
// no usable observation. The model bound before is bound again on return.
int32_t LevelR(NrvContext* ctx, LevelizeModel* model, SubjectEffectList* subjects, SubjectEffectList* groups,
               double** subjectKeys, double** groupKeys);
