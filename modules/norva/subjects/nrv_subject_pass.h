// The subject side of the data pass: the first read numbers the subjects and
// groups of every observation, finds the outer subject and whether the
// subjects nest, counts observations per subject and decides the storage
// order; during the second read every observation gets its storage position.
#pragma once
#include <cstdint>

struct NrvContext;
struct LevelizeModel;

// Rows levelized ahead of the reading thread (the data pass's): open returns
// null where the rows cannot be had so; take gives row i's status and leaves
// its levels and effect values in the handle and the model, as zlevrgd(h, y,
// w or null, null) with the model would.
struct NrvRowsAhead {
  void* (*open)(NrvContext* ctx, LevelizeModel* model, int64_t rows);
  uint32_t (*take)(void* rows, int64_t i, double* y, double* w);
  void (*close)(void* rows);
};

// Working state of one BY group (arrays from the group's work pool).
struct NrvSubjectPass {
  int64_t N;                       // observations read
  int32_t o, og, n, ng;            // entries of the four lists
  int32_t* rSubjects;              // N x o, by input observation
  int32_t* rGroups;                // N x og
  int32_t* pSubjects;              // N x n
  int32_t* pGroups;                // N x ng
  uint16_t* excluded;              // pass-1 exclusion per input observation
  int32_t* rCounts;                // per level of all R subject entries
  int32_t* outerCounts;            // the outer entry's block of rCounts
  int32_t* outerUsed;              // used observations per outer subject
  int32_t outerLevels;
  int32_t pLevels;
  int32_t* pAll;                   // observations per P subject
  int32_t* pComplete;              // observations with complete data per P subject
  int32_t* pToR;                   // outer R subject of each P subject
  int32_t* outerStart;             // first storage position of each outer subject
  int32_t* pOffset;                // with nested R subjects: P subject's offset inside its outer subject
  int32_t* pStart;                 // first storage position of each P subject
  int16_t nest, rGrouped, pGrouped, inputOrder, notUsedSeen;
  int16_t pad[3];
  int64_t stored;                  // observations with a subject stored so far (c)
  int64_t fromEnd;                 // observations without a subject stored so far (k)
  int32_t nKeys;                   // range of the storage subject keys
  int32_t pad2;
  const NrvRowsAhead* rowsAhead;   // set by the caller, or null: the first pass levelizes each row
};

// Column removal from randomModel and repeatedModel (their counts rewritten).
void nrvSubjectColumns(NrvContext* ctx);

// Outer subject, first pass, nesting, counts, storage order, nested level
// maps and subject blocks. Sets the context fields of the subjects.
void nrvSubjectsFirstPass(NrvContext* ctx, NrvSubjectPass* sp);

// Storage position of input observation l (second pass) and its storage
// subject key (-1 without a subject); copies its indexes to position g of
// the lists.
int64_t nrvStoragePosition(NrvContext* ctx, NrvSubjectPass* sp, int64_t l, int32_t* key);

// Gives the working arrays back to the work pool (the levels by storage
// position stay with the lists).
void nrvSubjectPassFree(NrvContext* ctx, NrvSubjectPass* sp);

// The outer R subject of input observation l, -1 when it has none.
int32_t nrvOuterSubject(const NrvContext* ctx, const NrvSubjectPass* sp, int64_t l);
