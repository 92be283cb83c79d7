/*
 * Reads one request document from a descriptor with expat and turns it into a Request.
 * read_request() feeds the parser; on_start() keeps the stack of open elements, looks up each
 * element below the root in `places` and runs its start function, which checks the attributes and
 * fills in the request; on_text() and on_end() gather the node lists. The callbacks share one
 * Context. Faults of the document are recorded in error_source and error, not thrown: the first
 * one stops the parser, and later callbacks do nothing.
 */
#include "request.h"

#include "text.h"

#include <cerrno>
#include <cstring>
#include <expat.h>
#include <memory>
#include <set>
#include <unistd.h>

namespace sim {

// Indexed by the enumerator's value, so the texts must keep the order of Method.
const char *method_key(Method m)
{
	static const char *const keys[] = {"ENGINE", "INVENTORY", "RESERVE", "CONFIRM",
					   "RELEASE"};
	return keys[int(m)];
}

// The match is exact, case included. The loop takes Method::release for the last enumerator.
std::optional<Method> method_from_key(const std::string &key)
{
	for (int i = 0; i <= int(Method::release); i++)
		if (key == method_key(Method(i)))
			return Method(i);
	return std::nullopt;
}

// Both queries share one method name in the protocol: inventory gives "QUERY" here but "INVENTORY"
// from method_key().
const char *method_attr(Method m)
{
	return m == Method::engine || m == Method::inventory ? "QUERY" : method_key(m);
}

namespace {

struct Context {
	Request req;
	// Grows and shrinks together with `kids`, one entry in each per open element.
	std::vector<std::string> open; // names of the open elements
	// The names of the unique children each open element has had.
	std::vector<std::set<std::string>> kids;
	std::string text;               // character data of the open NodeParam
	// Lets syntax() stop the parse from inside a callback; read_request() owns the parser.
	XML_Parser parser = nullptr;
};

using Attrs = std::map<std::string, std::string>;

// Records a fault unless there is one already, so the first message is the one reported.
void syntax(Context &c, const std::string &msg)
{
	if (c.req.error_source.empty()) {
		c.req.error_source = "SYNTAX";
		c.req.error = msg;
	}
	// XML_FALSE makes the stop final, and XML_Parse() then returns an error. Expat may still
	// deliver a callback or two, such as the end of an empty element, which is why the handlers
	// test error_source first.
	XML_StopParser(c.parser, XML_FALSE);
}

// Checks the attribute names against the required and optional ones.
bool check_attrs(Context &c, const char *elem, const Attrs &a,
		 std::initializer_list<const char *> required,
		 std::initializer_list<const char *> optional = {})
{
	// Unknown names are reported before missing ones. The map is sorted, so of several unknown
	// attributes the first by name is told, not the first in the document.
	for (const auto &[name, value] : a) {
		bool known = false;
		for (const char *n : required)
			known |= name == n;
		for (const char *n : optional)
			known |= name == n;
		if (!known) {
			syntax(c, format("unexpected attribute '%s' in %s",
					 printable(name).c_str(), elem));
			return false;
		}
	}
	for (const char *n : required)
		if (!a.count(n)) {
			syntax(c, format("%s without '%s' attribute", elem, n));
			return false;
		}
	return true;
}

// check_attrs() must have passed with `name` among the required ones, or at() throws. No range is
// applied here.
bool number(Context &c, const char *elem, const Attrs &a, const char *name, int64_t &out)
{
	if (parse_i64(a.at(name), out))
		return true;
	syntax(c, format("invalid %s '%s' in %s", name, printable(a.at(name)).c_str(), elem));
	return false;
}

void start_root(Context &c, const Attrs &a)
{
	Request &r = c.req;
	auto m = a.find("method");
	if (m == a.end())
		return syntax(c, "BasilRequest without 'method' attribute");
	// Kept before any check, so the request still tells the method's text when that method turns
	// out to be unknown.
	r.method_text = m->second;
	static const std::pair<const char *, Method> methods[] = {
		{"RESERVE", Method::reserve}, {"CONFIRM", Method::confirm},
		{"RELEASE", Method::release}};
	for (const auto &[name, method] : methods)
		if (m->second == name)
			r.method = method;
	// A query is told apart by its type, which is judged before the protocol: with both wrong, the
	// type is reported.
	if (m->second == "QUERY") {
		auto t = a.find("type");
		if (t != a.end() && t->second == "ENGINE")
			r.method = Method::engine;
		else if (t != a.end() && t->second == "INVENTORY")
			r.method = Method::inventory;
		else if (t == a.end())
			return syntax(c, "QUERY request without 'type' attribute");
		else
			return syntax(c, format("unknown QUERY type '%s'",
						printable(t->second).c_str()));
	}
	if (!r.method)
		return syntax(c, format("unknown method '%s'", printable(m->second).c_str()));
	auto p = a.find("protocol");
	if (p == a.end())
		return syntax(c, "BasilRequest without 'protocol' attribute");
	if (p->second != "1.0" && p->second != "1.1")
		return syntax(c, format("unsupported protocol '%s'", printable(p->second).c_str()));
	r.protocol = p->second;
	// method and protocol are done with, and so is type for a query. For the other methods type
	// stays in `rest` and is refused as unexpected.
	Attrs rest = a;
	rest.erase("method");
	rest.erase("protocol");
	switch (*r.method) {
	case Method::engine:
	case Method::inventory:
		rest.erase("type");
		check_attrs(c, "BasilRequest", rest, {});
		break;
	case Method::reserve:
		check_attrs(c, "BasilRequest", rest, {});
		break;
	case Method::confirm:
		check_attrs(c, "BasilRequest", rest, {"reservation_id"},
			    {"pagg_id", "admin_cookie", "job_name"});
		break;
	case Method::release:
		check_attrs(c, "BasilRequest", rest, {"reservation_id"});
		break;
	}
	// Holds just what is left for the method, such as reservation_id; it is empty for queries and
	// RESERVE. It is also set when check_attrs() failed, so error_source has to be looked at
	// first.
	r.root = rest;
}

void start_param(Context &c, const Attrs &a)
{
	const char *e = "ReserveParam";
	if (!check_attrs(c, e, a, {"architecture", "width", "depth", "nppn"}))
		return;
	ReserveParam p;
	p.arch = a.at("architecture");
	// Appended only when all three numbers are read. The children of this element write to
	// params.back(), which is there for them because a failure here silences the later callbacks.
	if (number(c, e, a, "width", p.width) && number(c, e, a, "depth", p.depth) &&
	    number(c, e, a, "nppn", p.nppn))
		c.req.params.push_back(std::move(p));
}

void start_memory(Context &c, const Attrs &a)
{
	if (!check_attrs(c, "MemoryParam", a, {"type", "size_mb"}))
		return;
	MemoryParam m{a.at("type"), 0};
	// Sizes up to 4294967295 pass; 4294967296 is refused although it fits the 64-bit field.
	if (!parse_u64(a.at("size_mb"), m.size_mb) || m.size_mb > UINT32_MAX)
		return syntax(c, format("invalid size_mb '%s' in MemoryParam",
					printable(a.at("size_mb")).c_str()));
	// `places` admits MemoryParam only inside a ReserveParam, so params is not empty here.
	c.req.params.back().memory.push_back(m);
}

void start_label(Context &c, const Attrs &a)
{
	if (check_attrs(c, "LabelParam", a, {"name", "type", "disposition"}))
		c.req.params.back().labels.push_back(
			{a.at("name"), a.at("type"), a.at("disposition")});
}

// Where each element may appear: its parent, and whether it is unique
// within that parent.
struct Place {
	// A `start` of null stands for start_array(), which on_start() calls in its place.
	const char *name, *parent;
	bool unique;
	void (*start)(Context &, const Attrs &);
};

void no_attrs(Context &c, const Attrs &a);

// Both name and parent must match. ReserveParam may come repeatedly, and each one may have its own
// MemoryParamArray, but no more than one.
const Place places[] = {
	{"ReserveParamArray", "BasilRequest", true, nullptr},
	{"ReserveParam", "ReserveParamArray", false, start_param},
	{"MemoryParamArray", "ReserveParam", true, no_attrs},
	{"MemoryParam", "MemoryParamArray", false, start_memory},
	{"LabelParamArray", "ReserveParam", true, no_attrs},
	{"LabelParam", "LabelParamArray", false, start_label},
	{"NodeParamArray", "ReserveParam", true, no_attrs},
	{"NodeParam", "NodeParamArray", false, no_attrs},
};

void no_attrs(Context &c, const Attrs &a)
{
	// on_start() has already pushed the element, so open.back() is the element itself and not its
	// parent.
	if (!a.empty())
		syntax(c, format("unexpected attribute '%s' in %s",
				 printable(a.begin()->first).c_str(), c.open.back().c_str()));
}

void start_array(Context &c, const Attrs &a)
{
	Request &r = c.req;
	if (!check_attrs(c, "ReserveParamArray", a, {"user_name"}, {"batch_id", "account_name"}))
		return;
	r.have_param_array = true;
	r.user_name = a.at("user_name");
	// An attribute left out and one given empty look the same afterwards.
	r.batch_id = a.count("batch_id") ? a.at("batch_id") : "";
	r.account_name = a.count("account_name") ? a.at("account_name") : "";
}

// Must be noexcept: an exception can not be passed through expat's C code, so it is turned into a
// fault of the request.
void XMLCALL on_start(void *ud, const XML_Char *name, const XML_Char **atts) noexcept
{
	Context &c = *static_cast<Context *>(ud);
	if (!c.req.error_source.empty())
		return;
	try {
		Attrs a;
		// Expat hands over names and values in turn, ended by a null pointer.
		for (int i = 0; atts[i]; i += 2)
			if (!a.emplace(atts[i], atts[i + 1]).second)
				return syntax(c, "repeated attribute");
		std::string n = name;
		std::string parent = c.open.empty() ? "" : c.open.back();
		// Has to come before the push below, while kids.back() still belongs to the parent. A
		// second MemoryParamArray in one ReserveParam finds its name in the set, and insert()
		// reports false.
		bool repeated = !c.kids.empty() && !c.kids.back().insert(n).second;
		c.open.push_back(n);
		c.kids.emplace_back();
		if (parent.empty()) {
			if (n != "BasilRequest")
				return syntax(c, format("unexpected root element '%s'",
							printable(n).c_str()));
			return start_root(c, a);
		}
		const Place *p = nullptr;
		for (const Place &pl : places)
			if (n == pl.name && parent == pl.parent)
				p = &pl;
		// Only RESERVE has child elements; in the other requests any element below the root is a
		// fault.
		bool reserve = c.req.method == Method::reserve;
		if (!p || !reserve)
			return syntax(c, format("unexpected element '%s' in %s",
						printable(n).c_str(), printable(parent).c_str()));
		if (p->unique && repeated)
			return syntax(c, format("more than one %s in %s", p->name, p->parent));
		if (p->start == nullptr)
			start_array(c, a);
		else
			p->start(c, a);
		// Drops the blanks seen before this element, so a NodeParam starts with empty text.
		c.text.clear();
	} catch (const std::exception &e) {
		syntax(c, e.what());
	}
}

void XMLCALL on_end(void *ud, const XML_Char *name) noexcept
{
	Context &c = *static_cast<Context *>(ud);
	if (!c.req.error_source.empty())
		return;
	try {
		std::string n = name;
		if (n == "NodeParam") {
			// Blanks around the list are cut off: for "  5-7\n", b is 2 and e is 4, which leaves
			// "5-7". Text of blanks alone becomes an empty entry, which is still added.
			std::string t = c.text;
			size_t b = t.find_first_not_of(" \t\r\n");
			size_t e = t.find_last_not_of(" \t\r\n");
			t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
			c.req.params.back().nodes.push_back(t);
		}
		c.open.pop_back();
		c.kids.pop_back();
		c.text.clear();
	} catch (const std::exception &e) {
		syntax(c, e.what());
	}
}

void XMLCALL on_text(void *ud, const XML_Char *s, int len) noexcept
{
	Context &c = *static_cast<Context *>(ud);
	if (!c.req.error_source.empty())
		return;
	try {
		// The text has no terminating null, so its length must be used.
		std::string_view t(s, size_t(len));
		if (!c.open.empty() && c.open.back() == "NodeParam") {
			// Expat may deliver one text in several calls, for instance when it crosses a read
			// chunk, so the parts are joined and used in on_end().
			c.text.append(t);
			return;
		}
		// Blanks between elements are mere layout and pass.
		if (t.find_first_not_of(" \t\r\n") != std::string_view::npos)
			syntax(c, format("unexpected text '%s' in %s", printable(t).c_str(),
					 c.open.empty() ? "document" : c.open.back().c_str()));
	} catch (const std::exception &e) {
		syntax(c, e.what());
	}
}

} // namespace

namespace {

using ParserPtr = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// Catches what no single callback can see, a RESERVE that ends without any ReserveParam. An
// earlier fault is left as it is.
void check_complete(Request &r)
{
	if (!r.error_source.empty() || r.method != Method::reserve)
		return;
	if (!r.have_param_array || r.params.empty()) {
		r.error_source = "SYNTAX";
		r.error = "RESERVE request without ReserveParam";
	}
}

} // namespace

// `chunk` must be at least 1, since a read of 0 bytes looks like the end of the input, and must
// fit an int for XML_Parse().
Request read_request(int fd, size_t chunk)
{
	// Declared before the parser, so it is destroyed after it and the user data pointer stays
	// valid throughout.
	Context c;
	ParserPtr p(XML_ParserCreate(nullptr), XML_ParserFree);
	if (!p)
		fail("can not allocate memory for parser");
	c.parser = p.get();
	XML_SetUserData(p.get(), &c);
	XML_SetElementHandler(p.get(), on_start, on_end);
	XML_SetCharacterDataHandler(p.get(), on_text);
	std::vector<char> buf(chunk);
	bool parsing = true;
	for (;;) {
		ssize_t n = read(fd, buf.data(), chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			// Replaces a fault already found in the document, as the request could not be read to
			// its end.
			c.req.error_source = "SYSTEM";
			c.req.error = format("read error on standard input: %s", strerror(errno));
			break;
		}
		// The rest of the input is still read, so that the writer of a
		// faulty request never meets a closed pipe.
		if (parsing && XML_Parse(p.get(), buf.data(), int(n), n == 0) == XML_STATUS_ERROR) {
			parsing = false;
			// When a callback stopped the parser, its own message is already there; only expat's
			// own errors are reported as PARSER.
			if (c.req.error_source.empty()) {
				c.req.error_source = "PARSER";
				c.req.error = format("%s at line %lu",
						     XML_ErrorString(XML_GetErrorCode(p.get())),
						     (unsigned long)XML_GetCurrentLineNumber(p.get()));
			}
		}
		// Tested after the parse call, because the empty last chunk is what tells expat that the
		// document is over and lets it report unclosed elements.
		if (n == 0)
			break;
	}
	check_complete(c.req);
	return std::move(c.req);
}

} // namespace sim
