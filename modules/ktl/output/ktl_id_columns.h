// The ID statement's variables bound to a read group, so that the listings
// and the one-way plots read the current observation's ID values.
#pragma once
#include <vector>

#include "qor/services.h"

struct KtlContext;

struct IdColumns {
  QorReadGroup* group = nullptr;
  std::vector<QorVarDesc> desc;
  std::vector<double> numbers;
  std::vector<std::vector<char>> texts;
};

// Binds the ID variables; an empty desc when there are none.
void readIds(KtlContext* ctx, IdColumns* ids);
