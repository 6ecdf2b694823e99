// The control level of a comparison with a control, named by its formatted
// values: one per CLASS variable of the effect's class part, one per
// multimember or lag component and one per variable of a collection.
#pragma once
#include <cstdint>

struct LevelizeEffect;
struct LevelizeModel;
struct OptionSlot;

// Values that component i of the effect takes (i = eftCount is the class part).
int32_t zlevEftClValN(const LevelizeEffect* effect, int32_t component);
// Values that the whole effect takes.
int32_t zlevEfClValN(const LevelizeEffect* effect);
// Level (from 0) of component i that the NUL-terminated values name, or -1.
int32_t zlevEftClValParm(const LevelizeEffect* effect, int32_t component, char** values, int32_t count);
// Control level of the effect from n values of the option's list starting at
// first: 0 without values, -1 after its message.
int32_t zmccntl(int32_t n, const OptionSlot* values, int32_t first, const LevelizeModel* model,
                const LevelizeEffect* effect);
