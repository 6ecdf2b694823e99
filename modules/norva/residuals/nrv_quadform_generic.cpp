// Generic build of QuadForm.
#define QUADFORM_NS nrvqf_generic
#include "residuals/nrv_quadform_body.h"
