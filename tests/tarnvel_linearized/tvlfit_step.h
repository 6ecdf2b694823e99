// Runs a Tarnvel step through its data pass and hands the state to a
// function where the fit would start (the fit itself does not run).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "state/tvl_parm_block.h"

struct TvlProcState;

// "TARNVEL DATA='path' rest" with atFit called on the state of each BY
// group; the number of groups that reached the fit.
int fitStep(const std::string& path, const std::string& rest, const std::function<void(TvlProcState*)>& atFit);
// The return code of the last step fitStep ran.
int64_t lastReturnCode();
// A CSV file of the text under the test's temporary directory; its path.
std::string writeData(const std::string& name, const std::string& text);
// A copy of the shared data set file whose column (a quoted text) is
// recoded by the table of texts and codes, under the test's temporary
// directory; its path.
std::string recoded(const std::string& file, const std::string& column,
                    const std::vector<std::pair<std::string, std::string>>& codes);
// The data file of a reference program and its statements after DATA=,
// without RUN (contraception and housing read recoded, see tvlfit_step.cpp).
std::string programOf(const std::string& program, std::string* data);
// The log text since the last step started.
std::string logText();

// A parameter block of n parameters with storage of its own, put into the
// state with the parameter vector, the fixed effects over all columns and the
// work matrix of the expanded covariance; remove() takes them out again.
struct OwnParmBlock {
  std::vector<double> point, lower, upper, gradient, hessian, prevGradient, parms, fixed, mme;
  TvlParmBlock pb;
  void install(TvlProcState* s, int32_t n);
  void remove(TvlProcState* s);
};
