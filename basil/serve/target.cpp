/*
 * Turns a raw request target into a path and decoded parameters, and those into the option structs
 * of the subcommands. parse_target splits at the separators before anything is decoded, so an
 * escaped '&' or '=' stays part of its name or value. The filters take the parameters in order and
 * stop at the first bad one, leaving in the output what was read before it.
 */
#include "basil/serve/target.h"
#include "basil/nodelist.h"

#include <algorithm>
#include <cctype>

namespace serve {

namespace {

int hex_value(char c) noexcept
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool decode(std::string_view in, std::string *out, std::string *why)
{
	out->clear();
	for (size_t i = 0; i < in.size(); i++) {
		char c = in[i];
		if (c == '+') {
			c = ' ';
		} else if (c == '%') {
			// Both digits must lie inside the input: in "a%4", i is 1 and i + 2 equals the size,
			// 3, so the escape is refused without reading further.
			const int hi = i + 2 < in.size() ? hex_value(in[i + 1]) : -1;
			const int lo = hi >= 0 ? hex_value(in[i + 2]) : -1;
			if (lo < 0 || (hi == 0 && lo == 0)) {
				*why = "bad escape in the query";
				return false;
			}
			// "%2B" gives 2 * 16 + 11 = 43, a '+', which is not turned into a blank because the
			// index then skips both digits.
			c = static_cast<char>(hi * 16 + lo);
			i += 2;
		}
		out->push_back(c);
	}
	return true;
}

bool add_param(std::string_view pair, target *out, std::string *why)
{
	const size_t eq = pair.find('=');
	query_param p;
	// Without '=' the whole pair is the name and the value is empty; otherwise the first one
	// splits, so "a=b=c" has the value "b=c".
	if (!decode(pair.substr(0, eq), &p.name, why) ||
	    !decode(eq == pair.npos ? std::string_view() : pair.substr(eq + 1), &p.value, why))
		return false;
	if (p.name.empty()) {
		*why = "a query parameter without a name";
		return false;
	}
	// Names are compared decoded, so "a=1&%61=2" counts as a repeat. The filters rely on this, as
	// they assign a node list over the pointer already there.
	const auto same = [&](const query_param &o) { return o.name == p.name; };
	if (std::any_of(out->params.begin(), out->params.end(), same)) {
		*why = "parameter '" + p.name + "' given twice";
		return false;
	}
	out->params.push_back(std::move(p));
	return true;
}

} // namespace

bool parse_target(std::string_view raw, target *out, std::string *why)
{
	out->path.clear();
	out->params.clear();
	const auto bad = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
	if (raw.empty() || raw[0] != '/' || std::any_of(raw.begin(), raw.end(), bad)) {
		*why = "bad request target";
		return false;
	}
	const size_t q = raw.find('?');
	out->path.assign(raw.substr(0, q));
	if (q == raw.npos)
		return true;
	std::string_view query = raw.substr(q + 1);
	while (!query.empty()) {
		const size_t amp = query.find('&');
		const std::string_view pair = query.substr(0, amp);
		// Empty pairs are skipped, so "a=1&&b=2&" gives two parameters.
		if (!pair.empty() && !add_param(pair, out, why))
			return false;
		query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
	}
	return true;
}

bool parse_u32(std::string_view text, uint32_t *v) noexcept
{
	// Ten digits reach 9999999999 at most, which fits n, so the range check can wait until after
	// the loop. Longer text is refused even when it only has leading zeros.
	if (text.empty() || text.size() > 10)
		return false;
	uint64_t n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		n = n * 10 + static_cast<uint64_t>(c - '0');
	}
	if (n > UINT32_MAX)
		return false;
	*v = static_cast<uint32_t>(n);
	return true;
}

namespace {

// Comma-separated enumeration names in any case, as the subcommand's
// options take them.
template <size_t N>
bool names_to_values(const std::string &given, const char *const (&names)[N],
                     std::vector<uint32_t> *values, std::string *why)
{
	size_t start = 0;
	do {
		// A missing comma counts as one at the end: "a,b" gives 1, then 3, and start becomes 4,
		// which ends the loop. After a trailing comma an empty name is looked up too.
		const size_t comma = std::min(given.find(',', start), given.size());
		std::string name = given.substr(start, comma - start);
		for (char &c : name)
			c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
		const auto *hit = std::find_if(std::begin(names), std::end(names),
		                               [&](const char *n) { return name == n; });
		if (hit == std::end(names)) {
			*why = "unknown name '" + name + "'";
			return false;
		}
		// The position in the table is the value, so the table must keep the enumeration's order.
		values->push_back(static_cast<uint32_t>(hit - std::begin(names)));
		start = comma + 1;
	} while (start <= given.size());
	return true;
}

// The result is always false, so callers can chain it with || after a failed parse.
bool bad_value(const query_param &p, const std::string &what, std::string *why)
{
	*why = p.name + ": " + what;
	return false;
}

bool nodes_param(const query_param &p, cli::nodes_options *n, std::string *why)
{
	std::string what;
	if (p.name == "state")
		return names_to_values(p.value, node_state_names, &n->states, &what) ||
		       bad_value(p, what, why);
	if (p.name == "role")
		return names_to_values(p.value, node_role_names, &n->roles, &what) ||
		       bad_value(p, what, why);
	if (p.name == "reservation")
		return (n->have_rsvn = parse_u32(p.value, &n->rsvn_id)) ||
		       bad_value(p, "bad reservation id '" + p.value + "'", why);
	if (p.name == "free") {
		// A bare "free" switches the filter on, just as "free=1" does.
		n->free_only = p.value.empty() || p.value == "1" || p.value == "true";
		return n->free_only || p.value == "0" || p.value == "false" ||
		       bad_value(p, "bad switch '" + p.value + "' (1, true, 0 or false)", why);
	}
	if (p.name == "nodes")
		return (n->nodes = cli::parse_node_list(p.value.c_str())) != nullptr ||
		       bad_value(p, "bad node list '" + p.value + "'", why);
	*why = "unknown parameter '" + p.name + "'";
	return false;
}

} // namespace

bool nodes_filter(const std::vector<query_param> &params, cli::nodes_options *n,
                  std::string *why)
{
	// The same view that the snapshot's own nodes document is rendered with.
	n->long_view = true;
	for (const query_param &p : params)
		if (!nodes_param(p, n, why))
			return false;
	return true;
}

bool reservations_filter(const std::vector<query_param> &params,
                         cli::reservations_options *r, std::string *why)
{
	for (const query_param &p : params) {
		if (p.name == "user") {
			r->user = p.value;
			r->have_user = true;
		} else if (p.name == "batch-id") {
			r->batch_id = p.value;
			r->have_batch_id = true;
		} else if (p.name == "nodes") {
			if (!(r->nodes = cli::parse_node_list(p.value.c_str())))
				return bad_value(p, "bad node list '" + p.value + "'", why);
		} else if (p.name == "id") {
			if (!(r->have_id = parse_u32(p.value, &r->id)))
				return bad_value(p, "bad reservation id '" + p.value + "'", why);
		} else {
			*why = "unknown parameter '" + p.name + "'";
			return false;
		}
	}
	return true;
}

bool map_filter(const std::vector<query_param> &params, cli::map_selection *sel,
                cli::nodespec_holder *nodes, std::string *why)
{
	for (const query_param &p : params) {
		if (p.name == "user") {
			sel->user = p.value;
			// No flag is set beside the user here, so an empty name is refused;
			// reservations_filter accepts one and sets have_user.
			if (sel->user.empty())
				return bad_value(p, "an empty user name", why);
		} else if (p.name == "nodes") {
			// The holder keeps the list and sel only borrows it, so nodes has to live as long as
			// sel is used.
			if (!(sel->nodes = nodes->head = cli::parse_node_list(p.value.c_str())))
				return bad_value(p, "bad node list '" + p.value + "'", why);
		} else if (p.name == "reservation") {
			if (!(sel->have_rsvn = parse_u32(p.value, &sel->rsvn_id)))
				return bad_value(p, "bad reservation id '" + p.value + "'", why);
		} else {
			*why = "unknown parameter '" + p.name + "'";
			return false;
		}
	}
	return true;
}

} // namespace serve
