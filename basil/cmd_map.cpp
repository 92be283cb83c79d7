// basil map: every node by its place in the cabinets, with a legend.
#include "basil/cmd_map.h"
#include "basil/json.h"
#include "basil/nodelist.h"
#include "basil/watch.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <unistd.h>

namespace cli {

bool use_color(color_mode mode) noexcept
{
	// An explicit choice is settled here, so NO_COLOR and the terminal test bear on auto alone:
	// --color always colours a pipe too.
	if (mode != color_mode::automatic)
		return mode == color_mode::always;
	const char *no_color = getenv("NO_COLOR");
	return !(no_color && *no_color) && isatty(output_fd());
}

uint32_t map_row_width(const map_options &m, const basil_inventory *inv)
{
	// Zero stands for not given; the option's range starts at 1, so no width asked for is mistaken
	// for it.
	if (m.row_width)
		return m.row_width;
	// The whole list is walked, as its order is not relied on; an inventory with no nodes leaves
	// 0.
	uint32_t max_id = 0;
	for (const basil_node *n = inv->f->node_head; n; n = n->next)
		max_id = std::max(max_id, n->node_id);
	return fitted_row_width(terminal_columns(output_fd()), max_id);
}

void write_map(out_buffer &out, const common_options &o, const map_options &m,
               const fetched &f, const map_layout &map,
               map_memory *memory)
{
	// JSON returns before the style is set up, so colour, width and the watch's memory have no
	// part in it.
	if (o.output == format::json) {
		json_writer j(out);
		write_map_json(j, map, f.inv, basil_version_name[f.version]);
		return;
	}
	map_style style;
	style.color = use_color(m.color);
	style.columns = terminal_columns(output_fd());
	style.memory = memory;
	write_map_text(out, map, style);
}

int cmd_map(const common_options &o, const map_options &m, map_memory *memory)
{
	// Must live until the map is written: write_map reads the inventory and version from it as
	// well as the layout.
	fetched f;
	if (int rc = fetch_inventory(o, &f))
		return rc;
	map_layout map;
	build_map(f.inv, m.selection, map_row_width(m, f.inv), &map);
	out_buffer out(stdout);
	write_map(out, o, m, f, map, memory);
	return finish_output(out);
}

namespace {

class map_command final : public command {
	map_options m_;
	std::string nodelist_, color_ = "auto";
	// The selection only borrows the list, so its holder is a member beside it and the pointer
	// stays good from finish() through each run().
	nodespec_holder nodes_; // m_.selection.nodes
	bool watching_ = false;
	// Kept in the command, not in run(), so that one draw can be compared with the one before.
	map_memory memory_; // a watch's last draw

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--nodes", nodelist_, "highlight these nodes (12-15,20 or nid000[12-15])");
		sub.add_option("--reservation", m_.selection.rsvn_id,
		               "highlight the nodes of this reservation");
		sub.add_option("--user", m_.selection.user,
		               "highlight the nodes of this user's reservations");
		sub.add_option("--row-width", m_.row_width,
		               "nodes a row for the nodes not named by their place "
		               "(default: fitted to the terminal)")
			->check(CLI::Range(uint32_t{1}, uint32_t{100000}));
		sub.add_option("--color", color_, "auto, always or never")
			->check(CLI::IsMember({"auto", "always", "never"}))
			->capture_default_str();
	}
	void finish(const CLI::App &sub, const common_options &o) override
	{
		m_.selection.have_rsvn = sub.count("--reservation") > 0;
		// The option's check lets only three words through, so what is left here is auto.
		m_.color = color_ == "always"  ? color_mode::always
		           : color_ == "never" ? color_mode::never
		                               : color_mode::automatic;
		if (sub.count("--nodes")) {
			nodes_.head = parse_node_list(nodelist_.c_str());
			if (!nodes_.head)
				throw usage_error{"--nodes: bad node list '" + nodelist_ + "'"};
			m_.selection.nodes = nodes_.head;
		}
		if (o.output == format::csv)
			throw usage_error{"map has no csv form"};
		// CLI11 throws when asked to count an option it does not know, so --watch must have been
		// added to the subcommand by the time this runs; add_options() above does not do it.
		watching_ = sub.count("--watch") > 0;
	}
	int run(const common_options &o) override
	{
		return cmd_map(o, m_, watching_ ? &memory_ : nullptr);
	}
};

} // namespace

const command_entry map_entry{"map", "every node by its place in the cabinets",
                              make_command<map_command>};

} // namespace cli
