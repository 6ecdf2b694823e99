// Runs a Tarnvel step through its data pass and hands the state to a
// function where the fit would start (the fit itself does not run).
#pragma once
#include <functional>
#include <string>

struct TvlProcState;

// "TARNVEL DATA='path' rest" with atFit called on the state of each BY
// group; the number of groups that reached the fit.
int fitStep(const std::string& path, const std::string& rest, const std::function<void(TvlProcState*)>& atFit);
// A CSV file of the text under the test's temporary directory; its path.
std::string writeData(const std::string& name, const std::string& text);
// The log text since the last step started.
std::string logText();
