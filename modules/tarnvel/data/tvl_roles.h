// The values of an observation's roles (response, trials, weight, frequency,
// offset, the required coordinates and the level weights) as the data pass
// reads them: from the data set where a variable holds them, else from the
// program's symbols.
#pragma once
#include <cstdint>

struct TvlProcState;
struct QorReadGroup;
struct CmpSymbol;

namespace tvl_data {

enum Role { kResponse, kTrials, kWeight, kFreq, kOffset, kRoles };

struct Roles {
  QorReadGroup* group = nullptr;
  double buffer[kRoles] = {};
  bool present[kRoles] = {};
  bool bound[kRoles] = {};
  CmpSymbol* computed[kRoles] = {};
  double value[kRoles] = {};
  // The required-value list: the coordinates of the spatial structures, in
  // the order of the state's coordinate list.
  int32_t required = 0;
  double* requiredBuffer = nullptr;
  CmpSymbol** requiredComputed = nullptr;
  // The level weights, then the observation weight (the state's list).
  int32_t weights = 0;
  double* weightBuffer = nullptr;
  CmpSymbol** weightComputed = nullptr;
};

// Binds the roles to the input data set's current row (its read group) and
// the program's symbols.
void bindRoles(TvlProcState* s, Roles* r);
// The current observation's role values (missing where a role has none).
void readRoles(Roles* r);
// Whether any role comes from the program's symbols.
bool rolesComputed(const Roles& r);

}  // namespace tvl_data
