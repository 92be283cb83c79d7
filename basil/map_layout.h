// The map of a machine: one cell per node, placed by the node's physical
// name ("c1-0c2s7n3": cabinet column 1 of row 0, chassis 2, slot 7, node 3)
// or, for a node not named that way, by its id in rows of a fixed width;
// and the legend of the marks that appear.
//
// Marks: '-' a free batch node, ':' an interactive node, a letter a node
// held by one reservation (A-Z then a-z, reused in order past 52), '&' a
// node held by several, '@' a node holding an allocation of a reservation
// the inventory does not list, '=' an UP node of no known role, and for
// each state other than UP its own mark, which a node in that state shows
// even while a reservation holds it.  '.' is a node left out by a
// selection, ' ' a place in the naming without a node.
#ifndef BASIL_CLI_MAP_LAYOUT_H
#define BASIL_CLI_MAP_LAYOUT_H

#include "basil.h"
#include "basil/out.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cli {

class json_writer;

// A node's place in the cabinets.
struct phys_place {
	uint32_t column, row, chassis, slot, node;
};

// The largest place the map accepts, so that a forged name can not make it
// draw millions of blank cabinets.
constexpr uint32_t max_cabinet_coord = 128, max_chassis = 16, max_slots = 64,
                   max_node_in_slot = 64;

// Reads "cX-YcCsSnN" (decimal numbers, nothing after); false for any
// other text or a place past the bounds above.
bool parse_phys_name(std::string_view name, phys_place *out) noexcept;

// What a cell shows.
enum class cell_kind : uint8_t {
	gap, free_batch, interactive, reserved, shared, orphan, other_role, state, unselected
};

struct map_cell {
	char mark = ' ';
	cell_kind kind = cell_kind::gap;
	uint32_t index = 0; // state value, or reservation index for `reserved`
	int64_t node_id = -1; // -1 for a gap
};

struct map_rsvn {
	const basil_rsvn *rsvn;
	uint32_t node_count = 0; // nodes holding an allocation of it
	uint32_t cells = 0;      // cells showing its letter
	char letter = 0;         // 0 when it shows nowhere
};

struct legend_entry {
	char mark;
	cell_kind kind;
	uint32_t index; // as in map_cell
	uint32_t count; // cells showing it
};

struct map_cabinet {
	uint32_t column = 0, row = 0;
	bool present = false;       // a blank cabinet keeps a row's shape
	std::vector<map_cell> cells; // chassis by slot by node
};

struct id_row {
	uint32_t first_id;
	std::vector<map_cell> cells; // row_width of them
};

// What to highlight: the nodes matching every given part; none given, all.
struct map_selection {
	const nodespec *nodes = nullptr;
	bool have_rsvn = false;
	uint32_t rsvn_id = 0;
	std::string user;
	bool any() const { return nodes || have_rsvn || !user.empty(); }
};

struct map_layout {
	uint32_t chassis = 0, slots = 0, nodes_per_slot = 0; // of every cabinet
	uint32_t columns = 0, rows = 0;                      // of cabinets
	std::vector<map_cabinet> cabinets; // row by row, each row columns long
	uint32_t row_width = 0;
	std::vector<id_row> id_rows; // rows holding at least one node
	std::vector<map_rsvn> rsvns; // by reservation id
	std::vector<legend_entry> legend; // in the order of the marks above
	bool letters_reused = false;
	size_t node_count = 0;

	const map_cell &cell(const map_cabinet &c, uint32_t chassis, uint32_t slot,
	                     uint32_t node) const
	{
		return c.cells[(chassis * slots + slot) * nodes_per_slot + node];
	}
	// Each node's mark, for a later draw to tell what changed.
	std::unordered_map<uint32_t, char> marks() const;
};

// Builds the map of a full inventory in one pass over its records.
// row_width (at least 1) is that of the part without physical names.
void build_map(const basil_inventory *inv, const map_selection &sel, uint32_t row_width,
               map_layout *map);

// The mark of a state other than UP ('#' DOWN, '!' UNAVAILABLE, '~'
// ROUTING, '?' SUSPECT, '%' ADMIN, '^' UNKNOWN).
char state_mark(uint32_t state) noexcept;
// The letter of the i-th reservation shown.
char rsvn_letter(size_t i) noexcept;
// What a legend entry means, as the legend and the JSON document say it.
std::string legend_meaning(const map_layout &map, const legend_entry &e);

// What a watch remembers of its last draw.
struct map_memory {
	std::unordered_map<uint32_t, char> marks; // each node's
	std::vector<std::string> legend;          // the legend's lines, uncoloured
	bool drawn = false;
};

struct map_style {
	bool color = false;
	size_t columns = 80; // the terminal's width the map is fitted to
	// In a watch, the last draw: every line gets a margin, '*' where a
	// node's mark or a legend line differs, and a changed cell is shown in
	// reverse video.  Filled with this draw's.
	map_memory *memory = nullptr;
};

// The map and its legend as text.
void write_map_text(out_buffer &o, const map_layout &map, const map_style &style);
// The map as a JSON document (see basil/schemas/map.schema.json).
void write_map_json(json_writer &j, const map_layout &map, const basil_inventory *inv,
                    const char *protocol);

// A row width for the id part that fits `columns` with its labels.
uint32_t fitted_row_width(size_t columns, uint32_t max_id) noexcept;

} // namespace cli

#endif
