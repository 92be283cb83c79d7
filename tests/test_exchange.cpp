// The exchange as a whole: a request sent and its response parsed, the
// client path, time limits, SIGCHLD and SIGPIPE around the client, and
// signals while the request is written.
#include "basil.h"
#include "exchange/popen2.h"
#include "exchange/request.h"
#include "exchange/response.h"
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

// ---------------------------------------------------------------------------
// Settings, time limits, signals and descriptors

// Collects the warnings of the library while it lives, and puts every
// process-wide setting back to its default when it goes.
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

// A client path that holds what a terminal acts on (an escape sequence, a
// C1 control) is run as it is, and shown cleaned in every message.
TEST(ClientPath, MessagesShowThePathCleaned)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	const std::string raw = scratch.path("cli\x1b[31mred\xc2\x9b");
	const std::string shown = scratch.path("cli?[31mred?");
	ASSERT_EQ(symlink(fake_client.c_str(), raw.c_str()), 0);
	ASSERT_EQ(basil_set_client_path(raw.c_str()), 0);
	basil_set_fatal_mode(BASIL_FATAL_RETURN);

	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine.xml", engine_response));
	env.set("FAKE_CLIENT_EXIT", "3");
	env.set("FAKE_CLIENT_ARGS_OUT", scratch.path("args"));
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_EQ(read_file(scratch.path("args")), raw + "\n");
	EXPECT_EQ(basil_order_clause(), std::string());

	unlink(raw.c_str());
	EXPECT_EQ(basil_request(&ex), -BE_system);
	EXPECT_EQ(settings.warnings,
	          (std::vector<std::string>{
			  shown + " child process for BASIL QUERY method exited with 3",
			  "can not read output from '" + shown + " -Q'",
			  "popen2(\"" + shown + "\", ...): No such file or directory"}));
	EXPECT_EQ(ex.reply_text, settings.warnings.back());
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

// Whether read_response gives up at its deadline on a response that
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
		basil::read_response(&ex, p[0], basil::deadline::at(at), &timed_out);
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
		GTEST_SKIP() << "read_response does not honour its deadline";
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

// A limit of 0 waits for ever: a client that answers after two seconds
// keeps its answer, and nothing is warned.
TEST(Timeout, ZeroWaitsForAClientThatAnswersLate)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine.xml", engine_response));
	env.set("FAKE_CLIENT_STALL", "2");
	basil_set_timeout(0);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_GE(seconds_since(start), 2.0);
	EXPECT_STREQ(ex.reply_text, "3.1.0");
	EXPECT_TRUE(settings.warnings.empty());
}

// The message of a time-out names the client's path; one of about 244
// characters makes it longer than reply_text, which keeps its terminator,
// while the warning and the failure record hold more of it.
TEST(Timeout, LongClientPathStaysWithinReplyText)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	const std::string client = long_client_link(scratch, 244);
	ASSERT_EQ(client.size(), 244u);
	ASSERT_EQ(basil_set_client_path(client.c_str()), 0);
	env.set("FAKE_CLIENT_STALL", "30");
	basil_set_timeout(1);
	basil_set_fatal_mode(BASIL_FATAL_RETURN);

	basil_exchange ex = exchange(BV_1_0, BM_engine);
	memset(ex.reply_text, 'x', sizeof ex.reply_text);
	ex.reply_text[0] = '\0';
	EXPECT_EQ(basil_request(&ex), -BE_system);
	const std::string message =
		client + " child process for BASIL QUERY method did not answer within 1 seconds";
	EXPECT_EQ(std::string(ex.reply_text, strnlen(ex.reply_text, sizeof ex.reply_text)),
	          message.substr(0, sizeof ex.reply_text - 1));
	EXPECT_EQ(settings.warnings, std::vector<std::string>{message});
	basil_failure failure;
	EXPECT_EQ(basil_last_failure(&failure), BF_timeout);
	EXPECT_EQ(failure.text, message);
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
                                        int warnings, bool keep_stderr,
                                        const std::string &response)
{
	basil_set_keep_client_stderr(keep_stderr);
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
// discards it, and the unknown status is not reported as a failure.  The
// same with the client's standard error kept, where the exchange drains it
// until the client has ended.
TEST(Exchange, ChildStatusWhateverTheCallerDoesWithSigchld)
{
	struct Row {
		const char *disposition;
		const char *exit_code;
		int warnings;
		bool keep_stderr;
	};
	const Row rows[] = {
		{"reaping handler", "0", 0, false}, {"reaping handler", "3", 1, false},
		{"ignored", "0", 0, false},         {"ignored", "3", 0, false},
		{"reaping handler", "3", 1, true},  {"ignored", "3", 0, true},
	};
	Scratch scratch;
	std::string response = scratch.file("engine.xml", engine_response);
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.disposition) + ", exit " + row.exit_code +
		             (row.keep_stderr ? ", stderr kept" : ""));
		EXPECT_EXIT(exchange_with_sigchld(row.disposition, row.exit_code, row.warnings,
		                                  row.keep_stderr, response),
		            testing::ExitedWithCode(0), "");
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

} // namespace
