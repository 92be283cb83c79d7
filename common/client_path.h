#ifndef BASIL_COMMON_CLIENT_PATH_H
#define BASIL_COMMON_CLIENT_PATH_H

#include <cstddef>

namespace basil {

// Absolute path of the BASIL client: the file tested for executability, the
// program run, its argument zero and the path printed in messages.
extern const char *const client_path;

// Room for the ordering command "<client_path> -Q" and its terminator.
constexpr std::size_t order_command_size = 4100;

} // namespace basil

#endif
