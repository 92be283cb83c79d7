/*
 * Reads a JSON description of a machine into a Machine whose start tags are mostly rendered in
 * advance. load_configured_machine finds the text, load_machine parses it, and build reads the
 * nodes before the reservations, because the ids a reservation names are looked up in the
 * finished, sorted node index. Build reads JSON objects through Obj, which remembers the keys
 * asked for so that done() can refuse the rest. Problems found on the way go to fail() with the
 * path of the object, and load_machine puts the name of the source in front. Strict mode adds a
 * check for repeated keys during the parse and a check of names and reservation ids after build.
 */
#include "machine.h"

#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unordered_map>

namespace sim {

using json = nlohmann::json;

const char *form_name(Form f)
{
	static const char *const names[] = {"1.0", "1.1", "1.2", "3.1"};
	// Indexed by the value of the enumerator, so the names must stay in the order of Form.
	return names[int(f)];
}

// Form 3.1 also speaks protocol "1.1": the form number and the protocol number differ from 1.2 on.
const char *form_protocol(Form f) { return f == Form::v10 ? "1.0" : "1.1"; }

std::optional<Form> newest_form(std::string_view engine)
{
	// The first five characters decide, so a longer text such as "3.1.0-7" still matches, while
	// "3.1.1" matches nothing and gives nullopt.
	if (engine.substr(0, 5) == "3.1.0" || engine.substr(0, 5) == "1.3.0")
		return Form::v31;
	if (engine.substr(0, 5) == "1.2.0")
		return Form::v12;
	if (engine.substr(0, 3) == "1.1")
		return Form::v11;
	return std::nullopt;
}

namespace {

// Applies "attributes" changes to a list of (name, value) pairs, the values
// made from the change's text by `make`.
template <class Value, class Make>
void apply_overrides(std::vector<std::pair<std::string, Value>> &attrs, const Overrides &ov,
		     Make make)
{
	// Changes apply in order, and a later one sees the result of an earlier one. A replaced value
	// keeps its place, a new key goes to the end, and removing an absent key does nothing: a=1 b=2
	// with b=3, a removed and c=4 becomes b=3 c=4.
	for (const auto &change : ov) {
		// clang 14 can not capture a structured binding in a lambda.
		const std::string &key = change.first;
		const std::optional<std::string> &text = change.second;
		auto it = std::find_if(attrs.begin(), attrs.end(),
				       [&key](const auto &a) { return a.first == key; });
		if (it != attrs.end() && !text)
			attrs.erase(it);
		else if (it != attrs.end())
			it->second = make(*text);
		else if (text)
			attrs.emplace_back(key, make(*text));
	}
}

} // namespace

std::string start_tag(std::string_view name, AttrList attrs, const Overrides &ov)
{
	// Overrides come before the escaping below, so both the attributes and the changes must be
	// passed as raw text. The result stops after the last quote, without a closing bracket, which
	// is left to the caller.
	apply_overrides(attrs, ov, [](const std::string &t) { return t; });
	std::string s = "<";
	s.append(name);
	for (const auto &[key, value] : attrs) {
		s += ' ';
		s += key;
		s += "=\"";
		append_escaped(s, value);
		s += '"';
	}
	return s;
}

std::string cname_of(uint32_t id, unsigned columns)
{
	// Columns must not be 0. With 8 columns, cabinet 11 is column 3 of row 1 and begins "c3-1".
	// The remainder within the cabinet is then split into cage, slot and node.
	const uint32_t cabinet = id / cname_per_cabinet, at = id % cname_per_cabinet;
	char tmp[64];
	snprintf(tmp, sizeof tmp, "c%u-%uc%us%un%u", cabinet % columns, cabinet / columns,
		 at / (cname_slots * cname_nodes), at / cname_nodes % cname_slots,
		 at % cname_nodes);
	return tmp;
}

void append_pattern(std::string &out, const Pattern &p, uint32_t id)
{
	for (const Piece &piece : p) {
		if (piece.kind == Piece::text) {
			out += piece.value;
			continue;
		}
		if (piece.kind == Piece::cname) {
			// For this kind of piece, width holds the cabinets per row, not a number of digits.
			out += cname_of(id, piece.width);
			continue;
		}
		// A router piece prints id / 4, so nodes 8 to 11 share the number 2.
		uint32_t v = piece.kind == Piece::id ? id : id / 4;
		// parse_template allows widths up to 10 and a 32-bit number has at most 10 digits, so the
		// text and its terminator fit. A larger width would make n exceed the buffer that append
		// reads. Width 0 means no padding.
		char tmp[16];
		int n = snprintf(tmp, sizeof tmp, "%0*u", int(piece.width), v);
		out.append(tmp, size_t(n));
	}
}

const NodeGroup *Machine::group_of(uint32_t id) const
{
	// Finds the first span that starts after id; the one before it is the sole candidate. With
	// spans 0-3 and 8-11, id 9 lands in 8-11, while id 5 is past the end of 0-3 and gives null.
	// This needs the index sorted and free of overlaps, as parse_nodes leaves it.
	auto it = std::upper_bound(index.begin(), index.end(), id,
				   [](uint32_t v, const Span &s) { return v < s.first; });
	if (it == index.begin() || std::prev(it)->last < id)
		return nullptr;
	// The pointer goes into the groups vector, so adding a group may invalidate it.
	return &groups[std::prev(it)->group];
}

namespace {

bool two_digits(std::string_view s, unsigned limit, unsigned &out)
{
	if (s.size() != 2 || !isdigit((unsigned char)s[0]) || !isdigit((unsigned char)s[1]))
		return false;
	out = unsigned(s[0] - '0') * 10 + unsigned(s[1] - '0');
	return out < limit;
}

// "+HH:MM" or "+HH:MM:SS" after a day.
std::optional<int64_t> day_offset(std::string_view s)
{
	unsigned h, m, sec = 0;
	// Nothing after the day means midnight, so "today" and "day-2" are complete times.
	if (s.empty())
		return 0;
	// Hours may go up to 99, so an offset can reach into later days: "+25:30" is 25 * 3600 + 30 *
	// 60 = 91800 seconds.
	if ((s.size() != 6 && s.size() != 9) || s[0] != '+' || s[3] != ':' ||
	    !two_digits(s.substr(1, 2), 100, h) || !two_digits(s.substr(4, 2), 60, m))
		return std::nullopt;
	if (s.size() == 9 && (s[6] != ':' || !two_digits(s.substr(7, 2), 60, sec)))
		return std::nullopt;
	return int64_t(h) * 3600 + m * 60 + sec;
}

} // namespace

std::optional<int64_t> parse_time(std::string_view t, time_t now)
{
	int64_t v;
	if (parse_i64(t, v))
		return v;
	if (t == "now")
		return int64_t(now);
	if (t.size() > 4 && t.substr(0, 3) == "now" && (t[3] == '+' || t[3] == '-')) {
		uint64_t n;
		// The bound of 2^40 seconds keeps the sum or difference below far from the limits of
		// int64_t.
		if (!parse_u64(t.substr(4), n) || n > (uint64_t(1) << 40))
			return std::nullopt;
		return t[3] == '+' ? int64_t(now) + int64_t(n) : int64_t(now) - int64_t(n);
	}
	// Days are cut at multiples of 86400 seconds since the epoch, so midnight is UTC, not local
	// time: now = 200000 gives 200000 - 27200 = 172800.
	int64_t midnight = int64_t(now) - int64_t(now) % 86400;
	std::string_view rest;
	if (t.substr(0, 5) == "today") {
		rest = t.substr(5);
	} else if (t.substr(0, 4) == "day-") {
		// Without a '+', find gives npos and min turns it into the length, so the whole tail of
		// "day-3" is the number of days and the rest is empty.
		size_t end = std::min(t.find('+', 4), t.size());
		uint64_t days;
		if (!parse_u64(t.substr(4, end - 4), days) || days > 1000000)
			return std::nullopt;
		midnight -= int64_t(days) * 86400;
		rest = t.substr(end);
	} else {
		return std::nullopt;
	}
	auto off = day_offset(rest);
	if (!off)
		return std::nullopt;
	return midnight + *off;
}

namespace {

// One JSON object of the description, with the path used in messages and
// the keys read so far, so that a misspelt key is reported.
class Obj {
public:
	Obj(const json &j, std::string path) : j_(j), path_(std::move(path))
	{
		if (!j.is_object())
			fail("%s: expected an object", where().c_str());
	}

	const json *get(const char *key)
	{
		// Marked even when the key is absent: done() needs to know which keys the reader
		// understands, not which ones were present.
		used_.insert(key);
		auto it = j_.find(key);
		return it == j_.end() ? nullptr : &*it;
	}
	// Does not mark the key as used, so a caller that finds it must still read it, or done() will
	// refuse it.
	bool has(const char *key) const { return j_.contains(key); }
	std::string at(const char *key) const
	{
		return path_.empty() ? key : path_ + "." + key;
	}

	// An absent key gives nullopt, but an explicit null is a value: it reaches text_of and fails
	// there.
	std::optional<std::string> opt_text(const char *key)
	{
		const json *v = get(key);
		return v ? std::optional(text_of(*v, at(key))) : std::nullopt;
	}
	std::string text(const char *key, std::string def)
	{
		return opt_text(key).value_or(std::move(def));
	}
	std::string need_text(const char *key)
	{
		auto v = opt_text(key);
		if (!v)
			fail("%s: missing \"%s\"", where().c_str(), key);
		return *v;
	}
	// Returns epoch seconds as text, ready for an attribute. The default goes through the same
	// parser, so it may be "now" as well as a number.
	std::string time(const char *key, const std::string &def, time_t now)
	{
		std::string t = text(key, def);
		auto v = parse_time(t, now);
		if (!v)
			fail("%s: invalid time '%s' (expected epoch seconds, \"now\", "
			     "\"now-N\", \"now+N\", \"today+HH:MM[:SS]\" or \"day-N+HH:MM[:SS]\")",
			     at(key).c_str(), t.c_str());
		return std::to_string(*v);
	}
	bool flag(const char *key, bool def)
	{
		const json *v = get(key);
		if (!v)
			return def;
		if (!v->is_boolean())
			fail("%s: expected true or false", at(key).c_str());
		return v->get<bool>();
	}
	std::vector<Range> ids(const char *key)
	{
		std::string t = need_text(key);
		auto r = parse_id_list(t);
		if (!r)
			fail("%s: invalid id list '%s' (expected ids and ranges such as \"12-15,20\")",
			     at(key).c_str(), t.c_str());
		return *r;
	}
	const json *list(const char *key)
	{
		const json *v = get(key);
		if (v && !v->is_array())
			fail("%s: expected a list", at(key).c_str());
		return v;
	}
	Overrides overrides(const char *key = "attributes")
	{
		Overrides ov;
		const json *v = get(key);
		if (!v)
			return ov;
		Obj attrs(*v, at(key));
		// nlohmann::json keeps the keys of an object sorted, so new attributes end up in the tag
		// in alphabetical order, not as written. Their names are free, hence no done() on attrs.
		for (const auto &[key, value] : v->items()) {
			// Null asks for the attribute to be removed. It is caught here because text() would
			// refuse it.
			if (value.is_null())
				ov.emplace_back(key, std::nullopt);
			else
				ov.emplace_back(key, attrs.text(key.c_str(), ""));
		}
		return ov;
	}
	// Call this after the last read of the object: a key that has not been asked for by then
	// counts as misspelt.
	void done() const
	{
		for (const auto &item : j_.items())
			if (!used_.count(item.key()))
				fail("%s: unknown key '%s'", where().c_str(), item.key().c_str());
	}
	std::string where() const { return path_.empty() ? "top level" : path_; }

	static std::string text_of(const json &v, const std::string &path)
	{
		if (v.is_string())
			return v.get<std::string>();
		// Tested before the signed case because is_number_integer() is also true for unsigned
		// numbers, and one above INT64_MAX would not survive the conversion to int64_t. Fractions,
		// booleans and null fall through to the failure.
		if (v.is_number_unsigned())
			return std::to_string(v.get<uint64_t>());
		if (v.is_number_integer())
			return std::to_string(v.get<int64_t>());
		fail("%s: expected a string or an integer", path.c_str());
	}

private:
	// A reference, so the parsed document must outlive the Obj.
	const json &j_;
	std::string path_;
	std::set<std::string> used_;
};

std::string item_path(const std::string &list, size_t i)
{
	return list + "[" + std::to_string(i) + "]";
}

// Lets a description hold a text that is no number: the tag shows it as written while the numeric
// field counts it as 0.
uint64_t number_or_zero(const std::string &t)
{
	uint64_t v;
	return parse_u64(t, v) ? v : 0;
}

// Splits a template into literal text and placeholders: "nid{id:05}" becomes the text "nid" and an
// id piece of width 5, which prints node 42 as nid00042.
Pattern parse_template(std::string_view t)
{
	Pattern p;
	std::string lit;
	// Literal text is escaped here, once, because append_pattern copies text pieces unchanged.
	auto flush = [&] {
		if (!lit.empty())
			p.push_back({Piece::text, escaped(lit)});
		lit.clear();
	};
	for (size_t i = 0; i < t.size();) {
		unsigned width = 0;
		size_t len = 0;
		Piece::Kind kind = Piece::id;
		if (t.substr(i, 4) == "{id}") {
			len = 4;
		} else if (t.substr(i, 7) == "{cname}") {
			kind = Piece::cname;
			width = 8;
			len = 7;
		} else if (t.substr(i, 7) == "{cname:") {
			size_t j = i + 7;
			// Reads at most three digits, so in "{cname:1000}" the next character is a digit
			// instead of the brace and the placeholder is not accepted.
			while (j < t.size() && isdigit((unsigned char)t[j]) && j < i + 10)
				width = width * 10 + unsigned(t[j++] - '0');
			if (j > i + 7 && j < t.size() && t[j] == '}' && width >= 1 && width <= 999) {
				kind = Piece::cname;
				len = j + 1 - i;
			}
		} else if (t.substr(i, 4) == "{id:" && i + 5 < t.size() &&
			   isdigit((unsigned char)t[i + 4])) {
			size_t j = i + 4;
			while (j < t.size() && isdigit((unsigned char)t[j]) && j < i + 6)
				width = width * 10 + unsigned(t[j++] - '0');
			if (j < t.size() && t[j] == '}' && width <= 10)
				len = j + 1 - i;
		}
		// No placeholder matched, or its width was out of range: the character is kept as ordinary
		// text, so "{id:12}" comes out as written.
		if (len == 0) {
			lit += t[i++];
			continue;
		}
		flush();
		p.push_back({kind, "", width});
		i += len;
	}
	flush();
	return p;
}

Pattern literal(std::string_view t) { return {{Piece::text, escaped(t), 0}}; }

// A node's start tag as pieces, with the overrides applied.
Pattern node_tag(std::vector<std::pair<std::string, Pattern>> attrs, const Overrides &ov)
{
	// Override values become literal text, so a placeholder such as "{id}" inside "attributes" is
	// not expanded.
	apply_overrides(attrs, ov, literal);
	Pattern p{{Piece::text, "<Node", 0}};
	for (auto &[key, value] : attrs) {
		p.push_back({Piece::text, " " + key + "=\"", 0});
		p.insert(p.end(), value.begin(), value.end());
		p.push_back({Piece::text, "\"", 0});
	}
	// Joins neighbouring text pieces so that append_pattern has fewer steps per node. With the
	// default name and no overrides, the 1.0 tag shrinks to five pieces: text up to node_id, the
	// id, text up to "nid", the padded id, and the remaining attributes.
	Pattern merged;
	for (Piece &piece : p) {
		if (piece.kind == Piece::text && !merged.empty() &&
		    merged.back().kind == Piece::text)
			merged.back().value += piece.value;
		else
			merged.push_back(std::move(piece));
	}
	return merged;
}

struct NodeSpec {
	// Unset differs from empty: make_group falls back to node_defaults for an unset field, while
	// an empty "segments" list in a node entry really gives a node without segments.
	std::optional<std::string> name, arch, role, state, router;
	std::optional<std::vector<SegmentRec>> segments;
	Overrides attrs;
};

std::vector<std::string> parse_processors(const json &list, const std::string &path)
{
	std::vector<std::string> out;
	// The number for an entry without "ordinal": one past the last one made, so an entry after
	// "0-3" becomes processor 4. It restarts at 0 for each segment, so a later segment has to
	// write its ordinals out to continue the count.
	uint64_t next = 0;
	for (size_t i = 0; i < list.size(); i++) {
		Obj o(list[i], item_path(path, i));
		std::vector<Range> ords{{uint32_t(next), uint32_t(next)}};
		if (o.has("ordinal"))
			ords = o.ids("ordinal");
		std::string arch = o.text("architecture", "x86_64");
		std::string clock = o.text("clock_mhz", "2100");
		Overrides ov = o.overrides();
		o.done();
		// Checked before the range is expanded, so a huge range fails without building its tags
		// first.
		if (count_ids(ords) + out.size() > 4096)
			fail("%s: more than 4096 processors in one segment", o.where().c_str());
		// ord has 64 bits so that the loop also ends for a range whose last id is the largest
		// 32-bit number.
		for (const Range &r : ords)
			for (uint64_t ord = r.first; ord <= r.last; ord++) {
				out.push_back(start_tag("Processor",
							{{"ordinal", std::to_string(ord)},
							 {"architecture", arch},
							 {"clock_mhz", clock}},
							ov));
				next = ord + 1;
			}
	}
	return out;
}

std::vector<MemoryRec> parse_memory(const json &list, const std::string &path)
{
	std::vector<MemoryRec> out;
	for (size_t i = 0; i < list.size(); i++) {
		Obj o(list[i], item_path(path, i));
		MemoryRec m;
		m.type = o.text("type", "OS");
		std::string size = o.text("page_size_kb", "4");
		std::string count = o.need_text("page_count");
		m.page_size_kb = number_or_zero(size);
		m.page_count = number_or_zero(count);
		// "attributes" changes the printed tag alone; the type, page size and page count in the
		// record keep the values of their own keys.
		m.tag = start_tag("Memory",
				  {{"type", m.type}, {"page_size_kb", size}, {"page_count", count}},
				  o.overrides());
		o.done();
		out.push_back(std::move(m));
	}
	return out;
}

void parse_labels(const json &list, const std::string &path, SegmentRec &seg)
{
	for (size_t i = 0; i < list.size(); i++) {
		Obj o(list[i], item_path(path, i));
		std::string name = o.need_text("name");
		std::string type = o.text("type", "HARD");
		std::string disp = o.text("disposition", "ATTRACT");
		seg.labels.push_back(start_tag(
			"Label", {{"name", name}, {"type", type}, {"disposition", disp}},
			o.overrides()));
		// This is the value of the "name" key, even when "attributes" prints another name in the
		// tag.
		seg.label_names.push_back(name);
		o.done();
	}
}

std::vector<SegmentRec> parse_segments(const json &list, const std::string &path)
{
	std::vector<SegmentRec> out;
	for (size_t i = 0; i < list.size(); i++) {
		std::string p = item_path(path, i);
		Obj o(list[i], p);
		SegmentRec seg;
		// Defaults to the position in the list, counted from 0.
		std::string ordinal = o.text("ordinal", std::to_string(i));
		if (const json *v = o.list("processors"))
			seg.procs = parse_processors(*v, o.at("processors"));
		if (const json *v = o.list("memory"))
			seg.mems = parse_memory(*v, o.at("memory"));
		if (const json *v = o.list("labels"))
			parse_labels(*v, o.at("labels"), seg);
		seg.tag = start_tag("Segment", {{"ordinal", ordinal}}, o.overrides());
		o.done();
		out.push_back(std::move(seg));
	}
	return out;
}

// The keys a node entry and "node_defaults" share.
NodeSpec parse_node_spec(Obj &o)
{
	NodeSpec s;
	s.name = o.opt_text("name");
	s.arch = o.opt_text("architecture");
	s.role = o.opt_text("role");
	s.state = o.opt_text("state");
	s.router = o.opt_text("router_id");
	if (const json *v = o.list("segments"))
		s.segments = parse_segments(*v, o.at("segments"));
	s.attrs = o.overrides();
	return s;
}

NodeGroup make_group(std::vector<Range> ids, const NodeSpec &n, const NodeSpec &d)
{
	NodeGroup g;
	g.ids = std::move(ids);
	g.arch = n.arch.value_or(d.arch.value_or("XT"));
	g.role = n.role.value_or(d.role.value_or("BATCH"));
	g.state = n.state.value_or(d.state.value_or("UP"));
	// Segments are taken over whole, not merged: a node entry that lists its own gets nothing from
	// the segments of node_defaults.
	g.segments = n.segments ? *n.segments : d.segments.value_or(std::vector<SegmentRec>());
	// The count is for a single node of the group, not for the group as a whole.
	for (const SegmentRec &s : g.segments)
		g.processors += uint32_t(s.procs.size());
	// The node's changes follow the defaults' and so win: an attribute set in node_defaults
	// disappears if the node gives it as null. They alter the tags but not g.arch, g.role or
	// g.state.
	Overrides ov = d.attrs;
	ov.insert(ov.end(), n.attrs.begin(), n.attrs.end());
	std::vector<std::pair<std::string, Pattern>> attrs = {
		{"node_id", {{Piece::id, "", 0}}},
		{"name", parse_template(n.name.value_or(d.name.value_or("nid{id:05}")))},
		{"architecture", literal(g.arch)},
		{"role", literal(g.role)},
		{"state", literal(g.state)}};
	// Rendered before router_id joins the list, which keeps that attribute out of this tag unless
	// an override adds it.
	g.tag_v10 = node_tag(attrs, ov);
	auto router = n.router ? n.router : d.router;
	attrs.emplace_back("router_id",
			   router ? parse_template(*router) : Pattern{{Piece::router, "", 0}});
	g.tag_v31 = node_tag(attrs, ov);
	return g;
}

void parse_nodes(Machine &m, const json *list, const NodeSpec &defaults)
{
	if (!list)
		return;
	for (size_t i = 0; i < list->size(); i++) {
		Obj o((*list)[i], item_path("nodes", i));
		std::vector<Range> ids = o.ids("id");
		NodeSpec entry = parse_node_spec(o);
		o.done();
		m.node_count += count_ids(ids);
		// Checked for each entry before its group is built, so an oversized list stops early.
		if (m.node_count > max_nodes)
			fail("%s: more than %llu nodes", o.where().c_str(),
			     (unsigned long long)max_nodes);
		// Spans hold the position of the group, not a pointer, since the vector moves as it grows.
		// The group is added just below, so the current size is its position; the two steps must
		// keep this order.
		for (const Range &r : ids)
			m.index.push_back({r.first, r.last, uint32_t(m.groups.size())});
		m.groups.push_back(make_group(std::move(ids), entry, defaults));
	}
	// group_of searches by this order. Sorting also means that comparing neighbours finds any
	// overlap: 0-7 and 4-5 fail at node 4.
	std::sort(m.index.begin(), m.index.end(),
		  [](const auto &a, const auto &b) { return a.first < b.first; });
	for (size_t i = 1; i < m.index.size(); i++)
		if (m.index[i].first <= m.index[i - 1].last)
			fail("nodes: node %u is listed twice", m.index[i].first);
}

std::vector<std::string> parse_commands(const json &list, const std::string &path)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < list.size(); i++) {
		Obj o(list[i], item_path(path, i));
		AttrList attrs = {{"width", o.text("width", "1")},
				  {"depth", o.text("depth", "1")},
				  {"nppn", o.text("nppn", "1")},
				  {"memory", o.text("memory", "0")},
				  {"architecture", o.text("architecture", "XT")},
				  {"cmd", o.need_text("cmd")}};
		out.push_back(start_tag("Command", std::move(attrs), o.overrides()));
		o.done();
	}
	return out;
}

std::vector<ApplicationRec> parse_apps(Machine &m, const json &list,
				       const std::string &path, time_t now)
{
	std::vector<ApplicationRec> out;
	for (size_t i = 0; i < list.size(); i++) {
		Obj o(list[i], item_path(path, i));
		ApplicationRec a;
		std::string apid = o.need_text("apid");
		// An apid that is not a number counts as 0 here and so leaves the maximum as it is.
		m.max_apid = std::max(m.max_apid, number_or_zero(apid));
		AttrList attrs = {{"application_id", apid},
				  {"user_id", o.text("user_id", "0")},
				  {"group_id", o.text("group_id", "0")},
				  {"time_stamp", o.time("time", "0", now)}};
		if (const json *v = o.list("commands"))
			a.commands = parse_commands(*v, o.at("commands"));
		a.tag = start_tag("Application", std::move(attrs), o.overrides());
		o.done();
		out.push_back(std::move(a));
	}
	return out;
}

void check_nodes_exist(const Machine &m, const ReservationRec &r, const std::string &path)
{
	for (const Range &range : r.nodes)
		for (uint64_t id = range.first; id <= range.last; id++)
			if (!m.group_of(uint32_t(id)))
				fail("%s.nodes: node %llu is not in the machine", path.c_str(),
				     (unsigned long long)id);
}

void parse_reservations(Machine &m, const json *list, time_t now)
{
	if (!list)
		return;
	// Maps a node to the id of the reservation holding its processors.
	std::unordered_map<uint32_t, std::string> holder;
	for (size_t i = 0; i < list->size(); i++) {
		std::string path = item_path("reservations", i);
		Obj o((*list)[i], path);
		ReservationRec r;
		r.id_text = o.need_text("id");
		uint64_t id;
		// An id that is not a 32-bit number is still accepted: r.id stays empty, the text is kept,
		// and the maximum is not moved.
		if (parse_u64(r.id_text, id) && id <= UINT32_MAX) {
			r.id = uint32_t(id);
			m.max_rsvn_id = std::max(m.max_rsvn_id, *r.id);
		}
		r.user_name = o.need_text("user_name");
		r.account_name = o.text("account_name", "DEFAULT");
		r.batch_id = o.text("batch_id", "");
		r.mode = o.text("reservation_mode", "EXCLUSIVE");
		r.gpc = o.text("gpc_mode", "NONE");
		r.time_stamp = o.time("time", "now", now);
		// The key is optional, but ids() insists on it, hence the test first.
		if (o.has("nodes"))
			r.nodes = merge_ranges(o.ids("nodes"));
		r.processors = o.flag("processors", true);
		r.page_count = o.opt_text("page_count");
		if (const json *v = o.list("applications"))
			r.apps = parse_apps(m, *v, o.at("applications"), now);
		r.overrides = o.overrides();
		o.done();
		check_nodes_exist(m, r, path);
		// A reservation with "processors": false claims nothing here, so its nodes may also belong
		// to other reservations.
		for (const Range &range : r.nodes)
			for (uint64_t n = range.first; r.processors && n <= range.last; n++) {
				auto [it, fresh] = holder.emplace(uint32_t(n), r.id_text);
				// emplace leaves an existing entry alone, so it->second is the earlier holder.
				if (!fresh)
					fail("%s.nodes: node %llu is already held by reservation '%s'",
					     path.c_str(), (unsigned long long)n, it->second.c_str());
			}
		m.reservations.push_back(std::move(r));
	}
}

std::string default_support(const std::string &engine)
{
	// newest_form has no result for 1.0, so an engine it does not recognise is taken to support
	// that protocol alone.
	auto f = newest_form(engine);
	if (!f)
		return "1.0";
	if (*f == Form::v11)
		return "1.0,1.1";
	return *f == Form::v12 ? "1.0,1.1,1.2" : "1.0,1.1,1.2,3.1";
}

Machine build(const json &doc, time_t now)
{
	Machine m;
	Obj top(doc, "");
	m.engine = top.text("engine", "3.1.0");
	// The default depends on the engine, which must therefore be read first.
	m.basil_support = top.text("basil_support", default_support(m.engine));
	m.mpp_host = top.text("mpp_host", "sim");
	m.timestamp = top.time("timestamp", "now", now);
	m.order = top.text("order", "node_id");
	m.inventory_overrides = top.overrides("inventory_attributes");
	NodeSpec defaults;
	if (const json *v = top.get("node_defaults")) {
		Obj d(*v, "node_defaults");
		defaults = parse_node_spec(d);
		d.done();
	}
	parse_nodes(m, top.list("nodes"), defaults);
	parse_reservations(m, top.list("reservations"), now);
	top.done();
	return m;
}

// ---- strict checks: what a description written by hand must not hold,
// though the client's tests want it to be able to.

// A parse callback that refuses an object naming a key twice (the parser
// would let the last one win), reporting the object's path.
class KeyChecker {
public:
	bool operator()(int, json::parse_event_t event, json &parsed)
	{
		using E = json::parse_event_t;
		// An item is counted in the enclosing array before its own frame is pushed; afterwards
		// back() would be the item itself.
		if ((event == E::object_start || event == E::array_start || event == E::value) &&
		    !frames_.empty() && frames_.back().array)
			frames_.back().index++;
		if (event == E::object_start || event == E::array_start)
			frames_.push_back({event == E::array_start, 0, "", {}});
		else if (event == E::object_end || event == E::array_end)
			frames_.pop_back();
		else if (event == E::key)
			key(parsed.get<std::string>());
		// Returning true tells the parser to keep the value; this callback filters nothing.
		return true;
	}

private:
	struct Frame {
		bool array;
		size_t index; // of the array's last item
		std::string key;
		std::set<std::string> keys;
	};
	void key(const std::string &k)
	{
		Frame &f = frames_.back();
		// The set belongs to one object, so sibling objects may use the same keys.
		if (!f.keys.insert(k).second)
			fail("%s: duplicate key '%s'", path().c_str(), k.c_str());
		f.key = k;
	}
	std::string path() const
	{
		std::string p;
		// Leaves out the innermost frame, as the message names the object that holds the key. A
		// repeated "state" in the second node is reported at "nodes[1]".
		for (size_t i = 0; i + 1 < frames_.size(); i++) {
			const Frame &f = frames_[i];
			// The count was raised when the item began, so the first item has 1 and prints as [0].
			if (f.array)
				p += "[" + std::to_string(f.index - 1) + "]";
			else
				p += (p.empty() ? "" : ".") + f.key;
		}
		return p.empty() ? "top level" : p;
	}
	std::vector<Frame> frames_;
};

using Names = std::initializer_list<const char *>;

std::string key_path(const std::string &path, const char *key)
{
	return path.empty() ? key : path + "." + key;
}

// The value under `key`, when there is one, must be one of the names.
void check_name(const json &o, const std::string &path, const char *key, Names names)
{
	auto it = o.find(key);
	if (it == o.end() || it->is_null())
		return;
	// A value that is not a string is compared and reported as its JSON text, since
	// get<std::string>() would throw on it.
	std::string text = it->is_string() ? it->get<std::string>() : it->dump();
	std::string list;
	for (const char *n : names) {
		if (text == n)
			return;
		list += (list.empty() ? "" : ", ") + std::string(n);
	}
	fail("%s: unknown value '%s' (expected %s)", key_path(path, key).c_str(), text.c_str(),
	     list.c_str());
}

// Calls check(item, path) for each item of the list under `key`.
template <class Check>
void each(const json &o, const std::string &path, const char *key, Check check)
{
	auto it = o.find(key);
	// A missing key or a value that is not a list means no calls; build has already refused a
	// wrong type.
	for (size_t i = 0; it != o.end() && it->is_array() && i < it->size(); i++)
		check((*it)[i], item_path(key_path(path, key), i));
}

const Names node_archs = {"XT", "X2"};

void check_node_names(const json &node, const std::string &path)
{
	check_name(node, path, "architecture", node_archs);
	check_name(node, path, "role", {"INTERACTIVE", "BATCH"});
	check_name(node, path, "state", {"UP", "DOWN", "UNAVAILABLE", "ROUTING", "SUSPECT", "ADMIN"});
	// The nested calls extend the path step by step, so a message can name
	// "nodes[0].segments[1].memory[0].type".
	each(node, path, "segments", [](const json &seg, const std::string &p) {
		each(seg, p, "processors", [](const json &proc, const std::string &q) {
			check_name(proc, q, "architecture", {"x86_64", "cray_x2"});
		});
		each(seg, p, "memory", [](const json &mem, const std::string &q) {
			check_name(mem, q, "type", {"OS", "HUGEPAGE", "VIRTUAL"});
		});
		each(seg, p, "labels", [](const json &label, const std::string &q) {
			check_name(label, q, "type", {"HARD", "SOFT"});
			check_name(label, q, "disposition", {"ATTRACT", "REPEL"});
		});
	});
}

// Enumeration texts ALPS never gives, and reservation ids given twice; the
// description has been read without fault already.
void check_strict(const json &doc)
{
	// doc is const, and operator[] on a const object must not be given a missing key, hence
	// contains() first.
	if (doc.contains("node_defaults"))
		check_node_names(doc["node_defaults"], "node_defaults");
	each(doc, "", "nodes", check_node_names);
	std::set<std::string> ids;
	each(doc, "", "reservations", [&](const json &r, const std::string &path) {
		check_name(r, path, "reservation_mode", {"EXCLUSIVE", "SHARED"});
		check_name(r, path, "gpc_mode", {"NONE", "PROCESSOR", "LOCAL", "GLOBAL"});
		each(r, path, "applications", [](const json &app, const std::string &p) {
			each(app, p, "commands", [](const json &cmd, const std::string &q) {
				check_name(cmd, q, "architecture", node_archs);
			});
		});
		// The key is known to exist because build demands it, so check_strict has to run after
		// build.
		std::string id = Obj::text_of(r["id"], path);
		uint64_t n;
		// Ids that parse as numbers are compared by value, the others by their text.
		if (!ids.insert(parse_u64(id, n) ? std::to_string(n) : id).second)
			fail("%s.id: reservation id '%s' is given twice", path.c_str(), id.c_str());
	});
}

} // namespace

Machine load_machine(std::string_view text, const std::string &source, time_t now, bool strict)
{
	try {
		json doc = strict ? json::parse(text.begin(), text.end(), KeyChecker())
				  : json::parse(text.begin(), text.end());
		Machine m = build(doc, now);
		if (strict)
			check_strict(doc);
		return m;
	} catch (const Error &e) {
		// Adds the source to the path, as in: demo machine: nodes[1]: missing "id".
		fail("%s: %s", source.c_str(), e.what());
	} catch (const json::exception &e) {
		// Syntax errors from the parser become the same kind of error as a wrong description.
		fail("%s: %s", source.c_str(), e.what());
	}
}

Machine load_configured_machine(time_t now, bool strict)
{
	const char *path = setting("BASIL_SIM_MACHINE");
	if (!path || !*path)
		return load_machine(demo_machine_json, "demo machine", now, strict);
	struct stat st;
	// Opening a directory can succeed on Linux and fail at the first read, so it is refused here
	// with a clear message. A failing stat is ignored, as the open below reports the reason.
	if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
		fail("can not read machine description '%s': is a directory", path);
	std::ifstream in(path, std::ios::binary);
	if (!in)
		fail("can not open machine description '%s': %s", path, strerror(errno));
	std::ostringstream text;
	text << in.rdbuf();
	// Catches a read error. An empty file passes this test and is refused by the JSON parser
	// instead.
	if (in.bad())
		fail("can not read machine description '%s': %s", path, strerror(errno));
	return load_machine(text.str(), path, now, strict);
}

} // namespace sim
