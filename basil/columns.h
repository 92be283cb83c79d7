// --columns, --sort and --reverse: the table and CSV forms of a
// subcommand's records with the columns picked and ordered, and the rows
// sorted, by their JSON field names (the CSV header's).  A layer over
// write_rows: the subcommand's rows are taken as it writes them and given
// on in the order asked.  JSON documents stay whole and in their order.
#ifndef BASIL_CLI_COLUMNS_H
#define BASIL_CLI_COLUMNS_H

#include "basil/table.h"

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

struct column_pick {
	std::vector<std::string> columns; // empty: every column, as they come
	std::vector<std::string> sort;    // empty: the subcommand's order
	bool reverse = false;
	bool active() const { return !columns.empty() || !sort.empty() || reverse; }
};

// Adds --columns, --sort and --reverse to sub, into pick.
void add_pick_options(CLI::App &sub, column_pick &pick);

// Throws usage_error for a name that is not one of the columns', naming
// those there are.
void check_pick(const column_pick &pick, const std::vector<column> &columns);

// write_rows, with the pick applied.  Rows of equal keys keep their order;
// numbers sort as numbers, texts byte by byte, a missing value first.
void write_picked_rows(out_buffer &o, const std::vector<column> &columns, bool table_form,
                       bool header, const row_source &rows, const column_pick &pick);

} // namespace cli

#endif
