// The simulator's modes: answering one request, the ordering query, and
// rendering an inventory without a request.
#ifndef BASIL_SIM_SERVE_H
#define BASIL_SIM_SERVE_H

namespace sim {

// `strict` (or BASIL_SIM_STRICT=1) checks the machine description strictly.
int serve_request(bool strict);
int order_query(bool strict);
int render_inventory_mode(const char *version, bool strict);

} // namespace sim

#endif
