/*
 * Compares two inventories and writes the differences as events. snapshot_of copies what matters
 * out of an inventory into lists sorted by id, diff_snapshots walks the old and new lists side by
 * side, and the writers turn the resulting events into a table, CSV or JSON. The walk relies on
 * that sorting: an unsorted list would show up as false removals and additions. An empty text in
 * an event means no value, and the writers show it as such.
 */
#include "basil/diff.h"
#include "basil/json.h"
#include "basil/model.h"
#include "basil/table.h"

#include <algorithm>
#include <map>

namespace cli {

namespace {

// The length comes from field_len, bounded by the field's size, so the copy does not depend on a
// terminating NUL.
std::string text_of(const char *field, size_t size)
{
	return std::string(field, field_len(field, size));
}

// The ids 3 and 7 give "3,7"; an empty list gives "", which the writers take as no value.
std::string joined(const std::vector<uint32_t> &ids)
{
	std::string s;
	for (uint32_t id : ids)
		s += (s.empty() ? "" : ",") + std::to_string(id);
	return s;
}

std::string command_names(const basil_application *a)
{
	std::string s;
	for (const basil_command *c : app_commands(a))
		s += (s.empty() ? "" : ",") + text_of(c->cmd, sizeof c->cmd);
	return s;
}

} // namespace

snapshot snapshot_of(const basil_inventory *inv, time_t read_at)
{
	snapshot s;
	// A zero timestamp counts as no time, and the time of reading takes its place.
	s.timestamp = inv->timestamp ? inv->timestamp : read_at;
	machine_view mv;
	build_views(inv, &mv);
	const std::vector<const basil_node *> nodes = nodes_by_id(inv);
	s.nodes.reserve(nodes.size());
	for (const basil_node *n : nodes) {
		const node_view v = view_of(n);
		// The view refers to the inventory's node, so the texts are copied into strings the
		// snapshot owns. An undefined state is stored as BNS_unknown.
		s.nodes.push_back({v.node->node_id, text_of(v.node->name, sizeof v.node->name),
		                   v.node->state == BNS_undefined ? uint32_t{BNS_unknown}
		                                                  : state_index(v.node->state),
		                   role_index(v.node->role), v.rsvn_ids});
	}
	for (const rsvn_view &r : mv.rsvns) {
		const basil_rsvn *rv = r.rsvn;
		s.rsvns.push_back({rv->rsvn_id, text_of(rv->user_name, sizeof rv->user_name),
		                   text_of(rv->batch_id, sizeof rv->batch_id),
		                   range_text(r.nodes.head)});
		// Applications are collected under their reservation, whose id is stored with each, since
		// the snapshot keeps them in one flat list.
		for (const basil_application *a : r.launched)
			s.apps.push_back({a->apid, rv->rsvn_id, command_names(a)});
	}
	// Collected by reservation, the apids need not ascend: reservation 1 with apid 40 and
	// reservation 2 with apid 12 give 40, 12. The walk in diff_snapshots needs 12, 40.
	std::stable_sort(s.apps.begin(), s.apps.end(),
	                 [](const app_snap &a, const app_snap &b) { return a.apid < b.apid; });
	return s;
}

namespace {

diff_event node_event(event_kind k, const node_snap &n, std::string before, std::string after)
{
	diff_event e;
	e.kind = k;
	e.has_node = true;
	e.node_id = n.id;
	e.name = n.name;
	e.before = std::move(before);
	e.after = std::move(after);
	return e;
}

// The checks are independent, so one node can give up to three events, in the order state, role,
// allocation. Each carries the id and name from the newer snapshot `b`. The reservation lists are
// compared element by element, so they must be in the same order on both sides.
void node_changes(const node_snap &a, const node_snap &b, std::vector<diff_event> &out)
{
	if (a.state != b.state)
		out.push_back(node_event(event_kind::node_state, b, state_name(a.state),
		                         state_name(b.state)));
	if (a.role != b.role)
		out.push_back(node_event(event_kind::node_role, b, role_name(a.role), role_name(b.role)));
	if (a.rsvns != b.rsvns)
		out.push_back(node_event(event_kind::node_allocation, b, joined(a.rsvns),
		                         joined(b.rsvns)));
}

// Walks two lists sorted by key in step: `gone` for an element only in
// the first, `came` only in the second, `both` in each.
template <class T, class Key, class Gone, class Came, class Both>
void merge_walk(const std::vector<T> &a, const std::vector<T> &b, Key key, Gone gone, Came came,
                Both both)
{
	// Keys 1, 3 against 3, 4 give gone(1), both(3, 3), came(4). Equal keys pair off one to one, so
	// 5, 5 against 5 gives both and then gone.
	size_t i = 0, j = 0;
	while (i < a.size() || j < b.size()) {
		// The end-of-list tests come first so that key() is never applied past the end; once one
		// list runs out, the rest of the other drains through its own callback.
		if (j == b.size() || (i < a.size() && key(a[i]) < key(b[j])))
			gone(a[i++]);
		else if (i == a.size() || key(b[j]) < key(a[i]))
			came(b[j++]);
		else
			both(a[i++], b[j++]);
	}
}

// A created reservation has its nodes in `after` and nothing in `before`; a released one has the
// reverse.
diff_event rsvn_event(event_kind k, const rsvn_snap &r)
{
	diff_event e;
	e.kind = k;
	e.has_rsvn = true;
	e.rsvn_id = r.id;
	e.user = r.user;
	e.batch_id = r.batch_id;
	(k == event_kind::reservation_created ? e.after : e.before) = r.nodes;
	return e;
}

// The reservation id is set as well, so an application's event can be tied to its reservation. The
// commands go to `after` on launch and to `before` on end.
diff_event app_event(event_kind k, const app_snap &a)
{
	diff_event e;
	e.kind = k;
	e.has_rsvn = e.has_apid = true;
	e.rsvn_id = a.rsvn_id;
	e.apid = a.apid;
	(k == event_kind::application_launched ? e.after : e.before) = a.commands;
	return e;
}

} // namespace

std::vector<diff_event> diff_snapshots(const snapshot &old, const snapshot &now)
{
	std::vector<diff_event> out;
	// A removed node is described from the old snapshot and an added one from the new, as each
	// exists only there.
	merge_walk(
		old.nodes, now.nodes, [](const node_snap &n) { return n.id; },
		[&](const node_snap &n) {
			out.push_back(node_event(event_kind::node_removed, n, state_name(n.state), ""));
		},
		[&](const node_snap &n) {
			out.push_back(node_event(event_kind::node_added, n, "", state_name(n.state)));
		},
		[&](const node_snap &a, const node_snap &b) { node_changes(a, b, out); });
	// The walk meets releases and creations mixed by id: old 1, 3 against new 2 gives released 1,
	// created 2, released 3. Holding creations back and appending them afterwards puts 1 and 3
	// before 2. Launches are held back in the same way.
	std::vector<diff_event> created, launched;
	// Only the id matters here: a reservation found in both snapshots gives no event, even if its
	// nodes differ.
	merge_walk(
		old.rsvns, now.rsvns, [](const rsvn_snap &r) { return r.id; },
		[&](const rsvn_snap &r) { out.push_back(rsvn_event(event_kind::reservation_released, r)); },
		[&](const rsvn_snap &r) { created.push_back(rsvn_event(event_kind::reservation_created, r)); },
		[](const rsvn_snap &, const rsvn_snap &) {});
	out.insert(out.end(), created.begin(), created.end());
	merge_walk(
		old.apps, now.apps, [](const app_snap &a) { return a.apid; },
		[&](const app_snap &a) { out.push_back(app_event(event_kind::application_ended, a)); },
		[&](const app_snap &a) { launched.push_back(app_event(event_kind::application_launched, a)); },
		[](const app_snap &, const app_snap &) {});
	out.insert(out.end(), launched.begin(), launched.end());
	return out;
}

const char *event_name(event_kind k) noexcept
{
	// Indexed by the value of event_kind, so the names must follow the enumerators' order;
	// node_role is value 3 and finds the fourth name. A new kind needs its name at the same place.
	static const char *const names[] = {
		"node_added",           "node_removed",        "node_state",
		"node_role",            "node_allocation",     "reservation_released",
		"reservation_created",  "application_ended",   "application_launched"};
	return names[static_cast<size_t>(k)];
}

void write_events_table(out_buffer &o, const std::vector<diff_event> &events, bool csv,
                        bool header)
{
	static const std::vector<column> columns = {
		{"EVENT", "event", false},        {"NODE", "node_id", true},
		{"NAME", "name", false},          {"RESERVATION", "reservation_id", true},
		{"APID", "apid", true},           {"USER", "user", false},
		{"BATCH_ID", "batch_id", false},  {"BEFORE", "before", false},
		{"AFTER", "after", false}};
	// Each event must fill the nine cells in the order of the columns above. Ids go by their has_
	// flags rather than by value, so an id of 0 is still shown as a number.
	write_rows(o, columns, !csv, header, [&](row_sink &row) {
		for (const diff_event &e : events) {
			row.text(event_name(e.kind));
			e.has_node ? row.number(e.node_id) : row.none();
			row.text_or_none(e.name);
			e.has_rsvn ? row.number(e.rsvn_id) : row.none();
			e.has_apid ? row.number(e.apid) : row.none();
			row.text_or_none(e.user);
			row.text_or_none(e.batch_id);
			row.text_or_none(e.before);
			row.text_or_none(e.after);
			row.end_row();
		}
	});
}

namespace {

// Writes null for an empty text, so a reader can tell "no value" without comparing strings.
void text_member(json_writer &j, const char *name, const std::string &s)
{
	j.key(name);
	if (s.empty())
		j.null();
	else
		j.value(s.data(), s.size());
}

} // namespace

// Every key is written whatever the kind of event, with null where it does not apply, so all
// events have the same shape.
void write_event_json(json_writer &j, const diff_event &e, time_t at)
{
	j.begin_object();
	j.member("event", event_name(e.kind));
	j.time_members("time", at, true);
	j.key("node_id");
	e.has_node ? j.value(e.node_id) : j.null();
	text_member(j, "name", e.name);
	j.key("reservation_id");
	e.has_rsvn ? j.value(e.rsvn_id) : j.null();
	j.key("apid");
	e.has_apid ? j.value(e.apid) : j.null();
	text_member(j, "user", e.user);
	text_member(j, "batch_id", e.batch_id);
	text_member(j, "before", e.before);
	text_member(j, "after", e.after);
	j.end_object();
}

void write_diff_json(out_buffer &o, const snapshot &old, const snapshot &now,
                     const std::vector<diff_event> &events)
{
	json_writer j(o);
	j.begin_object();
	j.time_members("old_timestamp", old.timestamp, true);
	j.time_members("new_timestamp", now.timestamp, true);
	// True exactly when the events array below has at least one element.
	j.member("changed", !events.empty());
	j.key("events");
	j.begin_array();
	// The events carry no time of their own; each is given the newer snapshot's.
	for (const diff_event &e : events)
		write_event_json(j, e, now.timestamp);
	j.end_array();
	j.end_object();
	j.finish();
}

} // namespace cli
