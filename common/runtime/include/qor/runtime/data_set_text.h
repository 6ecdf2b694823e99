// The "library.member" text of a data set, as tables and titles show it.
#pragma once
#include <string>

struct QorDataSet;

// Both names without trailing blanks; a data set outside a library (or a
// null one) gives the member alone (empty for null).
std::string qorDataSetText(QorDataSet* ds);
