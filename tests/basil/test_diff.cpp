// The diff of two snapshots against the changes made to get from one to the
// other, over many seeded random machines.
#include "basil/diff.h"
#include "basil/model.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>

namespace {

using cli::event_kind;
using change = std::tuple<event_kind, uint64_t, std::string, std::string>;

// Nodes, reservations and applications come out in ascending id order with gaps. States run from 1
// to 7 and roles from 0 to 2, the cycles mutate() steps through. A node holds at most one
// reservation, and its id need not be among s.rsvns.
cli::snapshot random_snapshot(std::mt19937 &rng)
{
	cli::snapshot s;
	for (uint32_t id = 0; id < 200; id++)
		if (rng() % 4)
			s.nodes.push_back({id, "nid" + std::to_string(id), 1 + uint32_t(rng() % 7),
			                   uint32_t(rng() % 3), {}});
	for (cli::node_snap &n : s.nodes)
		if (rng() % 3 == 0)
			n.rsvns.push_back(100 + uint32_t(rng() % 30));
	for (uint32_t r = 0; r < 30; r++)
		if (rng() % 2)
			s.rsvns.push_back({100 + r, "u" + std::to_string(r % 4), "", std::to_string(r)});
	for (uint64_t a = 0; a < 40; a++)
		if (rng() % 2)
			s.apps.push_back({1000 + a, 100, "cmd" + std::to_string(a)});
	return s;
}

// Changes `s` at random and says which events that must give.
std::set<change> mutate(std::mt19937 &rng, cli::snapshot &s)
{
	std::set<change> want;
	std::vector<cli::node_snap> nodes;
	// A copy, since the old values are needed for the event while the changed node goes into the
	// new list. Each node gets at most one change, and draws 4 to 7 leave it as it is.
	for (cli::node_snap n : s.nodes) {
		switch (rng() % 8) {
		case 0:
			want.insert({event_kind::node_removed, n.id, cli::state_name(n.state), ""});
			// Skips the push_back after the switch, which is what removes the node.
			continue;
		case 1: {
			// Steps to the next state and wraps from 7 to 1, so the new state always differs from
			// the old; the role below does the same over 0 to 2.
			const uint32_t state = 1 + (n.state % 7);
			want.insert({event_kind::node_state, n.id, cli::state_name(n.state),
			             cli::state_name(state)});
			n.state = state;
			break;
		}
		case 2: {
			const uint32_t role = (n.role + 1) % 3;
			want.insert({event_kind::node_role, n.id, cli::role_name(n.role),
			             cli::role_name(role)});
			n.role = role;
			break;
		}
		case 3: {
			// Another reservation in place of the one held, or one more.
			const std::string before = n.rsvns.empty() ? "" : std::to_string(n.rsvns[0]);
			// One above the held id, so the allocation always changes; a free node gets 100.
			const uint32_t other = n.rsvns.empty() ? 100 : n.rsvns[0] + 1;
			n.rsvns.assign(1, other);
			want.insert({event_kind::node_allocation, n.id, before, std::to_string(other)});
			break;
		}
		}
		nodes.push_back(n);
	}
	// The bound is drawn anew on each pass, so the loop ends at the first draw that is too low,
	// after four nodes at most. The ids start above those of random_snapshot(), which keeps the
	// list in order.
	for (uint32_t id = 200; id < 200 + rng() % 5; id++) {
		nodes.push_back({id, "nid" + std::to_string(id), 1, 0, {}});
		want.insert({event_kind::node_added, id, "", "UP"});
	}
	s.nodes = nodes;
	std::vector<cli::rsvn_snap> rsvns;
	std::set<uint32_t> had;
	for (const cli::rsvn_snap &r : s.rsvns) {
		// Remembers released ids too, so that none is released and created again in one step,
		// which a comparison of the two snapshots could not show as two events.
		had.insert(r.id);
		if (rng() % 3 == 0)
			want.insert({event_kind::reservation_released, r.id, r.nodes, ""});
		else
			rsvns.push_back(r);
	}
	for (uint32_t r = 0; r < 30; r++)
		if (!had.count(100 + r) && rng() % 3 == 0) {
			rsvns.push_back({100 + r, "new", "", "7-9"});
			want.insert({event_kind::reservation_created, 100 + r, "", "7-9"});
		}
	// Created reservations fill gaps between the old ids but were appended at the end, so the id
	// order has to be restored.
	std::sort(rsvns.begin(), rsvns.end(),
	          [](const cli::rsvn_snap &a, const cli::rsvn_snap &b) { return a.id < b.id; });
	s.rsvns = rsvns;
	std::vector<cli::app_snap> apps;
	for (const cli::app_snap &a : s.apps) {
		if (rng() % 3 == 0)
			want.insert({event_kind::application_ended, a.apid, a.commands, ""});
		else
			apps.push_back(a);
	}
	// Ids from 2000 on lie past the 1000 to 1039 of the first snapshot, so appending keeps the
	// order.
	for (uint64_t a = 2000; a < 2000 + rng() % 4; a++) {
		apps.push_back({a, 101, "late"});
		want.insert({event_kind::application_launched, a, "", "late"});
	}
	s.apps = apps;
	return want;
}

// The id that mutate() recorded for this kind of event. The application's comes first, then the
// node's, and the reservation's is used when neither is set.
uint64_t id_of(const cli::diff_event &e)
{
	return e.has_apid ? e.apid : e.has_node ? e.node_id : e.rsvn_id;
}

TEST(Diff, GivesExactlyTheChangesMade)
{
	for (unsigned seed = 1; seed <= 500; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937 rng(seed);
		const cli::snapshot old = random_snapshot(rng);
		cli::snapshot now = old;
		const std::set<change> want = mutate(rng, now);
		const auto events = cli::diff_snapshots(old, now);
		std::set<change> got;
		for (const cli::diff_event &e : events)
			got.insert({e.kind, id_of(e), e.before, e.after});
		// The set would swallow a repeated event, so its size is held against the list's.
		EXPECT_EQ(got.size(), events.size()) << "an event given twice";
		EXPECT_EQ(got, want);
		// Node events come by node id, then the others by kind.
		for (size_t i = 1; i < events.size(); i++) {
			const auto &a = events[i - 1], &b = events[i];
			if (a.has_node && b.has_node) {
				EXPECT_LE(a.node_id, b.node_id);
			}
			// Once one event without a node has come, no node event may follow; checked over
			// neighbours, this holds for the whole list.
			if (!a.has_node) {
				EXPECT_FALSE(b.has_node);
			}
			if (!a.has_node && !b.has_node) {
				EXPECT_LE(static_cast<int>(a.kind), static_cast<int>(b.kind));
			}
		}
		// A snapshot compared with itself must give nothing.
		EXPECT_TRUE(cli::diff_snapshots(now, now).empty());
	}
}

} // namespace
