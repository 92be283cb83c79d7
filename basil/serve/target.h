// The service's reading of a request: the target split into its path and
// query parameters, and the parameters read as the filters of the
// subcommands.  No HTTP library is involved, so that all of it can be fed
// raw requests.
#ifndef BASIL_SERVE_TARGET_H
#define BASIL_SERVE_TARGET_H

#include "basil/documents.h"
#include "basil/map_layout.h"

#include <string>
#include <string_view>
#include <vector>

namespace serve {

struct query_param {
	std::string name, value; // decoded
};

struct target {
	std::string path; // as sent, not decoded: paths are matched exactly
	std::vector<query_param> params;
};

// Splits "/path?a=1&b=x%20y" into its path and decoded parameters ('+' is a
// blank, %XX a byte).  false with *why set for a target that does not start
// with '/', holds a byte below 0x21 or 0x7f, a bad %-escape, a decoded NUL,
// an empty parameter name or one named twice.
bool parse_target(std::string_view raw, target *out, std::string *why);

// The filters of /api/v1/nodes (state, role, nodes, reservation, free) and
// /api/v1/reservations (user, batch-id, id, nodes), with the subcommands'
// names and values.  Every parameter must be known; false with *why set
// otherwise.  A node list given is owned by the options afterwards
// (free_nodespec(n->nodes)).
bool nodes_filter(const std::vector<query_param> &params, cli::nodes_options *n,
                  std::string *why);
bool reservations_filter(const std::vector<query_param> &params,
                         cli::reservations_options *r, std::string *why);

// The highlights of /api/v1/map (nodes, reservation, user), as basil map
// takes them.  A node list given is held by *nodes, which sel->nodes
// points into.
bool map_filter(const std::vector<query_param> &params, cli::map_selection *sel,
                cli::nodespec_holder *nodes, std::string *why);

// An unsigned 32-bit decimal number, digits only; false otherwise.
bool parse_u32(std::string_view text, uint32_t *v) noexcept;

} // namespace serve

#endif
