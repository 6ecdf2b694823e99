#pragma once
// Modules are built with hidden visibility; only the entry records are exported.
#define QOR_EXPORT __attribute__((visibility("default")))
