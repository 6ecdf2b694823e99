// Detail tables of constructed effects: knots and bases of splines, terms and
// scaling of polynomials, lag parameters and designs, level lists.
#pragma once
#include "qor/effects/levelize_model.h"

extern "C" {

void zlevPrintEftDetails(void* root, LevelizeModel* model);
void zlevPrintSplineKnots(void* root, LevelizeModel* model, LevelizeEft* eft);
void zlevPrintBSplineDetails(void* root, LevelizeModel* model, LevelizeEft* eft);
void zlevPrintPolynomialScaling(void* root, LevelizeModel* model, LevelizeEft* eft);
void zlevPrintLagDesignLevels(void* root, LevelizeEft* eft, LevelizeModel* model);
void zlevPrintLagDesign(void* root, LevelizeEft* eft, LevelizeModel* model);

}  // extern "C"
