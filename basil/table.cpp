/*
 * Writes a command's rows as aligned text or as CSV. A table runs the row source twice: the first
 * pass goes to a sink that records the widest cell of each shown column, the second to one that
 * pads to those widths and writes. Both sinks share a base that counts the cells of a row and
 * drops those of columns without a title, so the two passes agree on what is shown. The source
 * must therefore give the same rows both times, or cells fall out of line. CSV takes one pass and
 * keeps every cell.
 */
#include "basil/table.h"

#include <algorithm>
#include <string>

namespace cli {

namespace {

size_t width_of(std::string_view s) noexcept
{
	return table_width(s.data(), s.size());
}

// The cells of the current row that a table shows, counted in column order.
class table_cells : public row_sink {
public:
	explicit table_cells(const std::vector<column> &columns) : columns_(columns) {}
	void text(std::string_view s) override { next(s); }
	void number(uint64_t v) override
	{
		const std::string digits = std::to_string(v);
		next(digits);
	}
	void none() override { next("-"); }
	void end_row() override
	{
		row_done();
		column_ = 0;
	}

protected:
	virtual void shown(size_t c, std::string_view s) = 0;
	virtual void row_done() {}
	const std::vector<column> &columns_;

private:
	void next(std::string_view s)
	{
		// The count moves on for a hidden cell too, so that the cells after it keep their own
		// columns; cells beyond the last column are dropped.
		const size_t c = column_++;
		if (c < columns_.size() && columns_[c].title)
			shown(c, s);
	}
	size_t column_ = 0;
};

class width_meter : public table_cells {
public:
	explicit width_meter(const std::vector<column> &columns, bool header)
		: table_cells(columns), width(columns.size(), 0)
	{
		// Without a header the titles must not widen the columns, so the widths start at 0.
		for (size_t c = 0; header && c < columns.size(); c++)
			if (columns[c].title)
				width[c] = width_of(columns[c].title);
	}
	std::vector<size_t> width;

private:
	void shown(size_t c, std::string_view s) override
	{
		width[c] = std::max(width[c], width_of(s));
	}
};

class table_printer : public table_cells {
public:
	table_printer(out_buffer &o, const std::vector<column> &columns, std::vector<size_t> width)
		: table_cells(columns), o_(o), width_(std::move(width))
	{
		last_ = columns.size();
		// Ends one past the last titled column: with titles A, B and nullptr last_ is 2, so a
		// left-aligned B gets no padding behind it.
		while (last_ > 0 && !columns[last_ - 1].title)
			last_--;
	}
	void header()
	{
		for (size_t c = 0; c < columns_.size(); c++)
			if (columns_[c].title)
				shown(c, columns_[c].title);
		end_row();
	}
	void note(std::string_view s) override
	{
		o_.put("    ", 4);
		put_table_text(o_, s.data(), s.size());
		o_.put('\n');
	}

private:
	void shown(size_t c, std::string_view s) override
	{
		const size_t used = width_of(s);
		if (!first_)
			o_.put("  ", 2);
		first_ = false;
		if (columns_[c].right)
			o_.pad(used, width_[c]);
		put_table_text(o_, s.data(), s.size());
		if (!columns_[c].right && c + 1 < last_)
			o_.pad(used, width_[c]);
	}
	void row_done() override
	{
		o_.put('\n');
		first_ = true;
	}
	out_buffer &o_;
	std::vector<size_t> width_;
	size_t last_;
	bool first_ = true;
};

class csv_printer : public row_sink {
public:
	explicit csv_printer(out_buffer &o) : o_(o) {}
	void text(std::string_view s) override
	{
		separate();
		put_csv_field(o_, s.data(), s.size());
	}
	void number(uint64_t v) override
	{
		separate();
		o_.put_u64(v);
	}
	// The comma alone makes the empty field: text a, none, number 3 gives a,,3.
	void none() override { separate(); }
	void end_row() override
	{
		o_.put('\n');
		first_ = true;
	}

private:
	void separate()
	{
		if (!first_)
			o_.put(',');
		first_ = false;
	}
	out_buffer &o_;
	bool first_ = true;
};

} // namespace

void write_rows(out_buffer &o, const std::vector<column> &columns, bool table_form,
                bool header, const row_source &rows)
{
	if (!table_form) {
		for (size_t c = 0; header && c < columns.size(); c++) {
			if (c)
				o.put(',');
			o.put(columns[c].csv_name);
		}
		if (header)
			o.put('\n');
		csv_printer csv(o);
		rows(csv);
		return;
	}
	width_meter meter(columns, header);
	rows(meter);
	table_printer printer(o, columns, std::move(meter.width));
	if (header)
		printer.header();
	rows(printer);
}

} // namespace cli
