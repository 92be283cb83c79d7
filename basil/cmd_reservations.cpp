// basil reservations: each reservation, its nodes and its launched
// applications.
#include "basil/columns.h"
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/json.h"
#include "basil/model.h"
#include "basil/nodelist.h"
#include "basil/options.h"
#include "basil/table.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include <cstring>
#include <grp.h>
#include <pwd.h>

namespace cli {

namespace {

// Answers one command: reservations_command turns the command line into options, cmd_reservations
// fetches the inventory, builds a view of each reservation and checks the names given, and
// write_reservations writes the result. JSON goes through write_json; the table and CSV share
// rsvn_row. Both ask selected about each view, so a reservation must pass every filter given. The
// user and batch id filters work through r.owned, which write_reservations fills before either
// writer runs.
bool selected(const reservations_options &r, const rsvn_view &v)
{
	// An id of 0 can be asked for, so have_id and not the value tells whether --id was given.
	const uint32_t id = v.rsvn->rsvn_id;
	if (r.have_id && id != r.id)
		return false;
	// The binary search needs r.owned in ascending order, and owned_by keeps the order of the
	// library's list. Without either filter r.owned is not consulted, so an empty one then
	// excludes nothing.
	if ((r.have_user || r.have_batch_id) &&
	    !std::binary_search(r.owned.begin(), r.owned.end(), id))
		return false;
	return !r.nodes || lists_overlap(v.nodes.head, r.nodes);
}

// The library's whole-field match of user and batch id, as ids to select.
std::vector<uint32_t> owned_by(const basil_inventory *inv, const reservations_options &r)
{
	basil_rsvn_list *list;
	// A null stands for a filter that was not given. A negative return is treated as want of
	// memory, and list is not read then.
	if (basil_rsvns_matching(inv, r.have_user ? r.user.c_str() : nullptr,
	                         r.have_batch_id ? r.batch_id.c_str() : nullptr, &list) < 0)
		throw std::bad_alloc();
	std::vector<uint32_t> ids;
	// The ids are copied out because the list is freed before returning.
	for (const basil_rsvn_list *l = list; l; l = l->next)
		ids.push_back(l->rsvn_id);
	free_rsvns(list);
	return ids;
}

// What --id and --nodes name must exist; the filters may match nothing.
int check_named(const reservations_options &r, const fetched &f)
{
	if (r.have_id && !basil_rsvn_by_id(f.inv, r.id)) {
		error("no reservation %u in the inventory", r.id);
		return exit_unreachable;
	}
	// One node found is enough: with nodes 1 to 5 asked for and only 3 in the inventory, the
	// command goes on.
	if (r.nodes && !any_node_in(f.inv, r.nodes)) {
		error("none of the nodes %s is in the inventory", range_text(r.nodes).c_str());
		return exit_unreachable;
	}
	return exit_ok;
}

// The login name of a user id, "" when the database has none.
std::string user_of(uint32_t uid)
{
	// getpwuid may reuse its storage at the next call, so the name is returned as a copy.
	const passwd *pw = getpwuid(uid);
	return pw ? pw->pw_name : "";
}

std::string group_of(uint32_t gid)
{
	const group *gr = getgrgid(gid);
	return gr ? gr->gr_name : "";
}

// The length comes from field_len, bounded by the field's size, so a field filled to its last
// character needs no terminating NUL.
std::string text_of(const char *field, size_t size)
{
	return std::string(field, field_len(field, size));
}

// The processing elements the reservation holds: its placeholder's width.
bool pes_of(const rsvn_view &v, uint32_t *pes)
{
	// On false *pes stays unset; callers must test the result before reading it.
	if (!v.placeholder || !v.placeholder->cmd_head)
		return false;
	*pes = v.placeholder->cmd_head->width;
	return true;
}

void json_app(json_writer &j, const basil_application *a)
{
	j.begin_object();
	j.member("apid", a->apid);
	j.member("user_id", a->user_id);
	// A user or group without a name becomes null; the numeric id is written in either case, so
	// nothing is lost.
	const std::string user = user_of(a->user_id), grp = group_of(a->group_id);
	j.member("user", user.empty() ? nullptr : user.c_str());
	j.member("group_id", a->group_id);
	j.member("group", grp.empty() ? nullptr : grp.c_str());
	j.time_members("launched", a->timestamp, true);
	j.key("commands");
	j.begin_inline_array();
	for (const basil_command *c : app_commands(a)) {
		j.begin_object();
		j.field("cmd", c->cmd, sizeof c->cmd, false);
		j.member("width", c->width);
		j.member("nppn", c->nppn);
		j.member("depth", c->depth);
		j.member("memory_mb", c->memory);
		j.member("arch", arch_name(c->arch));
		j.end_object();
	}
	j.end_array();
	j.end_object();
}

void write_json(out_buffer &o, const reservations_options &r, const fetched &f,
                const machine_view &mv)
{
	// Mode and gpc are given for protocol 3.1 alone; with any other version both members stay in
	// the document as null.
	const bool v31 = f.version == BV_3_1;
	json_writer j(o);
	j.begin_object();
	j.member("protocol", basil_version_name[f.version]);
	j.key("reservations");
	j.begin_array();
	for (const rsvn_view &v : mv.rsvns) {
		if (!selected(r, v))
			continue;
		const basil_rsvn *rsvn = v.rsvn;
		j.begin_object();
		j.member("reservation_id", rsvn->rsvn_id);
		j.field("user", rsvn->user_name, sizeof rsvn->user_name, true);
		j.field("account", rsvn->account_name, sizeof rsvn->account_name, true);
		j.field("batch_id", rsvn->batch_id, sizeof rsvn->batch_id, true);
		j.member("mode", v31 ? rsvn_mode_name(rsvn->rsvn_mode) : nullptr);
		j.member("gpc", v31 ? gpc_mode_name(rsvn->gpc_mode) : nullptr);
		j.time_members("created", rsvn->timestamp, true);
		j.member("node_count", v.node_count);
		j.nodelist_members("nodes", v.nodes.head, "nodelist", "nid_list");
		uint32_t pes;
		j.key("pes");
		if (pes_of(v, &pes))
			j.value(pes);
		else
			j.null();
		// The placeholder is reported by its apid here, apart from the launched applications in
		// the array below.
		j.key("placeholder_apid");
		if (v.placeholder)
			j.value(v.placeholder->apid);
		else
			j.null();
		j.key("applications");
		j.begin_array();
		for (const basil_application *a : v.launched)
			json_app(j, a);
		j.end_array();
		j.end_object();
	}
	j.end_array();
	j.end_object();
	j.finish();
}

std::string commands_text(const basil_application *a)
{
	std::string text;
	// Four figures of at most 10 digits and 29 characters of fixed text make 69, and the NUL makes
	// 70, so 96 is enough.
	char figures[96];
	for (const basil_command *c : app_commands(a)) {
		if (!text.empty())
			text += "; ";
		text += text_of(c->cmd, sizeof c->cmd);
		snprintf(figures, sizeof figures, " (width %u, nppn %u, depth %u, %u MB)", c->width,
		         c->nppn, c->depth, c->memory);
		text += figures;
	}
	return text;
}

std::string app_line(const basil_application *a)
{
	std::string user = user_of(a->user_id), grp = group_of(a->group_id);
	// Unlike the JSON, which has a member for the id, this line has one place for each, so the
	// number stands in for a missing name.
	if (user.empty())
		user = std::to_string(a->user_id);
	if (grp.empty())
		grp = std::to_string(a->group_id);
	return "apid " + std::to_string(a->apid) + "  user " + user + "  group " + grp +
	       "  launched " + local_minutes(a->timestamp) + "  " + commands_text(a);
}

// The apids of the launched applications, one list in one field.
std::string joined_apids(const rsvn_view &v)
{
	// Apids 12 and 15 give "12,15"; no launched application gives "", which rsvn_row passes to
	// text_or_none.
	std::string apids;
	for (const basil_application *a : v.launched)
		apids += (apids.empty() ? "" : ",") + std::to_string(a->apid);
	return apids;
}

// Writes exactly one cell on each path: none for a time of 0 or one iso_utc can not convert, local
// time in the table, UTC in the CSV.
void created_cells(row_sink &row, time_t t, bool table_form)
{
	std::string iso;
	if (!t)
		row.none();
	else if (table_form)
		row.text(local_minutes(t));
	else if (iso_utc(t, &iso))
		row.text(iso);
	else
		row.none();
}

// The columns of the table and CSV, by the names --columns and --sort take.
const std::vector<column> &rsvn_columns()
{
	// The order must match the cells of rsvn_row, 14 in both. The flag is true for the columns
	// that rsvn_row fills with numbers. A new column needs its cell at the same place there.
	static const std::vector<column> columns = {
		{"RESID", "reservation_id", true}, {"USER", "user", false},
		{"ACCOUNT", "account", false}, {"BATCH_ID", "batch_id", false},
		{"MODE", "mode", false}, {"GPC", "gpc", false}, {"CREATED", "created", false},
		{"NODES", "node_count", true}, {"NODELIST", "nodelist", false},
		{"PES", "pes", true}, {"APIDS", "applications", false},
		{nullptr, "created_epoch", true}, {nullptr, "placeholder_apid", true},
		{nullptr, "nid_list", false}};
	return columns;
}

void rsvn_row(row_sink &row, bool v31, bool table_form, bool nid, const rsvn_view &v)
{
	const basil_rsvn *rsvn = v.rsvn;
	row.number(rsvn->rsvn_id);
	row.text(text_of(rsvn->user_name, sizeof rsvn->user_name));
	row.text_or_none(text_of(rsvn->account_name, sizeof rsvn->account_name));
	row.text_or_none(text_of(rsvn->batch_id, sizeof rsvn->batch_id));
	if (v31) {
		row.text(rsvn_mode_name(rsvn->rsvn_mode));
		row.text(gpc_mode_name(rsvn->gpc_mode));
	} else {
		// The two empty cells hold the places of MODE and GPC; without them the later values would
		// move under the wrong columns.
		row.none();
		row.none();
	}
	created_cells(row, rsvn->timestamp, table_form);
	row.number(v.node_count);
	// The nid option changes this cell in the table only; the CSV keeps range text here and has
	// the nid form in its last column.
	row.text_or_none(nid && table_form ? nid_text(v.nodes.head) : range_text(v.nodes.head));
	uint32_t pes;
	if (pes_of(v, &pes))
		row.number(pes);
	else
		row.none();
	row.text_or_none(joined_apids(v));
	if (rsvn->timestamp)
		row.number(epoch_of(rsvn->timestamp));
	else
		row.none();
	if (v.placeholder)
		row.number(v.placeholder->apid);
	else
		row.none();
	row.text(nid_text(v.nodes.head));
	row.end_row();
	// The application lines follow their finished row as notes, in the table only, so that the CSV
	// keeps one record per reservation.
	if (table_form)
		for (const basil_application *a : v.launched)
			row.note(app_line(a));
}

void write_rows(out_buffer &o, const common_options &opt, const reservations_options &r,
                const fetched &f, const machine_view &mv)
{
	const bool v31 = f.version == BV_3_1, tab = opt.output == format::table;
	write_picked_rows(o, rsvn_columns(), tab, !opt.no_header,
	                  [&](row_sink &row) {
		                  // Filtering happens while rows are produced, so picking and sorting
		                  // concern selected reservations only.
		                  for (const rsvn_view &v : mv.rsvns)
			                  if (selected(r, v))
				                  rsvn_row(row, v31, tab, r.nid, v);
	                  },
	                  r.pick);
}

} // namespace

// Takes r by value because it fills in owned, leaving the caller's options as they were. It does
// not check that the id and nodes named exist; cmd_reservations does that first.
void write_reservations(out_buffer &out, const common_options &o,
                        reservations_options r, const fetched &f, const machine_view &mv)
{
	r.owned = owned_by(f.inv, r);
	if (o.output == format::json)
		write_json(out, r, f, mv);
	else
		write_rows(out, o, r, f, mv);
}

static int cmd_reservations(const common_options &o, reservations_options &r)
{
	// The views are built from this inventory and hold pointers such as v.rsvn, so f is declared
	// before mv and outlives it.
	fetched f;
	if (int rc = fetch_inventory(o, &f))
		return rc;
	machine_view mv;
	build_views(f.inv, &mv);
	// Checked before any output is begun, so a name that is not found yields an error and an exit
	// code but no empty document.
	if (int rc = check_named(r, f))
		return rc;
	out_buffer out(stdout);
	write_reservations(out, o, r, f, mv);
	return finish_output(out);
}

namespace {

class reservations_command final : public command {
	// The parser writes straight into these members, which must therefore live until parsing is
	// over; finish then derives the rest from them.
	reservations_options r_;
	std::string nodelist_;
	nodespec_holder nodes_; // r_.nodes

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--user", r_.user, "only reservations of this user");
		sub.add_option("--batch-id", r_.batch_id, "only reservations of this batch job");
		sub.add_option("--id", r_.id, "only the reservation with this id (which must exist)")
			->check(whole_number(0, UINT32_MAX));
		sub.add_option("--nodes", nodelist_, "only reservations holding some of these nodes "
		                                     "(of which one must exist)");
		sub.add_flag("--nid", r_.nid, "node lists in the nid form");
		add_pick_options(sub, r_.pick);
	}
	void finish(const CLI::App &sub, const common_options &) override
	{
		r_.have_id = sub.count("--id") > 0;
		check_pick(r_.pick, rsvn_columns());
		r_.have_user = sub.count("--user") > 0;
		r_.have_batch_id = sub.count("--batch-id") > 0;
		if (sub.count("--nodes")) {
			// The holder and r_.nodes share one list, so r_.nodes is good only as long as nodes_
			// keeps it. A null result is refused here because selected would take it for no node
			// filter at all.
			nodes_.head = r_.nodes = parse_node_list(nodelist_.c_str());
			if (!r_.nodes)
				throw usage_error{"--nodes: bad node list '" + nodelist_ + "'"};
		}
	}
	int run(const common_options &o) override { return cmd_reservations(o, r_); }
};

} // namespace

const command_entry reservations_entry{"reservations",
                                       "the reservations and their launched applications",
                                       make_command<reservations_command>};

} // namespace cli
