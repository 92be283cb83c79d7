// Every way of building a node range list, and every operation on one,
// against a model: the std::set of the ids that the input names.
//
// ns_parse, ns_parse_argv, the RESERVE response's node list and the free
// batch node list are built by a builder that keeps the list's last range
// at hand and sets aside what falls elsewhere; it replaced a walk from the
// head.  A replaced algorithm is trusted only once it agrees with a model
// (or with the code it replaces) on many seeded random inputs, so each
// test here runs thousands of them: ids and ranges in every order, with
// overlaps, repeats, touching ranges and ids at both ends of the id space.
// A failure names its seed; generate(seed) gives the input again.
#include "basil.h"

#include "fatal_cases.h"
#include "nodespec_model.h"
#include "parse_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using nodespec_model::item;
using nodespec_model::items;
using nodespec_model::ranges;

struct ListFree {
	void operator()(nodespec *head) const { free_nodespec(head); }
};
using List = std::unique_ptr<nodespec, ListFree>;

// One random input: items in the order they are given, and the model.
struct input {
	uint32_t low, high; // every id lies in low..high
	items given;
	std::set<uint32_t> ids;
};

// The model's runs of consecutive ids.
ranges runs(const std::set<uint32_t> &ids)
{
	ranges out;
	for (uint32_t id : ids)
		if (!out.empty() && uint64_t{out.back().second} + 1 == id)
			out.back().second = id;
		else
			out.push_back({id, id});
	return out;
}

std::string text_of(const ranges &rs)
{
	std::string out;
	for (const auto &[lo, hi] : rs) {
		out += (out.empty() ? "" : ",") + std::to_string(lo);
		if (hi != lo)
			out += "-" + std::to_string(hi);
	}
	return out;
}

uint32_t below(std::mt19937 &rng, uint32_t n)
{
	return n ? static_cast<uint32_t>(rng() % n) : 0;
}

item random_item(std::mt19937 &rng, const input &in, uint32_t span)
{
	const uint32_t kind = below(rng, 10);
	if (kind == 0 && !in.given.empty()) // a repeat
		return in.given[below(rng, static_cast<uint32_t>(in.given.size()))];
	if (kind == 1 && !in.given.empty()) { // an id inside an earlier item
		const item &old = in.given[below(rng, static_cast<uint32_t>(in.given.size()))];
		const uint32_t id = old.lo + below(rng, old.hi - old.lo + 1);
		return {id, id};
	}
	const uint32_t lo = in.low + below(rng, span);
	const uint32_t most = span - 1 - (lo - in.low);
	const uint32_t len = kind < 6 ? 0 : kind < 9 ? below(rng, 6) : below(rng, span);
	return {lo, lo + std::min(len, most)};
}

void put_in_order(std::mt19937 &rng, items *list)
{
	auto by_lo = [](const item &a, const item &b) { return a.lo < b.lo; };
	switch (below(rng, 5)) {
	case 0: // as made
		break;
	case 1:
		std::stable_sort(list->begin(), list->end(), by_lo);
		break;
	case 2:
		std::stable_sort(list->rbegin(), list->rend(), by_lo);
		break;
	case 3: // ascending, with a few items moved elsewhere
		std::stable_sort(list->begin(), list->end(), by_lo);
		for (uint32_t k = below(rng, 4); k > 0 && list->size() > 1; --k)
			std::swap((*list)[below(rng, static_cast<uint32_t>(list->size()))],
			          (*list)[below(rng, static_cast<uint32_t>(list->size()))]);
		break;
	default:
		std::shuffle(list->begin(), list->end(), rng);
	}
}

input generate(uint32_t seed)
{
	std::mt19937 rng(seed);
	static const uint32_t spans[] = {8, 40, 300};
	const uint32_t span = spans[below(rng, 3)];
	input in;
	switch (below(rng, 3)) {
	case 0: in.low = 0; break;
	case 1: in.low = 99990 - below(rng, 20); break; // across a digit count
	default: in.low = UINT32_MAX - (span - 1);
	}
	in.high = in.low + (span - 1);
	const uint32_t count = 1 + below(rng, 30);
	for (uint32_t i = 0; i < count; ++i)
		in.given.push_back(random_item(rng, in, span));
	put_in_order(rng, &in.given);
	for (const item &it : in.given)
		for (uint64_t id = it.lo; id <= it.hi; ++id)
			in.ids.insert(static_cast<uint32_t>(id));
	return in;
}

constexpr uint32_t kInputs = 5000;
constexpr uint32_t kDocuments = 1500; // inputs that go through the parser

// Runs check on the inputs of seeds 1..count.
template <class Check> void for_each_input(uint32_t count, Check check)
{
	for (uint32_t seed = 1; seed <= count; ++seed) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		const input in = generate(seed);
		check(in, runs(in.ids), seed);
		if (::testing::Test::HasFatalFailure())
			return;
	}
}

// --- texts -----------------------------------------------------------------

const char *const kSeparators[] = {",", ", ", " ,", ",,", ",\t", "\n,", " , "};

// One item as a text might hold it: either way round, with or without a
// name and zeros in front of each number (bare numbers only when plain).
std::string item_text(std::mt19937 &rng, const item &it, bool plain)
{
	auto number = [&](uint32_t n) {
		const bool named = !plain && below(rng, 4) == 0;
		const bool padded = below(rng, 4) == 0;
		char buf[32];
		snprintf(buf, sizeof buf, padded ? "%05u" : "%u", n);
		return (named ? "nid" : "") + std::string(buf);
	};
	if (it.lo == it.hi && below(rng, 6) != 0)
		return number(it.lo);
	const bool backwards = below(rng, 3) == 0;
	return number(backwards ? it.hi : it.lo) + "-" + number(backwards ? it.lo : it.hi);
}

std::string render(std::mt19937 &rng, const items &list, bool plain)
{
	std::string out = below(rng, 5) == 0 ? " ," : "";
	for (size_t i = 0; i < list.size(); ++i) {
		if (i)
			out += kSeparators[below(rng, std::size(kSeparators))];
		out += item_text(rng, list[i], plain);
	}
	return out + (below(rng, 5) == 0 ? ", " : "");
}

// The items split into 1 to 4 groups, in order.
std::vector<items> split(std::mt19937 &rng, const items &list)
{
	std::vector<items> groups(1 + below(rng, std::min<uint32_t>(4, list.size())));
	for (size_t i = 0, g = 0; i < list.size(); ++i) {
		if (!groups[g].empty() && g + 1 < groups.size() && below(rng, 3) == 0)
			++g;
		groups[g].push_back(list[i]);
	}
	groups.erase(std::remove_if(groups.begin(), groups.end(),
	                            [](const items &g) { return g.empty(); }),
	             groups.end());
	return groups;
}

// The model itself: its cover of the items is the set's runs.
TEST(NodeListModel, CoverOfItemsIsTheSetOfIds)
{
	for_each_input(kInputs, [](const input &in, const ranges &want, uint32_t) {
		EXPECT_EQ(nodespec_model::cover(in.given), want);
	});
}

TEST(NodeListModel, AddRangeAndAddNodeGiveTheSet)
{
	for_each_input(kInputs, [](const input &in, const ranges &want, uint32_t) {
		nodespec *by_range = nullptr, *by_node = nullptr;
		for (const item &it : in.given) {
			ASSERT_EQ(ns_add_range(&by_range, it.lo, it.hi), 0);
			for (uint64_t id = it.lo; id <= it.hi; ++id)
				ASSERT_EQ(ns_add_node(&by_node, static_cast<uint32_t>(id)), 0);
		}
		List a(by_range), b(by_node);
		EXPECT_EQ(nodespec_model::of(a.get()), want);
		EXPECT_EQ(nodespec_model::of(b.get()), want);
	});
}

TEST(NodeListModel, ParseGivesTheSet)
{
	for_each_input(kInputs, [](const input &in, const ranges &want, uint32_t seed) {
		std::mt19937 rng(seed);
		const std::string text = render(rng, in.given, false);
		SCOPED_TRACE(text);
		List list(ns_parse(text.c_str()));
		EXPECT_EQ(nodespec_model::of(list.get()), want);
		List again(ns_parse_nids(text.c_str()));
		EXPECT_EQ(nodespec_model::of(again.get()), want);
		const std::optional<items> modelled = nodespec_model::parse(text);
		ASSERT_TRUE(modelled);
		EXPECT_EQ(nodespec_model::cover(*modelled), want);
	});
}

TEST(NodeListModel, ParseNidsOfBracketedTextGivesTheSet)
{
	for_each_input(kInputs, [](const input &in, const ranges &want, uint32_t seed) {
		std::mt19937 rng(seed);
		const std::string text = std::string(below(rng, 4) ? "" : "  ") + "nid" +
		                         std::string(below(rng, 4), '0') + "[" +
		                         render(rng, in.given, true) + "]" +
		                         (below(rng, 4) ? "" : "\n");
		SCOPED_TRACE(text);
		List list(ns_parse_nids(text.c_str()));
		EXPECT_EQ(nodespec_model::of(list.get()), want);
		const std::optional<items> modelled = nodespec_model::parse_nids(text);
		ASSERT_TRUE(modelled);
		EXPECT_EQ(nodespec_model::cover(*modelled), want);
	});
}

TEST(NodeListModel, ParseArgvGivesTheSet)
{
	for_each_input(kInputs, [](const input &in, const ranges &want, uint32_t seed) {
		std::mt19937 rng(seed);
		std::vector<std::string> texts;
		for (const items &group : split(rng, in.given))
			texts.push_back(render(rng, group, false));
		std::vector<char *> argv;
		for (std::string &t : texts)
			argv.push_back(t.data());
		const int count = static_cast<int>(argv.size());
		List list(ns_parse_argv(count, argv.data()));
		EXPECT_EQ(nodespec_model::of(list.get()), want);
		char *text = ns_argv_to_text(count, argv.data());
		EXPECT_EQ(text ? std::string(text) : "(none)", text_of(want));
		free(text);
	});
}

// Half the items in a list built by ns_add_range, half either parsed
// (sorted) or linked by hand in their given order (unsorted, overlapping).
TEST(NodeListModel, MergelistsGivesTheUnion)
{
	for_each_input(kInputs, [](const input &in, const ranges &want, uint32_t seed) {
		std::mt19937 rng(seed);
		nodespec *to = nullptr, *other = nullptr, **link = &other;
		const bool by_hand = below(rng, 2) == 0;
		items parsed;
		for (const item &it : in.given) {
			if (below(rng, 2)) {
				ASSERT_EQ(ns_add_range(&to, it.lo, it.hi), 0);
			} else if (by_hand) {
				*link = ns_alloc_range(it.lo, it.hi);
				ASSERT_NE(*link, nullptr);
				link = &(*link)->next;
			} else {
				parsed.push_back(it);
			}
		}
		if (!parsed.empty())
			other = ns_parse(render(rng, parsed, false).c_str());
		EXPECT_EQ(ns_mergelists(&to, other), 0);
		List merged(to);
		EXPECT_EQ(nodespec_model::of(merged.get()), want);
	});
}

TEST(NodeListModel, ContainsAndCountAgreeWithTheSet)
{
	for_each_input(kInputs, [](const input &in, const ranges &, uint32_t) {
		List list(ns_parse(text_of(runs(in.ids)).c_str()));
		const uint64_t from = in.low ? in.low - 1 : 0;
		const uint64_t to = std::min<uint64_t>(uint64_t{in.high} + 1, UINT32_MAX);
		for (uint64_t id = from; id <= to; ++id)
			ASSERT_EQ(ns_contains(list.get(), static_cast<uint32_t>(id)),
			          in.ids.count(static_cast<uint32_t>(id)) == 1)
				<< id;
		EXPECT_EQ(ns_count(list.get()), static_cast<int>(in.ids.size()));
	});
}

// The nodelist expression and the nid form both read back to the list.
TEST(NodeListModel, BothTextFormsReadBack)
{
	for_each_input(kInputs, [](const input &in, const ranges &want, uint32_t) {
		nodespec *raw = nullptr;
		for (const item &it : in.given)
			ASSERT_EQ(ns_add_range(&raw, it.lo, it.hi), 0);
		List list(raw);
		char *text = ns_to_text(list.get());
		ASSERT_NE(text, nullptr);
		EXPECT_EQ(std::string(text), text_of(want));
		List back(ns_parse(text));
		EXPECT_EQ(nodespec_model::of(back.get()), want);
		const size_t length = strlen(text);
		free(text);
		std::vector<char> buf(length + 1);
		EXPECT_EQ(ns_write_text(list.get(), buf.data(), buf.size()),
		          static_cast<int64_t>(length));
		EXPECT_EQ(ns_write_text(list.get(), buf.data(), length), -1);
		const std::string nids = nodespec_model::nid_text(list.get());
		SCOPED_TRACE(nids);
		List from_nids(ns_parse_nids(nids.c_str()));
		EXPECT_EQ(nodespec_model::of(from_nids.get()), want);
	});
}

// --- lists the parser builds -------------------------------------------------

// The ids of the items one by one, each range either way round.
std::vector<uint32_t> each_id(std::mt19937 &rng, const items &list)
{
	std::vector<uint32_t> out;
	for (const item &it : list) {
		const bool down = below(rng, 2) == 0;
		for (uint64_t k = 0; k <= uint64_t{it.hi} - it.lo; ++k)
			out.push_back(static_cast<uint32_t>(down ? it.hi - k : it.lo + k));
	}
	return out;
}

// Some items may already be in the record's list; the response's nodes
// add to them.
TEST(NodeListModel, ReserveResponseGivesTheSet)
{
	for_each_input(kDocuments, [](const input &in, const ranges &want, uint32_t seed) {
		std::mt19937 rng(seed);
		basil_reservation *r = new_reservation(0);
		ASSERT_NE(r, nullptr);
		std::vector<std::string> names;
		items held, sent;
		for (const item &it : in.given)
			(below(rng, 5) == 0 ? held : sent).push_back(it);
		for (const item &it : held)
			ASSERT_EQ(ns_add_range(&r->rsvd_nodes, it.lo, it.hi), 0);
		for (uint32_t id : each_id(rng, sent))
			names.push_back(std::to_string(id));
		std::vector<const char *> nodes;
		for (const std::string &n : names)
			nodes.push_back(n.c_str());
		basil_exchange x{};
		x.version = BV_3_1;
		x.method = BM_reserve;
		x.mdata.rsvn = r;
		const size_t piece = basil_test::kPieces[below(rng, 2) ? 0 : 1 + below(rng, 4)];
		EXPECT_EQ(basil_test::parse_pieces(&x, basil_test::reserved("1", nodes), piece), 0);
		EXPECT_EQ(nodespec_model::of(r->rsvd_nodes), want);
		free_reservation(r);
	});
}

// A free node: UP, BATCH, nothing allocated.  The others fail one test each.
std::string inventory_node(uint32_t version, uint32_t id, uint32_t kind)
{
	using basil_test::node;
	using basil_test::node_attrs;
	const std::string name = std::to_string(id);
	switch (kind) {
	case 0: return node(version, node_attrs(name, "XT", "BATCH", "DOWN"));
	case 1: return node(version, node_attrs(name, "XT", "INTERACTIVE"));
	case 2:
		return node(version, node_attrs(name),
		            "<ProcessorArray><Processor ordinal=\"0\" architecture=\"x86_64\" "
		            "clock_mhz=\"1\"><ProcessorAllocation reservation_id=\"7\"/>"
		            "</Processor></ProcessorArray>");
	default: return node(version, node_attrs(name));
	}
}

// Free nodes of the set's ids, in the items' order and repeated as they
// repeat, among nodes that are not free (with ids of the set or beside it).
TEST(NodeListModel, FreeBatchNodeListGivesTheSet)
{
	for_each_input(kDocuments, [](const input &in, const ranges &want, uint32_t seed) {
		std::mt19937 rng(seed);
		static const uint32_t versions[] = {BV_1_0, BV_1_1, BV_1_2, BV_3_1};
		const uint32_t version = versions[below(rng, 4)];
		std::string nodes;
		for (uint32_t id : each_id(rng, in.given)) {
			if (below(rng, 4) == 0)
				nodes += inventory_node(version, in.low + below(rng, in.high - in.low + 1),
				                        below(rng, 3));
			nodes += inventory_node(version, id, 3);
		}
		int rc = -1;
		basil_test::inventory_ptr inv = basil_test::parse_inventory(
			version, true, basil_test::inventory(version, nodes), 0, &rc);
		ASSERT_EQ(rc, 0);
		nodespec *free_nodes = nullptr;
		const int count = basil_inventory_free_nodes(inv.get(), &free_nodes);
		List list(free_nodes);
		EXPECT_EQ(nodespec_model::of(list.get()), want);
		EXPECT_EQ(count, ns_count(list.get()));
	});
}

} // namespace
