// Covariance-structure descriptors of the RANDOM and REPEATED statements and
// of the local effects.
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvCovStruct;
struct LevelizeModel;
struct SubjectEffectList;

// Fills the descriptors of one kind ("RANDOM" or "REPEAT") from out on.
void RandLoad(NrvContext* ctx, LevelizeModel* model, const char* kind, NrvCovStruct* out,
              SubjectEffectList* subjects, SubjectEffectList* groups);
// One local-ADD descriptor per column of each effect of the local ADD model;
// returns the number written.
int32_t nrvLocalAddLoad(NrvContext* ctx, NrvCovStruct* out);
// The local EXP (code 9) or QUAD (code 11) descriptor.
void LocEQLoad(NrvContext* ctx, NrvCovStruct* out, int32_t code);
