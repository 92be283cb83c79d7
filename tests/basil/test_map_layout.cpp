// The map's layout: physical names read, cells placed and marked, against a
// simple model over many seeded random machines.
#include "basil/map_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

using cli::phys_place;

TEST(PhysName, ReadsThePlaceOrRefuses)
{
	// The third name has each number at its largest accepted value; the refusals after it go past
	// a bound or break the form.
	struct Case {
		const char *name;
		std::optional<phys_place> want;
	} cases[] = {
		{"c0-0c0s0n0", phys_place{0, 0, 0, 0, 0}},
		{"c12-3c2s7n3", phys_place{12, 3, 2, 7, 3}},
		{"c127-127c15s63n63", phys_place{127, 127, 15, 63, 63}},
		{"c128-0c0s0n0", std::nullopt}, // past the bounds
		{"c0-0c16s0n0", std::nullopt},
		{"c0-0c0s64n0", std::nullopt},
		{"c0-0c0s0n64", std::nullopt},
		{"c99999-0c0s0n0", std::nullopt},
		{"nid00012", std::nullopt},
		{"c0-0c0s0n0x", std::nullopt},
		{"c0-0c0s0", std::nullopt},
		{"c-0c0s0n0", std::nullopt},
		{"c0_0c0s0n0", std::nullopt},
		{"C0-0c0s0n0", std::nullopt},
		{"c0-0c0s0n", std::nullopt},
		{"", std::nullopt},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		phys_place got{};
		const bool ok = cli::parse_phys_name(c.name, &got);
		// ASSERT leaves the test at once, so a wrong verdict also ends the cases after it. The
		// fields are compared only for names that were read.
		ASSERT_EQ(ok, c.want.has_value());
		if (ok) {
			EXPECT_EQ(got.column, c.want->column);
			EXPECT_EQ(got.row, c.want->row);
			EXPECT_EQ(got.chassis, c.want->chassis);
			EXPECT_EQ(got.slot, c.want->slot);
			EXPECT_EQ(got.node, c.want->node);
		}
	}
}

TEST(PhysName, LettersRunThroughBothCasesAndRepeat)
{
	// The ends of both alphabets, then the first repeat: 26 and 26 letters make index 52 an A
	// again.
	EXPECT_EQ(cli::rsvn_letter(0), 'A');
	EXPECT_EQ(cli::rsvn_letter(25), 'Z');
	EXPECT_EQ(cli::rsvn_letter(26), 'a');
	EXPECT_EQ(cli::rsvn_letter(51), 'z');
	EXPECT_EQ(cli::rsvn_letter(52), 'A');
}

TEST(MapWidth, TerminalColumnsAndFittedRows)
{
	// Not a terminal: COLUMNS when it is a number, else 80.
	int fds[2];
	// A pipe gives a descriptor that is surely no terminal, so the width has to come from COLUMNS.
	ASSERT_EQ(pipe(fds), 0);
	struct Case {
		const char *columns; // nullptr: unset
		size_t want;
	} cases[] = {{nullptr, 80}, {"", 80}, {"abc", 80}, {"0", 80}, {"-5", 80},
	             {"12x", 80}, {"120", 120}, {"1", 1}, {"99999", 99999}, {"100000", 80}};
	const char *saved = getenv("COLUMNS");
	// Copied, because the string getenv points to may change once setenv is called. The null test
	// is kept in `saved`, so that a variable that was unset is unset again and not left empty.
	const std::string kept = saved ? saved : "";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.columns ? c.columns : "(unset)");
		if (c.columns)
			setenv("COLUMNS", c.columns, 1);
		else
			unsetenv("COLUMNS");
		EXPECT_EQ(cli::terminal_columns(fds[1]), c.want);
	}
	if (saved)
		setenv("COLUMNS", kept.c_str(), 1);
	else
		unsetenv("COLUMNS");
	close(fds[0]);
	close(fds[1]);
	// The id part: the width less the label (the largest id's digits and
	// two blanks), in tens from 20 on; 10 when less would be left.
	struct Fit {
		size_t columns;
		uint32_t max_id, want;
	} fits[] = {{80, 15, 70}, {80, 99999, 70}, {81, 15, 70}, {84, 9, 80}, {24, 9, 20},
	            {16, 15, 12}, {5, 15, 10}, {200, 26999, 190}};
	for (const Fit &f : fits) {
		SCOPED_TRACE(std::to_string(f.columns) + " " + std::to_string(f.max_id));
		EXPECT_EQ(cli::fitted_row_width(f.columns, f.max_id), f.want);
	}
}

// An inventory built in memory: each node one segment of one processor,
// allocated to a reservation or not.
struct machine {
	// Deques, because push_back leaves the elements already there in place, and the records point
	// at one another. In vectors those pointers would dangle as soon as one grew. A copied machine
	// would still point into the first.
	std::deque<basil_node> nodes;
	std::deque<basil_segment> segs;
	std::deque<basil_processor> procs;
	std::deque<basil_proc_alloc> allocs;
	std::deque<basil_rsvn> rsvns;
	basil_full_inventory full{};
	basil_inventory inv{};

	void add_rsvn(uint32_t id, const char *user)
	{
		basil_rsvn r{};
		r.rsvn_id = id;
		// No terminator is copied; the zeroed record supplies it for a name shorter than the
		// field.
		memcpy(r.user_name, user, std::min(strlen(user), sizeof r.user_name));
		rsvns.push_back(r);
	}
	void add_node(uint32_t id, const std::string &name, uint32_t state, uint32_t role,
	              std::vector<uint32_t> held)
	{
		basil_node n{};
		n.node_id = id;
		memcpy(n.name, name.data(), std::min(name.size(), sizeof n.name));
		n.state = state;
		n.role = role;
		basil_segment s{};
		// One processor for each reservation held, put at the head of the list, so the list runs
		// opposite to `held`. A free node gets a segment without processors. The address is taken
		// from the element in the deque, never from the local `p`.
		for (uint32_t r : held) {
			basil_processor p{};
			allocs.push_back({r});
			p.allocation = &allocs.back();
			p.next = s.proc_head;
			procs.push_back(p);
			s.proc_head = &procs.back();
		}
		segs.push_back(s);
		n.seg_head = &segs.back();
		nodes.push_back(n);
	}
	// Chains the nodes and reservations in the order they were added. Call it after the last add,
	// as later records would hang outside the chain. The result points into this machine and lives
	// no longer than it.
	const basil_inventory *link()
	{
		// Written as i + 1 < size, since size - 1 would wrap round on an empty deque.
		for (size_t i = 0; i + 1 < nodes.size(); i++)
			nodes[i].next = &nodes[i + 1];
		for (size_t i = 0; i + 1 < rsvns.size(); i++)
			rsvns[i].next = &rsvns[i + 1];
		full.node_head = nodes.empty() ? nullptr : &nodes[0];
		full.rsvn_head = rsvns.empty() ? nullptr : &rsvns[0];
		inv.f = &full;
		return &inv;
	}
};

const char *const users[] = {"alice", "bob", "carol"};

// A random machine: ids with gaps in random order, names physical (some at
// the same place), nid-like or malformed, every state, reservations held
// alone, shared, or unknown to the inventory.
void random_machine(std::mt19937 &rng, machine &m, std::map<uint32_t, std::vector<uint32_t>> &held)
{
	// `n` must not be 0, which is why the draws of a reservation below first look at rsvn_count.
	auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
	// Up to 69 reservations, so that some seeds go past the 52 letters. Their ids are 100, 103,
	// 106 and so on.
	const uint32_t rsvn_count = below(70);
	for (uint32_t r = 0; r < rsvn_count; r++)
		m.add_rsvn(100 + r * 3, users[below(3)]);
	std::set<uint32_t> ids;
	const uint32_t count = 1 + below(400);
	while (ids.size() < count)
		ids.insert(below(3000));
	std::vector<uint32_t> order(ids.begin(), ids.end());
	// The inventory lists its nodes in this shuffled order, so a layout that relied on ascending
	// ids would show up.
	std::shuffle(order.begin(), order.end(), rng);
	for (uint32_t id : order) {
		std::string name;
		// A quarter of the names are nid-like, a quarter fail only by their last character, and
		// half are physical. Those have just 3 * 2 * 3 * 8 * 4 = 576 places to go to, so two nodes
		// often claim the same one.
		switch (below(4)) {
		case 0: name = "nid" + std::to_string(id); break;
		case 1: name = "c" + std::to_string(below(3)) + "-0c0s0n0x"; break;
		default:
			name = "c" + std::to_string(below(3)) + "-" + std::to_string(below(2)) + "c" +
			       std::to_string(below(3)) + "s" + std::to_string(below(8)) + "n" +
			       std::to_string(below(4));
		}
		std::vector<uint32_t> h;
		if (rsvn_count && below(2))
			h.push_back(100 + below(rsvn_count) * 3);
		if (below(10) == 0)
			h.push_back(below(10) ? 100 + below(rsvn_count + 1) * 3 : 99);
		// Two nodes in three are surely up, because any other state hides the marks for
		// reservations and roles.
		const uint32_t state = below(3) ? uint32_t{BNS_up} : below(BNS_MAX);
		m.add_node(id, name, state, below(4) ? uint32_t{BNR_batch} : below(BNR_MAX), h);
		held[id] = h;
	}
}

// The model: cells by id, then placed by name in id order.
struct model_cell {
	// Holds 0 while the letter of a reservation is still to be given.
	char mark;
	std::optional<std::string> place; // "col row ch slot node"
};

std::map<uint32_t, model_cell> model_of(const machine &m,
                                        const std::map<uint32_t, std::vector<uint32_t>> &held)
{
	std::set<uint32_t> known;
	for (const basil_rsvn &r : m.rsvns)
		known.insert(r.rsvn_id);
	// Keyed by id, so everything below goes in ascending id order whatever the order of the
	// inventory.
	std::map<uint32_t, const basil_node *> by_id;
	for (const basil_node &n : m.nodes)
		by_id[n.node_id] = &n;
	std::map<uint32_t, uint32_t> alone; // node -> reservation
	std::set<uint32_t> lettered;
	// Indexed by the node's state; a state outside the range takes the mark of BNS_unknown.
	const std::string state_marks = "^-#!~?%^";
	std::map<uint32_t, model_cell> cells;
	for (const auto &[id, n] : by_id) {
		// `h` is what the node holds, with repeats dropped, and `k` the part of it that the
		// inventory lists.
		std::set<uint32_t> h(held.at(id).begin(), held.at(id).end()), k;
		for (uint32_t r : h)
			if (known.count(r))
				k.insert(r);
		char mark;
		// The first match wins: a state other than up, then several known reservations, then
		// exactly one. A node that holds 100 and the unlisted 99 has one in `k` but two in `h`, so
		// it gets '@' and no letter. The role counts only for a node that holds nothing.
		if (n->state != BNS_up)
			mark = state_marks[n->state < BNS_MAX ? n->state : uint32_t{BNS_unknown}];
		else if (k.size() > 1)
			mark = '&';
		else if (k.size() == 1 && h.size() == 1)
			mark = 0, alone[id] = *k.begin(), lettered.insert(*k.begin());
		else if (!h.empty())
			mark = '@';
		else if (n->role == BNR_interactive)
			mark = ':';
		else
			mark = n->role == BNR_batch ? '-' : '=';
		cells[id] = {mark, std::nullopt};
	}
	std::map<uint32_t, char> letter;
	// Letters go by ascending reservation id, and only to reservations that hold some node alone.
	// The right side is evaluated before letter[r] adds its entry, so the first one gets index 0.
	for (uint32_t r : lettered)
		letter[r] = cli::rsvn_letter(letter.size());
	for (auto &[id, r] : alone)
		cells[id].mark = letter[r];
	// Checks no bounds, as random_machine() makes only small numbers. regex_match takes the whole
	// name or nothing, which refuses the trailing x.
	static const std::regex phys("c([0-9]+)-([0-9]+)c([0-9]+)s([0-9]+)n([0-9]+)");
	std::set<std::string> taken;
	for (auto &[id, c] : cells) {
		std::smatch mt;
		// A named string, because `mt` keeps iterators into it.
		const std::string name = by_id[id]->name;
		if (!std::regex_match(name, mt, phys))
			continue;
		const std::string place = mt[1].str() + " " + mt[2].str() + " " + mt[3].str() + " " +
		                          mt[4].str() + " " + mt[5].str();
		// The lowest id wins a place. A later node with the same name keeps its mark but stays
		// without a place, and is expected in the id rows.
		if (taken.insert(place).second)
			c.place = place;
	}
	return cells;
}

// Reads a finished map back into the model's form, from the cabinets and the id rows together. A
// node found twice, in either or both, fails the test here.
std::map<uint32_t, model_cell> cells_of(const cli::map_layout &map)
{
	std::map<uint32_t, model_cell> cells;
	for (const cli::map_cabinet &cab : map.cabinets)
		for (uint32_t ch = 0; cab.present && ch < map.chassis; ch++)
			for (uint32_t s = 0; s < map.slots; s++)
				for (uint32_t n = 0; n < map.nodes_per_slot; n++) {
					const cli::map_cell &c = map.cell(cab, ch, s, n);
					// A negative id marks a position without a node.
					if (c.node_id < 0)
						continue;
					EXPECT_FALSE(cells.count(static_cast<uint32_t>(c.node_id)));
					cells[static_cast<uint32_t>(c.node_id)] = {
						c.mark, std::to_string(cab.column) + " " + std::to_string(cab.row) +
						                " " + std::to_string(ch) + " " + std::to_string(s) +
						                " " + std::to_string(n)};
				}
	for (const cli::id_row &r : map.id_rows)
		for (size_t i = 0; i < r.cells.size(); i++)
			if (r.cells[i].node_id >= 0) {
				// The position in a row stands for the id: cell 3 of a row that starts at 40 must
				// be node 43.
				EXPECT_EQ(r.cells[i].node_id, int64_t{r.first_id} + int64_t(i));
				EXPECT_FALSE(cells.count(static_cast<uint32_t>(r.cells[i].node_id)));
				cells[static_cast<uint32_t>(r.cells[i].node_id)] = {r.cells[i].mark,
				                                                    std::nullopt};
			}
	return cells;
}

TEST(MapLayout, PlacesAndMarksEveryNodeAsTheModelDoes)
{
	for (unsigned seed = 1; seed <= 300; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		std::mt19937 rng(seed);
		machine m;
		std::map<uint32_t, std::vector<uint32_t>> held;
		random_machine(rng, m, held);
		cli::map_layout map;
		// The row width is random from 1 to 70 and is not handed to the model, since it may move
		// the id cells but not change which nodes there are or their marks.
		cli::build_map(m.link(), {}, 1 + static_cast<uint32_t>(rng() % 70), &map);
		const auto want = model_of(m, held);
		const auto got = cells_of(map);
		// With equal sizes, finding each expected id in `got` also proves that the map shows no
		// others.
		ASSERT_EQ(got.size(), want.size());
		for (const auto &[id, c] : want) {
			SCOPED_TRACE("node " + std::to_string(id));
			ASSERT_TRUE(got.count(id));
			EXPECT_EQ(got.at(id).mark, c.mark);
			EXPECT_EQ(got.at(id).place, c.place);
		}
		std::map<char, uint32_t> counts;
		for (const auto &[id, c] : want)
			counts[c.mark]++;
		// Past 52 reservations a letter stands in several entries.
		std::map<char, uint32_t> legend;
		for (const cli::legend_entry &e : map.legend)
			legend[e.mark] += e.count;
		EXPECT_EQ(legend, counts);
		// Counts reservations that were given a letter, not all there are: 60 reservations of
		// which 50 have one reuse nothing.
		EXPECT_EQ(map.letters_reused,
		          std::count_if(map.rsvns.begin(), map.rsvns.end(),
		                        [](const cli::map_rsvn &r) { return r.letter != 0; }) > 52);
	}
}

TEST(MapLayout, ASelectionLeavesTheOthersAsDots)
{
	machine m;
	m.add_rsvn(7, "alice");
	m.add_rsvn(8, "bob");
	// Ids 1 to 4 in one row of ten; id 0 has no node, so each expected text starts with a blank.
	// Node 2 is down but held by alice, so her selection must keep it, shown by its state mark.
	m.add_node(1, "nid1", BNS_up, BNR_batch, {7});
	m.add_node(2, "nid2", BNS_down, BNR_batch, {7});
	m.add_node(3, "nid3", BNS_up, BNR_batch, {8});
	m.add_node(4, "nid4", BNS_up, BNR_batch, {});
	const basil_inventory *inv = m.link();
	// The range 3-4. Neither node is alice's, so asking for both the range and her leaves only
	// dots: a node must meet all conditions.
	nodespec some{3, 4, nullptr};
	struct Case {
		const char *what;
		cli::map_selection sel;
		const char *cells;
	} cases[] = {
		{"none", {}, " A#B-"},
		{"user", {nullptr, false, 0, "alice"}, " A#.."},
		{"reservation", {nullptr, true, 8, ""}, " ..B."},
		{"nodes", {&some, false, 0, ""}, " ..B-"},
		{"nodes and user", {&some, false, 0, "alice"}, " ...."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		cli::map_layout map;
		cli::build_map(inv, c.sel, 10, &map);
		ASSERT_EQ(map.id_rows.size(), 1u);
		std::string cells;
		for (const cli::map_cell &cell : map.id_rows[0].cells)
			cells += cell.mark;
		EXPECT_EQ(cells.substr(0, 5), c.cells);
	}
}

} // namespace
