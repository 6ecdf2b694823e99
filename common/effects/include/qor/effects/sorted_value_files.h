// The sorted values of the spline variables whose knots are percentiles: one
// raw and one sorted utility file per collected variable, and the totals of
// the observations written.
#pragma once
#include <cstdint>

struct SortedValueFiles {
  int32_t status;          // last host status of a file or sort call
  int32_t fileCount;       // variables collected
  int32_t* variableOfFile; // continuous position of each collected variable
  int32_t* fileOfVariable; // per continuous variable of the model: its files' index
  void** rawFiles;         // values in reading order
  void** sortedFiles;      // the same records ascending by value
  double obsCount;         // observations written
  double sumFreq;          // integer frequencies written; 0 without a frequency variable
};
