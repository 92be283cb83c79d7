// The process-wide settings of the public interface, as the library's own
// code reads them.  Each is made before exchanges start, so the readers
// need no lock; the values that a thread may read while another sets them
// by mistake are atomics, so that such a mistake is a stale value rather
// than a torn one.
#ifndef BASIL_COMMON_SETTINGS_H
#define BASIL_COMMON_SETTINGS_H

#include "basil.h"

namespace basil {

// The client every exchange runs: the path set at run time, else the
// one the library was built with.
const char *active_client_path() noexcept;

// Seconds a client may take to answer; 0 for no limit.
unsigned timeout_seconds() noexcept;

// Whether fatal conditions end the call rather than the process.
bool fatal_returns() noexcept;

// The handler warnings go to, or nullptr for standard error.
basil_warning_fn *warning_handler(void **arg) noexcept;

} // namespace basil

#endif
