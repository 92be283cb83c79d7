// The client every exchange runs, fixed when the library is built.
#include "common/client_path.h"

#ifndef BASIL_CLIENT_PATH
#error "BASIL_CLIENT_PATH must name the BASIL client"
#endif

namespace basil {

constexpr char client_path_text[] = BASIL_CLIENT_PATH;

// The ordering query formats "<path> -Q" into a buffer of this size.
static_assert(sizeof client_path_text + 3 <= order_command_size,
              "BASIL_CLIENT_PATH is too long for the ordering command");

const char *const client_path = client_path_text;

} // namespace basil
