// basil map: its options, and the pieces a watch of the map shares.
#ifndef BASIL_CLI_CMD_MAP_H
#define BASIL_CLI_CMD_MAP_H

#include "basil/commands.h"
#include "basil/map_layout.h"

#include <unordered_map>

namespace cli {

enum class color_mode { automatic, always, never };

struct map_options {
	map_selection selection; // its node list owned by the caller
	uint32_t row_width = 0;  // 0: fitted to the terminal
	color_mode color = color_mode::automatic;
};

// --color: always and never as asked; auto when standard output is a
// terminal and NO_COLOR is unset or empty.
bool use_color(color_mode mode) noexcept;

// The row width of the id part: --row-width, else fitted to the terminal.
uint32_t map_row_width(const map_options &m, const basil_inventory *inv);

// The map in the form asked; with `memory` (a watch's, or nullptr) its
// changes since the last draw are marked (see map_style).
void write_map(out_buffer &out, const common_options &o, const map_options &m,
               const fetched &f, const map_layout &map, map_memory *memory);

int cmd_map(const common_options &o, const map_options &m, map_memory *memory);

} // namespace cli

#endif
