// basil-sim run as a process: the machines: the built-in demo and the
// generated large ones.
#include "sim/sim_test.h"

#include <array>

namespace sim_test {
namespace {

// Each test runs basil-sim as a process, parses what it prints and counts or compares the
// elements. The built-in machine answers when no description is given. For a generated one, a
// first run prints a description, which is saved to a file and named to a second run through
// BASIL_SIM_MACHINE. The layout tests work out each cabinet position a second time from the node
// id and compare it with the name in the inventory.
TEST_F(SimTest, DemoMachineIsVaried)
{
	Outcome r = sim(inventory_query());
	ASSERT_EQ(r.status, 0) << r.err;
	Elem doc = must_parse(r.out);
	std::set<std::string> seen;
	// A query with protocol 1.1 is held to the form "3.1" here, so the schema follows the engine
	// that answers and not the protocol number in the request.
	check_shape(doc, schema("3.1"), seen);
	EXPECT_FALSE(doc.first("Inventory")->at("mpp_host").empty());
	auto nodes = doc.all("Node");
	EXPECT_GE(nodes.size(), 200u);
	EXPECT_LE(nodes.size(), 1000u);
	std::set<std::string> roles, states, users;
	for (const Elem *n : nodes) {
		roles.insert(n->at("role"));
		states.insert(n->at("state"));
	}
	EXPECT_EQ(roles, (std::set<std::string>{"BATCH", "INTERACTIVE"}));
	EXPECT_GE(states.size(), 4u);
	size_t placeholders = 0, launched = 0, multi = 0;
	for (const Elem *rs : doc.all("Reservation")) {
		users.insert(rs->at("user_name"));
		for (const Elem *a : rs->all("Application")) {
			auto cmds = a->all("Command");
			// A placeholder is an application with time stamp "0" and the single command "BASIL".
			// Any other time stamp counts as launched below, and the bools add 0 or 1 to the
			// counters.
			bool ph = a->at("time_stamp") == "0" && cmds.size() == 1 &&
				  cmds[0]->at("cmd") == "BASIL";
			placeholders += ph;
			launched += a->at("time_stamp") != "0";
			multi += cmds.size() > 1;
		}
	}
	EXPECT_GE(users.size(), 4u);
	// This compares totals over the whole machine: as many placeholder applications as
	// reservations.
	EXPECT_EQ(placeholders, doc.all("Reservation").size());
	EXPECT_GE(launched, 3u);
	EXPECT_GE(multi, 1u);
}

TEST_F(SimTest, GeneratedMachineHasTheShapeOfALargeSystem)
{
	Outcome gen = sim("", {}, {"--generate", "2700", "--engine", "1.3.0"});
	ASSERT_EQ(gen.status, 0) << gen.err;
	std::string m = "BASIL_SIM_MACHINE=" + file("gen.json", gen.out);
	Outcome r = sim(inventory_query(), {m});
	ASSERT_EQ(r.status, 0) << r.err;
	Elem doc = must_parse(r.out);
	std::set<std::string> seen;
	check_shape(doc, schema("3.1"), seen);
	auto nodes = doc.all("Node");
	ASSERT_EQ(nodes.size(), 2700u);
	size_t allocated = 0;
	std::set<std::string> states;
	for (const Elem *n : nodes) {
		states.insert(n->at("state"));
		auto segs = n->all("Segment");
		// Two segments of 16 processors make 32 a node, the number the allocation check below
		// relies on.
		ASSERT_EQ(segs.size(), 2u);
		for (const Elem *s : segs) {
			auto procs = s->all("Processor");
			ASSERT_EQ(procs.size(), 16u);
			EXPECT_EQ(procs[0]->at("architecture"), "x86_64");
			EXPECT_EQ(s->all("Memory").size(), 1u);
			EXPECT_EQ(s->first("Memory")->at("type"), "OS");
		}
		size_t labels = n->all("Label").size();
		EXPECT_TRUE(labels == 1 || labels == 2);
		size_t pa = n->all("ProcessorAllocation").size();
		// A node is either free or taken whole: 32 allocations are one for each processor of both
		// segments, and a number in between would mean a shared node.
		EXPECT_TRUE(pa == 0 || pa == 32);
		allocated += pa == 32;
	}
	EXPECT_GE(states.size(), 3u);
	// Both bounds are strict: more than 540 and fewer than 1350 of the 2700 nodes may be
	// allocated.
	EXPECT_GT(allocated, 2700u / 5);
	EXPECT_LT(allocated, 2700u / 2);
	auto rsvns = doc.all("Reservation");
	EXPECT_EQ(rsvns.size(), 30u);
	for (const Elem *rs : rsvns) {
		auto apps = rs->all("Application");
		// Must be an ASSERT, as the lines below index both entries. The placeholder comes first
		// and the launched application second.
		ASSERT_EQ(apps.size(), 2u);
		EXPECT_EQ(apps[0]->at("time_stamp"), "0");
		EXPECT_EQ(apps[0]->first("Command")->at("cmd"), "BASIL");
		EXPECT_NE(apps[1]->at("time_stamp"), "0");
	}
	// The same arguments must give the same bytes, so generation may not depend on the clock or on
	// an unseeded random source.
	Outcome again = sim("", {}, {"--generate", "2700", "--engine", "1.3.0"});
	EXPECT_EQ(again.out, gen.out);
}

// A physical name read back: cabinet column and row, chassis, slot, node.
std::optional<std::array<unsigned, 5>> read_cname(const std::string &name)
{
	std::array<unsigned, 5> v{};
	char end;
	// The trailing %c only converts when text follows the node number, so a result of exactly 5
	// means the whole name matched. "c1-0c2s7n3" gives 5, while "c1-0c2s7n3x" gives 6 and is
	// refused.
	if (sscanf(name.c_str(), "c%u-%uc%us%un%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &end) != 5)
		return std::nullopt;
	return v;
}

// The place a node id has on a machine of `columns` cabinets per row, as
// the description's format documents it.
std::array<unsigned, 5> place_of(unsigned id, unsigned columns)
{
	// A cabinet holds 96 nodes: 3 chassis of 8 slots of 4 nodes. With 8 columns, id 191 is cabinet
	// 1 and place 95, which gives column 1, row 0, chassis 2, slot 7, node 3.
	unsigned cabinet = id / 96, at = id % 96;
	return {cabinet % columns, cabinet / columns, at / 32, at / 4 % 8, at % 4};
}

TEST_F(SimTest, PhysicalNamesFollowTheCabinetLayout)
{
	struct Case {
		const char *name_template;
		unsigned columns;
	} cases[] = {{"{cname}", 8}, {"{cname:1}", 1}, {"{cname:3}", 3}, {"{cname:24}", 24}};
	// The ids lie on both sides of a chassis edge (31, 32) and of cabinet edges (95, 96 and 191,
	// 192). Id 2304 opens cabinet 24, which starts a new row for all four column counts.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name_template);
		std::string m = machine(std::string(R"({"engine": "3.1.0", "node_defaults": {"name": ")") +
					c.name_template +
					R"("}, "nodes": [{"id": "0-3,31-33,95-97,191-193,2303-2305"}]})");
		Outcome r = sim(inventory_query(), {m});
		ASSERT_EQ(r.status, 0) << r.err;
		Elem doc = must_parse(r.out);
		auto nodes = doc.all("Node");
		ASSERT_EQ(nodes.size(), 16u);
		for (const Elem *n : nodes) {
			const unsigned id = unsigned(std::stoul(n->at("node_id")));
			SCOPED_TRACE(n->at("name"));
			auto place = read_cname(n->at("name"));
			ASSERT_TRUE(place);
			EXPECT_EQ(*place, place_of(id, c.columns));
		}
	}
	// A malformed placeholder stays literal text.
	std::string m = machine(R"({"engine": "3.1.0", "nodes": [{"id": 1, "name": "{cname:x}"}]})");
	Outcome r = sim(inventory_query(), {m});
	ASSERT_EQ(r.status, 0) << r.err;
	Elem literal = must_parse(r.out);
	EXPECT_EQ(literal.first("Node")->at("name"), "{cname:x}");
}

TEST_F(SimTest, GeneratedPhysicalMachineHasServiceBladesAndGaps)
{
	Outcome gen = sim("", {}, {"--generate", "1000", "--physical"});
	ASSERT_EQ(gen.status, 0) << gen.err;
	std::string m = "BASIL_SIM_MACHINE=" + file("gen.json", gen.out);
	Outcome r = sim(inventory_query(), {m});
	ASSERT_EQ(r.status, 0) << r.err;
	Elem doc = must_parse(r.out);
	auto nodes = doc.all("Node");
	ASSERT_EQ(nodes.size(), 1000u);
	std::set<std::string> names;
	for (const Elem *n : nodes) {
		const unsigned id = unsigned(std::stoul(n->at("node_id")));
		auto place = read_cname(n->at("name"));
		ASSERT_TRUE(place) << n->at("name");
		EXPECT_LT((*place)[2], 3u);
		names.insert(n->at("name"));
		// The first slot of every third cabinet is a service blade of
		// two nodes; every other node is a compute node.
		const bool service = id / 96 % 3 == 0 && id % 96 < 4;
		// A service blade fills only places 0 and 1 of its slot. Ids 0 and 1 may appear but 2 and
		// 3 may not, and the same holds for 288 to 291 in cabinet 3.
		EXPECT_FALSE(service && id % 4 >= 2) << id;
		EXPECT_EQ(n->at("role"), service ? "INTERACTIVE" : "BATCH") << id;
	}
	EXPECT_EQ(names.size(), 1000u);
	// The names without --physical stay those of today's machines.
	Outcome plain = sim("", {}, {"--generate", "1000"});
	EXPECT_EQ(plain.out.find("cname"), std::string::npos);
	EXPECT_NE(plain.out, gen.out);
	// An unknown option must make the run fail even when the options before it are valid.
	EXPECT_EQ(sim("", {}, {"--generate", "10", "--physical", "--bogus"}).status, 1);
}

TEST_F(SimTest, GeneratedLargestMachineIsAboutAHundredMegabytes)
{
	Outcome gen = sim("", {}, {"--generate", "27000"});
	ASSERT_EQ(gen.status, 0) << gen.err;
	std::string m = "BASIL_SIM_MACHINE=" + file("gen.json", gen.out);
	Outcome r = sim("", {m}, {"--render-inventory", "3.1"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_GE(r.out.size(), 100000000u);
	EXPECT_LE(r.out.size(), 110000000u);
	size_t elements = 0, reservations = 0;
	// Counts start tags in the raw text without building a tree. Only '<' followed by a letter
	// counts, which leaves out end tags and the XML declaration. The cast is needed because
	// isalpha is undefined for negative values.
	for (size_t i = 0; (i = r.out.find('<', i)) != std::string::npos; i++) {
		elements += isalpha((unsigned char)r.out[i + 1]) != 0;
		// The space in the 13 characters compared keeps "<ReservationArray" from being counted as
		// a reservation.
		reservations += r.out.compare(i, 13, "<Reservation ") == 0;
	}
	EXPECT_GE(elements, 1400000u);
	EXPECT_LE(elements, 1600000u);
	EXPECT_EQ(reservations, 300u);
}

} // namespace
} // namespace sim_test
