// The simulator's modes: answering one request, the ordering query, and
// rendering an inventory without a request.
#ifndef BASIL_SIM_SERVE_H
#define BASIL_SIM_SERVE_H

namespace sim {

int serve_request();
int order_query();
int render_inventory_mode(const char *version);

} // namespace sim

#endif
