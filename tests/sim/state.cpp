// basil-sim run as a process: the state: reservations kept from RESERVE to
// RELEASE, placement, concurrent clients.
#include "sim/sim_test.h"

namespace sim_test {
namespace {

std::vector<std::string> reserved_nodes(const Elem &doc)
{
	// The ids keep document order, so comparisons check the order too; an answer without
	// ReservedNode gives an empty vector.
	std::vector<std::string> ids;
	for (const Elem *n : doc.all("ReservedNode"))
		ids.push_back(n->at("node_id"));
	return ids;
}

// Per node id, the reservation ids of its processor allocations.
std::map<std::string, std::set<std::string>> holders(const Elem &inv)
{
	// A node without allocations gets no entry, so a count() of 0 means free. The set folds a
	// reservation's many processors on one node into one id.
	std::map<std::string, std::set<std::string>> out;
	for (const Elem *n : inv.all("Node"))
		for (const Elem *p : n->all("ProcessorAllocation"))
			out[n->at("node_id")].insert(p->at("reservation_id"));
	return out;
}

TEST_F(SimTest, ReservationLivesFromReserveToRelease)
{
	// The newer form of answer takes both the 3.1.0 engine and protocol 1.1; the same engine asked
	// at 1.0 answers in the older form.
	struct Row {
		const char *engine, *protocol;
		bool v31;
	} rows[] = {{"3.1.0", "1.1", true}, {"1.2.0", "1.1", false}, {"1.1.0", "1.1", false},
		    {"3.1.0", "1.0", false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.engine) + " at " + row.protocol);
		// Each row has its own state file, so each can expect id 8 again.
		Env env = {machine(small_machine, row.engine),
			   "BASIL_SIM_STATE=" + path(std::string("state.") + row.engine + row.protocol)};
		Outcome r = sim(reserve(row.protocol, param(48, 1, 0)), env);
		ASSERT_EQ(r.status, 0) << r.err;
		Elem doc = must_parse(r.out);
		EXPECT_EQ(doc.at("protocol"), row.protocol);
		EXPECT_EQ(doc.first("ResponseData")->at("method"), "RESERVE");
		const Elem *rsvd = doc.first("Reserved");
		ASSERT_TRUE(rsvd) << r.out;
		EXPECT_EQ(rsvd->depth, 2u);
		EXPECT_EQ(rsvd->attrs.size(), 1u);
		EXPECT_EQ(rsvd->at("reservation_id"), "8");
		std::vector<std::string> want_nodes;
		if (row.v31)
			want_nodes = {"5", "6"};
		EXPECT_EQ(reserved_nodes(doc), want_nodes);
		// An empty array would also pass the check above, so in the older form the element itself
		// must be absent.
		EXPECT_EQ(!!doc.first("ReservedNodeArray"), row.v31);

		Elem inv = must_parse(sim(inventory_query("1.1"), env).out);
		auto held = holders(inv);
		EXPECT_EQ(held["5"], std::set<std::string>{"8"});
		EXPECT_EQ(held["6"], std::set<std::string>{"8"});
		// Three full nodes of 24: 5 and 6, and node 4, which reservation 7 of the machine
		// description holds from the start.
		EXPECT_EQ(inv.all("ProcessorAllocation").size(), 24u * 3);
		const Elem *mine = nullptr;
		for (const Elem *rs : inv.all("Reservation"))
			if (rs->at("reservation_id") == "8")
				mine = rs;
		ASSERT_TRUE(mine);
		EXPECT_EQ(mine->at("user_name"), "alice");
		EXPECT_EQ(mine->at("batch_id"), "42.sdb");
		auto apps = mine->all("Application");
		ASSERT_EQ(apps.size(), 1u);
		EXPECT_EQ(apps[0]->at("time_stamp"), "0");
		auto cmds = apps[0]->all("Command");
		ASSERT_EQ(cmds.size(), 1u);
		EXPECT_EQ(cmds[0]->at("cmd"), "BASIL");
		EXPECT_EQ(cmds[0]->at("width"), "48");

		std::string cookie = row.v31 ? "pagg_id" : "admin_cookie";
		// The value is 2^64 - 1, the largest unsigned 64-bit number; a signed or floating type on
		// the way would change it in the answer.
		std::string attrs = "reservation_id=\"8\" " + cookie + "=\"18446744073709551615\"";
		Outcome c = sim(confirm(row.protocol, attrs), env);
		Elem conf = must_parse(c.out);
		const Elem *confirmed = conf.first("Confirmed");
		ASSERT_TRUE(confirmed) << c.out;
		if (row.v31) {
			EXPECT_EQ(confirmed->at("reservation_id"), "8");
			EXPECT_EQ(confirmed->at("pagg_id"), "18446744073709551615");
		} else {
			EXPECT_TRUE(confirmed->attrs.empty());
		}
		// The second CONFIRM is a new process, so its refusal shows that the first was written to
		// the state.
		auto again = failure_of(sim(confirm(row.protocol, attrs), env).out);
		ASSERT_TRUE(again);
		EXPECT_EQ(again->message, "reservation 8 is already confirmed");

		Elem rel = must_parse(sim(release(row.protocol, 8), env).out);
		const Elem *released = rel.first("Released");
		ASSERT_TRUE(released);
		EXPECT_EQ(released->attrs.size(), row.v31 ? 1u : 0u);
		inv = must_parse(sim(inventory_query("1.1"), env).out);
		EXPECT_EQ(holders(inv).count("5"), 0u);
		EXPECT_EQ(inv.all("Reservation").size(), 1u);
		auto gone = failure_of(sim(release(row.protocol, 8), env).out);
		ASSERT_TRUE(gone);
		EXPECT_EQ(gone->source, "BACKEND");
		EXPECT_EQ(gone->message, "no reservation 8");

		// Ids are not handed out twice.
		Elem next = must_parse(sim(reserve(row.protocol, param(1)), env).out);
		// The highest id in use is 7 again, so 9 must come from something the state remembers
		// beyond the live reservations.
		EXPECT_EQ(next.first("Reserved")->at("reservation_id"), "9");
	}
}

TEST_F(SimTest, WithoutStateNothingIsKept)
{
	std::string m = machine(small_machine);
	// Without BASIL_SIM_STATE a run starts from the machine description, so both rounds get the
	// same id and node.
	for (int i = 0; i < 2; i++) {
		Elem doc = must_parse(sim(reserve("1.1", param(24)), {m}).out);
		EXPECT_EQ(doc.first("Reserved")->at("reservation_id"), "8");
		EXPECT_EQ(reserved_nodes(doc), std::vector<std::string>{"5"});
	}
	EXPECT_EQ(must_parse(sim(inventory_query(), {m}).out).all("Reservation").size(), 1u);
	// Reservation 7 is in the description, so its release succeeds, yet the next run lists it
	// again; 8 ended with the run that made it.
	EXPECT_TRUE(must_parse(sim(release("1.1", 7), {m}).out).first("Released"));
	EXPECT_EQ(must_parse(sim(inventory_query(), {m}).out).all("Reservation").size(), 1u);
	EXPECT_TRUE(failure_of(sim(release("1.1", 8), {m}).out));
}

TEST_F(SimTest, ReserveHonoursNodesLabelsAndMemory)
{
	std::string hard_big = "   <LabelParamArray><LabelParam name=\"bigmem\" type=\"HARD\" "
			       "disposition=\"ATTRACT\"/></LabelParamArray>\n";
	std::string repel_big = "   <LabelParamArray><LabelParam name=\"bigmem\" type=\"HARD\" "
				"disposition=\"REPEL\"/></LabelParamArray>\n";
	std::string soft_big = "   <LabelParamArray><LabelParam name=\"bigmem\" type=\"SOFT\" "
			       "disposition=\"ATTRACT\"/></LabelParamArray>\n";
	auto nodes = [](const std::string &list) {
		return "   <NodeParamArray><NodeParam> " + list + " </NodeParam></NodeParamArray>\n";
	};
	auto mem = [](const char *type, int mb) {
		return std::string("   <MemoryParamArray><MemoryParam type=\"") + type +
		       "\" size_mb=\"" + std::to_string(mb) + "\"/></MemoryParamArray>\n";
	};
	// A node takes 24 PEs of depth 1, so 25 need a second node, as do 24 of depth 2 (48
	// processors) and 12 at 6 a node. The lowest usable nodes go first: of 3-5,17,18-19 node 3 is
	// not usable and 4 is held by reservation 7, so 72 PEs land on 5, 17 and 18. A HARD label
	// decides which nodes qualify, a SOFT one which come first: 22 is taken before 5.
	struct Row {
		std::string params;
		std::vector<std::string> nodes;
		std::string memory; // "node:pages ..." of the new reservation
	} rows[] = {
		{param(24), {"5"}, ""},
		{param(25), {"5", "6"}, ""},
		{param(24, 2), {"5", "6"}, ""},
		{param(12, 1, 6), {"5", "6"}, ""},
		{param(24, 1, 0, nodes("12-15,19")), {"12"}, ""},
		{param(72, 1, 0, nodes("3-5,17,18-19")), {"5", "17", "18"}, ""},
		{param(30, 1, 0, hard_big), {"22", "23"}, ""},
		{param(360, 1, 0, repel_big), {"5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
					       "15", "16", "17", "18", "19"},
		 ""},
		{param(24, 1, 0, soft_big), {"22"}, ""},
		// 2 GiB a node: 24 PEs of 80 MB fit, 100 MB PEs only 20.
		{param(24, 1, 0, mem("OS", 80)), {"5"}, "5:0:0:262144 5:1:0:229376 "},
		{param(24, 1, 0, mem("OS", 100)), {"5", "6"}, "5:0:0:262144 5:1:0:249856 6:0:0:102400 "},
		{param(24, 1, 0, mem("HUGEPAGE", 40)), {"22"}, "22:0:1:480 "},
		{param(24) + param(24, 1, 0, nodes("10")), {"5", "10"}, ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.params);
		Env env = {machine(small_machine), "BASIL_SIM_STATE=" + path("s" + std::to_string(serial_++))};
		Outcome r = sim(reserve("1.1", row.params), env);
		ASSERT_EQ(r.status, 0) << r.err;
		Elem doc = must_parse(r.out);
		ASSERT_TRUE(doc.first("Reserved")) << r.out;
		EXPECT_EQ(reserved_nodes(doc), row.nodes);
		// Entries read node:segment:memory:pages, segment and memory counted from 0. OS pages are
		// 4 KB: 24 PEs of 80 MB need 1920 MB or 491520 pages, 262144 in segment 0 and 229376 in
		// segment 1. Huge pages are 2 MB, so 24 PEs of 40 MB take 480.
		std::string got;
		Elem inv = must_parse(sim(inventory_query(), env).out);
		for (const Elem *n : inv.all("Node")) {
			auto segs = n->all("Segment");
			for (size_t s = 0; s < segs.size(); s++) {
				auto mems = segs[s]->all("Memory");
				for (size_t i = 0; i < mems.size(); i++)
					for (const Elem *a : mems[i]->all("MemoryAllocation"))
						if (a->at("reservation_id") == "8")
							got += n->at("node_id") + ":" + std::to_string(s) + ":" +
							       std::to_string(i) + ":" + a->at("page_count") + " ";
			}
		}
		EXPECT_EQ(got, row.memory);
	}
}

TEST_F(SimTest, UnmeetableRequestsFailAndBookNothing)
{
	// PERMANENT is for what the machine could not meet even when idle, TRANSIENT for what busy
	// nodes prevent. 18 usable nodes hold 432 PEs, so 433 can never fit. Reservation 7 and the two
	// nodes booked below leave 15 nodes, 360 PEs, so 408 must wait. In the third row the first
	// parameter takes one more node and the second finds 336. Two PEs a node of depth 13 need 26
	// processors, so no node has room.
	struct Row {
		std::string request, source, cls, message;
	} rows[] = {
		{reserve("1.1", param(24 * 18 + 1)), "BACKEND", "PERMANENT",
		 "insufficient resources: ReserveParam 1 asks for 433 PEs, the machine has room for 432"},
		{reserve("1.1", param(24 * 17)), "BACKEND", "TRANSIENT",
		 "insufficient resources: ReserveParam 1 asks for 408 PEs, 360 are free"},
		{reserve("1.1", param(24) + param(24 * 16)), "BACKEND", "TRANSIENT",
		 "insufficient resources: ReserveParam 2 asks for 384 PEs, 336 are free"},
		{reserve("1.1", param(1, 1, 0, "   <NodeParamArray><NodeParam>0-3,20</NodeParam>"
					      "</NodeParamArray>\n")),
		 "BACKEND", "PERMANENT", "ReserveParam 1 asks for 1 PEs, the machine has room for 0"},
		{reserve("1.1", param(1, 1, 25)), "BACKEND", "PERMANENT", "room for 0"},
		{reserve("1.1", param(1, 13, 2)), "BACKEND", "PERMANENT", "room for 0"},
		{reserve("1.1", param(1, 1, 0, "   <MemoryParamArray><MemoryParam type=\"OS\" "
					      "size_mb=\"9000\"/></MemoryParamArray>\n")),
		 "BACKEND", "PERMANENT", "room for 0"},
		{reserve("1.1", param(1, 1, 0, "   <LabelParamArray><LabelParam name=\"gpu\" "
					      "type=\"HARD\" disposition=\"ATTRACT\"/></LabelParamArray>\n")),
		 "BACKEND", "PERMANENT", "room for 0"},
		{reserve("1.1", param(0)), "SYNTAX", "PERMANENT", "ReserveParam 1: invalid width 0"},
		{reserve("1.1", param(1, 0)), "SYNTAX", "PERMANENT", "ReserveParam 1: invalid depth 0"},
		{reserve("1.1", param(1, 1, -1)), "SYNTAX", "PERMANENT", "ReserveParam 1: invalid nppn -1"},
		{reserve("1.1", "  <ReserveParam architecture=\"UNDEFINED\" width=\"1\" depth=\"1\" "
				"nppn=\"0\"/>\n"),
		 "SYNTAX", "PERMANENT", "ReserveParam 1: invalid architecture 'UNDEFINED'"},
		{reserve("1.1", param(1) + param(1, 1, 0, "   <MemoryParamArray><MemoryParam "
						       "type=\"UNKNOWN\" size_mb=\"1\"/></MemoryParamArray>\n")),
		 "SYNTAX", "PERMANENT", "ReserveParam 2: invalid memory request UNKNOWN:1"},
		{reserve("1.1", param(1, 1, 0, "   <LabelParamArray><LabelParam name=\"a\" type=\"HARD\" "
					      "disposition=\"UNDEFINED\"/></LabelParamArray>\n")),
		 "SYNTAX", "PERMANENT", "invalid label 'a' (type 'HARD', disposition 'UNDEFINED')"},
		{reserve("1.1", param(1, 1, 0, "   <NodeParamArray><NodeParam>5-</NodeParam>"
					      "</NodeParamArray>\n")),
		 "SYNTAX", "PERMANENT", "ReserveParam 1: invalid node list '5-'"},
		{confirm("1.1", "reservation_id=\"99\" pagg_id=\"1\""), "BACKEND", "PERMANENT",
		 "no reservation 99"},
		{confirm("1.1", "reservation_id=\"7\" admin_cookie=\"1\""), "SYNTAX", "PERMANENT",
		 "unexpected attribute 'admin_cookie' in a BASIL 3.1 CONFIRM request"},
		{confirm("1.1", "reservation_id=\"7\""), "SYNTAX", "PERMANENT",
		 "CONFIRM request without 'pagg_id' attribute"},
		{confirm("1.0", "reservation_id=\"7\" pagg_id=\"1\""), "SYNTAX", "PERMANENT",
		 "unexpected attribute 'pagg_id' in a BASIL 1.0 CONFIRM request"},
		{confirm("1.1", "job_name=\"j\" reservation_id=\"7\" pagg_id=\"1\""), "SYNTAX",
		 "PERMANENT", "unexpected attribute 'job_name' in a protocol 1.1 CONFIRM request"},
		{release("1.1", 99), "BACKEND", "PERMANENT", "no reservation 99"},
	};
	std::string m = machine(small_machine);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.request);
		Env env = {m, "BASIL_SIM_STATE=" + path("s" + std::to_string(serial_++))};
		// Two nodes busy beforehand: 5 with one PE, 6 as a second parameter's.
		ASSERT_TRUE(must_parse(sim(reserve("1.1", param(1) + param(1)), env).out).first("Reserved"));
		// Compared as whole text with the inventory after the failure, so a partial booking, such
		// as the first parameter of a request whose second fails, would show.
		std::string inv_before = sim(inventory_query(), env).out;
		Outcome r = sim(row.request, env);
		// A refused request still ends with status 0; the failure is told in the response.
		EXPECT_EQ(r.status, 0) << r.err;
		auto f = failure_of(r.out);
		ASSERT_TRUE(f) << r.out;
		EXPECT_EQ(f->source, row.source);
		EXPECT_EQ(f->cls, row.cls);
		EXPECT_NE(f->message.find(row.message), std::string::npos) << f->message;
		EXPECT_EQ(sim(inventory_query(), env).out, inv_before);
	}
}

TEST_F(SimTest, ReleasedDescriptionReservationFreesItsNodes)
{
	Env env = {machine(small_machine), "BASIL_SIM_STATE=" + path("state")};
	Elem c = must_parse(sim(confirm("1.1", "reservation_id=\"7\" pagg_id=\"3\""), env).out);
	EXPECT_TRUE(c.first("Confirmed"));
	EXPECT_TRUE(must_parse(sim(release("1.1", 7), env).out).first("Released"));
	Elem inv = must_parse(sim(inventory_query(), env).out);
	EXPECT_TRUE(inv.all("Reservation").empty());
	EXPECT_TRUE(inv.all("ProcessorAllocation").empty());
	EXPECT_TRUE(inv.all("MemoryAllocation").empty());
	// Node 4 was held by 7 and is now the lowest free node, so it is given before 5.
	EXPECT_EQ(reserved_nodes(must_parse(sim(reserve("1.1", param(24)), env).out)),
		  std::vector<std::string>{"4"});
	// The state must remember that 7 is gone, though the machine description still lists it.
	EXPECT_TRUE(failure_of(sim(release("1.1", 7), env).out));
}

TEST_F(SimTest, ConcurrentClientsNeverShareANode)
{
	// 17 free nodes of 24 PEs: 12 clients of 2 nodes each, then half of them
	// release while 6 more reserve, all at once.
	Env env = {machine(small_machine), "BASIL_SIM_STATE=" + path("state")};
	// All clients are started before the first wait, so that they can overlap. Outcomes come back
	// in the order of the requests, not of finishing, and the second round relies on that.
	auto round = [&](const std::vector<std::string> &requests) {
		std::vector<pid_t> pids;
		for (const std::string &req : requests)
			pids.push_back(spawn(req, env, {}));
		std::vector<Outcome> runs;
		for (pid_t p : pids)
			runs.push_back(wait(p));
		return runs;
	};
	std::map<std::string, std::vector<std::string>> kept; // id -> nodes
	// The ASSERT macros return from this lambda alone, so the test goes on after one fails here.
	// An id is checked against those still in kept, including the first round's.
	auto record = [&](const std::vector<Outcome> &runs, size_t &failed) {
		for (const Outcome &r : runs) {
			ASSERT_EQ(r.status, 0) << r.err;
			Elem doc = must_parse(r.out);
			if (const Elem *rsvd = doc.first("Reserved")) {
				ASSERT_FALSE(kept.count(rsvd->at("reservation_id")));
				kept[rsvd->at("reservation_id")] = reserved_nodes(doc);
			} else {
				auto f = failure_of(r.out);
				ASSERT_TRUE(f) << r.out;
				EXPECT_EQ(f->cls, "TRANSIENT") << f->message;
				failed++;
			}
		}
	};
	size_t failed = 0;
	record(round(std::vector<std::string>(12, reserve("1.1", param(48)))), failed);
	EXPECT_EQ(kept.size() + failed, 12u);
	// Eight clients take 16 nodes; the one left is too few for another, so four fail whatever the
	// order.
	EXPECT_EQ(kept.size(), 8u); // 17 free nodes, 2 each
	std::vector<std::string> mixed, released;
	// The map orders ids as text: of 8 to 15, the four released would be 10 to 13. Which ones go
	// does not matter.
	for (const auto &[id, nodes] : kept)
		if (released.size() < 4) {
			released.push_back(id);
			mixed.push_back(release("1.1", unsigned(std::stoul(id))));
		}
	// One node is free at first and the releases add up to eight, so between one and six of these
	// succeed, depending on timing; failed is therefore not checked after this round.
	for (int i = 0; i < 6; i++)
		mixed.push_back(reserve("1.1", param(24)));
	auto runs = round(mixed);
	// The releases lead mixed, so runs[i] answers released[i]. Their entries must leave kept
	// before the final comparison, since new reservations may have got their nodes.
	for (size_t i = 0; i < released.size(); i++) {
		EXPECT_TRUE(must_parse(runs[i].out).first("Released")) << runs[i].out;
		kept.erase(released[i]);
	}
	failed = 0;
	record(std::vector<Outcome>(runs.begin() + long(released.size()), runs.end()), failed);

	Elem inv = must_parse(sim(inventory_query(), env).out);
	auto held = holders(inv);
	std::map<std::string, std::set<std::string>> want;
	want["4"] = {"7"};
	for (const auto &[id, nodes] : kept)
		for (const std::string &n : nodes) {
			EXPECT_FALSE(want.count(n)) << "node " << n << " booked twice";
			want[n].insert(id);
		}
	// The clients' answers must match the simulator's own inventory both ways: a booking missing
	// there and a node still held after its release both make the maps differ.
	EXPECT_EQ(held, want);
	EXPECT_EQ(inv.all("Reservation").size(), kept.size() + 1);
}

} // namespace
} // namespace sim_test
