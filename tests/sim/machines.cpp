// basil-sim run as a process: the machines: the built-in demo and the
// generated large ones.
#include "sim/sim_test.h"

namespace sim_test {
namespace {

TEST_F(SimTest, DemoMachineIsVaried)
{
	Outcome r = sim(inventory_query());
	ASSERT_EQ(r.status, 0) << r.err;
	Elem doc = must_parse(r.out);
	std::set<std::string> seen;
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
			bool ph = a->at("time_stamp") == "0" && cmds.size() == 1 &&
				  cmds[0]->at("cmd") == "BASIL";
			placeholders += ph;
			launched += a->at("time_stamp") != "0";
			multi += cmds.size() > 1;
		}
	}
	EXPECT_GE(users.size(), 4u);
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
		EXPECT_TRUE(pa == 0 || pa == 32);
		allocated += pa == 32;
	}
	EXPECT_GE(states.size(), 3u);
	EXPECT_GT(allocated, 2700u / 5);
	EXPECT_LT(allocated, 2700u / 2);
	auto rsvns = doc.all("Reservation");
	EXPECT_EQ(rsvns.size(), 30u);
	for (const Elem *rs : rsvns) {
		auto apps = rs->all("Application");
		ASSERT_EQ(apps.size(), 2u);
		EXPECT_EQ(apps[0]->at("time_stamp"), "0");
		EXPECT_EQ(apps[0]->first("Command")->at("cmd"), "BASIL");
		EXPECT_NE(apps[1]->at("time_stamp"), "0");
	}
	Outcome again = sim("", {}, {"--generate", "2700", "--engine", "1.3.0"});
	EXPECT_EQ(again.out, gen.out);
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
	for (size_t i = 0; (i = r.out.find('<', i)) != std::string::npos; i++) {
		elements += isalpha((unsigned char)r.out[i + 1]) != 0;
		reservations += r.out.compare(i, 13, "<Reservation ") == 0;
	}
	EXPECT_GE(elements, 1400000u);
	EXPECT_LE(elements, 1600000u);
	EXPECT_EQ(reservations, 300u);
}

} // namespace
} // namespace sim_test
