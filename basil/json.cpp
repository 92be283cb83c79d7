/*
 * Turns a sequence of begin, key, value and end calls into JSON text, put into the buffer as each
 * call comes. A stack holds one entry per open container: whether it still waits for its first
 * member, and whether members get lines of their own. Commas come from before_value(), which keys,
 * values and opening brackets all pass through. Callers must pair begins with ends and give a key
 * before each value of an object, since nothing here checks it.
 */
#include "basil/json.h"

#include <cmath>
#include <cstring>

namespace cli {

void json_writer::newline(size_t depth)
{
	o_.put('\n');
	for (size_t i = 0; i < depth; i++)
		o_.put("  ", 2);
}

void json_writer::before_value()
{
	// key() has already put the comma and line break for this member, so its value only clears the
	// flag.
	if (after_key_) {
		after_key_ = false;
		return;
	}
	if (stack_.empty())
		return;
	level &l = stack_.back();
	if (!l.first)
		o_.put(',');
	l.first = false;
	if (l.pretty)
		newline(stack_.size());
}

void json_writer::key(const char *name)
{
	before_value();
	put_json_string(o_, name, strlen(name));
	o_.put(':');
	if (stack_.back().pretty)
		o_.put(' ');
	after_key_ = true;
}

void json_writer::open(char c, bool force_inline)
{
	before_value();
	o_.put(c);
	level l;
	// The depth is taken before the push: the root (0) and containers directly in it (1) may be
	// pretty, while those at 2 and deeper stay on one line.
	l.pretty = !force_inline && stack_.size() < pretty_levels;
	stack_.push_back(l);
}

void json_writer::close(char c)
{
	const level l = stack_.back();
	stack_.pop_back();
	// The level is popped first, so the bracket lines up with the parent's members; an empty
	// container stays "[]" or "{}".
	if (l.pretty && !l.first)
		newline(stack_.size());
	o_.put(c);
}

void json_writer::value(const char *text, size_t len)
{
	before_value();
	put_json_string(o_, text, len);
}

void json_writer::value(const char *text)
{
	if (!text)
		return null();
	value(text, strlen(text));
}

void json_writer::value(uint64_t v)
{
	before_value();
	o_.put_u64(v);
}

void json_writer::value(int64_t v)
{
	before_value();
	o_.put_i64(v);
}

void json_writer::value(double v)
{
	before_value();
	// JSON has no form for NaN or infinity.
	if (!std::isfinite(v))
		o_.put("null");
	else
		o_.printf("%.6f", v);
}

void json_writer::value(bool v)
{
	before_value();
	o_.put(v ? "true" : "false");
}

void json_writer::null()
{
	before_value();
	o_.put("null", 4);
}

void json_writer::field(const char *name, const char *f, size_t size, bool empty_null)
{
	key(name);
	const size_t len = field_len(f, size);
	if (len == 0 && empty_null)
		null();
	else
		value(f, len);
}

void json_writer::time_members(const char *name, time_t t, bool zero_null)
{
	const bool none = t == 0 && zero_null;
	std::string iso;
	key(name);
	if (!none && iso_utc(t, &iso))
		value(iso.data(), iso.size());
	else
		null();
	// The two members can differ: a time that iso_utc() can not write gives null for the name but
	// still a number here.
	const std::string epoch = std::string(name) + "_epoch";
	key(epoch.c_str());
	if (none)
		null();
	else
		value(epoch_of(t));
}

void json_writer::nodelist_members(const char *name, const nodespec *list,
                                   const char *text_name, const char *nid_name)
{
	key(name);
	begin_inline_array();
	for (const nodespec *r = list; r; r = r->next)
		for (uint64_t id = r->start; id <= r->end; id++)
			value(id);
	end_array();
	key(text_name);
	value(range_text(list).c_str());
	if (nid_name) {
		key(nid_name);
		value(nid_text(list).c_str());
	}
}

void json_writer::finish()
{
	o_.put('\n');
}

} // namespace cli
