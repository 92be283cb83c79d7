// basil nodes: the nodes grouped by kind, or one line each.
#include "basil/columns.h"
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/json.h"
#include "basil/model.h"
#include "basil/options.h"
#include "basil/nodelist.h"
#include "basil/table.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

namespace cli {

namespace {

// An empty list means the filter was not given, so it lets everything through.
bool listed(const std::vector<uint32_t> &wanted, uint32_t v)
{
	return wanted.empty() || std::find(wanted.begin(), wanted.end(), v) != wanted.end();
}

// The filters are joined by "and", and one that was not given passes every node: --state with
// --free keeps only nodes that meet both.
bool selected(const nodes_options &n, const node_view &v)
{
	const basil_node *node = v.node;
	if (!listed(n.states, state_index(node->state)) || !listed(n.roles, role_index(node->role)))
		return false;
	if (n.free_only && !v.free_batch())
		return false;
	if (n.nodes && !ns_contains(n.nodes, node->node_id))
		return false;
	// The binary search relies on view_of() giving the reservation ids in ascending order.
	return !n.have_rsvn ||
	       std::binary_search(v.rsvn_ids.begin(), v.rsvn_ids.end(), n.rsvn_id);
}

// The grouping key: state, role, architecture, cores and memory.
using group_key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint64_t>;

// The count is kept beside the list so that no writer has to work it out from the ranges.
struct group {
	nodespec_holder nodes;
	uint32_t count = 0;
};

// Nodes are walked from the highest id down, so that each lands at the head
// of its group's list, which ns_add_node does without walking the list.
std::map<group_key, group> grouped(const nodes_options &n,
                                   const std::vector<const basil_node *> &nodes)
{
	std::map<group_key, group> groups;
	// Going backwards reaches the highest id first only if the nodes come in ascending order, so
	// pass what nodes_by_id() returns.
	for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
		const node_view v = view_of(*it);
		if (!selected(n, v))
			continue;
		const basil_node *node = v.node;
		// The first node of a kind creates its group. An architecture outside the enumeration
		// becomes BNA_unknown, so that the key can index node_arch_names. Memory is compared in
		// whole megabytes: 33554432 and 33554500 kB both give 32768 and share a group.
		group &g = groups[group_key(state_index(node->state), role_index(node->role),
		                            node->arch < BNA_MAX ? node->arch : uint32_t{BNA_unknown},
		                            v.cores, v.memory_kb / 1024)];
		// A node that could not be added is not counted either, so count and list agree.
		if (ns_add_node(&g.nodes.head, node->node_id) == 0)
			g.count++;
	}
	return groups;
}

void write_groups_json(out_buffer &o, const fetched &f,
                       const std::map<group_key, group> &groups)
{
	json_writer j(o);
	j.begin_object();
	j.member("protocol", basil_version_name[f.version]);
	j.key("groups");
	j.begin_array();
	// The map iterates in key order, so groups come out by state, then role, architecture, cores
	// and memory, by their numbers and not by their names.
	for (const auto &[key, g] : groups) {
		j.begin_object();
		j.member("state", node_state_names[std::get<0>(key)]);
		j.member("role", node_role_names[std::get<1>(key)]);
		j.member("arch", node_arch_names[std::get<2>(key)]);
		j.member("cores", std::get<3>(key));
		j.member("memory_mb", std::get<4>(key));
		j.member("count", g.count);
		j.nodelist_members("nodes", g.nodes.head, "nodelist", "nid_list");
		j.end_object();
	}
	j.end_array();
	j.end_object();
	j.finish();
}

void write_groups(out_buffer &o, const common_options &opt, const nodes_options &n,
                  const fetched &f)
{
	const auto groups = grouped(n, nodes_by_id(f.inv));
	if (opt.output == format::json)
		return write_groups_json(o, f, groups);
	const bool table_form = opt.output == format::table;
	// Each row below must give one value per column in this order, nid_list included, although it
	// has no table heading.
	const std::vector<column> columns = {
		{"STATE", "state", false}, {"ROLE", "role", false}, {"ARCH", "arch", false},
		{"CORES", "cores", true}, {"MEMORY_MB", "memory_mb", true},
		{"NODES", "count", true}, {"NODELIST", "nodelist", false},
		{nullptr, "nid_list", false}};
	write_rows(o, columns, table_form, !opt.no_header, [&](row_sink &row) {
		for (const auto &[key, g] : groups) {
			row.text(node_state_names[std::get<0>(key)]);
			row.text(node_role_names[std::get<1>(key)]);
			row.text(node_arch_names[std::get<2>(key)]);
			row.number(std::get<3>(key));
			row.number(std::get<4>(key));
			row.number(g.count);
			// --nid changes this column in the table only. In csv, nodelist keeps the range form,
			// because nid_list beside it already has the other.
			row.text(n.nid && table_form ? nid_text(g.nodes.head) : range_text(g.nodes.head));
			row.text(nid_text(g.nodes.head));
			row.end_row();
		}
	});
}

// Label names and reservation ids, each list in one field.
std::string joined_labels(const basil_node *node)
{
	std::string text;
	for (const basil_label *l : node_labels(node)) {
		if (!text.empty())
			text += ',';
		// The name is a fixed-size array, so its length is taken with the array's size as the
		// bound.
		text.append(l->name, field_len(l->name, sizeof l->name));
	}
	return text;
}

// Ids 7 and 12 give "7,12"; no ids give an empty string, which node_row() hands to text_or_none().
std::string joined_ids(const std::vector<uint32_t> &ids)
{
	std::string text;
	for (uint32_t id : ids) {
		if (!text.empty())
			text += ',';
		text += std::to_string(id);
	}
	return text;
}

void node_json(json_writer &j, const fetched &f, const node_view &v)
{
	const basil_node *node = v.node;
	j.begin_object();
	j.member("node_id", node->node_id);
	j.field("name", node->name, sizeof node->name, false);
	j.member("state", state_name(node->state));
	j.member("role", role_name(node->role));
	j.member("arch", arch_name(node->arch));
	// The key is written for every protocol, with null where it is not 3.1, so that all node
	// objects have the same members.
	j.key("router_id");
	if (f.version == BV_3_1)
		j.value(node->router_id);
	else
		j.null();
	j.member("cores", v.cores);
	j.member("cores_allocated", v.cores_allocated);
	// Whole megabytes, rounded down, as in the rows of node_row().
	j.member("memory_mb", v.memory_kb / 1024);
	j.member("memory_allocated_mb", v.memory_allocated_kb / 1024);
	j.member("page_size_kb", v.page_size_kb);
	j.key("labels");
	j.begin_inline_array();
	for (const basil_label *l : node_labels(node))
		j.value(l->name, field_len(l->name, sizeof l->name));
	j.end_array();
	j.key("reservations");
	j.begin_inline_array();
	for (uint32_t id : v.rsvn_ids)
		j.value(id);
	j.end_array();
	j.end_object();
}

// Calls each(view) for every selected node by id, one view at a time.
template <class Each>
void each_selected(const nodes_options &n, const std::vector<const basil_node *> &nodes,
                   Each each)
{
	for (const basil_node *node : nodes) {
		// The view lasts for one turn of the loop, so a callback must copy what it wants to keep.
		const node_view v = view_of(node);
		if (selected(n, v))
			each(v);
	}
}

// n.pick is not consulted here: a node object has all its members whatever columns were chosen.
void write_long_json(out_buffer &o, const nodes_options &n, const fetched &f)
{
	json_writer j(o);
	j.begin_object();
	j.member("protocol", basil_version_name[f.version]);
	j.key("nodes");
	j.begin_array();
	each_selected(n, nodes_by_id(f.inv), [&](const node_view &v) { node_json(j, f, v); });
	j.end_array();
	j.end_object();
	j.finish();
}

// The columns of nodes -l, by the names --columns and --sort take.
const std::vector<column> &long_columns()
{
	// Built once, on first use, and shared by finish(), which checks the names asked for, and
	// write_long(). The order is that of the calls in node_row(), so a column added here needs its
	// value there, in the same place.
	static const std::vector<column> columns = {
		{"NODE", "node_id", true}, {"NAME", "name", false}, {"STATE", "state", false},
		{"ROLE", "role", false}, {"ARCH", "arch", false}, {"CORES", "cores", true},
		{"ALLOC", "cores_allocated", true}, {"MEMORY_MB", "memory_mb", true},
		{"ALLOC_MB", "memory_allocated_mb", true}, {"PAGE_KB", "page_size_kb", true},
		{"LABELS", "labels", false}, {"RESERVATIONS", "reservations", false},
		{nullptr, "router_id", true}};
	return columns;
}

void node_row(row_sink &row, const fetched &f, const node_view &v)
{
	const basil_node *node = v.node;
	row.number(node->node_id);
	row.text(std::string_view(node->name, field_len(node->name, sizeof node->name)));
	row.text(state_name(node->state));
	row.text(role_name(node->role));
	row.text(arch_name(node->arch));
	row.number(v.cores);
	row.number(v.cores_allocated);
	row.number(v.memory_kb / 1024);
	row.number(v.memory_allocated_kb / 1024);
	row.number(v.page_size_kb);
	row.text_or_none(joined_labels(node));
	row.text_or_none(joined_ids(v.rsvn_ids));
	// none() holds the column's place under other protocols; leaving the call out would make the
	// row one value short.
	if (f.version == BV_3_1)
		row.number(node->router_id);
	else
		row.none();
	row.end_row();
}

void write_long(out_buffer &o, const common_options &opt, const nodes_options &n,
                const fetched &f)
{
	if (opt.output == format::json)
		return write_long_json(o, n, f);
	const std::vector<const basil_node *> nodes = nodes_by_id(f.inv);
	// The callback gives every column of each selected node; the choice made with --columns and
	// --sort is passed along in n.pick.
	write_picked_rows(o, long_columns(), opt.output == format::table, !opt.no_header,
	                  [&](row_sink &row) {
		                  each_selected(n, nodes, [&](const node_view &v) { node_row(row, f, v); });
	                  },
	                  n.pick);
}

} // namespace

// Of the options, n.nid matters only to the grouped table and n.pick only to the long rows; the
// filters apply to both views.
void write_nodes(out_buffer &out, const common_options &o, const nodes_options &n,
                 const fetched &f)
{
	if (n.long_view)
		write_long(out, o, n, f);
	else
		write_groups(out, o, n, f);
}

// What --nodes and --reservation name must exist; the filters may match
// nothing.
static int check_named(const nodes_options &n, const fetched &f)
{
	if (n.have_rsvn && !basil_rsvn_by_id(f.inv, n.rsvn_id)) {
		error("no reservation %u in the inventory", n.rsvn_id);
		return exit_unreachable;
	}
	// One match is enough: --nodes 12-15 passes when only node 13 exists, and the others are
	// silently absent from the output.
	if (!n.nodes || any_node_in(f.inv, n.nodes))
		return exit_ok;
	error("none of the nodes %s is in the inventory", range_text(n.nodes).c_str());
	return exit_unreachable;
}

static int cmd_nodes(const common_options &o, const nodes_options &n)
{
	fetched f;
	if (int rc = fetch_inventory(o, &f))
		return rc;
	// Comes before any output, so a name that does not exist gives a message and a status, not an
	// empty table.
	if (int rc = check_named(n, f))
		return rc;
	out_buffer out(stdout);
	write_nodes(out, o, n, f);
	return finish_output(out);
}

namespace {

// Comma-separated enumeration names (any case) as their values.
template <size_t N>
std::vector<uint32_t> names_to_values(const std::vector<std::string> &given,
                                      const char *const (&names)[N], const char *option)
{
	std::vector<uint32_t> values;
	// A copy, since the name is put in upper case in place; the message for an unknown name
	// therefore shows it in capitals.
	for (std::string name : given) {
		// toupper is undefined for negative values other than EOF, which a plain char may hold,
		// hence the cast to unsigned char.
		for (char &c : name)
			c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
		// Only the given name is converted, so the table's own names have to be in upper case to
		// match.
		const auto *hit = std::find_if(std::begin(names), std::end(names),
		                               [&](const char *n) { return name == n; });
		if (hit == std::end(names)) {
			std::string known;
			for (const char *n : names)
				known += (known.empty() ? "" : ", ") + std::string(n);
			throw usage_error{std::string(option) + ": unknown name '" + name +
			                  "' (one of " + known + ")"};
		}
		// The value is the position in the table, the third name giving 2, which is what
		// selected() compares with state_index() and role_index().
		values.push_back(static_cast<uint32_t>(hit - std::begin(names)));
	}
	return values;
}


class nodes_command final : public command {
	nodes_options n_;
	std::vector<std::string> states_, roles_;
	std::string nodelist_;
	// Holds the list that n_.nodes points to, so both must stay members of the same command.
	nodespec_holder nodes_; // n_.nodes

	void add_options(CLI::App &sub) override
	{
		sub.add_flag("-l,--long", n_.long_view, "one line per node");
		sub.add_flag("--nid", n_.nid, "node lists in the nid form (nid000[12-15])");
		sub.add_option("--state", states_, "only nodes in these states (comma-separated)")
			->delimiter(',');
		sub.add_option("--role", roles_, "only nodes of these roles (comma-separated)")
			->delimiter(',');
		sub.add_flag("--free", n_.free_only, "only UP BATCH nodes without allocation");
		sub.add_option("--nodes", nodelist_,
		               "only these nodes (12-15,20 or nid000[12-15,20])");
		sub.add_option("--reservation", n_.rsvn_id, "only nodes held by this reservation")
			->check(whole_number(0, UINT32_MAX));
		add_pick_options(sub, n_.pick);
	}
	void finish(const CLI::App &sub, const common_options &) override
	{
		n_.states = names_to_values(states_, node_state_names, "--state");
		n_.roles = names_to_values(roles_, node_role_names, "--role");
		// Whether the option was given is kept apart from its value, because 0 is accepted as an
		// id.
		n_.have_rsvn = sub.count("--reservation") > 0;
		if (n_.pick.active() && !n_.long_view)
			throw usage_error{"--columns, --sort and --reverse go with nodes -l"};
		// Checked against the same columns that write_long() uses, so that a wrong name is refused
		// before the machine is asked.
		check_pick(n_.pick, long_columns());
		if (sub.count("--nodes")) {
			// Both pointers get the one list; null means that it could not be parsed, and is
			// refused here because selected() would take it for no filter at all.
			nodes_.head = n_.nodes = parse_node_list(nodelist_.c_str());
			if (!n_.nodes)
				throw usage_error{"--nodes: bad node list '" + nodelist_ + "'"};
		}
	}
	int run(const common_options &o) override { return cmd_nodes(o, n_); }
};

} // namespace

const command_entry nodes_entry{"nodes", "the nodes, grouped by kind or one a line",
                                make_command<nodes_command>};

} // namespace cli
