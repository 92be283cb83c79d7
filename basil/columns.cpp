/*
 * Picks, orders and sorts the columns and rows of a subcommand's table or CSV. When an option is
 * in use, the row source runs into a keeper in memory, the kept rows are sorted, and they are
 * replayed through write_rows with the chosen columns. check_pick has to run before
 * write_picked_rows, which uses the looked-up positions without checking them again.
 */
#include "basil/columns.h"
#include "basil/commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace cli {

// CLI11 holds references to the members of `pick`, so it must outlive the parse. With the
// delimiter, "a,b" gives two names.
void add_pick_options(CLI::App &sub, column_pick &pick)
{
	sub.add_option("--columns", pick.columns,
	               "table and CSV: these columns, in this order, by their JSON field names")
		->delimiter(',');
	sub.add_option("--sort", pick.sort, "table and CSV: rows sorted by these fields")
		->delimiter(',');
	sub.add_flag("--reverse", pick.reverse, "table and CSV: rows in the reverse order");
}

namespace {

// Gives columns.size() for an unknown name, which is one past the last valid position.
size_t index_of(const std::vector<column> &columns, const std::string &name)
{
	for (size_t i = 0; i < columns.size(); i++)
		if (name == columns[i].csv_name)
			return i;
	return columns.size();
}

void check_names(const std::vector<std::string> &names, const std::vector<column> &columns,
                 const char *option)
{
	for (const std::string &name : names) {
		if (index_of(columns, name) < columns.size())
			continue;
		std::string known;
		for (const column &c : columns)
			known += (known.empty() ? "" : ", ") + std::string(c.csv_name);
		throw usage_error{std::string(option) + ": unknown field '" + name + "' (one of " +
		                  known + ")"};
	}
}

struct cell {
	// The order of the kinds is the sort order that compare uses: missing, then numbers, then
	// texts.
	enum kind_t : uint8_t { none, number, text } kind = none;
	uint64_t value = 0;
	std::string s;
};

struct held_row {
	std::vector<cell> cells;
	std::vector<std::string> notes;
};

// Keeps every row as it comes.
class row_keeper : public row_sink {
public:
	std::vector<held_row> rows;
	void text(std::string_view s) override { current_.cells.push_back({cell::text, 0, std::string(s)}); }
	void number(uint64_t v) override { current_.cells.push_back({cell::number, v, {}}); }
	void none() override { current_.cells.push_back({}); }
	void end_row() override
	{
		rows.push_back(std::move(current_));
		// A moved-from row has unspecified contents, so the next row starts from a fresh one.
		current_ = held_row();
	}
	void note(std::string_view s) override
	{
		// A note belongs to the last finished row, so it must come after end_row; one that comes
		// before the first row is dropped.
		if (!rows.empty())
			rows.back().notes.emplace_back(s);
	}

private:
	held_row current_;
};

// -1, 0 or 1 as a sorts before, with or after b.
int compare(const cell &a, const cell &b)
{
	if (a.kind != b.kind)
		return a.kind < b.kind ? -1 : 1;
	// By value 9 sorts before 10; as text "10" would come first. Two missing cells fall through to
	// the text comparison, where both are empty and so equal.
	if (a.kind == cell::number)
		return a.value < b.value ? -1 : a.value > b.value;
	return a.s.compare(b.s) < 0 ? -1 : a.s.compare(b.s) > 0;
}

void sort_rows(std::vector<held_row> &rows, const std::vector<size_t> &keys, bool reverse)
{
	// The first key that differs decides. Reversing flips the comparison and not the result, so
	// rows with equal keys keep their incoming order in both directions.
	std::stable_sort(rows.begin(), rows.end(), [&](const held_row &a, const held_row &b) {
		for (size_t k : keys) {
			static const cell missing;
			const int c = compare(k < a.cells.size() ? a.cells[k] : missing,
			                      k < b.cells.size() ? b.cells[k] : missing);
			if (c)
				return reverse ? c > 0 : c < 0;
		}
		return false;
	});
	// Without keys all rows compare equal and the sort changes nothing, so the reversal is done
	// here.
	if (reverse && keys.empty())
		std::reverse(rows.begin(), rows.end());
}

void replay(row_sink &sink, const held_row &r, const std::vector<size_t> &order)
{
	for (size_t i : order) {
		// A row may have fewer cells than there are columns; the absent ones are given on as
		// missing.
		const cell &c = i < r.cells.size() ? r.cells[i] : cell();
		if (c.kind == cell::text)
			sink.text(c.s);
		else if (c.kind == cell::number)
			sink.number(c.value);
		else
			sink.none();
	}
	sink.end_row();
	for (const std::string &n : r.notes)
		sink.note(n);
}

} // namespace

void check_pick(const column_pick &pick, const std::vector<column> &columns)
{
	check_names(pick.columns, columns, "--columns");
	check_names(pick.sort, columns, "--sort");
}

void write_picked_rows(out_buffer &o, const std::vector<column> &columns, bool table_form,
                       bool header, const row_source &rows, const column_pick &pick)
{
	if (!pick.active())
		return write_rows(o, columns, table_form, header, rows);
	row_keeper kept;
	rows(kept);
	std::vector<size_t> keys;
	// Keys are positions in the full column list, so rows can be sorted by a field that is not
	// shown.
	for (const std::string &name : pick.sort)
		keys.push_back(index_of(columns, name));
	sort_rows(kept.rows, keys, pick.reverse);
	std::vector<size_t> order;
	std::vector<column> picked;
	std::vector<std::string> titles; // for the columns a table has no title for
	// picked keeps c_str() pointers into these strings. Without the reserve, a growing vector
	// could move them and leave earlier titles dangling.
	titles.reserve(pick.columns.size());
	for (const std::string &name : pick.columns) {
		order.push_back(index_of(columns, name));
		picked.push_back(columns[order.back()]);
		// The JSON name in capitals stands in for the title, as "node_id" becomes "NODE_ID".
		if (!picked.back().title) {
			std::string t = name;
			for (char &ch : t)
				ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
			titles.push_back(t);
			picked.back().title = titles.back().c_str();
		}
	}
	if (pick.columns.empty())
		for (size_t i = 0; i < columns.size(); i++)
			order.push_back(i);
	write_rows(o, pick.columns.empty() ? columns : picked, table_form, header,
	           [&](row_sink &sink) {
		           for (const held_row &r : kept.rows)
			           replay(sink, r, order);
	           });
}

} // namespace cli
