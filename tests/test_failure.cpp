// The failure of the last call (basil_last_failure), the client's standard
// error kept, the client's process group and its end, and the response
// copy.
#include "basil.h"
#include "exchange/response.h"
#include "exchange_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Makes the request's memory stream fail on demand.
extern "C" FILE *__real_open_memstream(char **ptr, size_t *size);
namespace {
bool memstream_fails = false;
}
extern "C" FILE *__wrap_open_memstream(char **ptr, size_t *size)
{
	if (memstream_fails) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_open_memstream(ptr, size);
}

namespace {

using namespace basil_test;

const char alps_failure[] =
	"<?xml version=\"1.0\"?>\n"
	"<BasilResponse protocol=\"1.0\">\n"
	" <ResponseData status=\"FAILURE\" method=\"QUERY\" error_class=\"%s\" error_source=\"BACKEND\">\n"
	"  <Message severity=\"ERROR\">no nodes</Message>\n"
	" </ResponseData>\n"
	"</BasilResponse>\n";

std::string alps_response(const char *error_class)
{
	char text[sizeof alps_failure + 16];
	snprintf(text, sizeof text, alps_failure, error_class);
	return text;
}

basil_failure last_failure()
{
	basil_failure f;
	memset(&f, 0x55, sizeof f);
	EXPECT_EQ(basil_last_failure(&f), f.kind);
	return f;
}

// The class, code and errno that each way of failing leaves, in the
// returning mode, and what it says.
TEST(LastFailure, EachWayOfFailingHasItsClass)
{
	struct Row {
		const char *what;
		std::vector<std::pair<std::string, std::string>> env; // value "@x": file x
		unsigned timeout;
		uint32_t kind;
		int code;
		int sys_errno;
		std::string text_start;
	};
	const Row rows[] = {
		{"success", {{"FAKE_CLIENT_RESPONSE", "@engine"}}, 0, BF_none, 0, 0, ""},
		{"ALPS error", {{"FAKE_CLIENT_RESPONSE", "@permanent"}}, 0, BF_alps,
		 -BE_backend, 0, "PERMANENT ALPS "},
		{"transient ALPS error", {{"FAKE_CLIENT_RESPONSE", "@transient"}}, 0,
		 BF_transient, -(BE_backend | BE_transient), 0, "TRANSIENT ALPS "},
		{"rejected response", {{"FAKE_CLIENT_RESPONSE", "@garbage"}}, 0, BF_parser,
		 -BE_parser, 0, "Basil 1.0 QUERY response parse error"},
		{"rejected response, client failed",
		 {{"FAKE_CLIENT_RESPONSE", "@garbage"}, {"FAKE_CLIENT_EXIT", "3"}}, 0,
		 BF_client, -BE_parser, 0, "Basil 1.0 QUERY response parse error"},
		{"no response, client failed", {{"FAKE_CLIENT_EXIT", "3"}}, 0, BF_client,
		 -BE_parser, 0, "Basil 1.0 QUERY response parse error"},
		{"time-out", {{"FAKE_CLIENT_STALL", "30"}}, 1, BF_timeout, -BE_system, 0,
		 fake_client + " child process for BASIL QUERY method did not answer"},
	};
	Scratch scratch;
	std::map<std::string, std::string> files = {
		{"@engine", scratch.file("engine", engine_response)},
		{"@permanent", scratch.file("permanent", alps_response("PERMANENT"))},
		{"@transient", scratch.file("transient", alps_response("TRANSIENT"))},
		{"@garbage", scratch.file("garbage", "<BasilResponse")},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		Settings settings;
		ClientEnv env;
		for (const auto &[name, value] : row.env)
			env.set(name, value[0] == '@' ? files[value] : value);
		basil_set_fatal_mode(BASIL_FATAL_RETURN);
		basil_set_timeout(row.timeout);
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		EXPECT_EQ(basil_request(&ex), row.code);
		const basil_failure f = last_failure();
		EXPECT_EQ(f.kind, row.kind);
		EXPECT_EQ(f.code, row.code);
		EXPECT_EQ(f.sys_errno, row.sys_errno);
		EXPECT_EQ(std::string(f.text).substr(0, row.text_start.size()), row.text_start);
		if (row.kind != BF_none) {
			EXPECT_EQ(std::string(f.text).substr(0, sizeof ex.reply_text - 1), ex.reply_text);
		}
		EXPECT_STREQ(f.client_stderr, "");
	}
}

// A client that cannot be started, and a request that cannot be made.
TEST(LastFailure, FailuresBeforeTheResponse)
{
	Settings settings;
	Scratch scratch;
	std::string client = scratch.file("client", "#!/bin/sh\nexit 0\n");
	chmod(client.c_str(), 0755);
	ASSERT_EQ(basil_set_client_path(client.c_str()), 0);
	basil_set_fatal_mode(BASIL_FATAL_RETURN);

	struct Row {
		const char *what;
		const char *content; // of the client
		mode_t mode;         // of the client; 0: removed
		int sys_errno;
	};
	// The last passes the access check and fails in the start itself.
	const std::initializer_list<Row> rows = {
		{"not executable", "#!/bin/sh\nexit 0\n", 0644, EACCES},
		{"gone", "", 0, ENOENT},
		{"executable, but no program", "\x7f" "ELF\x02\x01 not really\n", 0755, ENOEXEC},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		if (row.mode) {
			scratch.file("client", row.content);
			chmod(client.c_str(), row.mode);
		} else {
			unlink(client.c_str());
		}
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		EXPECT_EQ(basil_request(&ex), -BE_system);
		const basil_failure f = last_failure();
		EXPECT_EQ(f.kind, BF_client);
		EXPECT_EQ(f.code, -BE_system);
		EXPECT_EQ(f.sys_errno, row.sys_errno);
		EXPECT_EQ(f.text, "popen2(\"" + client + "\", ...): " + strerror(row.sys_errno));
	}

	basil_reservation *rsvn = new_reservation(0);
	basil_rsvn_set_owner(rsvn, "al\x01" "ce", nullptr, nullptr);
	basil_exchange ex = exchange(BV_3_1, BM_reserve, rsvn);
	EXPECT_EQ(basil_request(&ex), -BE_internal);
	basil_failure f = last_failure();
	EXPECT_EQ(f.kind, BF_system);
	EXPECT_EQ(f.sys_errno, EILSEQ);
	EXPECT_EQ(std::string(f.text), ex.reply_text);

	memstream_fails = true;
	EXPECT_EQ(basil_request(&ex), -BE_internal);
	memstream_fails = false;
	f = last_failure();
	EXPECT_EQ(f.kind, BF_memory);
	EXPECT_EQ(f.code, -BE_internal);
	EXPECT_EQ(f.sys_errno, ENOMEM);
	EXPECT_STREQ(ex.reply_text, "open_memstream(): Cannot allocate memory");
	EXPECT_EQ(settings.warnings.back(), ex.reply_text);
	free_reservation(rsvn);
}

// A message longer than the record's text is cut there, terminated: a
// time-out that names a client path of 700 characters.
TEST(LastFailure, LongMessageIsCutTerminated)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	const std::string client = long_client_link(scratch, 700);
	ASSERT_EQ(basil_set_client_path(client.c_str()), 0);
	env.set("FAKE_CLIENT_STALL", "30");
	basil_set_timeout(1);
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	EXPECT_EQ(basil_request(&ex), -BE_system);
	const basil_failure f = last_failure();
	EXPECT_EQ(f.kind, BF_timeout);
	ASSERT_LT(strnlen(f.text, sizeof f.text), sizeof f.text);
	EXPECT_EQ(f.text, settings.warnings.at(0).substr(0, sizeof f.text - 1));
}

// Each thread reads its own last failure; a call that succeeds clears it.
TEST(LastFailure, PerThreadAndClearedBySuccess)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	const std::string good = scratch.file("engine", engine_response);
	const std::string bad = scratch.file("transient", alps_response("TRANSIENT"));
	basil_set_fatal_mode(BASIL_FATAL_RETURN);

	env.set("FAKE_CLIENT_RESPONSE", bad);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	EXPECT_LT(basil_request(&ex), 0);
	std::thread([&] {
		EXPECT_EQ(basil_last_failure(nullptr), BF_none);
		basil_exchange other = exchange(BV_1_0, BM_engine);
		EXPECT_LT(basil_request(&other), 0);
		EXPECT_EQ(basil_last_failure(nullptr), BF_transient);
	}).join();
	EXPECT_EQ(basil_last_failure(nullptr), BF_transient);

	env.set("FAKE_CLIENT_RESPONSE", good);
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_EQ(last_failure().kind, BF_none);
	EXPECT_STREQ(last_failure().text, "");
	EXPECT_EQ(last_failure().code, 0);
}

// The fetches and the probe speak through the same record.
TEST(LastFailure, FetchesAndTheProbe)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("transient", alps_response("TRANSIENT")));
	EXPECT_EQ(basil_fetch_full_inventory(BV_1_0), nullptr);
	EXPECT_EQ(basil_last_failure(nullptr), BF_transient);
	EXPECT_EQ(basil_free_batch_nodes(BV_1_0), nullptr);
	EXPECT_EQ(basil_last_failure(nullptr), BF_transient);

	// The probe keeps its result, and says that the query failed.
	EXPECT_EQ(basil_probe_version(), BV_1_0);
	EXPECT_EQ(basil_last_failure(nullptr), BF_transient);
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine", engine_response));
	EXPECT_EQ(basil_probe_version(), BV_3_1);
	EXPECT_EQ(basil_last_failure(nullptr), BF_none);
	std::string unknown = engine_response;
	unknown.replace(unknown.find("3.1.0"), 5, "9.9.9");
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("unknown", unknown));
	EXPECT_EQ(basil_probe_version(), BV_1_0);
	EXPECT_EQ(basil_last_failure(nullptr), BF_none);
}

// The last 4 KiB of what the client printed on standard error come with
// the failure when kept; nothing does otherwise.  A client that prints
// more than a pipe holds, before it reads the request or while the
// response is awaited, is not held up by it.
TEST(ClientStderr, KeptWhenAskedWithTheFailure)
{
	struct Row {
		bool keep;
		size_t size;
		bool large_request;
	};
	const Row rows[] = {
		{true, 1, false},     {false, 6000, false}, {true, 6000, false}, {true, 300000, false},
		{true, 300000, true}, {false, 300000, true},
	};
	Scratch scratch;
	for (const Row &row : rows) {
		SCOPED_TRACE(std::to_string(row.size) + (row.keep ? " kept" : " not kept") +
		             (row.large_request ? ", large request" : ""));
		Settings settings;
		ClientEnv env;
		std::string printed = row.size == 1 ? "!" : "";
		while (printed.size() < row.size)
			printed += "line " + std::to_string(printed.size()) + " of the client\n";
		if (row.size > 1)
			printed += "apbasil: no such engine\n";
		env.set("FAKE_CLIENT_STDERR", scratch.file("stderr", printed));
		env.set("FAKE_CLIENT_EXIT", "3");
		basil_set_fatal_mode(BASIL_FATAL_RETURN);
		basil_set_timeout(20); // a client held up fails rather than hangs
		basil_set_keep_client_stderr(row.keep);
		LargeRequest large;
		basil_exchange ex = row.large_request ? exchange(BV_3_1, BM_reserve, &large.r)
		                                      : exchange(BV_1_0, BM_engine);
		stderr_capture capture;
		EXPECT_EQ(basil_request(&ex), -BE_parser);
		EXPECT_EQ(capture.release(), "");
		const basil_failure f = last_failure();
		EXPECT_EQ(f.kind, BF_client);
		const size_t kept = std::min<size_t>(printed.size(), 4095);
		EXPECT_EQ(f.client_stderr, row.keep ? printed.substr(printed.size() - kept) : "");
		basil_set_keep_client_stderr(false);
	}
}

// In the returning mode the client leads a group of its own, a time-out
// ends the group (a wrapper's own child with it), and basil_end_clients
// reaches it.  By default the client stays in the caller's group.
TEST(ClientGroup, OwnGroupOnlyWhenReturning)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine", engine_response));
	env.set("FAKE_CLIENT_GROUP_OUT", scratch.path("group"));
	for (bool returning : {false, true}) {
		SCOPED_TRACE(returning ? "returning" : "default");
		basil_set_fatal_mode(returning ? BASIL_FATAL_RETURN : BASIL_FATAL_EXIT);
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		EXPECT_EQ(basil_request(&ex), 0);
		long pid = 0, pgid = 0;
		sscanf(read_file(scratch.path("group")).c_str(), "%ld %ld", &pid, &pgid);
		EXPECT_EQ(pgid, returning ? pid : long(getpgrp()));
	}
}

// Whether the process has gone (or is only a zombie of init's), waiting
// up to two seconds.
bool gone(pid_t pid)
{
	for (int i = 0; i < 200; i++) {
		std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
		size_t paren = stat.rfind(')');
		if (stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z'))
			return true;
		usleep(10000);
	}
	return false;
}

TEST(ClientGroup, TimeOutEndsTheWholeGroup)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_STALL", "30");
	env.set("FAKE_CLIENT_GRANDCHILD_OUT", scratch.path("grandchild"));
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_set_timeout(1);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	EXPECT_EQ(basil_request(&ex), -BE_system);
	EXPECT_EQ(basil_last_failure(nullptr), BF_timeout);
	const pid_t grandchild = atoi(read_file(scratch.path("grandchild")).c_str());
	ASSERT_GT(grandchild, 0);
	EXPECT_TRUE(gone(grandchild));
	EXPECT_TRUE(no_child_left());
}

TEST(ClientGroup, EndClientsEndsARunningExchange)
{
	Settings settings;
	ClientEnv env;
	env.set("FAKE_CLIENT_STALL", "30");
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_end_clients(); // with none running: nothing to do
	auto start = std::chrono::steady_clock::now();
	int rc = 0;
	std::thread exchange_thread([&] {
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		rc = basil_request(&ex);
	});
	usleep(300000);
	basil_end_clients();
	exchange_thread.join();
	EXPECT_LT(seconds_since(start), 5.0);
	EXPECT_EQ(rc, -BE_parser);
	EXPECT_TRUE(no_child_left());
}

// Every response read is copied as read; -1 stops the copy; a descriptor
// that cannot be written is refused.
TEST(ResponseCopy, CopiesEachResponseAsRead)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine", engine_response));
	const int fd = open(scratch.path("copy").c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(basil_set_response_copy(fd), 0);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_EQ(basil_request(&ex), 0);
	std::thread([] {
		basil_exchange other = exchange(BV_1_0, BM_engine);
		EXPECT_EQ(basil_request(&other), 0); // another thread: not copied
	}).join();
	EXPECT_EQ(basil_set_response_copy(-1), 0);
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_EQ(read_file(scratch.path("copy")),
	          std::string(engine_response) + engine_response);
	EXPECT_TRUE(settings.warnings.empty());

	const int read_only = open(scratch.path("copy").c_str(), O_RDONLY);
	for (int bad : {read_only, 1000, -2}) {
		SCOPED_TRACE(bad);
		errno = 0;
		EXPECT_EQ(basil_set_response_copy(bad), -1);
		EXPECT_EQ(errno, EBADF);
	}
	close(read_only);
	close(fd);
}

// A copy that cannot be written is warned once; the exchange stands.
TEST(ResponseCopy, FailedCopyIsWarnedOnce)
{
	Settings settings;
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine", engine_response));
	const int full = open("/dev/full", O_WRONLY);
	ASSERT_GE(full, 0);
	ASSERT_EQ(basil_set_response_copy(full), 0);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_STREQ(ex.reply_text, "3.1.0");
	EXPECT_EQ(settings.warnings,
	          std::vector<std::string>{"can not copy the response: No space left on device"});
	EXPECT_EQ(basil_last_failure(nullptr), BF_none);
	basil_set_response_copy(-1);
	close(full);
}

// A response that cannot be read is the system's failure, with its errno.
TEST(LastFailure, ReadErrorIsTheSystems)
{
	Settings settings;
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_exchange ex = exchange(BV_1_0, BM_engine);
	bool timed_out = true;
	const int dir = open("/", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(dir, 0);
	EXPECT_EQ(basil::read_response(&ex, dir, basil::deadline::after(5), &timed_out),
	          -BE_system);
	EXPECT_FALSE(timed_out);
	const basil_failure f = last_failure();
	EXPECT_EQ(f.kind, BF_system);
	EXPECT_EQ(f.sys_errno, EISDIR);
	EXPECT_STREQ(f.text, "read error on stream: len=-1");
	EXPECT_EQ(settings.warnings, std::vector<std::string>{f.text});
}

} // namespace
