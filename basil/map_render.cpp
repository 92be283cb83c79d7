// The map as text for a terminal or a file, and as a JSON document.
#include "basil/json.h"
#include "basil/map_layout.h"
#include "basil/model.h"

#include <algorithm>

namespace cli {

namespace {

// The select graphic rendition of a cell; "" for none.
const char *color_of(const map_cell &c) noexcept
{
	// Reservations cycle through six colours by their index, so the letter and not the colour
	// tells them apart.
	static const char *const letters[] = {"34", "35", "33", "94", "95", "93"};
	static const char *const states[BNS_MAX] = {"1;37", "32", "1;31", "31", "33",
	                                            "1;33", "35", "1;37"};
	switch (c.kind) {
	case cell_kind::free_batch: return "32";
	case cell_kind::interactive: return "36";
	case cell_kind::reserved: return letters[c.index % 6];
	case cell_kind::shared: return "1";
	case cell_kind::orphan: return "1;35";
	case cell_kind::other_role: return "37";
	case cell_kind::state: return states[state_index(c.index)];
	case cell_kind::unselected: return "2";
	case cell_kind::gap: break;
	}
	return "";
}

// Writes cells, switching the rendition only where it changes.
class painter {
public:
	// Only references are kept, so buffer and style must outlive the painter. current_ is the
	// rendition now in force, empty for none.
	painter(out_buffer &o, const map_style &s) : o_(o), style_(s) {}
	void cell(const map_cell &c)
	{
		const bool changed = this->changed(c);
		if (style_.color) {
			std::string sgr = color_of(c);
			// Reverse video is added to the cell's own colour: "32" becomes "32;7".
			if (changed)
				sgr += sgr.empty() ? "7" : ";7";
			if (sgr != current_) {
				// Renditions add up on a terminal, so the old one is closed first; going from
				// "1;31" straight to "32" would leave the green bold.
				o_.put(current_.empty() ? "" : "\033[0m");
				if (!sgr.empty())
					o_.put("\033[" + sgr + "m");
				current_ = sgr;
			}
		}
		o_.put(c.mark);
	}
	// Closes the rendition.
	void reset()
	{
		if (!current_.empty())
			o_.put("\033[0m");
		current_.clear();
	}
	void end_line()
	{
		// Closing before the line feed keeps colour out of the next line's margin and label.
		reset();
		o_.put('\n');
	}
	bool changed(const map_cell &c) const
	{
		const map_memory *m = style_.memory;
		// Nothing counts as changed on the first draw, nor does a gap, which has no node to look
		// up. A node absent from the last draw does count.
		if (!m || !m->drawn || c.node_id < 0)
			return false;
		auto it = m->marks.find(static_cast<uint32_t>(c.node_id));
		return it == m->marks.end() || it->second != c.mark;
	}
	// The margin of a watched map: '*' where the line changed.
	void margin(bool changed)
	{
		// Outside a watch no margin is written; geometry() sets aside the same two columns for it.
		if (style_.memory)
			o_.put(changed ? "* " : "  ");
	}

private:
	out_buffer &o_;
	const map_style &style_;
	std::string current_;
};

std::string cabinet_name(uint32_t column, uint32_t row)
{
	return "c" + std::to_string(column) + "-" + std::to_string(row);
}

// Widths in characters of the longest line label and of one cabinet, and how many cabinets stand
// side by side.
struct band_geometry {
	size_t label, block, per_band;
};

// Needs a map with cabinets: with sizes of 0 the subtractions below would wrap round.
band_geometry geometry(const map_layout &map, const map_style &style)
{
	band_geometry g;
	g.label = ("c" + std::to_string(map.chassis - 1) + "n" +
	           std::to_string(map.nodes_per_slot - 1)).size();
	// A cabinet is as wide as its slots or its name, whichever is longer, so that headings do not
	// run into each other.
	g.block = std::max<size_t>(map.slots, cabinet_name(map.columns - 1, map.rows - 1).size());
	const size_t margin = style.memory ? 2 : 0;
	// The comparison keeps the unsigned subtraction from wrapping on a very narrow terminal.
	const size_t room = style.columns > g.label + 2 + margin ? style.columns - g.label - 2 - margin : 0;
	// n blocks with a space between them take n * (block + 1) - 1 columns. With labels of 4,
	// blocks of 8 and 80 columns the room is 74, and 75 / 9 gives 8 cabinets. At least one is
	// drawn even if it does not fit.
	g.per_band = std::max<size_t>(1, (room + 1) / (g.block + 1));
	return g;
}

// One line of a band: the cells of chassis `ch`, node `n` of each cabinet.
void band_line(out_buffer &o, painter &p, const map_layout &map, const band_geometry &g,
               const map_cabinet *cabs, size_t count, uint32_t ch, uint32_t n)
{
	// The margin comes before the cells, so the line is searched for a change before any of it is
	// written.
	bool changed = false;
	for (size_t c = 0; c < count && !changed; c++)
		for (uint32_t s = 0; cabs[c].present && s < map.slots && !changed; s++)
			changed = p.changed(map.cell(cabs[c], ch, s, n));
	p.margin(changed);
	const std::string label = "c" + std::to_string(ch) + "n" + std::to_string(n);
	o.put(label);
	o.pad(label.size(), g.label + 2);
	static const map_cell blank;
	for (size_t c = 0; c < count; c++) {
		if (c) {
			// The space between cabinets must not take on the last cell's reverse video. The
			// padding fills up the block and adds the separator: 2 slots under a 4-wide name get 3
			// spaces.
			p.reset();
			o.pad(0, 1 + g.block - map.slots);
		}
		// A blank cabinet has no cells to read, so gaps are drawn in its place and the ones to its
		// right stay aligned.
		for (uint32_t s = 0; s < map.slots; s++)
			p.cell(cabs[c].present ? map.cell(cabs[c], ch, s, n) : blank);
	}
	p.end_line();
}

void write_band(out_buffer &o, painter &p, const map_layout &map, const band_geometry &g,
                const map_cabinet *cabs, size_t count)
{
	p.margin(false);
	o.pad(0, g.label + 2);
	for (size_t c = 0; c < count; c++) {
		const std::string name =
			cabs[c].present ? cabinet_name(cabs[c].column, cabs[c].row) : std::string();
		if (c)
			o.put(' ');
		o.put(name);
		// The last name is not padded, which avoids trailing spaces.
		if (c + 1 < count)
			o.pad(name.size(), g.block);
	}
	o.put('\n');
	// Chassis and nodes run downwards, so the highest is on top. The test before the decrement
	// lets the unsigned counters reach 0 without wrapping.
	for (uint32_t ch = map.chassis; ch-- > 0;)
		for (uint32_t n = map.nodes_per_slot; n-- > 0;)
			band_line(o, p, map, g, cabs, count, ch, n);
}

// Cabinets row by row, as many side by side as the width allows.
void write_cabinets(out_buffer &o, painter &p, const map_layout &map, const map_style &style)
{
	const band_geometry g = geometry(map, style);
	bool first = true;
	for (uint32_t r = 0; r < map.rows; r++) {
		const map_cabinet *row = &map.cabinets[size_t{r} * map.columns];
		// A row of blank cabinets only is left out, while a blank one beside a present one keeps
		// its space.
		if (std::none_of(row, row + map.columns, [](const map_cabinet &c) { return c.present; }))
			continue;
		for (size_t c = 0; c < map.columns; c += g.per_band) {
			if (!first)
				o.put('\n');
			first = false;
			// The last band takes what is left: 10 columns at 8 per band give bands of 8 and 2.
			write_band(o, p, map, g, row + c, std::min<size_t>(g.per_band, map.columns - c));
		}
	}
}

void write_id_rows(out_buffer &o, painter &p, const map_layout &map)
{
	// Rows are in ascending order, so the last one has the widest label. There must be at least
	// one row.
	const size_t label = std::to_string(map.id_rows.back().first_id).size();
	for (const id_row &r : map.id_rows) {
		p.margin(std::any_of(r.cells.begin(), r.cells.end(),
		                     [&](const map_cell &c) { return p.changed(c); }));
		const std::string first = std::to_string(r.first_id);
		o.pad(first.size(), label);
		o.put(first);
		o.put("  ", 2);
		// Gaps at the end of a row are dropped; those inside stay, as a cell's position tells its
		// id.
		size_t end = r.cells.size();
		while (end > 0 && r.cells[end - 1].node_id < 0)
			end--;
		for (size_t i = 0; i < end; i++)
			p.cell(r.cells[i]);
		p.end_line();
	}
}

void write_legend(out_buffer &o, painter &p, const map_layout &map, const map_style &style)
{
	uint32_t most = 0;
	for (const legend_entry &e : map.legend)
		most = std::max(most, e.count);
	// Counts are right-aligned to the largest: if that is 1200, a count of 7 gets five spaces
	// after the mark.
	const size_t width = std::to_string(most).size();
	std::vector<std::string> lines;
	const map_memory *m = style.memory;
	for (const legend_entry &e : map.legend) {
		const std::string count = std::to_string(e.count);
		lines.push_back(e.mark + std::string(width + 2 - count.size(), ' ') + count + "  " +
		                legend_meaning(map, e));
		// Lines are compared as whole text with all of the last draw's, so a new count marks a
		// line but a mere move within the legend does not.
		p.margin(m && m->drawn &&
		         std::find(m->legend.begin(), m->legend.end(), lines.back()) == m->legend.end());
		o.put("  ", 2);
		// The id of -1 keeps the painter from taking the legend's mark for a changed cell. Only
		// the mark is coloured; the rest of the line follows from its second character on.
		p.cell({e.mark, e.kind, e.index, -1});
		p.reset();
		put_table_text(o, lines.back().data() + 1, lines.back().size() - 1);
		o.put('\n');
	}
	// Stored only after the loop, which still compares with the old lines.
	if (style.memory)
		style.memory->legend = std::move(lines);
	if (map.letters_reused) {
		p.margin(false);
		o.put("letters are reused in order past 52 reservations\n");
	}
}

// The two members run in parallel: character i of "cells" is the mark of entry i of "node_ids",
// with null and a space for a gap. Gaps at the end are kept here, unlike in the text.
void put_cells(json_writer &j, const map_cell *cells, size_t n)
{
	j.key("node_ids");
	j.begin_inline_array();
	for (size_t i = 0; i < n; i++)
		if (cells[i].node_id < 0)
			j.null();
		else
			j.value(static_cast<uint64_t>(cells[i].node_id));
	j.end_array();
	std::string marks;
	for (size_t i = 0; i < n; i++)
		marks += cells[i].mark;
	j.member("cells", marks.data(), marks.size());
}

// Only for a present cabinet, as a blank one has no cells to read.
void put_cabinet(json_writer &j, const map_layout &map, const map_cabinet &cab)
{
	j.begin_object();
	const std::string name = cabinet_name(cab.column, cab.row);
	j.member("name", name.data(), name.size());
	j.member("column", cab.column);
	j.member("row", cab.row);
	j.key("chassis");
	j.begin_array();
	for (uint32_t ch = 0; ch < map.chassis; ch++) {
		j.begin_object();
		j.member("chassis", ch);
		j.key("slots");
		j.begin_array();
		for (uint32_t s = 0; s < map.slots; s++) {
			j.begin_object();
			j.member("slot", s);
			// Node is the fastest running index, so a slot's cells lie next to each other from
			// node 0 on.
			put_cells(j, &map.cell(cab, ch, s, 0), map.nodes_per_slot);
			j.end_object();
		}
		j.end_array();
		j.end_object();
	}
	j.end_array();
	j.end_object();
}

// Indexed by cell_kind, so it must keep the order of the enumerators.
const char *const kind_names[] = {"gap",    "free_batch", "interactive", "reservation", "shared",
                                  "orphan", "other_role", "state",       "unselected"};

void put_legend_entry(json_writer &j, const map_layout &map, const legend_entry &e)
{
	j.begin_object();
	j.member("mark", &e.mark, 1);
	j.member("kind", kind_names[static_cast<size_t>(e.kind)]);
	// A null pointer is written as JSON null, so the member is there for every kind.
	j.member("state", e.kind == cell_kind::state ? state_name(e.index) : nullptr);
	const std::string meaning = legend_meaning(map, e);
	j.member("meaning", meaning.data(), meaning.size());
	j.member("count", e.count);
	j.key("reservation");
	if (e.kind != cell_kind::reserved) {
		j.null();
	} else {
		const map_rsvn &r = map.rsvns[e.index];
		j.begin_object();
		j.member("id", r.rsvn->rsvn_id);
		j.field("user", r.rsvn->user_name, sizeof r.rsvn->user_name, false);
		j.field("batch_id", r.rsvn->batch_id, sizeof r.rsvn->batch_id, true);
		j.member("node_count", r.node_count);
		j.end_object();
	}
	j.end_object();
}

} // namespace

void write_map_text(out_buffer &o, const map_layout &map, const map_style &style)
{
	painter p(o, style);
	if (!map.cabinets.empty())
		write_cabinets(o, p, map, style);
	if (!map.id_rows.empty()) {
		// The heading is needed only to set the rows apart from cabinets above them.
		if (!map.cabinets.empty()) {
			o.put('\n');
			p.margin(false);
			o.put("by node id:\n");
		}
		write_id_rows(o, p, map);
	}
	if (!map.legend.empty()) {
		o.put('\n');
		write_legend(o, p, map, style);
	}
	// The memory is replaced at the very end, because the painter compares each cell with the last
	// draw's marks while writing.
	if (style.memory) {
		style.memory->marks = map.marks();
		style.memory->drawn = true;
	}
}

void write_map_json(json_writer &j, const map_layout &map, const basil_inventory *inv,
                    const char *protocol)
{
	j.begin_object();
	j.member("protocol", protocol);
	j.time_members("timestamp", inv->timestamp, true);
	j.member("node_count", static_cast<uint64_t>(map.node_count));
	j.key("shape");
	// With no cabinets the sizes would all be 0, so the shape is null instead.
	if (map.cabinets.empty()) {
		j.null();
	} else {
		j.begin_object();
		j.member("columns", map.columns);
		j.member("rows", map.rows);
		j.member("chassis", map.chassis);
		j.member("slots", map.slots);
		j.member("nodes", map.nodes_per_slot);
		j.end_object();
	}
	j.key("cabinets");
	j.begin_array();
	// Blank cabinets are left out; readers place the others by their column and row.
	for (const map_cabinet &c : map.cabinets)
		if (c.present)
			put_cabinet(j, map, c);
	j.end_array();
	j.member("row_width", map.row_width);
	j.key("rows");
	j.begin_array();
	for (const id_row &r : map.id_rows) {
		j.begin_object();
		j.member("first_id", r.first_id);
		put_cells(j, r.cells.data(), r.cells.size());
		j.end_object();
	}
	j.end_array();
	j.key("legend");
	j.begin_array();
	for (const legend_entry &e : map.legend)
		put_legend_entry(j, map, e);
	j.end_array();
	j.member("letters_reused", map.letters_reused);
	j.end_object();
	j.finish();
}

} // namespace cli
