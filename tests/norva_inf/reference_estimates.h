// ESTIMATE statements that reproduce the first-level reference-coded
// coefficients of reference fits. Every effect of the model is named in each
// statement, so that no coefficient is carried into an effect that contains
// a named one.
#pragma once
#include <vector>

namespace inftest {

struct ReferenceEstimates {
  const char* model;
  const char* data;
  const char* statements;          // %s: the DDFM= value
  std::vector<const char*> terms;  // of the reference, one per ESTIMATE in order
};

inline const std::vector<ReferenceEstimates>& referenceEstimates() {
  static const std::vector<ReferenceEstimates> cases = {
      {"machines", "machines.csv",
       "class Worker Machine; model score = Machine / ddfm=%s; random Worker Worker*Machine; "
       "estimate '(Intercept)' intercept 1 Machine 1 0 0; estimate 'MachineB' Machine -1 1 0; "
       "estimate 'MachineC' Machine -1 0 1;",
       {"(Intercept)", "MachineB", "MachineC"}},
      {"oats_splitplot", "oats.csv",
       "class Block nitro Variety; model yield = nitro Variety nitro*Variety / ddfm=%s; "
       "random Block Block*Variety; "
       "estimate '(Intercept)' intercept 1 nitro 1 0 0 0 Variety 1 0 0 nitro*Variety 1 0 0 0 0 0 0 0 0 0 0 0; "
       "estimate 'nitro_f0.2' nitro -1 1 0 0 Variety 0 0 0 nitro*Variety -1 0 0 1 0 0 0 0 0 0 0 0; "
       "estimate 'VarietyMarvellous' nitro 0 0 0 0 Variety -1 1 0 nitro*Variety -1 1 0 0 0 0 0 0 0 0 0 0; "
       "estimate 'nitro_f0.2:VarietyMarvellous' nitro 0 0 0 0 Variety 0 0 0 "
       "nitro*Variety 1 -1 0 -1 1 0 0 0 0 0 0 0;",
       {"(Intercept)", "nitro_f0.2", "VarietyMarvellous", "nitro_f0.2:VarietyMarvellous"}},
      {"orthodont_cs", "orthodont.csv",
       "class Subject Sex; model distance = age Sex age*Sex / ddfm=%s; repeated / subject=Subject type=cs; "
       "estimate '(Intercept)' intercept 1 age 0 Sex 1 0 age*Sex 0 0; "
       "estimate 'age' age 1 Sex 0 0 age*Sex 1 0; estimate 'SexMale' age 0 Sex -1 1 age*Sex 0 0; "
       "estimate 'age:SexMale' age 0 Sex 0 0 age*Sex -1 1;",
       {"(Intercept)", "age", "SexMale", "age:SexMale"}},
      {"orthodont_ar1", "orthodont.csv",
       "class Subject Sex; model distance = age Sex age*Sex / ddfm=%s; repeated / subject=Subject type=ar(1); "
       "estimate '(Intercept)' intercept 1 age 0 Sex 1 0 age*Sex 0 0; "
       "estimate 'age' age 1 Sex 0 0 age*Sex 1 0; estimate 'SexMale' age 0 Sex -1 1 age*Sex 0 0; "
       "estimate 'age:SexMale' age 0 Sex 0 0 age*Sex -1 1;",
       {"(Intercept)", "age", "SexMale", "age:SexMale"}},
  };
  return cases;
}

}  // namespace inftest
