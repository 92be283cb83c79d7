// --columns and --sort over rows as a subcommand writes them, against a
// model (rows as vectors, sorted with their first position as last key).
#include "basil/columns.h"
#include "basil/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// The position of a column here is the position of its cell in a model_row. The last one has no
// heading, only its CSV name, and can be picked and sorted by like the others.
const std::vector<cli::column> columns = {
	{"ID", "id", true}, {"NAME", "name", false}, {"COUNT", "count", true},
	{nullptr, "hidden", false}};

// A cell: "" for none, "#N" a number, else a text.
using model_row = std::vector<std::string>;

// The rows as the code under test writes them in CSV form, caught in memory. The inner block ends
// the life of `o` while `mem` is still open, and `text` and `len` are read only after fclose has
// brought them up to date. The buffer is the caller's to free.
std::string csv_of(const std::vector<model_row> &rows, const cli::column_pick &pick)
{
	char *text = nullptr;
	size_t len = 0;
	FILE *mem = open_memstream(&text, &len);
	{
		cli::out_buffer o(mem);
		cli::write_picked_rows(o, columns, false, true,
		                       [&](cli::row_sink &sink) {
			                       for (const model_row &r : rows) {
				                       for (const std::string &c : r)
					                       if (c.empty())
						                       sink.none();
					                       else if (c[0] == '#')
						                       sink.number(std::stoull(c.substr(1)));
					                       else
						                       sink.text(c);
				                       sink.end_row();
			                       }
		                       },
		                       pick);
	}
	fclose(mem);
	std::string s(text, len);
	free(text);
	return s;
}

// The model: what the CSV must be.
std::string model_csv(std::vector<model_row> rows, const cli::column_pick &pick)
{
	// An unknown name would give columns.size(), an index past the cells, so a pick handed to the
	// model must use known names.
	auto at = [](const std::string &name) {
		return static_cast<size_t>(std::find_if(columns.begin(), columns.end(),
		                                        [&](const cli::column &c) {
			                                        return name == c.csv_name;
		                                        }) -
		                           columns.begin());
	};
	// A key that orders as the layer does: none, then numbers, then texts.
	auto key = [](const std::string &c) {
		if (c.empty())
			return std::string("0");
		// Pads to 20 digits, the most a 64-bit number has, so that comparing as text orders by
		// value: "#9" becomes 1, nineteen zeros and 9, which sorts before "#11". The leading 0, 1
		// or 2 keeps the three kinds of cell apart.
		if (c[0] == '#')
			return "1" + std::string(20 - (c.size() - 1), '0') + c.substr(1);
		return "2" + c;
	};
	// Each row's sort keys with its original position, which serves both to break ties and to find
	// the cells again.
	std::vector<std::pair<std::vector<std::string>, size_t>> keyed;
	for (size_t i = 0; i < rows.size(); i++) {
		std::vector<std::string> k;
		for (const std::string &f : pick.sort)
			k.push_back(key(rows[i][at(f)]));
		keyed.push_back({k, i});
	}
	std::sort(keyed.begin(), keyed.end(), [&](const auto &a, const auto &b) {
		if (a.first != b.first)
			return pick.reverse ? a.first > b.first : a.first < b.first;
		// Rows with equal keys keep their written order even in a reversed sort. Only without sort
		// fields does reversing turn the whole list round.
		return pick.sort.empty() && pick.reverse ? a.second > b.second : a.second < b.second;
	});
	std::vector<size_t> order;
	for (const std::string &c : pick.columns)
		order.push_back(at(c));
	// No columns picked means all of them, the one without a heading included.
	if (order.empty())
		order = {0, 1, 2, 3};
	std::string out;
	for (size_t i = 0; i < order.size(); i++)
		out += (i ? "," : "") + std::string(columns[order[i]].csv_name);
	out += "\n";
	for (const auto &[k, i] : keyed) {
		for (size_t j = 0; j < order.size(); j++) {
			const std::string &c = rows[i][order[j]];
			// Drops the "#" that marks a number. Nothing is quoted, as the test's cells hold only
			// letters and digits.
			out += (j ? "," : "") + (c.size() && c[0] == '#' ? c.substr(1) : c);
		}
		out += "\n";
	}
	return out;
}

TEST(Columns, PickAndSortAsTheModelDoes)
{
	const char *const names[] = {"id", "name", "count", "hidden"};
	for (unsigned seed = 1; seed <= 400; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937 rng(seed);
		std::vector<model_row> rows(rng() % 30);
		for (model_row &r : rows)
			for (int c = 0; c < 4; c++) {
				// One cell in five is empty, two are numbers from 0 to 11 and two are letters from
				// a to d. So few values make equal keys common, which puts the tie order to the
				// test, and numbers of one and two digits show a sort by text.
				const unsigned k = rng() % 5;
				r.push_back(k == 0 ? "" : k < 3 ? "#" + std::to_string(rng() % 12)
				                                : std::string(1, char('a' + rng() % 4)));
			}
		cli::column_pick pick;
		// Names are drawn independently, so a column can be picked twice, and likewise a sort
		// field below.
		for (unsigned n = rng() % 4; n > 0; n--)
			pick.columns.push_back(names[rng() % 4]);
		for (unsigned n = rng() % 3; n > 0; n--)
			pick.sort.push_back(names[rng() % 4]);
		pick.reverse = rng() % 2;
		// A pick that asks for nothing is turned into a plain reversal, so every seed puts the
		// layer to work.
		if (!pick.active())
			pick.reverse = true;
		EXPECT_EQ(csv_of(rows, pick), model_csv(rows, pick));
	}
}

TEST(Columns, UnknownFieldNamesTheFieldsThereAre)
{
	cli::column_pick pick;
	// A known field comes first, so the message must name the one at fault and not simply the
	// first.
	pick.sort = {"name", "size"};
	try {
		cli::check_pick(pick, columns);
		FAIL() << "no usage error";
	} catch (const cli::usage_error &e) {
		EXPECT_EQ(e.what, "--sort: unknown field 'size' (one of id, name, count, hidden)");
	}
	pick.sort = {"hidden"};
	EXPECT_NO_THROW(cli::check_pick(pick, columns));
}

} // namespace
