// The state the family texts are written from, outside a step: the
// tolerances, codes and symbols they read, and the program of the three
// parts as one text (without their RUN statements).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "families/tvl_family_text.h"
#include "state/tvl_state.h"

namespace familytest {

// A line sink that keeps the lines but "run;".
inline int32_t collect(void* arg, const char* line, int32_t length) {
  std::string l(line, (size_t)length);
  if (l != "run;") *static_cast<std::string*>(arg) += l + "\n";
  return 0;
}

// A state with the settings the texts read.
struct FamilyState {
  TvlProcState s{};
  TvlTolerances tol{};
  TvlUserProgramFlags flags{};
  CmpSymbol distVar{}, linkVar{}, censor{};
  FamilyState(int32_t dist, int32_t link, double power, double nu, bool withCensor) {
    tol.tiny = 1e-13;
    tol.huge = 1.3407807929943e+154;
    tol.lowest = -1e20;
    s.tolerances = &tol;
    s.userProgramFlags = &flags;
    s.distCode = dist;
    s.linkCode = link;
    s.linkPower = link == 8 ? -2 : power;
    s.tDf = nu;
    s.singular = 1.110223024625157e-12;
    s.method = TVL_METHOD_PL;
    censor.name = "_CENSOR_";
    censor.length = 8;
    if (withCensor) s.censorSymbol = &censor;
  }
  void byObservation(const char* dist, const char* link, char type) {
    distVar.name = dist;
    distVar.length = (int32_t)std::strlen(dist);
    distVar.type = (uint8_t)type;
    linkVar.name = link;
    linkVar.length = (int32_t)std::strlen(link);
    linkVar.type = (uint8_t)type;
    s.distCode = 15;
    s.linkCode = 15;
    s.byobsDistSymbol = &distVar;
    s.byobsLinkSymbol = &linkVar;
  }
  std::string program() {
    std::string text;
    tvlFamilyLines(&s, TVL_FAMILY_LINK, collect, &text);
    tvlFamilyLines(&s, TVL_FAMILY_VARIANCE, collect, &text);
    tvlFamilyLines(&s, TVL_FAMILY_LOGL, collect, &text);
    return text;
  }
};

}  // namespace familytest
