// The error source tables beside the public name tables of basil.h, which
// common/names.cpp defines together.
#ifndef BASIL_COMMON_NAMES_H
#define BASIL_COMMON_NAMES_H

#include "basil.h"

namespace basil {

// Error source names ("", "INTERNAL", ... "UNKNOWN") and their explanations
// ("no ALPS error", ...), indexed by basil_error.
extern const char *const error_source_names[BE_MAX];
extern const char *const error_texts[BE_MAX];

} // namespace basil

#endif
