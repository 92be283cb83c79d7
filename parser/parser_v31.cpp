// Handlers of protocol 3.1: the Engine's protocol support, the Inventory's
// host and time, the Node's router, the Reservation's modes, and the
// responses that name reserved nodes and check confirmations and releases.
#include "parser/conversions.h"
#include "parser/parser.h"

#include "common/diag.h"

namespace basil {

void eh_engine_v31(basil_parse_context *ud, const XML_Char **attrs)
{
	eh_engine(ud, attrs);
	// The value is not used. Asking for it makes a missing or repeated basil_support fatal.
	const char *v[] = {"basil_support"};
	extract_attributes(ud, attrs, v, 1);
}

void eh_inventory_v31(basil_parse_context *ud, const XML_Char **attrs)
{
	// Host and time go into the inventory itself, not into the lists under f, so they are stored
	// without asking for a full inventory.
	basil_inventory *inv = ud->bp->mdata.inv;
	const char *v[] = {"mpp_host", "timestamp"};
	extract_attributes(ud, attrs, v, 2);
	copy_text(inv->mpp_host, sizeof inv->mpp_host, v[0]);
	inv->timestamp = time_or_fail(v[1], "illegal timestamp = %s");
}

void eh_node_v31(basil_parse_context *ud, const XML_Char **attrs)
{
	// Set for each node whether or not records are kept, since the flag sits outside the lists.
	ud->bp->mdata.inv->xe_system = 1;
	eh_node(ud, attrs);
	const char *v[] = {"router_id"};
	extract_attributes(ud, attrs, v, 1);
	// eh_node has just pushed this node under the same condition, so the head exists and is the
	// right one. Run before eh_node, this would write the router to the previous node.
	if (full_inventory(ud))
		ud->bp->mdata.inv->f->node_head->router_id =
			u32_or_fail(v[0], "illegal router_id = %s");
}

void eh_reservation_v31(basil_parse_context *ud, const XML_Char **attrs)
{
	// Each layer calls the one below first: eh_reservation pushes the record, eh_reservation_v11
	// adds time and batch id, and the modes follow here on that same head.
	eh_reservation_v11(ud, attrs);
	const char *v[] = {"reservation_mode", "gpc_mode"};
	extract_attributes(ud, attrs, v, 2);
	if (!full_inventory(ud))
		return;
	basil_rsvn *rsvn = ud->bp->mdata.inv->f->rsvn_head;
	rsvn->rsvn_mode = name_lookup(rsvn_mode_names, BRM_exclusive, BRM_unknown, v[0]);
	rsvn->gpc_mode = name_lookup(gpc_mode_names, BGM_none, BGM_unknown, v[1]);
}

void eh_reserved_node_v31(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"node_id"};
	extract_attributes(ud, attrs, v, 1);
	const uint32_t node_id = u32_or_fail(v[0], "illegal node_id = %s");
	// The set is begun at the first reserved node and writes to the request's rsvd_nodes. It is
	// finished in response_parser::end, however the parse ends.
	if (!ns_build_started(&ud->rsvd_nodes))
		ns_build_begin(&ud->rsvd_nodes, &ud->bp->mdata.rsvn->rsvd_nodes);
	// A single node is added as a range whose two ends are equal: node 12 goes in as 12 to 12.
	if (ns_build_add(&ud->rsvd_nodes, node_id, node_id) < 0)
		fatal_as(BE_internal, "could not add node %u", node_id);
}

namespace {

// The reservation id a Confirmed or Released names must be the request's.
void check_rsvn_id(const basil_parse_context *ud, const char *text)
{
	const uint32_t rsvn_id = u32_or_fail(text, "illegal rsvn_id = %s");
	if (rsvn_id != ud->bp->mdata.rsvn->rsvn_id)
		fatal("rsvn_id mismatch '%s'", text);
}

} // namespace

// Only compares the response with the request and stores nothing. The reservation id is checked
// first, so when both ids differ the message names that one.
void eh_confirmed(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"reservation_id", "pagg_id"};
	extract_attributes(ud, attrs, v, 2);
	check_rsvn_id(ud, v[0]);
	const uint64_t pagg_id = u64_or_fail(v[1], "illegal pagg_id = %s");
	if (pagg_id != ud->bp->mdata.rsvn->pagg_id)
		fatal("pagg_id mismatch '%s'", v[1]);
}

void eh_released(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"reservation_id"};
	extract_attributes(ud, attrs, v, 1);
	check_rsvn_id(ud, v[0]);
}

} // namespace basil
