// Handlers of protocol 3.1: the Engine's protocol support, the Inventory's
// host and time, the Node's router, the Reservation's modes, and the
// responses that name reserved nodes and check confirmations and releases.
#include "parser/parser.h"

#include "common/diag.h"

namespace basil {

void eh_engine_v31(basil_parse_context *ud, const XML_Char **attrs) noexcept
{
	eh_engine(ud, attrs);
	const char *v[] = {"basil_support"};
	extract_attributes(attrs, v, 1);
}

void eh_inventory_v31(basil_parse_context *ud, const XML_Char **attrs) noexcept
{
	basil_inventory *inv = ud->bp->mdata.inv;
	const char *v[] = {"mpp_host", "timestamp"};
	extract_attributes(attrs, v, 2);
	copy_text(inv->mpp_host, sizeof inv->mpp_host, v[0]);
	if (text_to_time(v[1], &inv->timestamp) < 0)
		fatal("illegal timestamp = %s", v[1]);
}

void eh_node_v31(basil_parse_context *ud, const XML_Char **attrs) noexcept
{
	ud->bp->mdata.inv->xe_system = 1;
	eh_node(ud, attrs);
	const char *v[] = {"router_id"};
	extract_attributes(attrs, v, 1);
	if (full_inventory(ud) &&
	    to_u32(v[0], &ud->bp->mdata.inv->f->node_head->router_id) < 0)
		fatal("illegal router_id = %s", v[0]);
}

void eh_reservation_v31(basil_parse_context *ud, const XML_Char **attrs) noexcept
{
	eh_reservation_v11(ud, attrs);
	const char *v[] = {"reservation_mode", "gpc_mode"};
	extract_attributes(attrs, v, 2);
	if (!full_inventory(ud))
		return;
	basil_rsvn *rsvn = ud->bp->mdata.inv->f->rsvn_head;
	rsvn->rsvn_mode = name_lookup(rsvn_mode_names, BRM_exclusive, BRM_unknown, v[0]);
	rsvn->gpc_mode = name_lookup(gpc_mode_names, BGM_none, BGM_unknown, v[1]);
}

void eh_reserved_node_v31(basil_parse_context *ud, const XML_Char **attrs) noexcept
{
	const char *v[] = {"node_id"};
	extract_attributes(attrs, v, 1);
	uint32_t node_id;
	if (to_u32(v[0], &node_id) < 0)
		fatal("illegal node_id = %s", v[0]);
	if (!ns_build_started(&ud->rsvd_nodes))
		ns_build_begin(&ud->rsvd_nodes, &ud->bp->mdata.rsvn->rsvd_nodes);
	if (ns_build_add(&ud->rsvd_nodes, node_id, node_id) < 0)
		fatal("could not add node %u", node_id);
}

namespace {

// The reservation id a Confirmed or Released names must be the request's.
void check_rsvn_id(const basil_parse_context *ud, const char *text) noexcept
{
	uint32_t rsvn_id;
	if (to_u32(text, &rsvn_id) < 0)
		fatal("illegal rsvn_id = %s", text);
	if (rsvn_id != ud->bp->mdata.rsvn->rsvn_id)
		fatal("rsvn_id mismatch '%s'", text);
}

} // namespace

void eh_confirmed(basil_parse_context *ud, const XML_Char **attrs) noexcept
{
	const char *v[] = {"reservation_id", "pagg_id"};
	extract_attributes(attrs, v, 2);
	check_rsvn_id(ud, v[0]);
	uint64_t pagg_id;
	if (text_to_u64(v[1], &pagg_id) < 0)
		fatal("illegal pagg_id = %s", v[1]);
	if (pagg_id != ud->bp->mdata.rsvn->pagg_id)
		fatal("pagg_id mismatch '%s'", v[1]);
}

void eh_released(basil_parse_context *ud, const XML_Char **attrs) noexcept
{
	const char *v[] = {"reservation_id"};
	extract_attributes(attrs, v, 1);
	check_rsvn_id(ud, v[0]);
}

} // namespace basil
