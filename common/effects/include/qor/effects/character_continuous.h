// A variable outside CLASS enters its effects as a numeric column, which a
// character variable cannot give.
#pragma once

struct LevelizeModel;
struct QorVarDesc;

extern "C" {
// The first character variable a continuous part of an effect of m names,
// or null when there is none.
const QorVarDesc* zlevCharacterContinuous(const LevelizeModel* m);
}
