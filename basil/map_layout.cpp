/*
 * Turns an inventory into a grid of marked cells and a legend, for the text and JSON writers to
 * draw. build_map() gives each node one cell from its state, reservations and role, then hands out
 * letters, applies the selection, places the cells and counts the legend. The vectors of nodes and
 * cells run in parallel by index through all of this, and a reserved cell refers to its
 * reservation by index into map->rsvns. Nodes whose names parse go into cabinets, the others into
 * rows by id.
 */
#include "basil/map_layout.h"
#include "basil/json.h"
#include "basil/model.h"

#include <algorithm>
#include <cstring>

namespace cli {

namespace {

// Reads a decimal number below `limit` at the front of s.
bool number(std::string_view &s, uint32_t limit, uint32_t *out) noexcept
{
	size_t n = 0;
	uint32_t v = 0;
	// Stopping after four digits keeps v at 9999 or less, so it can not overflow. A fifth digit is
	// refused below: "00012" fails, while "0012" reads as 12.
	while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9')
		v = v * 10 + static_cast<uint32_t>(s[n++] - '0');
	if (n == 0 || (n < s.size() && s[n] >= '0' && s[n] <= '9') || v >= limit)
		return false;
	// The text is consumed only on success, so the next call in the chain starts right behind the
	// number.
	s.remove_prefix(n);
	*out = v;
	return true;
}

bool literal(std::string_view &s, char c) noexcept
{
	if (s.empty() || s[0] != c)
		return false;
	s.remove_prefix(1);
	return true;
}

} // namespace

bool parse_phys_name(std::string_view s, phys_place *p) noexcept
{
	// The && chain reads left to right, each call eating its part of s; "c1-0c2s7n3" gives 1, 0,
	// 2, 7, 3. On failure *p may be partly filled, so callers must look at the result first.
	return literal(s, 'c') && number(s, max_cabinet_coord, &p->column) && literal(s, '-') &&
	       number(s, max_cabinet_coord, &p->row) && literal(s, 'c') &&
	       number(s, max_chassis, &p->chassis) && literal(s, 's') &&
	       number(s, max_slots, &p->slot) && literal(s, 'n') &&
	       number(s, max_node_in_slot, &p->node) && s.empty();
}

char state_mark(uint32_t state) noexcept
{
	// In state_index() order, as is the colour table in map_render.cpp; both have to follow a
	// change of the states.
	static const char marks[BNS_MAX] = {'^', '-', '#', '!', '~', '?', '%', '^'};
	return marks[state_index(state)];
}

char rsvn_letter(size_t i) noexcept
{
	static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
	// Index 51 gives 'z' and 52 starts again at 'A'.
	return letters[i % 52];
}

std::unordered_map<uint32_t, char> map_layout::marks() const
{
	std::unordered_map<uint32_t, char> m;
	m.reserve(node_count);
	// Gaps are skipped because their id of -1 would turn into a huge unsigned key. For a repeated
	// id emplace keeps the first mark met, with cabinets read before rows.
	auto add = [&](const std::vector<map_cell> &cells) {
		for (const map_cell &c : cells)
			if (c.node_id >= 0)
				m.emplace(static_cast<uint32_t>(c.node_id), c.mark);
	};
	for (const map_cabinet &c : cabinets)
		add(c.cells);
	for (const id_row &r : id_rows)
		add(r.cells);
	return m;
}

namespace {

using rsvn_index = std::unordered_map<uint32_t, uint32_t>;

// A node's cell before letters are given and the selection applied; counts
// the node for each reservation it holds an allocation of.
map_cell base_cell(const node_view &v, const rsvn_index &index, std::vector<map_rsvn> &rsvns)
{
	map_cell c;
	c.node_id = v.node->node_id;
	uint32_t known = 0, last = 0;
	for (uint32_t id : v.rsvn_ids) {
		// An id the inventory does not list leaves `known` below rsvn_ids.size(), which the choice
		// of mark below relies on.
		auto it = index.find(id);
		if (it == index.end())
			continue;
		rsvns[it->second].node_count++;
		known++;
		last = it->second;
	}
	// An undefined state is shown, and counted, as UNKNOWN.
	const uint32_t state =
		v.node->state == BNS_undefined ? uint32_t{BNS_unknown} : state_index(v.node->state);
	// The order of the tests is the precedence: a state other than UP hides reservations, and
	// these hide the role. A letter needs exactly one reservation, and a listed one: with ids 5
	// and 9 of which only 5 is listed, known is 1 but the size is 2, so the node gets no letter.
	// The '?' is a placeholder until give_letters() runs.
	if (state != BNS_up)
		c = {state_mark(state), cell_kind::state, state, c.node_id};
	else if (known > 1)
		c = {'&', cell_kind::shared, 0, c.node_id};
	else if (known == 1 && v.rsvn_ids.size() == 1)
		c = {'?', cell_kind::reserved, last, c.node_id};
	else if (v.allocated())
		c = {'@', cell_kind::orphan, 0, c.node_id};
	else if (v.node->role == BNR_interactive)
		c = {':', cell_kind::interactive, 0, c.node_id};
	else if (v.node->role == BNR_batch)
		c = {'-', cell_kind::free_batch, 0, c.node_id};
	else
		c = {'=', cell_kind::other_role, 0, c.node_id};
	// Unlike node_count, this leaves out nodes that are shared or not UP. A reservation whose
	// nodes are all DOWN has a node_count but no cells, and so uses up no letter.
	if (c.kind == cell_kind::reserved)
		rsvns[last].cells++;
	return c;
}

bool selected(const map_selection &sel, const node_view &v, const rsvn_index &index,
              const std::vector<map_rsvn> &rsvns)
{
	if (sel.nodes && !ns_contains(sel.nodes, v.node->node_id))
		return false;
	// The binary search needs rsvn_ids in ascending order.
	if (sel.have_rsvn && !std::binary_search(v.rsvn_ids.begin(), v.rsvn_ids.end(), sel.rsvn_id))
		return false;
	if (sel.user.empty())
		return true;
	// One matching reservation is enough; one the inventory does not list has no record to take a
	// user from and never matches.
	return std::any_of(v.rsvn_ids.begin(), v.rsvn_ids.end(), [&](uint32_t id) {
		auto it = index.find(id);
		const basil_rsvn *r = it == index.end() ? nullptr : rsvns[it->second].rsvn;
		return r && std::string_view(r->user_name, field_len(r->user_name, sizeof r->user_name)) ==
		                    sel.user;
	});
}

// Letters for the reservations that show on the map, in id order.
void give_letters(map_layout *map, std::vector<map_cell> &cells)
{
	size_t shown = 0;
	for (map_rsvn &r : map->rsvns)
		if (r.cells)
			r.letter = rsvn_letter(shown++);
	map->letters_reused = shown > 52;
	for (map_cell &c : cells)
		if (c.kind == cell_kind::reserved)
			c.mark = map->rsvns[c.index].letter;
}

// A node with a readable physical name; `cell` is its index in both the nodes and the cells
// vector.
struct placed {
	size_t cell;
	phys_place at;
};

// The cabinets' shape from the largest place named, and each physically
// named node in its cabinet; a second node named for a taken place goes
// to the id part.
void place_cabinets(map_layout *map, const std::vector<placed> &places,
                    const std::vector<map_cell> &cells, std::vector<bool> &in_cabinet)
{
	// Places count from 0, so each size is the largest one plus 1. All cabinets share one shape,
	// which lets map_layout::cell() use a single formula.
	for (const placed &p : places) {
		map->columns = std::max(map->columns, p.at.column + 1);
		map->rows = std::max(map->rows, p.at.row + 1);
		map->chassis = std::max(map->chassis, p.at.chassis + 1);
		map->slots = std::max(map->slots, p.at.slot + 1);
		map->nodes_per_slot = std::max(map->nodes_per_slot, p.at.node + 1);
	}
	map->cabinets.resize(size_t{map->columns} * map->rows);
	const size_t per_cabinet = size_t{map->chassis} * map->slots * map->nodes_per_slot;
	for (size_t i = 0; i < map->cabinets.size(); i++) {
		// Row-major order: with 3 columns, cabinet 5 is column 2 of row 1.
		map->cabinets[i].column = static_cast<uint32_t>(i % map->columns);
		map->cabinets[i].row = static_cast<uint32_t>(i / map->columns);
	}
	for (const placed &p : places) {
		map_cabinet &cab = map->cabinets[size_t{p.at.row} * map->columns + p.at.column];
		// Cells are made only for a cabinet that holds a node. A blank one keeps an empty vector,
		// so `present` must be tested before its cells are read.
		if (!cab.present) {
			cab.present = true;
			cab.cells.resize(per_cabinet);
		}
		// The same formula as map_layout::cell(). With 3 chassis, 8 slots and 4 nodes per slot,
		// c2s7n3 is (2 * 8 + 7) * 4 + 3 = 95, the last of 96.
		map_cell &slot = cab.cells[(size_t{p.at.chassis} * map->slots + p.at.slot) *
		                               map->nodes_per_slot + p.at.node];
		if (slot.node_id >= 0)
			continue;
		slot = cells[p.cell];
		in_cabinet[p.cell] = true;
	}
}

// The nodes not in a cabinet, by id, in rows of row_width.
void place_by_id(map_layout *map, const std::vector<map_cell> &cells,
                 const std::vector<bool> &in_cabinet)
{
	const uint32_t w = map->row_width;
	for (size_t i = 0; i < cells.size(); i++) {
		if (in_cabinet[i])
			continue;
		// With a width of 20, id 47 goes to the row starting at 40, in cell 7.
		const uint32_t id = static_cast<uint32_t>(cells[i].node_id);
		const uint32_t first = id - id % w;
		// Only the last row is looked at, so the cells must come in ascending id order; otherwise
		// one range of ids would get several rows.
		if (map->id_rows.empty() || map->id_rows.back().first_id != first)
			map->id_rows.push_back({first, std::vector<map_cell>(w)});
		map_cell &slot = map->id_rows.back().cells[id - first];
		if (slot.node_id < 0)
			slot = cells[i];
	}
}

void place(const std::vector<node_view> &nodes, const std::vector<map_cell> &cells,
           map_layout *map)
{
	std::vector<placed> places;
	for (size_t i = 0; i < nodes.size(); i++) {
		const basil_node *n = nodes[i].node;
		phys_place at;
		if (parse_phys_name(std::string_view(n->name, field_len(n->name, sizeof n->name)), &at))
			places.push_back({i, at});
	}
	std::vector<bool> in_cabinet(cells.size(), false);
	// Without a physical name the cabinets stay empty, which the writers take as a map of id rows
	// alone.
	if (!places.empty())
		place_cabinets(map, places, cells, in_cabinet);
	place_by_id(map, cells, in_cabinet);
}

// The legend's order: free, interactive, the reservations, the rest, the
// states, the unselected.
uint64_t legend_order(const map_cell &c) noexcept
{
	// The kind fills the upper half and the index the lower, so reservations sort by id within
	// their kind. The order of cell_kind's enumerators is therefore the legend's order.
	return uint64_t{static_cast<uint8_t>(c.kind)} << 32 | c.index;
}

void count_legend(map_layout *map, const std::vector<map_cell> &cells)
{
	// `seen` holds the entries and `at` the position of each key in it, so one pass counts all
	// cells. Keys in `seen` are unique, so the sort need not be stable.
	std::vector<std::pair<uint64_t, legend_entry>> seen;
	std::unordered_map<uint64_t, size_t> at;
	for (const map_cell &c : cells) {
		const uint64_t key = legend_order(c);
		auto it = at.find(key);
		if (it == at.end()) {
			at.emplace(key, seen.size());
			seen.push_back({key, {c.mark, c.kind, c.index, 1}});
		} else {
			seen[it->second].second.count++;
		}
	}
	std::sort(seen.begin(), seen.end(),
	          [](const auto &a, const auto &b) { return a.first < b.first; });
	for (const auto &s : seen)
		map->legend.push_back(s.second);
}

} // namespace

// Expects a fresh *map, since reservations and legend entries are appended to it. The map keeps
// pointers to the inventory's reservation records, so the inventory must outlive it.
void build_map(const basil_inventory *inv, const map_selection &sel, uint32_t row_width,
               map_layout *map)
{
	std::vector<const basil_rsvn *> rsvns;
	for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next)
		rsvns.push_back(r);
	// The stable sort keeps records of equal id in list order, and the emplace below then takes
	// only the first of them.
	std::stable_sort(rsvns.begin(), rsvns.end(), [](const basil_rsvn *a, const basil_rsvn *b) {
		return a->rsvn_id < b->rsvn_id;
	});
	rsvn_index index;
	for (const basil_rsvn *r : rsvns)
		if (index.emplace(r->rsvn_id, static_cast<uint32_t>(map->rsvns.size())).second)
			map->rsvns.push_back({r});
	std::vector<node_view> nodes;
	std::vector<map_cell> cells;
	const std::vector<const basil_node *> by_id = nodes_by_id(inv);
	nodes.reserve(by_id.size());
	cells.reserve(by_id.size());
	for (const basil_node *n : by_id) {
		nodes.push_back(view_of(n));
		cells.push_back(base_cell(nodes.back(), index, map->rsvns));
	}
	// Letters are given before the selection is applied, so a reservation has the same letter
	// whatever is selected.
	give_letters(map, cells);
	if (sel.any())
		for (size_t i = 0; i < cells.size(); i++)
			if (!selected(sel, nodes[i], index, map->rsvns))
				cells[i] = {'.', cell_kind::unselected, 0, cells[i].node_id};
	// place_by_id() divides by the width, so it must not be 0.
	map->row_width = std::max<uint32_t>(row_width, 1);
	map->node_count = cells.size();
	place(nodes, cells, map);
	// Counted last, so the legend tells of the cells after selection, '.' included.
	count_legend(map, cells);
}

std::string legend_meaning(const map_layout &map, const legend_entry &e)
{
	switch (e.kind) {
	case cell_kind::free_batch: return "free batch node";
	case cell_kind::interactive: return "interactive node";
	case cell_kind::shared: return "node held by several reservations";
	case cell_kind::orphan: return "node allocated to a reservation not listed";
	case cell_kind::other_role: return "UP node of no known role";
	case cell_kind::state: return state_name(e.index);
	case cell_kind::unselected: return "not selected";
	case cell_kind::gap: return "";
	case cell_kind::reserved: break;
	}
	// Only a reserved entry gets here, and only its index points into map.rsvns; for a state it is
	// the state's value.
	const map_rsvn &r = map.rsvns[e.index];
	const basil_rsvn *rv = r.rsvn;
	std::string text = "reservation " + std::to_string(rv->rsvn_id) + ", user " +
	                   std::string(rv->user_name, field_len(rv->user_name, sizeof rv->user_name));
	const size_t batch = field_len(rv->batch_id, sizeof rv->batch_id);
	if (batch)
		text += ", batch id " + std::string(rv->batch_id, batch);
	// All nodes the reservation holds, which can be more than the entry's count of cells, as
	// shared and not UP nodes show other marks.
	return text + ", " + std::to_string(r.node_count) + (r.node_count == 1 ? " node" : " nodes");
}

uint32_t fitted_row_width(size_t columns, uint32_t max_id) noexcept
{
	// The id's digits and the two spaces after it. For 80 columns and a largest id of 12345 this
	// is 7; the 73 left are rounded down to 70, so that rows start at round ids. The width never
	// goes below 10, even on a narrower terminal.
	const size_t label = std::to_string(max_id).size() + 2;
	const size_t w = columns > label + 10 ? columns - label : 10;
	return static_cast<uint32_t>(w >= 20 ? w - w % 10 : w);
}

} // namespace cli
