// The zero-inflation part of a zero-inflated count model: its own levelized
// model, estimates, rows of the joint covariance and link.
#pragma once
#include <cstdint>

struct LevelizeModel;

struct OskZiRecord {
  LevelizeModel* levelizedModel;  // z design columns
  double* estimates;              // z values
  double* covarianceRows;         // z p cross terms, then the packed z(z+1)/2 block
  int32_t linkCode;               // a link code of the link functions
};
