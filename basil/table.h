// Rows of cells shown as an aligned table or as CSV: the two human- and
// spreadsheet-facing forms of every subcommand's records.  Rows are written
// as they come, so that a large machine costs one row of cells at a time; a
// table asks for its rows twice, once to measure its columns and once to
// write them.
#ifndef BASIL_CLI_TABLE_H
#define BASIL_CLI_TABLE_H

#include "basil/out.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace cli {

struct column {
	const char *title;    // table header; nullptr for a column of CSV alone
	const char *csv_name; // CSV header
	bool right;           // numbers align right
};

// Takes one row's cells in column order, then end_row().
class row_sink {
public:
	virtual ~row_sink() = default;
	// A text cell; an empty one is an empty cell in both forms.
	virtual void text(std::string_view s) = 0;
	virtual void number(uint64_t v) = 0;
	// No value: "-" in a table, an empty field in CSV.
	virtual void none() = 0;
	virtual void end_row() = 0;
	// An indented line under the row just ended, shown by a table only
	// (CSV rows stay one record each).
	virtual void note(std::string_view) {}

	void text_or_none(std::string_view s)
	{
		if (s.empty())
			none();
		else
			text(s);
	}
};

// Calls sink for every row, in order.
using row_source = std::function<void(row_sink &)>;

// Writes the rows as a table (table_form) or as CSV, with the header line
// when header is set.
void write_rows(out_buffer &o, const std::vector<column> &columns, bool table_form,
                bool header, const row_source &rows);

} // namespace cli

#endif
