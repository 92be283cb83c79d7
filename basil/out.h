// Output of the basil program: one buffer in front of standard output (or a
// file), the escapes of each format, and the two text forms of times and
// node lists.  Every text field of a record is read bounded by its size.
#ifndef BASIL_CLI_OUT_H
#define BASIL_CLI_OUT_H

#include "basil.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace cli {

// A growing text written out in large pieces, so that formatting a large
// machine costs no stdio call per field.
class out_buffer {
public:
	explicit out_buffer(FILE *fp) noexcept : fp_(fp) {}
	// Collects the text in *sink instead (a document kept in memory).
	explicit out_buffer(std::string *sink) noexcept : fp_(nullptr), sink_(sink) {}
	out_buffer(const out_buffer &) = delete;
	out_buffer &operator=(const out_buffer &) = delete;
	~out_buffer() { flush(); }

	void put(char c)
	{
		text_.push_back(c);
		if (text_.size() >= flush_at)
			flush();
	}
	void put(const char *s, size_t n)
	{
		text_.append(s, n);
		if (text_.size() >= flush_at)
			flush();
	}
	void put(const char *s) { put(s, strlen_(s)); }
	void put(const std::string &s) { put(s.data(), s.size()); }
	void put_u64(uint64_t v);
	void put_i64(int64_t v);
	// printf-style; for the rare field that needs a width.
	void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	// Blanks up to a column width after a text of `used` display columns.
	void pad(size_t used, size_t width);

	// Writes what is buffered; false once any write failed, with errno set
	// to the first failure's.
	bool flush() noexcept;
	bool failed() const noexcept { return failed_; }

private:
	static size_t strlen_(const char *s) noexcept;
	static constexpr size_t flush_at = 1 << 16;
	FILE *fp_;
	std::string *sink_ = nullptr;
	std::string text_;
	bool failed_ = false;
	int errno_ = 0;
};

// The length of a text field of `size` characters: up to its NUL, or the
// whole field when it is full.
size_t field_len(const char *field, size_t size) noexcept;

// A field's text as a table shows it: every control character, C1 control,
// bidirectional override or isolate and every byte that is not part of a
// well-formed UTF-8 sequence becomes "?".  Returns the display columns
// (characters) written.
size_t put_table_text(out_buffer &o, const char *text, size_t len);

// As above for a terminated text.
inline size_t put_table_text(out_buffer &o, const char *text)
{
	return put_table_text(o, text, field_len(text, SIZE_MAX));
}

// The display columns put_table_text would write.
size_t table_width(const char *text, size_t len) noexcept;

// The width of the terminal on fd: COLUMNS when set to a number, else the
// terminal's, else 80.
size_t terminal_columns(int fd) noexcept;
// The height of the terminal on fd, else 24.
size_t terminal_rows(int fd) noexcept;

// The rows a line of written output takes on a terminal `columns` wide:
// its characters over the width, at least one.  UTF-8 continuation bytes
// and colour sequences (ESC [ ... final byte) take no column.
size_t screen_rows(std::string_view line, size_t columns) noexcept;

// A JSON string with its quotes: control characters escaped as JSON does,
// bytes that are not well-formed UTF-8 as U+FFFD.
void put_json_string(out_buffer &o, const char *text, size_t len);

// A CSV field: quoted when it holds a comma, quote, CR or LF; its text
// cleaned as put_table_text does (a spreadsheet is a display too).  A text
// that a spreadsheet would run as a formula (one starting with =, +, - or @)
// is quoted with a ' in front, which spreadsheets take as "this is text".
void put_csv_field(out_buffer &o, const char *text, size_t len);

// A Prometheus label value with its quotes: backslash, quote and line feed
// escaped as the text format asks, other controls as "?" (as a table shows
// them), bytes that are not well-formed UTF-8 as U+FFFD (as JSON does).
void put_label_value(out_buffer &o, const char *text, size_t len);

// The seconds of a record's time: times are read as unsigned numbers, so a
// time_t below 0 holds one of 2^63 or more.
inline uint64_t epoch_of(time_t t) noexcept
{
	return static_cast<uint64_t>(t);
}
// "2024-01-01T20:05:00Z" in *out, for a time from 1970 to the end of 9999;
// false for another (the four-digit form can not hold it).
bool iso_utc(time_t t, std::string *out);
// Local time "2024-01-01 20:05", as tables show times; the seconds as digits
// for a time that iso_utc refuses.
std::string local_minutes(time_t t);

// The node list as range text ("12-15,20") and in the library's nid form
// ("nid000[12-15,20]"); "" for the empty list.
std::string range_text(const nodespec *list);
std::string nid_text(const nodespec *list);

// A list freed when its holder goes.
struct nodespec_holder {
	nodespec *head = nullptr;
	nodespec_holder() = default;
	explicit nodespec_holder(nodespec *h) noexcept : head(h) {}
	nodespec_holder(nodespec_holder &&o) noexcept : head(o.head) { o.head = nullptr; }
	nodespec_holder &operator=(nodespec_holder &&o) noexcept
	{
		std::swap(head, o.head);
		return *this;
	}
	nodespec_holder(const nodespec_holder &) = delete;
	nodespec_holder &operator=(const nodespec_holder &) = delete;
	~nodespec_holder() { free_nodespec(head); }
};

} // namespace cli

#endif
