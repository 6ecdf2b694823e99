// Types used in the signatures of the output services.
#pragma once
#include <cstdint>

// A text object of the output layer: made by veptxt and its siblings, passed
// in method arguments of type 66, rendered by the host. It lives until the
// end of the step.
struct VepText;

// A name object (vepznam): a text object whose text is used as a name.
typedef VepText VepName;
