// Reservations through the library against basil-sim with a state: made,
// confirmed, seen in the report and the free node list, released, gone.
#include "basil.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Pairs the version a request is made with and the engine string written into the machine file, so
// that both sides of an exchange agree on the protocol.
struct Protocol {
	basil_version version;
	const char *engine;
};

const Protocol protocols[] = {
	{BV_1_0, "1.0.0"}, {BV_1_1, "1.1.0"}, {BV_1_2, "1.2.0"}, {BV_3_1, "3.1.0"},
};

// A machine of eight batch nodes of 16 processors, with a fresh state.
class Machine {
public:
	// The paths travel through the environment of the whole process, which forked children
	// inherit. So a Machine has to exist before the first request, and two must not be alive at
	// once.
	explicit Machine(const char *engine)
	{
		// mkdtemp writes the final name over the X's, so the template has to be a writable array.
		char templ[] = "/tmp/basil-rsvn-XXXXXX";
		dir_ = mkdtemp(templ);
		// The stream is a temporary: it is flushed and closed at the end of this statement, before
		// the path is published. Nodes 1 to 8 and the interactive node 9 give the totals 8 and 9
		// expected below.
		std::ofstream(dir_ + "/machine.json")
			<< "{\"engine\": \"" << engine << "\", \"mpp_host\": \"rsv\","
			<< " \"node_defaults\": {\"segments\": [{\"processors\": [{\"ordinal\": \"0-15\"}],"
			<< " \"memory\": [{\"page_count\": 1048576}]}]},"
			<< " \"nodes\": [{\"id\": \"1-8\"}, {\"id\": \"9\", \"role\": \"INTERACTIVE\"}]}";
		setenv("BASIL_SIM_MACHINE", (dir_ + "/machine.json").c_str(), 1);
		setenv("BASIL_SIM_STATE", (dir_ + "/state.db").c_str(), 1);
	}
	~Machine()
	{
		unsetenv("BASIL_SIM_MACHINE");
		unsetenv("BASIL_SIM_STATE");
		std::system(("rm -rf " + dir_).c_str());
	}

private:
	std::string dir_;
};

using Reservation = std::unique_ptr<basil_reservation, decltype(&free_reservation)>;

// Builds an unsent request for width PEs, at most 16 to a node: 32 take two nodes. The id starts
// as 0 and is filled in by a successful BM_reserve.
Reservation request(const char *user, const char *batch, int64_t width)
{
	Reservation r(new_reservation(0), free_reservation);
	EXPECT_EQ(basil_rsvn_set_owner(r.get(), user, batch, nullptr), 0);
	EXPECT_EQ(basil_rsvn_add_param(r.get(), new_rsvn_param(BNA_xt, width, 1, 16, nullptr)), 0);
	return r;
}

// The exchange only borrows the record. What a reserve stores in it, such as rsvn_id and
// rsvd_nodes, is there for the confirm and release that follow with the same record.
int run(basil_version version, basil_method method, basil_reservation *r)
{
	basil_exchange ex{};
	ex.version = version;
	ex.method = method;
	ex.mdata.rsvn = r;
	return basil_request(&ex);
}

std::string free_nodes(basil_version version)
{
	nodespec *ns = basil_free_batch_nodes(version);
	char *text = ns_to_text(ns);
	// A null text becomes an empty string, so "" stands for no free nodes. The copy is taken
	// before both the text and the list are freed.
	std::string result = text ? text : "";
	free(text);
	free_nodespec(ns);
	return result;
}

std::string status_report()
{
	std::string out;
	FILE *fp = popen(BASIL_BIN_DIR "/basil-status 2>/dev/null", "r");
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
		out.append(buf, n);
	pclose(fp);
	return out;
}

TEST(Reservations, LifecycleAtEveryVersion)
{
	for (const Protocol &p : protocols) {
		SCOPED_TRACE(basil_version_name[p.version]);
		// Made anew in each round, so every version starts from an empty state; it is removed at
		// the end of the round, after the reservation record declared below it.
		Machine machine(p.engine);
		ASSERT_EQ(free_nodes(p.version), "1-8");

		Reservation r = request("alice", "job.1", 32);
		ASSERT_EQ(run(p.version, BM_reserve, r.get()), 0);
		ASSERT_NE(r->rsvn_id, 0u);
		char *reserved = ns_to_text(r->rsvd_nodes);
		// Only protocol 3.1 names the nodes it reserved.
		EXPECT_STREQ(reserved, p.version == BV_3_1 ? "1-2" : nullptr);
		free(reserved);

		r->pagg_id = 0xfeedfacecafeULL;
		EXPECT_EQ(run(p.version, BM_confirm, r.get()), 0);
		EXPECT_EQ(free_nodes(p.version), "3-8");

		char line[128];
		// The newline and the padding tie the id to the start of a row: id 7 is looked for as a
		// newline, five spaces, "7" and a space, so digits elsewhere in the report do not match.
		snprintf(line, sizeof line, "\n%6u ", r->rsvn_id);
		std::string report = status_report();
		EXPECT_NE(report.find(line), std::string::npos) << report;
		// 32 PEs at 16 per node hold two of the eight batch nodes, leaving 6; the total of 9
		// counts the interactive node too.
		EXPECT_NE(report.find("avail/batch/total: 6/8/9\n"), std::string::npos) << report;
		// At 1.0 the batch id column is expected blank although the request carried "job.1".
		EXPECT_NE(report.find(p.version == BV_1_0 ? "batch:        alice" : "batch:job.1   alice"),
		          std::string::npos)
			<< report;

		EXPECT_EQ(run(p.version, BM_release, r.get()), 0);
		EXPECT_EQ(free_nodes(p.version), "1-8");
		report = status_report();
		EXPECT_EQ(report.find("ResId"), std::string::npos) << report;
		EXPECT_NE(report.find("avail/batch/total: 8/8/9\n"), std::string::npos) << report;
	}
}

TEST(Reservations, RefusedRequestsAreNegativeResults)
{
	Machine machine("3.1.0");
	// One PE more than the 8 * 16 = 128 the whole machine holds, so the refusal is permanent,
	// unlike the transient one of a machine that is merely full.
	Reservation r = request("bob", "", 8 * 16 + 1);
	basil_test::stderr_capture refused;
	EXPECT_EQ(run(BV_3_1, BM_reserve, r.get()), -BE_backend);
	EXPECT_EQ(refused.release(), std::string(program_invocation_short_name) + ": PERMANENT ALPS BACKEND error: insufficient resources: "
	                             "ReserveParam 1 asks for 129 PEs, the machine has room for 128\n");

	Reservation unknown(new_reservation(4242), free_reservation);
	basil_test::stderr_capture unknown_id;
	EXPECT_LT(run(BV_3_1, BM_release, unknown.get()), 0);
	EXPECT_EQ(unknown_id.release(), std::string(program_invocation_short_name) + ": PERMANENT ALPS BACKEND error: no reservation 4242\n");
}

// Processes reserving at once never share a node, the one request too many
// is refused, and releasing at once leaves nothing behind.
TEST(Reservations, ConcurrentClientsNeverShareANode)
{
	Machine machine("3.1.0");
	constexpr int clients = 8;
	int pipes[clients][2];
	for (int i = 0; i < clients; i++) {
		ASSERT_EQ(pipe(pipes[i]), 0);
		if (fork() == 0) {
			Reservation r = request("user", "", 16);
			uint32_t node = 0;
			// Node 0 is reported unless the reservation succeeded with exactly one node; a 0 then
			// breaks the comparison with nodes 1 to 8 in the parent.
			if (run(BV_3_1, BM_reserve, r.get()) == 0 && r->rsvd_nodes &&
			    r->rsvd_nodes->start == r->rsvd_nodes->end && !r->rsvd_nodes->next)
				node = r->rsvd_nodes->start;
			uint32_t report[2] = {r->rsvn_id, node};
			// _exit skips destructors: a normal return would run the child's copy of ~Machine and
			// delete the state directory the other processes still use.
			_exit(write(pipes[i][1], report, sizeof report) == sizeof report ? 0 : 1);
		}
		// With the parent's write end closed, a child that dies without reporting gives end of
		// file in the read below instead of blocking it forever.
		close(pipes[i][1]);
	}
	std::set<uint32_t> nodes, ids;
	for (int i = 0; i < clients; i++) {
		uint32_t report[2] = {};
		ASSERT_EQ(read(pipes[i][0], report, sizeof report), (ssize_t)sizeof report);
		close(pipes[i][0]);
		ids.insert(report[0]);
		nodes.insert(report[1]);
	}
	// Reaps all the reserving children, so that the later wait loop counts only the releasing
	// ones.
	while (wait(nullptr) > 0)
		;
	// Eight reports fill this set only if no two name the same node, as a duplicate would shrink
	// it.
	EXPECT_EQ(nodes, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(ids.size(), 8u);
	EXPECT_EQ(free_nodes(BV_3_1), "");

	Reservation extra = request("late", "", 16);
	basil_test::stderr_capture refused;
	EXPECT_EQ(run(BV_3_1, BM_reserve, extra.get()), -(BE_backend | BE_transient));
	EXPECT_EQ(refused.release(), std::string(program_invocation_short_name) + ": TRANSIENT ALPS BACKEND error: insufficient resources: "
	                             "ReserveParam 1 asks for 16 PEs, 0 are free\n");

	for (uint32_t id : ids) {
		if (fork() == 0) {
			// The id alone is enough to release: this record is new and shares nothing else with
			// the one that made the reservation.
			Reservation r(new_reservation(id), free_reservation);
			_exit(run(BV_3_1, BM_release, r.get()) == 0 ? 0 : 1);
		}
	}
	// A child killed by a signal counts as a failure just like one with a nonzero exit status.
	int status = 0, failures = 0;
	while (wait(&status) > 0)
		failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(failures, 0);
	EXPECT_EQ(free_nodes(BV_3_1), "1-8");

	basil_inventory *inv = basil_fetch_full_inventory(BV_3_1);
	ASSERT_NE(inv, nullptr);
	EXPECT_EQ(inv->f->rsvn_head, nullptr);
	free_inventory(inv);
}

// Tab, line feed and carriage return in a request's text reach the client
// as characters, not as the blanks an attribute value turns them into.
TEST(Reservations, WhiteSpaceInTextSurvivesTheRoundTrip)
{
	Machine machine("3.1.0");
	Reservation r = request("alice", "job\t1\n2\r3", 16);
	strcpy(r->account_name, "acct\tx");
	ASSERT_EQ(run(BV_3_1, BM_reserve, r.get()), 0);

	basil_inventory *inv = basil_fetch_full_inventory(BV_3_1);
	ASSERT_NE(inv, nullptr);
	// The record found belongs to the inventory, so it must not be used after free_inventory.
	const basil_rsvn *seen = basil_rsvn_by_id(inv, r->rsvn_id);
	ASSERT_NE(seen, nullptr);
	EXPECT_STREQ(seen->batch_id, "job\t1\n2\r3");
	EXPECT_STREQ(seen->account_name, "acct\tx");
	free_inventory(inv);
	EXPECT_EQ(run(BV_3_1, BM_release, r.get()), 0);
}

// One thread's share of ThreadsExchangeAtOnce: rounds of a full inventory,
// the ordering query and a reservation made, confirmed and released.  The
// result is the number of steps that went wrong.
int exchange_rounds(int rounds)
{
	int failures = 0;
	for (int i = 0; i < rounds; i++) {
		basil_inventory *inv = basil_fetch_full_inventory(BV_3_1);
		// The null test comes first and short-circuits the others; the whole line adds at most one
		// failure.
		failures += !inv || inv->nodes_total != 9 || basil_node_count(inv) != 9;
		free_inventory(inv);
		failures += strcmp(basil_order_clause(), "ORDER BY node_id\n") != 0;

		Reservation r = request("user", "", 16);
		failures += run(BV_3_1, BM_reserve, r.get()) != 0;
		failures += !r->rsvd_nodes || r->rsvd_nodes->start != r->rsvd_nodes->end;
		r->pagg_id = 1000 + uint64_t(i);
		failures += run(BV_3_1, BM_confirm, r.get()) != 0;
		failures += run(BV_3_1, BM_release, r.get()) != 0;
	}
	return failures;
}

// Exchanges in several threads of one process at once (run under
// ThreadSanitizer by scripts/tsan.sh): every one succeeds, eight threads
// never want more than the eight nodes, and nothing is left behind.
TEST(Reservations, ThreadsExchangeAtOnce)
{
	// The environment is set before any thread starts and cleared after all are joined, as setenv
	// must not run beside threads reading it.
	Machine machine("3.1.0");
	constexpr int threads = 8, rounds = 50;
	// Sized up front, so each thread writes its own element and no lock is needed.
	std::vector<int> failures(threads, 0);
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&failures, t] { failures[t] = exchange_rounds(rounds); });
	for (std::thread &th : pool)
		th.join();
	EXPECT_EQ(failures, std::vector<int>(threads, 0));
	EXPECT_EQ(free_nodes(BV_3_1), "1-8");
	// ECHILD means no child process exists at all; a result of 0 would mean one still running, and
	// a positive one a child that nobody had waited for.
	EXPECT_TRUE(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

} // namespace
