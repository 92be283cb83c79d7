// stats.h - the inventory module's operations on an inventory already at
// hand, for the library's own modules and its benchmark.
#ifndef BASIL_INVENTORY_STATS_H
#define BASIL_INVENTORY_STATS_H

#include "basil.h"

namespace basil {

// The ids of the nodes of a full inventory that are UP, BATCH and without
// allocation, as a new range list (free_nodespec); what
// basil_free_batch_nodes returns for the inventory it fetches.  NULL when
// no node qualifies, or with the warning "Can not perform node inventory"
// when the list cannot grow.
nodespec *free_batch_node_list(const basil_inventory *inv) noexcept;

} // namespace basil

#endif
