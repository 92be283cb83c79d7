// The output forms of the basil program: what reaches a terminal, a JSON
// reader, a spreadsheet and Prometheus from a text field, the times, and
// the row writer of tables and CSV against a model that builds every cell
// first.
#include "basil/json.h"
#include "basil/out.h"
#include "basil/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using cli::out_buffer;

// What f writes through an out_buffer.
template <class F>
std::string written(F f)
{
	char *text = nullptr;
	size_t size = 0;
	// open_memstream sets text and size only on a flush or close, so both are read after fclose,
	// and the caller frees the buffer.
	FILE *fp = open_memstream(&text, &size);
	{
		// The inner scope ends the out_buffer before fclose, so anything it still writes on
		// destruction finds the stream open.
		out_buffer o(fp);
		f(o);
	}
	fclose(fp);
	// Built from the size, so a NUL byte among the output would be kept and compared.
	std::string result(text, size);
	free(text);
	return result;
}

// One input and the exact bytes expected of each writer. Inputs end at their first NUL, since the
// test measures them with strlen.
struct text_case {
	const char *input;
	const char *table; // put_table_text
	const char *json;  // put_json_string, without its quotes
	const char *label; // put_label_value, without its quotes
};

// A whole control or direction character becomes one mark: the two bytes c2 85 give a single "?".
// Bytes that form no character are replaced one by one, so e2 82 gives two marks. JSON escapes
// what the others replace, and a label keeps a newline as \n but turns a tab into "?". The literal
// before "evil" is split because a hex escape would otherwise take in the "e".
const text_case text_cases[] = {
	{"plain", "plain", "plain", "plain"},
	{"", "", "", ""},
	{"\x1b[31mred", "?[31mred", "\\u001b[31mred", "?[31mred"},
	{"a\"b\\c", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
	{"line\nfeed\ttab", "line?feed?tab", "line\\nfeed\\ttab", "line\\nfeed?tab"},
	{"del\x7f", "del?", "del\\u007f", "del?"},
	{"\xc2\x80", "?", "\\u0080", "?"},             // the first C1 control
	{"\xc2\x85", "?", "\\u0085", "?"},             // NEL
	{"\xc2\x9f", "?", "\\u009f", "?"},             // the last C1 control
	{"\xc2\xa0", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"}, // the first that is not
	{"Jos\xc3\xa9", "Jos\xc3\xa9", "Jos\xc3\xa9", "Jos\xc3\xa9"},
	{"cut\xc3", "cut?", "cut\\ufffd", "cut\xef\xbf\xbd"}, // half a character
	{"\xe2\x82", "??", "\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd"},
	{"\xc0\x80", "??", "\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd"}, // overlong
	{"\xed\xa0\x80", "???", "\\ufffd\\ufffd\\ufffd",
	 "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate
	{"\xe2\x80\xae" "evil", "?evil", "\\u202eevil", "?evil"}, // RIGHT-TO-LEFT OVERRIDE
	{"\xe2\x81\xa9", "?", "\\u2069", "?"},                     // POP DIRECTIONAL ISOLATE
	{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
	{"\xf4\x90\x80\x80", "????", "\\ufffd\\ufffd\\ufffd\\ufffd",
	 "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // past U+10FFFF
};

TEST(TextFields, EachFormShowsWholeCharactersOnly)
{
	for (const text_case &c : text_cases) {
		SCOPED_TRACE(c.input);
		const size_t len = strlen(c.input);
		EXPECT_EQ(written([&](out_buffer &o) { cli::put_table_text(o, c.input, len); }),
		          c.table);
		EXPECT_EQ(written([&](out_buffer &o) { cli::put_json_string(o, c.input, len); }),
		          std::string("\"") + c.json + "\"");
		EXPECT_EQ(written([&](out_buffer &o) { cli::put_label_value(o, c.input, len); }),
		          std::string("\"") + c.label + "\"");
	}
}

// A field is read to its size and no further, whatever follows it.
TEST(TextFields, FullFieldCutInsideACharacterStopsAtItsEnd)
{
	// Fifteen letters put the lead byte c3 at index 15 and its second byte a9 at index 16, just
	// outside a field of 16. A writer that read one byte too far would show a whole character
	// instead of the mark.
	const char field[20] = "abcdefghijklmno\xc3\xa9";
	const size_t len = cli::field_len(field, 16);
	ASSERT_EQ(len, 16u);
	EXPECT_EQ(written([&](out_buffer &o) { cli::put_table_text(o, field, len); }),
	          "abcdefghijklmno?");
	EXPECT_EQ(written([&](out_buffer &o) { cli::put_json_string(o, field, len); }),
	          "\"abcdefghijklmno\\ufffd\"");
}

// A watch fits its frame to the screen by these counts: a line miscounted
// pushes the header off the top or leaves rows unused.
TEST(ScreenRows, CountsTheRowsALineWrapsTo)
{
	// The colour sequences are five and four bytes long, so counting bytes instead of columns
	// would give wrong rows.
	const std::string red = "\033[31m", plain = "\033[0m", ten = "abcdefghij";
	// Rows are the columns divided by the width, rounded up, and at least one: 21 characters at
	// width 10 take three. An empty line and a width of 0 both give one. A lone escape byte at the
	// end counts as a column, so ten characters and that byte take two rows.
	struct Row {
		const char *what;
		std::string line;
		size_t columns, rows;
	} rows[] = {
		{"empty", "", 10, 1},
		{"exactly the width", ten, 10, 1},
		{"one past it", ten + "k", 10, 2},
		{"twice the width", ten + ten, 10, 2},
		{"one past twice", ten + ten + "k", 10, 3},
		{"characters of two bytes", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5, 1},
		{"one of three bytes past", "abcd\xe6\xa8\xa1", 4, 2},
		{"colour takes no column", red + ten + plain, 10, 1},
		{"colour between every cell", red + "a" + plain + red + "b" + plain, 2, 1},
		{"colour, then one past", red + ten + plain + "k", 10, 2},
		{"an escape cut at the end", ten + "\033", 10, 2},
		{"brackets are text", "nid000[12-15,20]", 10, 2},
		{"no width", ten, 0, 1},
	};
	for (const Row &r : rows)
		EXPECT_EQ(cli::screen_rows(r.line, r.columns), r.rows) << r.what;
}

// A field that starts like a formula gets an apostrophe inside its quotes, while "x=1" and "12-15"
// stay bare because only the first character matters. A line break is written as "?" yet still
// causes quoting, unlike the escape byte.
TEST(CsvFields, QuotedWhereNeededAndFormulasKeptAsText)
{
	const struct {
		const char *input, *expected;
	} cases[] = {
		{"plain", "plain"},
		{"", ""},
		{"a,b", "\"a,b\""},
		{"2-3,5", "\"2-3,5\""},
		{"say \"hi\"", "\"say \"\"hi\"\"\""},
		{"=1+2", "\"'=1+2\""},
		{"+1", "\"'+1\""},
		{"-2+3", "\"'-2+3\""},
		{"@SUM(A1)", "\"'@SUM(A1)\""},
		{"=a,\"b\"", "\"'=a,\"\"b\"\"\""},
		{"x=1", "x=1"},
		{"12-15", "12-15"},
		{"cr\rlf\n", "\"cr?lf?\""},
		{"\x1b", "?"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.input);
		EXPECT_EQ(written([&](out_buffer &o) {
			          cli::put_csv_field(o, c.input, strlen(c.input));
		          }),
		          c.expected);
	}
}

TEST(Times, FourDigitYearsOnlyAndEpochsUnsigned)
{
	const struct {
		time_t t;
		const char *iso; // nullptr: none
	} cases[] = {
		{0, "1970-01-01T00:00:00Z"},
		{1704139500, "2024-01-01T20:05:00Z"},
		{253402300799, "9999-12-31T23:59:59Z"},
		{253402300800, nullptr},
		{-1, nullptr},
		{INT64_MIN, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<long long>(c.t));
		std::string iso;
		// The return value is checked in every case, the string only where one is expected.
		EXPECT_EQ(cli::iso_utc(c.t, &iso), c.iso != nullptr);
		if (c.iso) {
			EXPECT_EQ(iso, c.iso);
		}
	}
	// Negative times wrap modulo 2^64: -1 becomes the largest value and INT64_MIN becomes 2^63.
	EXPECT_EQ(cli::epoch_of(-1), UINT64_MAX);
	EXPECT_EQ(cli::epoch_of(INT64_MIN), uint64_t{1} << 63);
}

// Zero is null in both members here, although iso_utc writes it as 1970. A time outside the years
// iso_utc can write loses its text but keeps its number, negative ones in the wrapped form of
// epoch_of.
TEST(Times, JsonKeepsTheEpochOfATimeItCanNotWrite)
{
	const struct {
		time_t t;
		const char *time, *epoch;
	} cases[] = {
		{0, "null", "null"},
		{1704139500, "\"2024-01-01T20:05:00Z\"", "1704139500"},
		{253402300800, "null", "253402300800"},
		{-1, "null", "18446744073709551615"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.epoch);
		EXPECT_EQ(written([&](out_buffer &o) {
			          cli::json_writer j(o);
			          j.begin_object();
			          j.time_members("t", c.t, true);
			          j.end_object();
		          }),
		          std::string("{\n  \"t\": ") + c.time + ",\n  \"t_epoch\": " + c.epoch + "\n}");
	}
}

// --- rows ------------------------------------------------------------------

struct model_cell {
	// When set, text is ignored: a table shows "-" and CSV leaves the field empty.
	bool none;
	std::string text;
};

using model_rows = std::vector<std::vector<model_cell>>;

// Columns, not bytes. The model pads by this count but prints shown(), so the two must agree on
// the width of a replaced character.
size_t columns_of(const std::string &s)
{
	return cli::table_width(s.data(), s.size());
}

std::string shown(const std::string &s)
{
	return written([&](out_buffer &o) { cli::put_table_text(o, s.data(), s.size()); });
}

// The table as it was written before rows streamed: every cell first, then
// the widths, then the lines.
std::string model_table(const std::vector<cli::column> &cols, const model_rows &rows,
                        bool header)
{
	// Indexes of the titled columns. A column with a null title is left out of the table but still
	// appears in CSV.
	std::vector<size_t> keep;
	for (size_t c = 0; c < cols.size(); c++)
		if (cols[c].title)
			keep.push_back(c);
	std::vector<std::vector<std::string>> cells;
	// The titles go in as an ordinary row, so they widen their columns only when the header is
	// printed.
	if (header) {
		cells.emplace_back();
		for (size_t c : keep)
			cells.back().push_back(cols[c].title);
	}
	for (const auto &r : rows) {
		cells.emplace_back();
		for (size_t c : keep)
			cells.back().push_back(r[c].none ? "-" : r[c].text);
	}
	std::vector<size_t> width(keep.size(), 0);
	for (const auto &r : cells)
		for (size_t k = 0; k < keep.size(); k++)
			width[k] = std::max(width[k], columns_of(r[k]));
	std::string out;
	for (const auto &r : cells) {
		for (size_t k = 0; k < keep.size(); k++) {
			// Can't wrap below zero, because width[k] is the maximum over these same cells.
			const size_t pad = width[k] - columns_of(r[k]);
			if (k)
				out += "  ";
			if (cols[keep[k]].right)
				out += std::string(pad, ' ');
			out += shown(r[k]);
			// A left-aligned last column gets no padding, so lines don't end in filler spaces.
			if (!cols[keep[k]].right && k + 1 < keep.size())
				out += std::string(pad, ' ');
		}
		// Written even when no column is kept, so such a table has one empty line per row.
		out += '\n';
	}
	return out;
}

std::string model_csv(const std::vector<cli::column> &cols, const model_rows &rows,
                      bool header)
{
	std::string out;
	// Without a header the loop doesn't run at all. Every column is named here, including those
	// without a title.
	for (size_t c = 0; header && c < cols.size(); c++)
		out += (c ? "," : "") + std::string(cols[c].csv_name);
	if (header)
		out += '\n';
	for (const auto &r : rows) {
		for (size_t c = 0; c < cols.size(); c++) {
			if (c)
				out += ',';
			if (!r[c].none)
				out += written([&](out_buffer &o) {
					cli::put_csv_field(o, r[c].text.data(), r[c].text.size());
				});
		}
		out += '\n';
	}
	return out;
}

// Each row hands the sink one cell per column in order, including columns the table drops, then
// closes the row.
std::string through_rows(const std::vector<cli::column> &cols, const model_rows &rows,
                         bool table_form, bool header)
{
	return written([&](out_buffer &o) {
		cli::write_rows(o, cols, table_form, header, [&](cli::row_sink &sink) {
			for (const auto &r : rows) {
				for (const model_cell &c : r) {
					if (c.none)
						sink.none();
					else
						sink.text(c.text);
				}
				sink.end_row();
			}
		});
	});
}

TEST(Rows, StreamedTableAndCsvMatchTheModelOnRandomRows)
{
	// Chosen to join into awkward cells: leading formula characters, separators, quotes, an escape
	// byte and half a character that may be followed by a whole one.
	static const char *const pieces[] = {"a", "bb", "12", ",", "\"", "=", "-",
	                                     "\xc3\xa9", "\x1b", "\xc3", " ", "nid0"};
	static const char *const titles[] = {"A", "LONGER_TITLE", "C", "D", "E"};
	static const char *const names[] = {"a", "longer_title", "c", "d", "e"};
	// The fixed seed makes every run produce the same rows, so the traced round number is enough
	// to find a failure again.
	std::mt19937 rng(20261220);
	for (int round = 0; round < 2000; round++) {
		SCOPED_TRACE(round);
		std::vector<cli::column> cols;
		// One to five columns, the most that titles and names can supply.
		const size_t ncols = 1 + rng() % 5;
		for (size_t c = 0; c < ncols; c++)
			cols.push_back({rng() % 4 == 0 ? nullptr : titles[c], names[c], rng() % 2 == 0});
		model_rows rows(rng() % 6);
		for (auto &r : rows)
			for (size_t c = 0; c < ncols; c++) {
				// An empty cell may still be given text below, which checks that both sides ignore
				// it.
				model_cell cell{rng() % 5 == 0, ""};
				for (size_t n = rng() % 4; n; n--)
					cell.text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
				r.push_back(cell);
			}
		const bool header = rng() % 3 != 0;
		ASSERT_EQ(through_rows(cols, rows, true, header), model_table(cols, rows, header));
		ASSERT_EQ(through_rows(cols, rows, false, header), model_csv(cols, rows, header));
	}
}

TEST(Rows, NotesAndNumbersInATableOnly)
{
	const std::vector<cli::column> cols = {{"ID", "id", true}, {"NAME", "name", false},
	                                       {nullptr, "epoch", true}};
	// The same calls feed both forms. The note stands between rows and needs no end_row; it
	// appears indented in the table and is absent from CSV.
	auto rows = [](cli::row_sink &row) {
		row.number(7);
		row.text("x");
		row.number(UINT64_MAX);
		row.end_row();
		row.note("apid 1");
		row.number(1234);
		row.none();
		row.none();
		row.end_row();
	};
	// The first column is four wide because of 1234, which is why "ID" and "7" are pushed right.
	// The untitled third column, with its 20-digit number, shows only in the CSV below.
	EXPECT_EQ(written([&](out_buffer &o) { cli::write_rows(o, cols, true, true, rows); }),
	          "  ID  NAME\n   7  x\n    apid 1\n1234  -\n");
	EXPECT_EQ(written([&](out_buffer &o) { cli::write_rows(o, cols, false, true, rows); }),
	          "id,name,epoch\n7,x,18446744073709551615\n1234,,\n");
}

} // namespace
