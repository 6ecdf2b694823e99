// Text and name objects of the output layer.
#pragma once
#include <cstdint>
#include <string>
#include "qor/services/output_types.h"

namespace qor::host {

// Makes a text object that lives until the output layer is reset.
VepText* makeTextObject(const std::string& text, bool isName = false);

// True when the pointer is a text object of ours.
bool isTextObject(const void* p);

// The text of a text object; "" for null; a visible marker for a foreign pointer.
std::string renderTextObject(const void* textObject);

// Frees every text object (step end and tests).
void releaseTextObjects();

}  // namespace qor::host
