// The Dru procedure: restores a stored model through the post-fit service and
// lists what the store holds.
#pragma once

void drumain(void* hostArguments);
