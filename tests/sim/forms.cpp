// basil-sim run as a process: the response forms: where each element sits at
// each protocol and engine, and what the description becomes.
#include "sim/sim_test.h"

namespace sim_test {
namespace {

TEST_F(SimTest, EngineQueryAnswersAtTheRequestProtocol)
{
	struct Row {
		const char *engine, *protocol, *support;
	} rows[] = {
		{"3.1.0", "1.0", "1.0,1.1,1.2,3.1"}, {"3.1.0", "1.1", "1.0,1.1,1.2,3.1"},
		{"1.3.0", "1.0", "1.0,1.1,1.2,3.1"}, {"1.2.0", "1.0", "1.0,1.1,1.2"},
		{"1.1.2", "1.1", "1.0,1.1"},         {"1.0.3", "1.0", "1.0"},
		{"3.1", "1.0", "1.0"},               {"", "1.0", "1.0"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.engine) + " at " + row.protocol);
		Outcome r = sim(engine_query(row.protocol), {machine(small_machine, row.engine)});
		ASSERT_EQ(r.status, 0) << r.err;
		Elem doc = must_parse(r.out);
		EXPECT_EQ(doc.name, "BasilResponse");
		EXPECT_EQ(doc.at("protocol"), row.protocol);
		const Elem *rd = doc.first("ResponseData");
		ASSERT_TRUE(rd);
		EXPECT_EQ(rd->at("status"), "SUCCESS");
		EXPECT_EQ(rd->at("method"), "QUERY");
		const Elem *eng = doc.first("Engine");
		ASSERT_TRUE(eng);
		EXPECT_EQ(eng->depth, 2u);
		EXPECT_EQ(eng->at("name"), "ALPS");
		// The version comes back exactly as the description gives it, so the rows "3.1" and ""
		// expect those very texts even though their support list falls back to 1.0.
		EXPECT_EQ(eng->at("version"), row.engine);
		EXPECT_EQ(eng->at("basil_support"), row.support);
	}
}

// Two inputs pick the form. A request at protocol 1.0 gets the 1.0 form from new and old engines
// alike; at 1.1 the engine decides, so 3.1.0 and 1.3.0 give the 3.1 form, 1.2.0 the 1.2 form and
// 1.1.0 the 1.1 form.
TEST_F(SimTest, InventoryTakesTheFormOfProtocolAndEngine)
{
	struct Row {
		const char *engine, *protocol, *form;
	} rows[] = {
		{"3.1.0", "1.0", "1.0"}, {"3.1.0", "1.1", "3.1"}, {"1.3.0", "1.1", "3.1"},
		{"1.2.0", "1.1", "1.2"}, {"1.2.0", "1.0", "1.0"}, {"1.1.0", "1.1", "1.1"},
		{"1.1", "1.1", "1.1"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.engine) + " at " + row.protocol);
		std::string m = machine(small_machine, row.engine);
		Outcome r = sim(inventory_query(row.protocol), {m});
		ASSERT_EQ(r.status, 0) << r.err;
		Elem doc = must_parse(r.out);
		// The attribute follows the request, not the form: engine 3.1.0 asked at 1.1 writes a 3.1
		// inventory that still says protocol 1.1.
		EXPECT_EQ(doc.at("protocol"), row.protocol);
		// Filled by check_shape with the element names it meets. The lookups below need it,
		// because a document that merely lacks an element could still have a valid shape.
		std::set<std::string> seen;
		check_shape(doc, schema(row.form), seen);
		for (const char *e : {"Node", "Processor", "ProcessorAllocation", "Memory",
				      "MemoryAllocation", "Label", "Reservation"})
			EXPECT_TRUE(seen.count(e)) << "no " << e;
		// The 1.0 form has no Segment, Application or Command, so for that form the same lookup
		// must find nothing; in the later forms it must find them.
		bool segs = std::string(row.form) != "1.0";
		for (const char *e : {"Segment", "Application", "Command"})
			EXPECT_EQ(seen.count(e) == 1, segs) << e;
		EXPECT_EQ(doc.all("Node").size(), 24u);
		// Rendering without a request gives the same document.
		Outcome direct = sim("", {m}, {"--render-inventory", row.form});
		// The switch takes the form, not the protocol: the row for engine 3.1.0 at 1.1 passes
		// "3.1" here. Comparing whole outputs then also covers the protocol attribute.
		ASSERT_EQ(direct.status, 0) << direct.err;
		EXPECT_EQ(direct.out, r.out);
	}
}

// A refusal is an ordinary answer: the process ends with status 0 and the failure is in the
// document. That document carries the protocol asked for, 1.1, even though the engine does not
// speak it, and its message names the engine version so that a reader sees why.
TEST_F(SimTest, EngineSpeakingOnly10RefusesA11Inventory)
{
	Outcome r = sim(inventory_query("1.1"), {machine(small_machine, "1.0.3")});
	EXPECT_EQ(r.status, 0);
	auto f = failure_of(r.out);
	ASSERT_TRUE(f) << r.out;
	EXPECT_EQ(f->source, "SYNTAX");
	EXPECT_EQ(f->cls, "PERMANENT");
	EXPECT_NE(f->message.find("1.0.3"), std::string::npos) << f->message;
	EXPECT_EQ(must_parse(r.out).at("protocol"), "1.1");
}

// Follows one description through defaults, id lists, name templates, attribute overrides and
// reservations. The values "a&b", "l<1>" and the quotes in the names also check escaping, since
// they must come back unchanged after the XML is parsed.
TEST_F(SimTest, DescriptionBecomesNodesAndAllocations)
{
	std::string m = machine(R"({
	  "mpp_host": "a&b", "timestamp": 77,
	  "inventory_attributes": {"extra": "x"},
	  "node_defaults": {"role": "INTERACTIVE",
	    "segments": [{"processors": [{"ordinal": "0-1"}], "memory": [{"page_count": 8}]},
	                 {"processors": [{"ordinal": 2, "architecture": "cray_x2", "clock_mhz": "fast"}],
	                  "memory": [{"page_count": 8}, {"type": "HUGEPAGE", "page_count": 2}],
	                  "labels": [{"name": "l<1>", "type": "SOFT", "disposition": "REPEL"}]}]},
	  "nodes": [
	    {"id": "10-11,14", "name": "c{id:3}-\"q\""},
	    {"id": 20, "role": "BATCH", "state": "up", "router_id": "r{id}",
	     "attributes": {"node_id": "abc", "name": null, "color": 5}}
	  ],
	  "reservations": [
	    {"id": 3, "user_name": "u", "nodes": "10,14", "page_count": 5},
	    {"id": "x3", "user_name": "v", "nodes": "11", "processors": false, "page_count": "0"},
	    {"id": 4, "user_name": "w", "nodes": "20"}
	  ]})");
	Outcome r = sim(inventory_query("1.1"), {m});
	ASSERT_EQ(r.status, 0) << r.err;
	Elem doc = must_parse(r.out);
	const Elem *inv = doc.first("Inventory");
	ASSERT_TRUE(inv);
	EXPECT_EQ(inv->at("mpp_host"), "a&b");
	EXPECT_EQ(inv->at("timestamp"), "77");
	EXPECT_EQ(inv->at("extra"), "x");
	auto nodes = doc.all("Node");
	ASSERT_EQ(nodes.size(), 4u);
	// The list "10-11,14" expands to three nodes, and {id:3} pads the id to three digits, so 10
	// becomes c010. Their router_id is not given; the expected defaults fit the id divided by 4
	// and rounded down, 14 giving 3. The last node shows "attributes" winning: node_id becomes
	// abc, and the null removes name, for which at() returns a "<missing name>" text. Its state
	// "up" is kept in lower case.
	struct Want {
		const char *id, *name, *role, *state, *router;
	} want[] = {
		{"10", "c010-\"q\"", "INTERACTIVE", "UP", "2"},
		{"11", "c011-\"q\"", "INTERACTIVE", "UP", "2"},
		{"14", "c014-\"q\"", "INTERACTIVE", "UP", "3"},
		{"abc", "<missing name>", "BATCH", "up", "r20"},
	};
	for (size_t i = 0; i < 4; i++) {
		SCOPED_TRACE(want[i].id);
		EXPECT_EQ(nodes[i]->at("node_id"), want[i].id);
		EXPECT_EQ(nodes[i]->at("name"), want[i].name);
		EXPECT_EQ(nodes[i]->at("role"), want[i].role);
		EXPECT_EQ(nodes[i]->at("state"), want[i].state);
		EXPECT_EQ(nodes[i]->at("router_id"), want[i].router);
	}
	EXPECT_EQ(nodes[3]->at("color"), "5");
	// Segment defaults apply to a node that has no segments of its own. The ordinal "0-1" expands
	// to two processors and the second segment adds ordinal 2, which makes three.
	auto procs = nodes[0]->all("Processor");
	ASSERT_EQ(procs.size(), 3u);
	EXPECT_EQ(procs[2]->at("ordinal"), "2");
	EXPECT_EQ(procs[2]->at("architecture"), "cray_x2");
	EXPECT_EQ(procs[2]->at("clock_mhz"), "fast");
	EXPECT_EQ(nodes[0]->first("Label")->at("name"), "l<1>");

	// Which reservation holds what, node by node: processors, then the
	// memory allocations of the first memory of each segment.
	auto held = [](const Elem *n) {
		std::string s;
		for (const Elem *p : n->all("ProcessorAllocation"))
			s += "p" + p->at("reservation_id") + " ";
		for (const Elem *m : n->all("MemoryAllocation"))
			s += "m" + m->at("reservation_id") + ":" + m->at("page_count") + " ";
		return s;
	};
	// Reservation 3 holds nodes 10 and 14: three processors, and 5 pages in each of the two
	// segments.
	EXPECT_EQ(held(nodes[0]), "p3 p3 p3 m3:5 m3:5 ");
	// Reservation x3 sets processors to false, so it has no processor entries, but its page_count
	// "0" is still written out as an allocation of zero pages.
	EXPECT_EQ(held(nodes[1]), "mx3:0 mx3:0 ");
	EXPECT_EQ(held(nodes[2]), "p3 p3 p3 m3:5 m3:5 ");
	// Reservation 4 finds this node by its description id 20, although the node_id attribute now
	// reads abc. Without a page_count it holds processors and no memory.
	EXPECT_EQ(held(nodes[3]), "p4 p4 p4 ");
	// The second segment has two memories, yet it too gets a single allocation, so the pages are
	// not repeated for the HUGEPAGE entry.
	for (const Elem *seg : nodes[0]->all("Segment"))
		EXPECT_EQ(seg->all("MemoryAllocation").size(), 1u);
}

// The expected value is computed from the same clock the program reads, so rows with "now",
// "today" or "day" hold whenever the test runs. For example "day-2+20:05" is midnight minus 172800
// plus 72300 seconds, which is 100500 seconds before today's midnight.
TEST_F(SimTest, TimesAreEpochOrRelativeToTheRun)
{
	struct Row {
		const char *expr;
		// Both arguments are epoch seconds; midnight is that of the UTC day holding now.
		std::function<int64_t(int64_t now, int64_t midnight)> want;
	} rows[] = {
		{"1234", [](int64_t, int64_t) { return 1234; }},
		{"-5", [](int64_t, int64_t) { return -5; }},
		{"now", [](int64_t n, int64_t) { return n; }},
		{"now-3600", [](int64_t n, int64_t) { return n - 3600; }},
		{"now+60", [](int64_t n, int64_t) { return n + 60; }},
		{"today", [](int64_t, int64_t d) { return d; }},
		{"today+08:05", [](int64_t, int64_t d) { return d + 8 * 3600 + 5 * 60; }},
		{"today+23:59:59", [](int64_t, int64_t d) { return d + 86399; }},
		{"day-2+20:05", [](int64_t, int64_t d) { return d - 2 * 86400 + 20 * 3600 + 300; }},
		{"day-1", [](int64_t, int64_t d) { return d - 86400; }},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.expr);
		std::string m = machine(std::string(R"({"timestamp": ")") + row.expr + R"(", "nodes": []})");
		// The clock may tick while the program runs, so its "now" is known just to lie between
		// these two readings. The loop below accepts a match with any second in that span.
		int64_t before = time(nullptr);
		Outcome r = sim("", {m}, {"--render-inventory", "3.1"});
		int64_t after = time(nullptr);
		ASSERT_EQ(r.status, 0) << r.err;
		int64_t got = std::stoll(must_parse(r.out).first("Inventory")->at("timestamp"));
		bool ok = false;
		// Taking t % 86400 off gives UTC midnight: 1700000000 leaves a remainder of 80000, so the
		// day began at 1699920000. Deriving midnight from each t keeps a run that crosses midnight
		// correct.
		for (int64_t t = before; t <= after; t++)
			ok |= got == row.want(t, t - t % 86400);
		EXPECT_TRUE(ok) << got;
	}
	// Near misses of the accepted forms: hours need two digits, minutes end at 59, and neither a
	// sign without a number nor trailing text is tolerated.
	for (const char *bad : {"tomorrow", "today+8:05", "today+08:60", "today+08:05:7", "now-",
				"now*2", "day-x+01:00", "day-1+", "12abc", "1.5"}) {
		SCOPED_TRACE(bad);
		std::string m = machine(std::string(R"({"timestamp": ")") + bad + R"("})");
		Outcome r = sim("", {m}, {"--render-inventory", "3.1"});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("timestamp: invalid time '" + std::string(bad) + "'"),
			  std::string::npos)
			<< r.err;
		// Nothing may reach standard output before the fault is found, or a caller could take a
		// partial inventory for an answer.
		EXPECT_EQ(r.out, "");
	}
}

// Faults that are refused even without --strict. Paths index lists from 0, so nodes[0] is the
// first entry. Misspelled keys are errors rather than ignored, and limits are tried just past the
// edge: "0-1000000" names 1000001 nodes, one more than allowed.
TEST_F(SimTest, FaultyDescriptionIsReportedByPath)
{
	struct Row {
		const char *json, *message;
	} rows[] = {
		{"{", "parse error"},
		{"[]", "top level: expected an object"},
		{R"({"engin": "3.1.0"})", "top level: unknown key 'engin'"},
		{R"({"nodes": [{"id": 1, "stat": "UP"}]})", "nodes[0]: unknown key 'stat'"},
		{R"({"nodes": [{"id": "1-"}]})", "nodes[0].id: invalid id list '1-'"},
		{R"({"nodes": [{"id": "5-3"}]})", "nodes[0].id: invalid id list '5-3'"},
		{R"({"nodes": [{}]})", "nodes[0]: missing \"id\""},
		{R"({"nodes": [{"id": "1-5"}, {"id": 3}]})", "node 3 is listed twice"},
		{R"({"nodes": [{"id": "0-1000000"}]})", "more than 1000000 nodes"},
		{R"({"nodes": {"id": 1}})", "nodes: expected a list"},
		{R"({"nodes": [{"id": 1, "segments": [{"processors": [{"ordinal": 0, "clock": 1}]}]}]})",
		 "nodes[0].segments[0].processors[0]: unknown key 'clock'"},
		{R"({"nodes": [{"id": 1, "segments": [{"memory": [{"type": "OS"}]}]}]})",
		 "nodes[0].segments[0].memory[0]: missing \"page_count\""},
		{R"({"nodes": [{"id": 1, "name": 1.5}]})", "nodes[0].name: expected a string or an integer"},
		{R"({"nodes": [{"id": 1, "attributes": {"a": [1]}}]})",
		 "nodes[0].attributes.a: expected a string or an integer"},
		{R"({"node_defaults": {"id": 3}})", "node_defaults: unknown key 'id'"},
		{R"({"reservations": [{"id": 1}]})", "reservations[0]: missing \"user_name\""},
		{R"({"nodes": [{"id": 1}], "reservations": [{"id": 1, "user_name": "u", "nodes": "1-2"}]})",
		 "reservations[0].nodes: node 2 is not in the machine"},
		{R"({"nodes": [{"id": 1}], "reservations": [{"id": 1, "user_name": "u", "nodes": 1},
		     {"id": 2, "user_name": "v", "nodes": 1}]})",
		 "reservations[1].nodes: node 1 is already held by reservation '1'"},
		{R"({"reservations": [{"id": 1, "user_name": "u", "processors": "no"}]})",
		 "reservations[0].processors: expected true or false"},
		{R"({"reservations": [{"id": 1, "user_name": "u", "applications": [{"apid": 1,
		     "commands": [{"width": 1}]}]}]})",
		 "reservations[0].applications[0].commands[0]: missing \"cmd\""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.json);
		std::string m = machine(row.json);
		// machine() returns a NAME=path setting; the part after the first "=" is the file name
		// that the message must show.
		std::string file = m.substr(m.find('=') + 1);
		Outcome r = sim("", {m}, {"--render-inventory", "3.1"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		// rfind with position 0 can match at the start alone, so this is a prefix test. The row's
		// message is searched for anywhere after it, which leaves room for details such as those
		// of a parse error.
		EXPECT_EQ(r.err.rfind("basil-sim: " + file + ": ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
	}
}

// Each description is run twice: without --strict the odd value must reach the inventory
// unchanged, with it the same file must be refused. Two rows are about repetition. Reservation ids
// 7 and "07" count as the same id, and of two equal keys in one object the later one wins when
// loose.
TEST_F(SimTest, StrictRefusesWhatALooseDescriptionPassesOn)
{
	struct Row {
		const char *json;
		const char *message; // how --strict's message begins
		// Without --strict the text passes on:
		const char *passed; // as it reaches the 3.1 inventory
	} rows[] = {
		{R"({"nodes": [{"id": 1, "state": "up"}]})",
		 "nodes[0].state: unknown value 'up' (expected UP, DOWN, UNAVAILABLE, ROUTING, SUSPECT,"
		 " ADMIN)",
		 "state=\"up\""},
		{R"({"node_defaults": {"role": "LOGIN"}, "nodes": [{"id": 1}]})",
		 "node_defaults.role: unknown value 'LOGIN' (expected INTERACTIVE, BATCH)",
		 "role=\"LOGIN\""},
		{R"({"nodes": [{"id": 1, "architecture": 7}]})",
		 "nodes[0].architecture: unknown value '7' (expected XT, X2)", "architecture=\"7\""},
		{R"({"nodes": [{"id": 1, "segments": [{"processors": [{"architecture": "arm"}],
		     "memory": [{"page_count": 1}], "labels": [{"name": "l"}]}]}]})",
		 "nodes[0].segments[0].processors[0].architecture: unknown value 'arm'",
		 "architecture=\"arm\""},
		{R"({"nodes": [{"id": 1, "segments": [{"memory": [{"type": "DISK", "page_count": 1}]}]}]})",
		 "nodes[0].segments[0].memory[0].type: unknown value 'DISK'", "type=\"DISK\""},
		{R"({"nodes": [{"id": 1, "segments": [{"labels": [{"name": "l", "disposition": "MAYBE"}]}]}]})",
		 "nodes[0].segments[0].labels[0].disposition: unknown value 'MAYBE'",
		 "disposition=\"MAYBE\""},
		{R"({"reservations": [{"id": 1, "user_name": "u", "reservation_mode": "PRIVATE"}]})",
		 "reservations[0].reservation_mode: unknown value 'PRIVATE'",
		 "reservation_mode=\"PRIVATE\""},
		{R"({"reservations": [{"id": 1, "user_name": "u", "gpc_mode": "UNKNOWN"}]})",
		 "reservations[0].gpc_mode: unknown value 'UNKNOWN' (expected NONE, PROCESSOR, LOCAL,"
		 " GLOBAL)",
		 "gpc_mode=\"UNKNOWN\""},
		{R"({"reservations": [{"id": 1, "user_name": "u", "applications": [{"apid": 1,
		     "commands": [{"cmd": "x", "architecture": "XE"}]}]}]})",
		 "reservations[0].applications[0].commands[0].architecture: unknown value 'XE'",
		 "architecture=\"XE\""},
		{R"({"reservations": [{"id": 7, "user_name": "u"}, {"id": "07", "user_name": "v"}]})",
		 "reservations[1].id: reservation id '07' is given twice", "reservation_id=\"07\""},
		{R"({"mpp_host": "a", "mpp_host": "b"})", "top level: duplicate key 'mpp_host'",
		 "mpp_host=\"b\""},
		{R"({"nodes": [{"id": 1}, {"id": 2, "segments": [{}, {"ordinal": 1, "ordinal": 2}]}]})",
		 "nodes[1].segments[1]: duplicate key 'ordinal'", "<Segment ordinal=\"2\""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.json);
		std::string m = machine(row.json);
		std::string file = m.substr(m.find('=') + 1);
		Outcome loose = sim("", {m}, {"--render-inventory", "3.1"});
		EXPECT_EQ(loose.status, 0) << loose.err;
		EXPECT_NE(loose.out.find(row.passed), std::string::npos) << loose.out;
		Outcome strict = sim("", {m}, {"--strict", "--render-inventory", "3.1"});
		EXPECT_EQ(strict.status, 1);
		EXPECT_EQ(strict.out, "");
		// Here the row's message must follow the file name directly, so a path reported wrongly
		// fails even if the rest of the text matches.
		EXPECT_EQ(strict.err.rfind("basil-sim: " + file + ": " + row.message, 0), 0u)
			<< strict.err;
	}

	// The demo machine and a generated one are strict; the variable does
	// what the switch does, also when a request is answered.
	EXPECT_EQ(sim("", {}, {"--strict", "-Q"}).status, 0);
	// The generated description is written to a file and read back under --strict, so the
	// generator may not write a value or key that strict reading refuses.
	Outcome gen = sim("", {}, {"--generate", "500"});
	EXPECT_EQ(sim("", {"BASIL_SIM_MACHINE=" + file("gen.json", gen.out)}, {"--strict", "-Q"}).status,
		  0);
	// When a request is being answered the fault goes to standard output as a SYSTEM failure
	// document, unlike --render-inventory, which leaves the output empty. The status is 1 in both
	// cases.
	Outcome r = sim(engine_query(), {machine(rows[0].json), "BASIL_SIM_STRICT=1"});
	EXPECT_EQ(r.status, 1);
	auto f = failure_of(r.out);
	ASSERT_TRUE(f) << r.out;
	EXPECT_EQ(f->source, "SYSTEM");
	EXPECT_NE(f->message.find("nodes[0].state: unknown value 'up'"), std::string::npos);
}

// A wrong setting must be visible to both sides: as text on standard error and as a SYSTEM failure
// in the document the client's caller reads. Numbers are tried just outside their range, such as
// 256 for an exit status, and a valid BASIL_SIM_FAIL_METHOD is refused when no BASIL_SIM_FAIL goes
// with it.
TEST_F(SimTest, ConfigurationFaultsAnswerASystemFailure)
{
	struct Row {
		Env env;
		std::string message;
	} rows[] = {
		{{"BASIL_SIM_MACHINE=/nonexistent/m.json"}, "can not open machine description"},
		{{"BASIL_SIM_EXIT=256"}, "BASIL_SIM_EXIT must be a number from 0 to 255, not '256'"},
		{{"BASIL_SIM_SIGNAL=0"}, "BASIL_SIM_SIGNAL must be a number from 1 to 64"},
		{{"BASIL_SIM_TRUNCATE=-1"}, "BASIL_SIM_TRUNCATE must be a number"},
		{{"BASIL_SIM_SILENT=yes"}, "BASIL_SIM_SILENT must be 0 or 1, not 'yes'"},
		{{"BASIL_SIM_FAIL=BACKEND"}, "BASIL_SIM_FAIL must read SOURCE:CLASS:message"},
		{{"BASIL_SIM_FAIL_METHOD=QUERY"}, "BASIL_SIM_FAIL_METHOD must be ENGINE"},
		{{"BASIL_SIM_FAIL_METHOD=ENGINE"},
		 "BASIL_SIM_FAIL_METHOD 'ENGINE' is set without BASIL_SIM_FAIL"},
		{{"BASIL_SIM_MACHINE=" + dir_},
		 "can not read machine description '" + dir_ + "': is a directory"},
		{{"BASIL_SIM_STRICT=yes"}, "BASIL_SIM_STRICT must be 0 or 1, not 'yes'"},
		{{"BASIL_SIM_HANG=-1"}, "BASIL_SIM_HANG must be a number from 0 to 31536000"},
		{{"BASIL_SIM_RESPONSE_ENGINE=/nonexistent/r.xml"},
		 "can not open BASIL_SIM_RESPONSE_ENGINE file '/nonexistent/r.xml'"},
		{{"BASIL_SIM_STATE=/nonexistent/dir/state.db"}, "state database '/nonexistent/dir/state.db'"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.message);
		// The choice looks for STATE in the row's first setting, so that setting must be the one
		// under test. The state database row sends an inventory request; the others ask for the
		// engine.
		Outcome r = sim(row.env[0].find("STATE") != std::string::npos ? inventory_query()
									 : engine_query(),
			    row.env);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
		auto f = failure_of(r.out);
		ASSERT_TRUE(f) << r.out;
		EXPECT_EQ(f->source, "SYSTEM");
		EXPECT_NE(f->message.find(row.message), std::string::npos) << f->message;
	}
}

} // namespace
} // namespace sim_test
