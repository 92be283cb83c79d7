// A streaming JSON writer over out_buffer: no document tree, so that a
// machine of tens of thousands of nodes costs one pass over its records.
// Containers of the outer levels get one member a line; deeper ones are
// written on their parent's line, so that each node or reservation is one
// line of the document.
#ifndef BASIL_CLI_JSON_H
#define BASIL_CLI_JSON_H

#include "basil/out.h"

#include <cstdint>
#include <ctime>
#include <vector>

namespace cli {

class json_writer {
public:
	explicit json_writer(out_buffer &o) noexcept : o_(o) {}

	void begin_object() { open('{', false); }
	void end_object() { close('}'); }
	void begin_array() { open('[', false); }
	// An array written on one line whatever its level (ids, names).
	void begin_inline_array() { open('[', true); }
	void end_array() { close(']'); }
	// The name of the next member of an object.
	void key(const char *name);

	void value(const char *text, size_t len);
	void value(const char *text); // null for NULL
	void value(uint64_t v);
	void value(int64_t v);
	void value(uint32_t v) { value(static_cast<uint64_t>(v)); }
	void value(int v) { value(static_cast<int64_t>(v)); }
	void value(double v);
	void value(bool v);
	void null();

	// Shorthands for a member.
	template <class T> void member(const char *name, T v)
	{
		key(name);
		value(v);
	}
	void member(const char *name, const char *text, size_t len)
	{
		key(name);
		value(text, len);
	}
	// A text field of a record, bounded by its size; empty gives null when
	// empty_null is set.
	void field(const char *name, const char *f, size_t size, bool empty_null);
	// name and name_epoch: ISO 8601 UTC and seconds, both null for 0 when
	// zero_null is set; name alone null for a time past the year 9999.
	void time_members(const char *name, time_t t, bool zero_null);
	// name (array of ids) and name_text (range text) of a list; with
	// nid_name also the nid form.
	void nodelist_members(const char *name, const nodespec *list,
	                      const char *text_name, const char *nid_name);

	// Ends the document with a line feed.
	void finish();

private:
	void open(char c, bool force_inline);
	void close(char c);
	void before_value();
	void newline(size_t depth);

	struct level {
		bool first = true;
		bool pretty = true;
	};
	static constexpr size_t pretty_levels = 2;
	out_buffer &o_;
	std::vector<level> stack_;
	bool after_key_ = false;
};

} // namespace cli

#endif
