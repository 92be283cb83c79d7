// basil map: every node by its place in the cabinets, with a legend.
#include "basil/cmd_map.h"
#include "basil/json.h"

#include <cstdlib>
#include <unistd.h>

namespace cli {

bool use_color(color_mode mode) noexcept
{
	if (mode != color_mode::automatic)
		return mode == color_mode::always;
	const char *no_color = getenv("NO_COLOR");
	return !(no_color && *no_color) && isatty(STDOUT_FILENO);
}

uint32_t map_row_width(const map_options &m, const basil_inventory *inv)
{
	if (m.row_width)
		return m.row_width;
	uint32_t max_id = 0;
	for (const basil_node *n = inv->f->node_head; n; n = n->next)
		max_id = std::max(max_id, n->node_id);
	return fitted_row_width(terminal_columns(), max_id);
}

void write_map(out_buffer &out, const common_options &o, const map_options &m,
               const fetched &f, const map_layout &map,
               const std::unordered_map<uint32_t, char> *previous)
{
	if (o.output == format::json) {
		json_writer j(out);
		write_map_json(j, map, f.inv, basil_version_name[f.version]);
		return;
	}
	map_style style;
	style.color = use_color(m.color);
	style.columns = terminal_columns();
	style.previous = previous;
	write_map_text(out, map, style);
}

int cmd_map(const common_options &o, const map_options &m)
{
	fetched f;
	if (int rc = fetch_inventory(o, &f))
		return rc;
	map_layout map;
	build_map(f.inv, m.selection, map_row_width(m, f.inv), &map);
	out_buffer out(stdout);
	write_map(out, o, m, f, map, nullptr);
	return finish_output(out);
}

} // namespace cli
