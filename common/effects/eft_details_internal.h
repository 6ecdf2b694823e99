// What the files of the detail tables share among themselves.
#pragma once
#include "qor/effects/eft_details.h"

extern "C" {
// The "BasisDetails" group of a spline: one basis table per variable.
void zlevPrintSplineBasisTables(void* root, LevelizeModel* model, LevelizeEft* eft);
// The "LagInfo" factoid.
void zlevPrintLagInfo(void* root, LevelizeEft* eft, LevelizeModel* model);
}
