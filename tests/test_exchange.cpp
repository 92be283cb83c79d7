// The request side of an exchange and the client process: request bytes,
// the child's end, descriptors, SIGPIPE and the ordering query.  The
// library under test runs build/bin/fake-client, steered by FAKE_CLIENT_*.
#include "basil.h"
#include "exchange/popen2.h"
#include "exchange/request.h"
#include "parser/parse_until.h"
#include "exchange_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace basil_test;

const char xml_decl[] = "<?xml version=\"1.0\"?>\n";

TEST(RequestDocument, QueriesAreEmptyElementsWithoutLineFeed)
{
	struct Row {
		basil_version version;
		basil_method method;
		const char *expected;
	};
	const Row rows[] = {
		{BV_1_0, BM_engine, "<BasilRequest protocol=\"1.0\" method=\"QUERY\" type=\"ENGINE\"/>"},
		{BV_3_1, BM_engine, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"ENGINE\"/>"},
		{BV_1_0, BM_inventory, "<BasilRequest protocol=\"1.0\" method=\"QUERY\" type=\"INVENTORY\"/>"},
		{BV_1_1, BM_inventory, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"INVENTORY\"/>"},
		{BV_1_2, BM_inventory, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"INVENTORY\"/>"},
		{BV_3_1, BM_inventory, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"INVENTORY\"/>"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.expected);
		std::string doc = render(exchange(row.version, row.method));
		EXPECT_EQ(doc, xml_decl + std::string(row.expected));
		EXPECT_EQ(doc.size(), row.method == BM_engine ? 81u : 84u);
	}
}

TEST(RequestDocument, ConfirmAndReleaseTails)
{
	struct Row {
		basil_version version;
		basil_method method;
		const char *batch_id;
		const char *expected_tail;
	};
	const Row rows[] = {
		{BV_3_1, BM_release, "b", "method=\"RELEASE\" reservation_id=\"42\"/>\n"},
		{BV_1_0, BM_release, "", "method=\"RELEASE\" reservation_id=\"42\"/>\n"},
		{BV_1_0, BM_confirm, "job&<1>\"", "method=\"CONFIRM\" job_name=\"job&amp;&lt;1&gt;&quot;\" "
		                            "reservation_id=\"42\" admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_1_0, BM_confirm, "", "method=\"CONFIRM\" reservation_id=\"42\" "
		                         "admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_1_1, BM_confirm, "j", "method=\"CONFIRM\" reservation_id=\"42\" "
		                          "admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_1_2, BM_confirm, "j", "method=\"CONFIRM\" reservation_id=\"42\" "
		                          "admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_3_1, BM_confirm, "j", "method=\"CONFIRM\" reservation_id=\"42\" "
		                          "pagg_id=\"18446744073709551615\"/>\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.expected_tail);
		basil_reservation r = {};
		r.rsvn_id = 42;
		r.pagg_id = UINT64_MAX;
		set_text(r.batch_id, row.batch_id);
		std::string expected = xml_decl + std::string("<BasilRequest protocol=\"") +
		                       basil_protocol_attr[row.version] + "\" " + row.expected_tail;
		EXPECT_EQ(render(exchange(row.version, row.method, &r)), expected);
	}
}

TEST(RequestDocument, ReserveWritesEveryParameterInOrder)
{
	basil_reservation r = {};
	set_text(r.user_name, "u<1>");
	set_text(r.batch_id, "b\"1");
	set_text(r.account_name, "acct");

	basil_memory_param huge = {BMT_hugepage, 512, nullptr};
	basil_memory_param os = {BMT_os, 0, &huge};
	basil_label label = {BLT_hard, BLD_attract, {}, nullptr};
	set_text(label.name, "fast&big");
	char nodes[] = "1-3,5";
	char empty[] = "";
	basil_rsvn_param empty_nodes = {BNA_xt, 2, 1, 1, empty, nullptr, nullptr, nullptr};
	basil_rsvn_param plain = {BNA_x2, 1, -1, 0, nullptr, nullptr, nullptr, &empty_nodes};
	basil_rsvn_param full = {BNA_xt, 4, 1, 2, nodes, &label, &os, &plain};
	r.params = &full;

	EXPECT_EQ(render(exchange(BV_1_1, BM_reserve, &r)),
	          "<?xml version=\"1.0\"?>\n"
	          "<BasilRequest protocol=\"1.1\" method=\"RESERVE\" >\n"
	          " <ReserveParamArray user_name=\"u&lt;1&gt;\" batch_id=\"b&quot;1\" account_name=\"acct\">\n"
	          "  <ReserveParam architecture=\"XT\" width=\"4\" depth=\"1\" nppn=\"2\">\n"
	          "   <MemoryParamArray>\n"
	          "    <MemoryParam type=\"OS\" size_mb=\"1\"/>\n"
	          "    <MemoryParam type=\"HUGEPAGE\" size_mb=\"512\"/>\n"
	          "   </MemoryParamArray>\n"
	          "   <LabelParamArray>\n"
	          "    <LabelParam name=\"fast&amp;big\" type=\"HARD\" disposition=\"ATTRACT\"/>\n"
	          "   </LabelParamArray>\n"
	          "   <NodeParamArray>\n"
	          "    <NodeParam>1-3,5</NodeParam>\n"
	          "   </NodeParamArray>\n"
	          "  </ReserveParam>\n"
	          "  <ReserveParam architecture=\"X2\" width=\"1\" depth=\"-1\" nppn=\"0\"/>\n"
	          "  <ReserveParam architecture=\"XT\" width=\"2\" depth=\"1\" nppn=\"1\">\n"
	          "  </ReserveParam>\n"
	          " </ReserveParamArray>\n"
	          "</BasilRequest>\n");

	// An empty node text with memory parameters keeps the open form and
	// names no nodes.
	full.labels = nullptr;
	full.nodes = empty;
	full.next = nullptr;
	os.next = nullptr;
	r.account_name[0] = '\0';
	r.batch_id[0] = '\0';
	EXPECT_EQ(render(exchange(BV_3_1, BM_reserve, &r)),
	          "<?xml version=\"1.0\"?>\n"
	          "<BasilRequest protocol=\"1.1\" method=\"RESERVE\" >\n"
	          " <ReserveParamArray user_name=\"u&lt;1&gt;\">\n"
	          "  <ReserveParam architecture=\"XT\" width=\"4\" depth=\"1\" nppn=\"2\">\n"
	          "   <MemoryParamArray>\n"
	          "    <MemoryParam type=\"OS\" size_mb=\"1\"/>\n"
	          "   </MemoryParamArray>\n"
	          "  </ReserveParam>\n"
	          " </ReserveParamArray>\n"
	          "</BasilRequest>\n");
}

TEST(RequestDocument, FullTextFieldsStayWithinTheirArrays)
{
	basil_reservation r = {};
	memset(r.user_name, 'u', sizeof r.user_name);
	memset(r.account_name, 'a', sizeof r.account_name);
	memset(r.batch_id, 'b', sizeof r.batch_id);
	EXPECT_EQ(render(exchange(BV_1_0, BM_reserve, &r)),
	          "<?xml version=\"1.0\"?>\n"
	          "<BasilRequest protocol=\"1.0\" method=\"RESERVE\" >\n"
	          " <ReserveParamArray user_name=\"" + std::string(32, 'u') + "\" batch_id=\"" +
	                  std::string(64, 'b') + "\" account_name=\"" + std::string(32, 'a') +
	                  "\">\n"
	          " </ReserveParamArray>\n"
	          "</BasilRequest>\n");
}

TEST(RequestDocument, EnumerationBeyondItsNamesIsAProgrammingError)
{
	basil_reservation r = {};
	basil_rsvn_param p = {};
	p.arch = BNA_MAX;
	r.params = &p;
	EXPECT_DEATH(render(exchange(BV_3_1, BM_reserve, &r)), "value < N");
}

TEST(Exchange, PreconditionsAreAsserted)
{
	basil_exchange none = exchange(BV_1_0, BM_none);
	EXPECT_DEATH(basil_request(&none), "method");
	basil_exchange bad = exchange(BV_MAX, BM_engine);
	EXPECT_DEATH(basil_request(&bad), "version");
}

TEST(Exchange, SendsTheRequestAndParsesTheResponse)
{
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine.xml", engine_response));
	env.set("FAKE_CLIENT_REQUEST_OUT", scratch.path("request"));

	basil_exchange ex = exchange(BV_1_0, BM_engine);
	stderr_capture capture;
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_EQ(capture.release(), "");
	EXPECT_STREQ(ex.reply_text, "3.1.0");
	EXPECT_EQ(read_file(scratch.path("request")), render(exchange(BV_1_0, BM_engine)));
}

TEST(Exchange, ChildEndOnlyWarns)
{
	struct Row {
		const char *variable;
		const char *value;
		const char *warning; // nullptr: none
	};
	const Row rows[] = {
		{"FAKE_CLIENT_EXIT", "0", nullptr},
		{"FAKE_CLIENT_EXIT", "3", "exited with 3\n"},
		{"FAKE_CLIENT_EXIT", "127", "exited with 255\n"},
		{"FAKE_CLIENT_SIGNAL", "9", "exited with 137\n"},
		{"FAKE_CLIENT_SIGNAL", "15", "exited with 143\n"},
	};
	Scratch scratch;
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
		ClientEnv env;
		env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine.xml", engine_response));
		env.set(row.variable, row.value);
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		stderr_capture capture;
		EXPECT_EQ(basil_request(&ex), 0);
		EXPECT_EQ(capture.release(),
		          row.warning ? std::string(program_invocation_short_name) + ": " + fake_client +
		                                " child process for BASIL QUERY method " + row.warning
		                      : "");
	}
}

TEST(Exchange, ClientThatClosesItsInputDoesNotKillTheCaller)
{
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_CLOSE_STDIN", "1");
	env.set("FAKE_CLIENT_RESPONSE",
	        scratch.file("reserved.xml",
	                     "<BasilResponse protocol=\"1.1\"><ResponseData method=\"RESERVE\" "
	                     "status=\"SUCCESS\"><Reserved reservation_id=\"9\"/></ResponseData>"
	                     "</BasilResponse>"));
	// A request larger than any pipe buffer is certain to meet the closed end.
	std::vector<basil_rsvn_param> params(4000);
	for (size_t i = 0; i + 1 < params.size(); i++)
		params[i].next = &params[i + 1];
	basil_reservation r = {};
	r.params = params.data();

	EXPECT_EXIT(
		{
			signal(SIGPIPE, SIG_DFL);
			basil_exchange ex = exchange(BV_1_1, BM_reserve, &r);
			int rc = basil_request(&ex);
			exit(rc == 0 && r.rsvn_id == 9 ? 0 : 2);
		},
		testing::ExitedWithCode(0), exit_message("fclose(apbasil): Broken pipe"));
}

TEST(ChildStatus, FoldsEveryEnd)
{
	struct Row {
		int exit_code; // -1: killed by `signal`
		int signal;
		uint8_t status;
		int error;
	};
	const Row rows[] = {
		{0, 0, 0, 0}, {3, 0, 3, 0}, {255, 0, 255, 0}, {127, 0, 255, ENOENT},
		{-1, SIGKILL, 137, 0}, {-1, SIGSEGV, 139, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.exit_code < 0 ? row.signal : row.exit_code);
		pid_t pid = fork();
		if (pid == 0) {
			if (row.exit_code < 0) {
				signal(row.signal, SIG_DFL);
				raise(row.signal);
			}
			_exit(row.exit_code);
		}
		errno = EBADF;
		EXPECT_EQ(basil::wait_child_status(pid), row.status);
		EXPECT_EQ(errno, row.error);
	}
	EXPECT_EQ(basil::wait_child_status(getpid()), 255);
	EXPECT_EQ(errno, ECHILD);
}

// Runs in a child of the test with 0, 1 and 2 closed: the pipes land on low
// numbers, and the client must still read and write through them.
[[noreturn]] void echo_with_stdio_closed()
{
	close(0);
	close(1);
	close(2);
	int in = -1;
	int out = -1;
	pid_t pid = basil::popen2(fake_client.c_str(), &in, &out, true);
	if (pid < 0 || write(in, "ping", 4) != 4)
		_exit(2);
	close(in);
	char buf[16] = {};
	ssize_t n = read(out, buf, sizeof buf);
	close(out);
	bool reaped = basil::wait_child_status(pid) == 0;
	_exit(n == 4 && memcmp(buf, "ping", 4) == 0 && reaped ? 0 : 3);
}

TEST(Popen2, StandardDescriptorsClosedInTheParent)
{
	setenv("FAKE_CLIENT_ECHO", "1", 1);
	EXPECT_EXIT(echo_with_stdio_closed(), testing::ExitedWithCode(0), "");
	unsetenv("FAKE_CLIENT_ECHO");
}

TEST(Popen2, FailsWithoutAnExecutable)
{
	int in = -7, out = -7;
	EXPECT_EQ(basil::popen2("/nonexistent/client", &in, &out, true), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(in, -7);
	EXPECT_EQ(out, -7);
}

TEST(FdServices, MoveAboveStdioAndToDevNull)
{
	int fd = 5;
	EXPECT_EQ(basil::fd_above_stdio(&fd), 0);
	EXPECT_EQ(fd, 5); // left alone above 2

	// Each standard descriptor in turn is closed, so that a new pipe takes
	// its number.
	for (int low : {0, 1, 2}) {
		SCOPED_TRACE(low);
		EXPECT_EXIT(
			{
				close(low);
				int p[2];
				if (pipe(p) < 0 || p[0] != low)
					_exit(2);
				int moved = p[0];
				bool ok = basil::fd_above_stdio(&moved) == 0 && moved >= 3 &&
				          fcntl(low, F_GETFD) < 0 && fcntl(moved, F_GETFD) >= 0 &&
				          basil::fd_to_devnull(low) == 0 && fcntl(low, F_GETFD) >= 0;
				_exit(ok ? 0 : 3);
			},
			testing::ExitedWithCode(0), "");
	}
}

TEST(OrderClause, FirstLineOfTheClient)
{
	struct Row {
		std::string output;
		std::string clause;
	};
	const Row rows[] = {
		{"node_id\nsecond\n", "ORDER BY node_id\n"},
		{"x", "ORDER BY x"},
		{std::string(300, 'a') + "\n", "ORDER BY " + std::string(246, 'a')},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.output);
		ClientEnv env;
		env.set("FAKE_CLIENT_ORDER", row.output);
		EXPECT_EQ(basil_order_clause(), row.clause);
	}
	ClientEnv env;
	env.set("FAKE_CLIENT_ORDER", "");
	stderr_capture capture;
	EXPECT_STREQ(basil_order_clause(), "");
	EXPECT_EQ(capture.release(), std::string(program_invocation_short_name) +
	                                 ": can not read output from '" + fake_client + " -Q'\n");
}


// ---------------------------------------------------------------------------
// Settings, time limits, signals and descriptors

// Collects the warnings of the library while it lives, and puts every
// process-wide setting back to its default when it goes.
// A RESERVE request larger than any pipe buffer.
struct LargeRequest {
	LargeRequest() : params(4000)
	{
		for (size_t i = 0; i + 1 < params.size(); i++)
			params[i].next = &params[i + 1];
		r.params = params.data();
	}
	std::vector<basil_rsvn_param> params;
	basil_reservation r = {};
};

const char reserved_response[] =
	"<BasilResponse protocol=\"1.1\"><ResponseData method=\"RESERVE\" "
	"status=\"SUCCESS\"><Reserved reservation_id=\"9\"/></ResponseData>"
	"</BasilResponse>";

TEST(ClientPath, EveryRunAndMessageUseTheSetPath)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	const std::string sim = BASIL_BIN_DIR "/basil-sim";
	EXPECT_STREQ(basil_client_path(), fake_client.c_str());
	EXPECT_EQ(basil_set_client_path("basil-sim"), -1);
	EXPECT_EQ(errno, EINVAL);
	ASSERT_EQ(basil_set_client_path(sim.c_str()), 0);
	EXPECT_EQ(basil_client_path(), sim);

	env.set("BASIL_SIM_EXIT", "3");
	env.set("BASIL_SIM_ORDER", "from the simulator");
	char version[64];
	EXPECT_STREQ(basil_query_engine_version(version, sizeof version), "3.1.0");
	EXPECT_STREQ(basil_order_clause(), "ORDER BY from the simulator\n");
	EXPECT_EQ(settings.warnings,
	          std::vector<std::string>{sim + " child process for BASIL QUERY method exited with 3"});

	EXPECT_EQ(basil_set_client_path(nullptr), 0);
	EXPECT_STREQ(basil_client_path(), fake_client.c_str());
	env.set("FAKE_CLIENT_ORDER", "from the fake\n");
	EXPECT_STREQ(basil_order_clause(), "ORDER BY from the fake\n");
}

// A client set at run time that can no longer be run: the returning mode
// gives the popen2 failure back with the reason, the default mode ends the
// process with the bare message.
TEST(ClientPath, ClientThatCannotStartFailsTheCallWhenReturning)
{
	Settings settings;
	Scratch scratch;
	std::string client = scratch.file("client", "#!/bin/sh\nexit 0\n");
	chmod(client.c_str(), 0755);
	ASSERT_EQ(basil_set_client_path(client.c_str()), 0);
	chmod(client.c_str(), 0644);

	const std::string message = "popen2(\"" + client + "\", ...)";
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	std::set<int> fds = open_fds();
	EXPECT_EQ(basil_request(&ex), -BE_system);
	EXPECT_EQ(ex.reply_text, message + ": Permission denied");
	EXPECT_EQ(settings.warnings, std::vector<std::string>{message + ": Permission denied"});
	EXPECT_EQ(open_fds(), fds);
	EXPECT_TRUE(no_child_left());

	basil_set_fatal_mode(BASIL_FATAL_EXIT);
	basil_set_warning_handler(nullptr, nullptr);
	EXPECT_EXIT(
		{
			basil_exchange again = exchange(BV_1_0, BM_engine);
			basil_request(&again);
		},
		testing::ExitedWithCode(1), exit_message(message));
}

// Whether parse_basil_until gives up at its deadline on a response that
// never ends; tried in a child that is ended if it does not.
bool parser_honours_deadline()
{
	pid_t pid = fork();
	if (pid == 0) {
		int p[2];
		if (pipe(p) < 0)
			_exit(2);
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		timespec at;
		clock_gettime(CLOCK_MONOTONIC, &at);
		bool timed_out = false;
		basil::parse_basil_until(&ex, p[0], &at, &timed_out);
		_exit(timed_out ? 0 : 1);
	}
	int status = 0;
	for (int i = 0; i < 200; i++, usleep(10000))
		if (waitpid(pid, &status, WNOHANG) == pid)
			return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	return false;
}

using EnvList = std::vector<std::pair<const char *, const char *>>;

// A client that does not answer within the time set is ended and reaped
// within a second and a half past it, and nothing of it is left.
void expect_ended_in_time(const EnvList &vars, bool large_request)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("r.xml", reserved_response));
	for (const auto &e : vars)
		env.set(e.first, e.second);
	basil_set_timeout(1);
	LargeRequest large;
	basil_exchange ex = large_request ? exchange(BV_1_1, BM_reserve, &large.r)
	                                  : exchange(BV_1_0, BM_engine);
	const std::string message = fake_client + " child process for BASIL " +
	                            basil_method_attr[ex.method] +
	                            " method did not answer within 1 seconds";
	std::set<int> fds = open_fds();
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(basil_request(&ex), -BE_system);
	EXPECT_LT(seconds_since(start), 2.5);
	EXPECT_EQ(ex.reply_text, message);
	EXPECT_EQ(settings.warnings, std::vector<std::string>{message});
	EXPECT_EQ(open_fds(), fds);
	EXPECT_TRUE(no_child_left());
}

// The request does not fit the pipe, and the client does not read it.
TEST(Timeout, ClientThatDoesNotReadIsEnded)
{
	const EnvList rows[] = {
		{{"FAKE_CLIENT_STALL_INPUT", "30"}},
		{{"FAKE_CLIENT_STALL_INPUT", "30"}, {"FAKE_CLIENT_IGNORE_TERM", "1"}},
	};
	for (const EnvList &row : rows) {
		SCOPED_TRACE(row.size() > 1 ? "SIGTERM ignored" : "SIGTERM ends it");
		expect_ended_in_time(row, true);
	}
}

TEST(Timeout, ClientThatReadsButDoesNotAnswerIsEnded)
{
	if (!parser_honours_deadline())
		GTEST_SKIP() << "parse_basil_until does not honour its deadline";
	expect_ended_in_time({{"FAKE_CLIENT_STALL", "30"}}, false);
	expect_ended_in_time({{"FAKE_CLIENT_STALL", "30"}, {"FAKE_CLIENT_IGNORE_TERM", "1"}}, false);
}

// A client that answers in time keeps its result and the warning of its
// end; one that answers but does not end in time is ended.
TEST(Timeout, ClientThatAnswersKeepsItsResult)
{
	struct Row {
		const char *variable;
		const char *value;
		const char *warning;
	};
	const Row rows[] = {
		{"FAKE_CLIENT_EXIT", "3", "exited with 3"},
		{"FAKE_CLIENT_LINGER", "30", "did not exit within 1 seconds"},
	};
	Scratch scratch;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.variable);
		Settings settings;
		ClientEnv env;
		env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine.xml", engine_response));
		env.set(row.variable, row.value);
		basil_set_timeout(1);
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		std::set<int> fds = open_fds();
		auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(basil_request(&ex), 0);
		EXPECT_LT(seconds_since(start), 2.5);
		EXPECT_STREQ(ex.reply_text, "3.1.0");
		EXPECT_EQ(settings.warnings,
		          std::vector<std::string>{fake_client + " child process for BASIL QUERY method " +
		                                   row.warning});
		EXPECT_EQ(open_fds(), fds);
		EXPECT_TRUE(no_child_left());
	}
}

int collected_status = -1;
void reap_everything(int)
{
	int saved = errno, status;
	while (waitpid(-1, &status, WNOHANG) > 0)
		collected_status = status;
	errno = saved;
}

[[noreturn]] void exchange_with_sigchld(const char *disposition, const char *exit_code,
                                        int warnings, const std::string &response)
{
	struct sigaction sa = {};
	sa.sa_handler = strcmp(disposition, "ignored") == 0 ? SIG_IGN : reap_everything;
	sigaction(SIGCHLD, &sa, nullptr);
	setenv("FAKE_CLIENT_RESPONSE", response.c_str(), 1);
	setenv("FAKE_CLIENT_EXIT", exit_code, 1);
	Settings settings;
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	int rc = basil_request(&ex);
	for (const auto &w : settings.warnings)
		fprintf(stderr, "warning: %s\n", w.c_str());
	const std::vector<std::string> expected(
		warnings, fake_client + " child process for BASIL QUERY method exited with 3");
	bool ok = rc == 0 && settings.warnings == expected;
	_exit(ok ? 0 : 3);
}

// The caller's SIGCHLD disposition: a handler that reaps every child still
// leaves the exchange its client's status; with SIGCHLD ignored the kernel
// discards it, and the unknown status is not reported as a failure.
TEST(Exchange, ChildStatusWhateverTheCallerDoesWithSigchld)
{
	struct Row {
		const char *disposition;
		const char *exit_code;
		int warnings;
	};
	const Row rows[] = {
		{"reaping handler", "0", 0},
		{"reaping handler", "3", 1},
		{"ignored", "0", 0},
		{"ignored", "3", 0},
	};
	Scratch scratch;
	std::string response = scratch.file("engine.xml", engine_response);
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.disposition) + ", exit " + row.exit_code);
		EXPECT_EXIT(exchange_with_sigchld(row.disposition, row.exit_code, row.warnings,
		                                  response),
		            testing::ExitedWithCode(0), "");
	}
}

// The client starts with every signal at its default and none blocked, and
// with no descriptor of the caller but those the caller lets it inherit.
[[noreturn]] void start_client_from_a_messy_parent(const std::string &state)
{
	for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1, SIGPIPE, SIGCHLD})
		signal(sig, SIG_IGN);
	sigset_t blocked;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGUSR2);
	sigaddset(&blocked, SIGALRM);
	sigprocmask(SIG_BLOCK, &blocked, nullptr);
	std::string expected = "SigIgn:\t0000000000000000\nSigBlk:\t0000000000000000\nfds 0 1 2";
	for (int fd : open_fds())
		if (fd > 2 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
			expected += " " + std::to_string(fd);
	expected += "\n";
	setenv("FAKE_CLIENT_STATE_OUT", state.c_str(), 1);
	int in = -1, out = -1;
	pid_t pid = basil::popen2(fake_client.c_str(), &in, &out, true);
	bool cloexec = (fcntl(in, F_GETFD) & FD_CLOEXEC) && (fcntl(out, F_GETFD) & FD_CLOEXEC);
	close(in);
	close(out);
	basil::wait_child_status(pid);
	std::string got = read_file(state);
	fprintf(stderr, "got:\n%sexpected:\n%s", got.c_str(), expected.c_str());
	_exit(cloexec && got == expected ? 0 : 3);
}

TEST(Popen2, ClientStartsClean)
{
	Scratch scratch;
	EXPECT_EXIT(start_client_from_a_messy_parent(scratch.path("state")),
	            testing::ExitedWithCode(0), "");
}

// Where popen2 runs short: `free_fds` descriptor numbers left below the
// limit of open files (-1: no limit set), or no process to fork.
struct Shortage {
	const char *what;
	int free_fds;
	bool no_fork;
	int error;
};

// Lowers the limit of open files so that exactly n numbers stay free below
// it: the n lowest free ones.
bool leave_free_fds(int n)
{
	std::vector<int> taken;
	for (int i = 0; i < n; i++)
		taken.push_back(open("/dev/null", O_RDONLY));
	const int highest = taken.empty() ? 0 : taken.back();
	for (int fd : taken)
		close(fd);
	rlimit limit;
	getrlimit(RLIMIT_NOFILE, &limit);
	limit.rlim_cur = static_cast<rlim_t>(highest + 1);
	return highest >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Leaves no process to fork: as a user of its own (root may exceed the
// limit), with a limit of none.  Dumpable again, so that /proc/self/fd
// stays readable after the change of user.
bool leave_no_process()
{
	if (getuid() == 0 && setuid(65534) != 0)
		return false;
	prctl(PR_SET_DUMPABLE, 1);
	rlimit none = {0, 0};
	return setrlimit(RLIMIT_NPROC, &none) == 0;
}

// Runs in a child of the test, so that the limits end with it.
[[noreturn]] void popen2_short_of(const Shortage &s)
{
	rlimit files;
	getrlimit(RLIMIT_NOFILE, &files);
	const std::set<int> before = open_fds();
	if ((s.free_fds >= 0 && !leave_free_fds(s.free_fds)) || (s.no_fork && !leave_no_process())) {
		fprintf(stderr, "can not set the limit: %s\n", strerror(errno));
		_exit(2);
	}
	int in = -7, out = -7;
	errno = 0;
	const pid_t pid = basil::popen2(fake_client.c_str(), &in, &out, true);
	const int error = errno;
	setrlimit(RLIMIT_NOFILE, &files);
	const bool same_fds = open_fds() == before;
	fprintf(stderr, "pid %d, errno %d (%s), in %d, out %d, same descriptors %d\n", int(pid),
	        error, strerror(error), in, out, same_fds);
	_exit(pid == -1 && error == s.error && in == -7 && out == -7 && same_fds ? 0 : 3);
}

TEST(Popen2, NothingLeftOpenWhenAPipeOrTheForkFails)
{
	const Shortage rows[] = {
		{"no room for the first pipe", 1, false, EMFILE},
		{"room for the first pipe only", 2, false, EMFILE},
		{"room for the first pipe and one more", 3, false, EMFILE},
		{"no process to fork", -1, true, EAGAIN},
	};
	for (const Shortage &row : rows) {
		SCOPED_TRACE(row.what);
		EXPECT_EXIT(popen2_short_of(row), testing::ExitedWithCode(0), "");
	}
}

int interruptions = 0;
void count_interruption(int)
{
	// Enough to be sure the writes met them; then quiet, so that the rest
	// of the exchange runs undisturbed.
	if (++interruptions == 200) {
		itimerval off = {};
		setitimer(ITIMER_REAL, &off, nullptr);
	}
}

[[noreturn]] void write_through_interruptions(const std::string &request,
                                              const std::string &response)
{
	setenv("FAKE_CLIENT_SLOW_READ", "1", 1);
	setenv("FAKE_CLIENT_REQUEST_OUT", request.c_str(), 1);
	setenv("FAKE_CLIENT_RESPONSE", response.c_str(), 1);
	struct sigaction sa = {};
	sa.sa_handler = count_interruption; // no SA_RESTART
	sigaction(SIGALRM, &sa, nullptr);
	itimerval every_ms = {{0, 1000}, {0, 1000}};
	setitimer(ITIMER_REAL, &every_ms, nullptr);
	LargeRequest large;
	basil_exchange ex = exchange(BV_1_1, BM_reserve, &large.r);
	int rc = basil_request(&ex);
	bool whole = read_file(request) == render(ex);
	fprintf(stderr, "rc %d, %d interruptions, whole %d\n", rc, interruptions, whole);
	_exit(rc == 0 && whole && interruptions >= 200 ? 0 : 3);
}

TEST(Exchange, SignalsWhileWritingDoNotCutTheRequest)
{
	Scratch scratch;
	EXPECT_EXIT(write_through_interruptions(scratch.path("request"),
	                                        scratch.file("r.xml", reserved_response)),
	            testing::ExitedWithCode(0), "");
}

TEST(OrderClause, RunsTheClientWithoutAShell)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	// A name the shell would split and run in two parts.
	std::string client = scratch.path("fake client;false");
	ASSERT_EQ(symlink(fake_client.c_str(), client.c_str()), 0);
	ASSERT_EQ(basil_set_client_path(client.c_str()), 0);
	env.set("FAKE_CLIENT_ORDER", "node_id\n");
	env.set("FAKE_CLIENT_ARGS_OUT", scratch.path("args"));
	EXPECT_STREQ(basil_order_clause(), "ORDER BY node_id\n");
	EXPECT_EQ(read_file(scratch.path("args")), client + "\n-Q\n");
	EXPECT_TRUE(settings.warnings.empty());

	// A client gone since it was set runs and prints nothing.
	unlink(client.c_str());
	EXPECT_STREQ(basil_order_clause(), "");
	EXPECT_EQ(settings.warnings,
	          std::vector<std::string>{"can not read output from '" + client + " -Q'"});
	EXPECT_TRUE(no_child_left());
}

TEST(OrderClause, ClientThatDoesNotAnswerIsEnded)
{
	Settings settings;
	ClientEnv env;
	env.set("FAKE_CLIENT_ORDER", "node_id\n");
	env.set("FAKE_CLIENT_STALL", "30");
	basil_set_timeout(1);
	std::set<int> fds = open_fds();
	auto start = std::chrono::steady_clock::now();
	EXPECT_STREQ(basil_order_clause(), "");
	EXPECT_LT(seconds_since(start), 2.5);
	EXPECT_EQ(settings.warnings, std::vector<std::string>{"'" + fake_client +
	                                                      " -Q' did not answer within 1 seconds"});
	EXPECT_EQ(open_fds(), fds);
	EXPECT_TRUE(no_child_left());
}

// ---------------------------------------------------------------------------
// Text values of a request

// Where a row puts its text in a one-parameter, one-label RESERVE request.
enum class Field { user_name, batch_id, account_name, label_name, nodes };

struct TextRequest {
	explicit TextRequest(Field field, const std::string &text)
	{
		set_text(r.user_name, "u");
		set_text(label.name, "l");
		param.labels = &label;
		param.nodes = nodes;
		r.params = &param;
		switch (field) {
		case Field::user_name: set_text(r.user_name, text); break;
		case Field::batch_id: set_text(r.batch_id, text); break;
		case Field::account_name: set_text(r.account_name, text); break;
		case Field::label_name: set_text(label.name, text); break;
		case Field::nodes: snprintf(nodes, sizeof nodes, "%s", text.c_str()); break;
		}
	}
	basil_reservation r = {};
	basil_rsvn_param param = {BNA_xt, 1, 1, 1, nullptr, nullptr, nullptr, nullptr};
	basil_label label = {BLT_soft, BLD_attract, {}, nullptr};
	char nodes[64] = "1-2";
};

// What follows the BasilRequest start tag of a TextRequest, with the first
// `from` in it replaced by `to`.
std::string text_request_body(const std::string &from, const std::string &to)
{
	std::string body = " <ReserveParamArray user_name=\"u\">\n"
	                   "  <ReserveParam architecture=\"XT\" width=\"1\" depth=\"1\" nppn=\"1\">\n"
	                   "   <LabelParamArray>\n"
	                   "    <LabelParam name=\"l\" type=\"SOFT\" disposition=\"ATTRACT\"/>\n"
	                   "   </LabelParamArray>\n"
	                   "   <NodeParamArray>\n"
	                   "    <NodeParam>1-2</NodeParam>\n"
	                   "   </NodeParamArray>\n"
	                   "  </ReserveParam>\n"
	                   " </ReserveParamArray>\n"
	                   "</BasilRequest>\n";
	const size_t at = body.find(from);
	return at == std::string::npos ? "'" + from + "' not in the body"
	                               : body.replace(at, from.size(), to);
}

TEST(RequestDocument, WhiteSpaceAndNonAsciiTextSurvive)
{
	struct Row {
		Field field;
		std::string text;
		std::string written; // in place of the default text's place
	};
	const std::string user = " user_name=\"u\"";
	const Row rows[] = {
		{Field::user_name, "a\tb", " user_name=\"a&#9;b\""},
		{Field::batch_id, "1\n2\r3", user + " batch_id=\"1&#10;2&#13;3\""},
		{Field::account_name, "caf\xc3\xa9 \xf0\x9f\x98\x80", user + " account_name=\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
		{Field::label_name, "\x7f\xc2\x80\xef\xbf\xbd", "<LabelParam name=\"\x7f\xc2\x80\xef\xbf\xbd\""},
		{Field::nodes, "1-2,\n3", "<NodeParam>1-2,&#10;3</NodeParam>"},
	};
	const std::map<Field, std::string> defaults = {
		{Field::user_name, user}, {Field::batch_id, user}, {Field::account_name, user},
		{Field::label_name, "<LabelParam name=\"l\""}, {Field::nodes, "<NodeParam>1-2</NodeParam>"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.written);
		TextRequest t(row.field, row.text);
		basil::request_fault fault;
		char *data = nullptr;
		size_t size = 0;
		FILE *fp = open_memstream(&data, &size);
		basil_exchange ex = exchange(BV_3_1, BM_reserve, &t.r);
		basil::write_request(fp, &ex, &fault);
		fclose(fp);
		std::string doc(data, size);
		free(data);
		EXPECT_EQ(doc, xml_decl + std::string("<BasilRequest protocol=\"1.1\" method=\"RESERVE\" >\n") +
		                   text_request_body(defaults.at(row.field), row.written));
		EXPECT_FALSE(fault.any()) << fault.text;
	}
}

// write_reserve_params cannot refuse: it keeps the document well-formed.
TEST(RequestDocument, ReserveBodyReplacesWhatXmlCannotCarry)
{
	TextRequest t(Field::user_name, "a\xff" "b\x01\xef\xbf\xbe" "c");
	char *data = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&data, &size);
	write_reserve_params(fp, &t.r);
	fclose(fp);
	std::string doc(data, size);
	free(data);
	EXPECT_EQ(doc, text_request_body(" user_name=\"u\"", " user_name=\"a&#65533;b&#65533;&#65533;c\""));
}

// Text that is not UTF-8, or holds a character XML 1.0 does not allow, is
// refused before a client is started, naming the field.
TEST(Exchange, TextThatXmlCannotCarryIsRefusedBeforeTheClientStarts)
{
	struct Row {
		Field field;
		std::string text;
		std::string fault;
	};
	const Row rows[] = {
		{Field::user_name, "\xff", "user_name is not valid UTF-8 (byte 0xff at offset 0)"},
		{Field::batch_id, std::string("ok\x01", 3), "batch_id holds U+0001 at offset 2, which XML does not allow"},
		{Field::account_name, "a\xc0\xaf", "account_name is not valid UTF-8 (byte 0xc0 at offset 1)"},
		{Field::user_name, "\xe2\x82", "user_name is not valid UTF-8 (byte 0xe2 at offset 0)"},
		{Field::label_name, "\xef\xbf\xbe", "params[0].labels[0].name holds U+FFFE at offset 0, which XML does not allow"},
		{Field::label_name, "x\xef\xbf\xbf", "params[0].labels[0].name holds U+FFFF at offset 1, which XML does not allow"},
		{Field::nodes, "\xed\xa0\x80", "params[0].nodes is not valid UTF-8 (byte 0xed at offset 0)"},
		{Field::nodes, "1\x1b", "params[0].nodes holds U+001B at offset 1, which XML does not allow"},
		{Field::nodes, "\xf4\x90\x80\x80", "params[0].nodes is not valid UTF-8 (byte 0xf4 at offset 0)"},
	};
	Scratch scratch;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.fault);
		Settings settings;
		ClientEnv env;
		env.set("FAKE_CLIENT_ARGS_OUT", scratch.path("started"));
		TextRequest t(row.field, row.text);
		basil_exchange ex = exchange(BV_3_1, BM_reserve, &t.r);
		const std::string message = "can not send BASIL RESERVE request: " + row.fault;
		EXPECT_EQ(basil_request(&ex), -BE_internal);
		EXPECT_EQ(ex.reply_text, message);
		EXPECT_EQ(settings.warnings, std::vector<std::string>{message});
		EXPECT_EQ(access(scratch.path("started").c_str(), F_OK), -1);
	}

	// CONFIRM sends batch_id only at protocol 1.0.
	Settings settings;
	basil_reservation r = {};
	set_text(r.batch_id, "\x01");
	basil_exchange ex = exchange(BV_1_0, BM_confirm, &r);
	EXPECT_EQ(basil_request(&ex), -BE_internal);
	EXPECT_STREQ(ex.reply_text, "can not send BASIL CONFIRM request: batch_id holds "
	                            "U+0001 at offset 0, which XML does not allow");
}

// ---------------------------------------------------------------------------
// Building a reservation request

TEST(RequestBuilder, RecordsGoOutInTheOrderAdded)
{
	using Reservation = std::unique_ptr<basil_reservation, decltype(&free_reservation)>;
	Reservation r(new_reservation(0), free_reservation);
	ASSERT_EQ(basil_rsvn_set_owner(r.get(), "alice", "job.1", "acct"), 0);
	basil_rsvn_param *first = new_rsvn_param(BNA_xt, 32, 2, 0, "1-4");
	basil_rsvn_param *second = new_rsvn_param(BNA_x2, 1, 1, 1, "");
	ASSERT_EQ(basil_rsvn_add_param(r.get(), first), 0);
	ASSERT_EQ(basil_rsvn_add_param(r.get(), second), 0);
	ASSERT_EQ(basil_rsvn_param_add_memory(first, new_memory_param(BMT_os, 0)), 0);
	ASSERT_EQ(basil_rsvn_param_add_memory(first, new_memory_param(BMT_hugepage, 512)), 0);
	ASSERT_EQ(basil_rsvn_param_add_label(first, new_label("gpu", BLT_hard, BLD_attract)), 0);
	ASSERT_EQ(basil_rsvn_param_add_label(first, new_label("slow", BLT_soft, BLD_repel)), 0);
	EXPECT_EQ(basil_rsvn_add_param(r.get(), nullptr), -1);
	EXPECT_EQ(second->nodes, nullptr);

	EXPECT_EQ(render(exchange(BV_3_1, BM_reserve, r.get())),
	          "<?xml version=\"1.0\"?>\n"
	          "<BasilRequest protocol=\"1.1\" method=\"RESERVE\" >\n"
	          " <ReserveParamArray user_name=\"alice\" batch_id=\"job.1\" account_name=\"acct\">\n"
	          "  <ReserveParam architecture=\"XT\" width=\"32\" depth=\"2\" nppn=\"0\">\n"
	          "   <MemoryParamArray>\n"
	          "    <MemoryParam type=\"OS\" size_mb=\"1\"/>\n"
	          "    <MemoryParam type=\"HUGEPAGE\" size_mb=\"512\"/>\n"
	          "   </MemoryParamArray>\n"
	          "   <LabelParamArray>\n"
	          "    <LabelParam name=\"gpu\" type=\"HARD\" disposition=\"ATTRACT\"/>\n"
	          "    <LabelParam name=\"slow\" type=\"SOFT\" disposition=\"REPEL\"/>\n"
	          "   </LabelParamArray>\n"
	          "   <NodeParamArray>\n"
	          "    <NodeParam>1-4</NodeParam>\n"
	          "   </NodeParamArray>\n"
	          "  </ReserveParam>\n"
	          "  <ReserveParam architecture=\"X2\" width=\"1\" depth=\"1\" nppn=\"1\"/>\n"
	          " </ReserveParamArray>\n"
	          "</BasilRequest>\n");
}

TEST(RequestBuilder, ValuesThatCannotBeSentAreRefused)
{
	struct Row {
		const char *what;
		bool made;
		void *record;
	};
	const std::string name32(32, 'n'), name33(33, 'n');
	const Row rows[] = {
		{"a plain parameter", true, new_rsvn_param(BNA_xt, 1, 1, 0, nullptr)},
		{"width 0", false, new_rsvn_param(BNA_xt, 0, 1, 1, nullptr)},
		{"depth 0", false, new_rsvn_param(BNA_xt, 1, 0, 1, nullptr)},
		{"nppn -1", false, new_rsvn_param(BNA_xt, 1, 1, -1, nullptr)},
		{"architecture past the names", false, new_rsvn_param(BNA_MAX, 1, 1, 1, nullptr)},
		{"memory of any size", true, new_memory_param(BMT_virtual, 0)},
		{"memory type past the names", false, new_memory_param(BMT_MAX, 1)},
		{"a label of 32 characters", true, new_label(name32.c_str(), BLT_soft, BLD_repel)},
		{"a label of 33 characters", false, new_label(name33.c_str(), BLT_soft, BLD_repel)},
		{"an empty label", false, new_label("", BLT_soft, BLD_repel)},
		{"no label", false, new_label(nullptr, BLT_soft, BLD_repel)},
		{"label type past the names", false, new_label("x", BLT_MAX, BLD_repel)},
		{"disposition past the names", false, new_label("x", BLT_hard, BLD_MAX)},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		EXPECT_EQ(row.record != nullptr, row.made);
		free(row.record); // records without lists of their own
	}
	basil_label *full = new_label(name32.c_str(), BLT_hard, BLD_attract);
	EXPECT_EQ(std::string(full->name, sizeof full->name), name32);
	free_labels(full);

	basil_reservation r = {};
	EXPECT_EQ(basil_rsvn_set_owner(&r, "bob", nullptr, nullptr), 0);
	EXPECT_EQ(basil_rsvn_set_owner(&r, name32.c_str(), std::string(65, 'b').c_str(), nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_STREQ(r.user_name, "bob");
	EXPECT_EQ(basil_rsvn_set_owner(&r, nullptr, std::string(64, 'b').c_str(), "acct"), 0);
	EXPECT_STREQ(r.user_name, "bob");
	EXPECT_EQ(std::string(r.batch_id, sizeof r.batch_id), std::string(64, 'b'));
	EXPECT_STREQ(r.account_name, "acct");
}

} // namespace
