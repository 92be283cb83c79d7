/*
 * Turns the library's linked records into sorted vectors for display. build_views makes one row
 * per reservation, sorts the rows, then has collect_rsvn_nodes ask view_of for each node's
 * reservation ids and file the node under the matching rows. The rows point into the inventory, so
 * it must outlive them, while each row's node list belongs to the row. The other functions answer
 * single questions about ranges, labels, commands and enumeration values.
 */
#include "basil/model.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

namespace cli {

bool node_view::free_batch() const noexcept
{
	// A node that a reservation holds is not free even when none of its cores is allocated,
	// because allocated() tests both.
	return node->state == BNS_up && node->role == BNR_batch && !allocated();
}

// The library's figures of the node, in one walk.
node_view view_of(const basil_node *node)
{
	basil_node_figures fig;
	if (basil_get_node_figures(node, &fig) < 0)
		throw std::bad_alloc();
	node_view v{node, fig.cores, fig.cores_allocated, fig.memory_kb, fig.memory_allocated_kb,
	            fig.page_size_kb, std::vector<uint32_t>(fig.rsvn_ids, fig.rsvn_ids + fig.rsvn_count)};
	// The ids were copied into v, so the library's own array can go now.
	basil_release_node_figures(&fig);
	return v;
}

namespace {

rsvn_view rsvn_view_of(const basil_rsvn *r, uint32_t *launched)
{
	rsvn_view v;
	v.rsvn = r;
	v.placeholder = rsvn_basil_app(r);
	for (const basil_application *a = r->app_head; a; a = a->next)
		if (a->timestamp != 0)
			v.launched.push_back(a);
	// Stable, so applications with equal apids stay in list order.
	std::stable_sort(v.launched.begin(), v.launched.end(),
	                 [](const basil_application *a, const basil_application *b) {
		                 return a->apid < b->apid;
	                 });
	*launched += static_cast<uint32_t>(v.launched.size());
	return v;
}

// Adds every node to the lists of its reservations, one node's figures at a
// time.  Nodes are walked from the highest id down, so that each id lands
// at the head of its list, which ns_add_node does without walking the list.
void collect_rsvn_nodes(const std::vector<const basil_node *> &nodes, machine_view *mv)
{
	// Holds pointers into mv->rsvns, which must not grow or be reordered while the map is in use.
	// emplace keeps the first entry, so of two rows with the same id only the first gets nodes.
	std::unordered_map<uint32_t, rsvn_view *> by_id;
	for (rsvn_view &r : mv->rsvns)
		by_id.emplace(r.rsvn->rsvn_id, &r);
	for (auto n = nodes.rbegin(); n != nodes.rend(); ++n)
		for (uint32_t id : view_of(*n).rsvn_ids) {
			auto it = by_id.find(id);
			// An id without a reservation record in this inventory has no row to go to.
			if (it == by_id.end())
				continue;
			if (ns_add_node(&it->second->nodes.head, (*n)->node_id) == 0)
				it->second->node_count++;
		}
}

} // namespace

std::vector<const basil_node *> nodes_by_id(const basil_inventory *inv)
{
	std::vector<const basil_node *> nodes;
	nodes.reserve(static_cast<size_t>(basil_node_count(inv)));
	for (const basil_node *n = inv->f->node_head; n; n = n->next)
		nodes.push_back(n);
	std::stable_sort(nodes.begin(), nodes.end(), [](const basil_node *a, const basil_node *b) {
		return a->node_id < b->node_id;
	});
	return nodes;
}

void build_views(const basil_inventory *inv, machine_view *mv)
{
	// Rows and launched_apps are added to what mv already holds, so pass a fresh view.
	for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next)
		mv->rsvns.push_back(rsvn_view_of(r, &mv->launched_apps));
	std::stable_sort(mv->rsvns.begin(), mv->rsvns.end(),
	                 [](const rsvn_view &a, const rsvn_view &b) {
		                 return a.rsvn->rsvn_id < b.rsvn->rsvn_id;
	                 });
	// Must follow the sort: sorting moves rows, and pointers taken earlier would then lead to
	// other reservations.
	collect_rsvn_nodes(nodes_by_id(inv), mv);
}

bool lists_overlap(const nodespec *a, const nodespec *b) noexcept
{
	// Merge walk: the range that ends first can meet nothing later in the other list, so it is
	// dropped. With 1-3,10-12 against 5-10, 1-3 goes because 3 < 5, then 10-12 and 5-10 share 10,
	// as both ends are inclusive.
	while (a && b) {
		if (a->end < b->start)
			a = a->next;
		else if (b->end < a->start)
			b = b->next;
		else
			return true;
	}
	return false;
}

bool any_node_in(const basil_inventory *inv, const nodespec *list)
{
	const std::vector<const basil_node *> nodes = nodes_by_id(inv);
	auto v = nodes.begin();
	// Same walk with single ids. Nodes 4 and 9 against 5-7,9: 4 is skipped, 9 passes 5-7, then
	// matches.
	while (v != nodes.end() && list) {
		const uint32_t id = (*v)->node_id;
		if (id < list->start)
			++v;
		else if (id > list->end)
			list = list->next;
		else
			return true;
	}
	return false;
}

std::vector<const basil_label *> node_labels(const basil_node *node)
{
	std::vector<const basil_label *> labels;
	std::vector<const basil_segment *> segs;
	for (const basil_segment *s = node->seg_head; s; s = s->next)
		segs.push_back(s);
	// Segments and their labels are both walked backwards to get document order, so the first
	// record of a name in the document is the one kept.
	for (auto s = segs.rbegin(); s != segs.rend(); ++s) {
		std::vector<const basil_label *> here;
		for (const basil_label *l = (*s)->lbl_head; l; l = l->next)
			here.push_back(l);
		for (auto l = here.rbegin(); l != here.rend(); ++l) {
			const bool seen = std::any_of(labels.begin(), labels.end(), [&](const basil_label *o) {
				// Bounded by the field size, since a full name need not end in a NUL.
				return strncmp(o->name, (*l)->name, sizeof o->name) == 0;
			});
			if (!seen)
				labels.push_back(*l);
		}
	}
	return labels;
}

std::vector<const basil_command *> app_commands(const basil_application *app)
{
	std::vector<const basil_command *> cmds;
	for (const basil_command *c = app->cmd_head; c; c = c->next)
		cmds.push_back(c);
	std::reverse(cmds.begin(), cmds.end());
	return cmds;
}

namespace {

template <size_t N>
const char *name_in(const char *const (&table)[N], uint32_t v, uint32_t unknown) noexcept
{
	// unknown must itself be below N, as it is used unchecked.
	return table[v < N ? v : unknown];
}

} // namespace

const char *state_name(uint32_t v) noexcept { return name_in(node_state_names, v, BNS_unknown); }
const char *role_name(uint32_t v) noexcept { return name_in(node_role_names, v, BNR_unknown); }
const char *arch_name(uint32_t v) noexcept { return name_in(node_arch_names, v, BNA_unknown); }
const char *rsvn_mode_name(uint32_t v) noexcept { return name_in(rsvn_mode_names, v, BRM_unknown); }
const char *gpc_mode_name(uint32_t v) noexcept { return name_in(gpc_mode_names, v, BGM_unknown); }

uint32_t state_index(uint32_t v) noexcept { return v < BNS_MAX ? v : uint32_t{BNS_unknown}; }
uint32_t role_index(uint32_t v) noexcept { return v < BNR_MAX ? v : uint32_t{BNR_unknown}; }

} // namespace cli
