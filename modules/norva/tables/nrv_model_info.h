// The tables that describe a BY group's model before it is fitted.
#pragma once

struct NrvContext;

// "ModelInfo": data set, variables, covariance structures, SUBJECT= and
// GROUP= effects, and the estimation, residual, standard-error and df methods.
void nrvModelInfo(NrvContext* ctx);
// "ClassLevels": the levels of each CLASS variable, within the NOCLPRINT limit.
void nrvClassLevels(NrvContext* ctx);
