#include "basil/table.h"

#include <algorithm>

namespace cli {

namespace {

size_t width_of(const std::string &s) noexcept
{
	return table_width(s.data(), s.size());
}

} // namespace

void table::write(out_buffer &o, bool header) const
{
	std::vector<size_t> width(columns_.size(), 0);
	for (size_t c = 0; c < columns_.size(); c++) {
		if (header)
			width[c] = width_of(columns_[c].title);
		for (const auto &r : rows_)
			if (c < r.size())
				width[c] = std::max(width[c], width_of(r[c]));
	}
	auto put_row = [&](auto cell_of) {
		for (size_t c = 0; c < columns_.size(); c++) {
			const std::string &text = cell_of(c);
			const size_t used = width_of(text);
			const bool last = c + 1 == columns_.size();
			if (c)
				o.put("  ", 2);
			if (columns_[c].right)
				o.pad(used, width[c]);
			put_table_text(o, text.data(), text.size());
			if (!columns_[c].right && !last)
				o.pad(used, width[c]);
		}
		o.put('\n');
	};
	if (header)
		put_row([&](size_t c) -> std::string { return columns_[c].title; });
	size_t note = 0;
	static const std::string empty;
	for (size_t r = 0; r < rows_.size(); r++) {
		put_row([&](size_t c) -> const std::string & {
			return c < rows_[r].size() ? rows_[r][c] : empty;
		});
		for (; note < notes_.size() && notes_[note].first == r; note++) {
			o.put("    ", 4);
			const std::string &text = notes_[note].second;
			put_table_text(o, text.data(), text.size());
			o.put('\n');
		}
	}
}

void table::write_csv(out_buffer &o, bool header) const
{
	if (header) {
		for (size_t c = 0; c < columns_.size(); c++) {
			if (c)
				o.put(',');
			o.put(columns_[c].csv_name);
		}
		o.put('\n');
	}
	for (const auto &r : rows_) {
		for (size_t c = 0; c < columns_.size(); c++) {
			if (c)
				o.put(',');
			if (c < r.size())
				put_csv_field(o, r[c].data(), r[c].size());
		}
		o.put('\n');
	}
}

} // namespace cli
