// The effect models of the RANDOM, REPEATED and LOCAL= effect lists, with the
// SUBJECT= and GROUP= effect lists of the statements.
#pragma once
#include <cstdint>

struct LevelizeHandle;
struct LevelizeModel;
struct ParsedStatement;
struct SubjectEffectList;

// Adds one statement's effects to model: its listed effects, the residual
// effects of REPEATED, then its SUBJECT= and GROUP= effects, which also get
// an entry in subjects and groups. statementNumber counts from 1.
void REffects(LevelizeModel* model, LevelizeHandle* levelizer, const char* keyword, ParsedStatement* statement,
              SubjectEffectList* subjects, SubjectEffectList* groups, int32_t statementNumber);
// A model of the effects in a list slot of the statement; slot 0 gives a
// model without effects.
LevelizeModel* LEffects(LevelizeModel* model, LevelizeHandle* levelizer, ParsedStatement* statement, int32_t slot);
// A new effect model sharing nothing yet (flags 0x21).
LevelizeModel* nrvNewEffectModel();
// A new, empty SUBJECT= or GROUP= list.
SubjectEffectList* nrvNewEffectList();
