// Rows of cells shown as an aligned table or as CSV: the two human- and
// spreadsheet-facing forms of every subcommand's records.
#ifndef BASIL_CLI_TABLE_H
#define BASIL_CLI_TABLE_H

#include "basil/out.h"

#include <string>
#include <vector>

namespace cli {

struct column {
	const char *title;    // table header
	const char *csv_name; // CSV header
	bool right;           // numbers align right
};

class table {
public:
	explicit table(std::vector<column> columns) : columns_(std::move(columns)) {}
	// A new row; cells are added to the last row in column order.
	void row() { rows_.emplace_back(); }
	void cell(std::string text) { rows_.back().push_back(std::move(text)); }
	void cell(uint64_t v) { rows_.back().push_back(std::to_string(v)); }
	// An indented line under the last row, shown by the table form only
	// (CSV rows stay one record each).
	void note(std::string text) { notes_.emplace_back(rows_.size() - 1, std::move(text)); }

	void write(out_buffer &o, bool header) const;
	void write_csv(out_buffer &o, bool header) const;

private:
	std::vector<column> columns_;
	std::vector<std::vector<std::string>> rows_;
	std::vector<std::pair<size_t, std::string>> notes_;
};

} // namespace cli

#endif
