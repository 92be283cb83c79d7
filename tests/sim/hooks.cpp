// basil-sim run as a process: the hooks of the environment and of the faults
// file: canned responses, failures, ends, hangs.
#include "sim/sim_test.h"

namespace sim_test {
namespace {

// Runs every pairing of five response files with five requests, 25 in all. The file must answer
// its own method byte for byte, and its body is deliberately not XML, so any parsing or rewriting
// would show. The other four requests must still get a parseable document.
TEST_F(SimTest, ResponseFilesAnswerTheirMethodVerbatim)
{
	const char *methods[] = {"ENGINE", "INVENTORY", "RESERVE", "CONFIRM", "RELEASE"};
	const std::string requests[] = {engine_query(), inventory_query(), reserve("1.1", param(1)),
					confirm("1.1", "reservation_id=\"7\" pagg_id=\"1\""),
					release("1.1", 7)};
	for (int i = 0; i < 5; i++) {
		SCOPED_TRACE(methods[i]);
		std::string body = std::string("not even <xml> for ") + methods[i] + "\n";
		std::string var = std::string("BASIL_SIM_RESPONSE_") + methods[i] + "=" +
				  file(std::string("r.") + methods[i], body);
		for (int j = 0; j < 5; j++) {
			Outcome r = sim(requests[j], {machine(small_machine), var});
			EXPECT_EQ(r.status, 0);
			if (i == j)
				EXPECT_EQ(r.out, body);
			else
				EXPECT_TRUE(parse(r.out)) << methods[j] << ": " << r.out;
		}
	}
	// Even a faulty request of that method.
	std::string var = "BASIL_SIM_RESPONSE_RESERVE=" + file("r", "canned");
	EXPECT_EQ(sim(reserve("1.1", ""), {var}).out, "canned");
}

// The setting splits at its first two colons, so the message keeps its own:
// "BACKEND:TRANSIENT:node <down>: really" gives the message "node <down>: really". The angle
// brackets must survive the XML as well.
TEST_F(SimTest, FailHookAnswersEveryOrOneMethod)
{
	std::string m = machine(small_machine);
	const std::pair<const char *, std::string> requests[] = {
		{"ENGINE", engine_query()}, {"INVENTORY", inventory_query()},
		{"RESERVE", reserve("1.1", param(1))},
		{"CONFIRM", confirm("1.1", "reservation_id=\"7\" pagg_id=\"1\"")},
		{"RELEASE", release("1.1", 7)}, {"", "<broken"}};
	for (const char *only : {"", "ENGINE", "RESERVE", "RELEASE"}) {
		SCOPED_TRACE(only);
		Env env = {m, "BASIL_SIM_FAIL=BACKEND:TRANSIENT:node <down>: really"};
		if (*only)
			env.push_back(std::string("BASIL_SIM_FAIL_METHOD=") + only);
		for (const auto &[method, req] : requests) {
			SCOPED_TRACE(method);
			Outcome r = sim(req, env);
			EXPECT_EQ(r.status, 0);
			auto f = failure_of(r.out);
			// Without a method the hook answers everything, even the broken request. With one, the
			// broken request, whose method here is "", stays unhooked and may fail with source
			// PARSER.
			bool hooked = !*only || std::string(only) == method;
			if (!hooked) {
				EXPECT_TRUE(!f || f->source == "PARSER") << r.out;
				continue;
			}
			ASSERT_TRUE(f) << r.out;
			EXPECT_EQ(f->source, "BACKEND");
			EXPECT_EQ(f->cls, "TRANSIENT");
			EXPECT_EQ(f->message, "node <down>: really");
		}
	}
}

// The hooks act after the answer is made: a chosen exit status or signal still leaves the full
// document on standard output. A signal wins over an exit status given with it, and a cut longer
// than the document changes nothing.
TEST_F(SimTest, EndAndOutputHooks)
{
	std::string m = machine(small_machine);
	Outcome plain = sim(inventory_query(), {m});
	ASSERT_EQ(plain.status, 0);
	// Makes sure that the cuts to 10 and 50 bytes below really shorten the document.
	ASSERT_GT(plain.out.size(), 100u);
	struct Row {
		Env env;
		int status, signal;
		std::string out;
	} rows[] = {
		{{"BASIL_SIM_EXIT=3"}, 3, 0, plain.out},
		{{"BASIL_SIM_EXIT=0"}, 0, 0, plain.out},
		{{"BASIL_SIM_SIGNAL=9"}, -1, 9, plain.out},
		{{"BASIL_SIM_SIGNAL=13"}, -1, 13, plain.out},
		{{"BASIL_SIM_SIGNAL=15", "BASIL_SIM_EXIT=4"}, -1, 15, plain.out},
		{{"BASIL_SIM_SILENT=1"}, 0, 0, ""},
		{{"BASIL_SIM_SILENT=0"}, 0, 0, plain.out},
		{{"BASIL_SIM_TRUNCATE=0"}, 0, 0, ""},
		{{"BASIL_SIM_TRUNCATE=10"}, 0, 0, plain.out.substr(0, 10)},
		{{"BASIL_SIM_TRUNCATE=100000000"}, 0, 0, plain.out},
		{{"BASIL_SIM_TRICKLE=0", "BASIL_SIM_TRUNCATE=300"}, 0, 0, plain.out.substr(0, 300)},
		{{"BASIL_SIM_TRICKLE=1", "BASIL_SIM_TRUNCATE=50", "BASIL_SIM_EXIT=2"}, 2, 0,
		 plain.out.substr(0, 50)},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.env[0]);
		Env env = row.env;
		env.push_back(m);
		Outcome r = sim(inventory_query(), env);
		EXPECT_EQ(r.status, row.status);
		EXPECT_EQ(r.signal, row.signal);
		EXPECT_EQ(r.out, row.out);
	}
}

// A caller that lives across many runs hands every client the same
// environment; the faults file switches hooks between its runs.
TEST_F(SimTest, FaultsFileIsReadAtEveryRun)
{
	// The path is set but no file is written yet, so the first run also shows that a missing
	// faults file counts as no settings.
	std::string faults = path("faults");
	Env env = {machine(small_machine), "BASIL_SIM_FAULTS_FILE=" + faults, "BASIL_SIM_EXIT=3"};
	Outcome plain = sim(inventory_query(), env);
	ASSERT_EQ(plain.status, 3) << plain.err;
	must_parse(plain.out);
	std::string old_engine = machine(small_machine, "1.2.0");
	Outcome old = sim(inventory_query(), {old_engine});
	// If both engines gave the same document, the row that switches the machine through the file
	// could not fail.
	ASSERT_NE(old.out, plain.out);
	// The environment has exit status 3, so a row expecting 3 shows that the file left that
	// setting alone. A line in the file overrides the environment, an empty value clears the
	// setting, giving 0, and of two lines for one name the later wins: 4 then 6 ends with 6.
	struct Row {
		std::string text;
		int status;
		std::string out, failure;
	} rows[] = {
		{"BASIL_SIM_FAIL=BACKEND:TRANSIENT:node down\n", 3, "", "node down"},
		{"# a comment\n\nBASIL_SIM_EXIT=5\n", 5, plain.out, ""},
		{"BASIL_SIM_EXIT=\n", 0, plain.out, ""},
		{"BASIL_SIM_EXIT=4\nBASIL_SIM_EXIT=6\n", 6, plain.out, ""},
		{"BASIL_SIM_TRUNCATE=10", 3, plain.out.substr(0, 10), ""},
		{old_engine + "\n", 3, old.out, ""},
		{"", 3, plain.out, ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.text);
		spit(faults, row.text);
		Outcome r = sim(inventory_query(), env);
		EXPECT_EQ(r.status, row.status) << r.err;
		// A row without a failure text compares the whole output; the others compare the failure
		// message instead.
		if (row.failure.empty()) {
			EXPECT_EQ(r.out, row.out);
			continue;
		}
		auto f = failure_of(r.out);
		ASSERT_TRUE(f) << r.out;
		EXPECT_EQ(f->message, row.failure);
	}
	ASSERT_EQ(unlink(faults.c_str()), 0);
	EXPECT_EQ(sim(inventory_query(), env).out, plain.out);

	// The other modes read it too.
	spit(faults, "BASIL_SIM_ORDER=cab,cage\n");
	EXPECT_EQ(sim("", env, {"-Q"}).out, "cab,cage\n");
	spit(faults, "BASIL_SIM_SILENT=1\n");
	Outcome silent = sim("", env, {"--render-inventory", "3.1"});
	EXPECT_EQ(silent.status, 3);
	EXPECT_EQ(silent.out, "");
}

TEST_F(SimTest, FaultyFaultsFileIsAConfigurationFault)
{
	std::string faults = path("faults");
	Env env = {"BASIL_SIM_FAULTS_FILE=" + faults};
	const std::pair<std::string, std::string> rows[] = {
		{"BASIL_SIM_EXIT=2\nBASIL_SIM_FAIIL=X:Y:z\n", ":2: unknown setting 'BASIL_SIM_FAIIL'"},
		{"BASIL_SIM_FAULTS_FILE=/x\n", ":1: unknown setting 'BASIL_SIM_FAULTS_FILE'"},
		{"PATH=/bin\n", ":1: unknown setting 'PATH'"},
		{"BASIL_SIM_SILENT\n", ":1: expected NAME=VALUE, not 'BASIL_SIM_SILENT'"},
		{"=1\n", ":1: expected NAME=VALUE, not '=1'"},
		{" BASIL_SIM_SILENT=1\n", ":1: unknown setting ' BASIL_SIM_SILENT'"},
		{"BASIL_SIM_EXIT=many\n", ""},
	};
	for (const auto &[text, err] : rows) {
		SCOPED_TRACE(text);
		spit(faults, text);
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{}, std::vector<std::string>{"-Q"}}) {
			Outcome r = sim(engine_query(), env, args);
			EXPECT_EQ(r.status, 1);
			std::string bad_exit = "BASIL_SIM_EXIT must be a number from 0 to 255, not 'many'";
			EXPECT_EQ(r.err, "basil-sim: " + (err.empty() ? bad_exit : faults + err) + "\n");
			// A failure document is written for a request but not for -Q, whose output is plain
			// text.
			EXPECT_EQ(bool(failure_of(r.out)), args.empty()) << r.out;
		}
	}
	// The file has to go first, because mkdir fails on a path that exists.
	ASSERT_EQ(unlink(faults.c_str()), 0);
	ASSERT_EQ(mkdir(faults.c_str(), 0700), 0);
	Outcome dir = sim(engine_query(), env);
	EXPECT_EQ(dir.status, 1);
	EXPECT_EQ(dir.err, "basil-sim: can not read faults file '" + faults + "': is a directory\n");
}

// Sets SIGTERM to be ignored and blocked while it lives, as a parent may
// hand it down to its children.
class SigtermIgnored {
public:
	SigtermIgnored()
	{
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGTERM);
		// A blocked mask and an ignored signal both pass through fork and exec, whereas a handler
		// function would be reset by exec. The old mask is kept to be put back whole, so a SIGTERM
		// blocked earlier stays blocked.
		sigprocmask(SIG_BLOCK, &set, &mask_);
		old_ = signal(SIGTERM, SIG_IGN);
	}
	~SigtermIgnored()
	{
		// The old handling comes back before the mask, so SIGTERM is not unblocked while still
		// ignored.
		signal(SIGTERM, old_);
		sigprocmask(SIG_SETMASK, &mask_, nullptr);
	}

private:
	sigset_t mask_;
	void (*old_)(int);
};

bool still_running(pid_t pid)
{
	int st;
	// waitpid returns 0 while the child has not ended. Once it has, this call collects it and its
	// status is gone for a later wait.
	return waitpid(pid, &st, WNOHANG) == 0;
}

TEST_F(SimTest, HangHookNeverAnswersUntilKilled)
{
	std::string m = machine(small_machine);
	const std::vector<std::string> modes[] = {{}, {"-Q"}, {"--render-inventory", "3.1"}};
	for (const auto &args : modes) {
		SCOPED_TRACE(args.empty() ? "request" : args[0]);
		pid_t pid;
		{
			// The block limits this to the spawn: the child inherits the ignored SIGTERM, while
			// the test itself gets its old handling back.
			SigtermIgnored inherited;
			pid = spawn(inventory_query(), {m, "BASIL_SIM_HANG=1", "BASIL_SIM_EXIT=3"}, args);
		}
		struct timespec pause = {0, 300 * 1000 * 1000};
		nanosleep(&pause, nullptr);
		EXPECT_TRUE(still_running(pid));
		// The child must die of this signal despite having inherited it ignored and blocked, so
		// the hang has to undo both. Ending by the signal also means BASIL_SIM_EXIT=3 is not used.
		ASSERT_EQ(kill(pid, SIGTERM), 0);
		Outcome r = wait(pid);
		EXPECT_EQ(r.signal, SIGTERM);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(SimTest, HangHookWithSecondsEndsSilentlyByItself)
{
	// With 2 the hang ends without a kill; it prints no answer, but the exit status hook still
	// applies.
	pid_t pid = spawn(engine_query(), {"BASIL_SIM_HANG=2", "BASIL_SIM_EXIT=4"}, {});
	struct timespec pause = {0, 300 * 1000 * 1000};
	nanosleep(&pause, nullptr);
	EXPECT_TRUE(still_running(pid));
	Outcome r = wait(pid);
	EXPECT_EQ(r.status, 4);
	EXPECT_EQ(r.out, "");

	// Off, and malformed.
	EXPECT_EQ(sim(engine_query(), {"BASIL_SIM_HANG=0"}).status, 0);
	Outcome bad = sim("", {"BASIL_SIM_HANG=soon"}, {"-Q"});
	EXPECT_EQ(bad.status, 1);
	EXPECT_EQ(bad.err, "basil-sim: BASIL_SIM_HANG must be a number from 0 to 31536000,"
			   " not 'soon'\n");
}

// With its standard input closed the program does not see the request, so an inventory query gets
// an engine answer at protocol 1.0. For response files the unread request counts as INVENTORY,
// even when an engine query was sent.
TEST_F(SimTest, ClosedStdinIsAnsweredAsUnread)
{
	std::string m = machine(small_machine, "1.2.0");
	Outcome r = sim(inventory_query(), {m, "BASIL_SIM_CLOSE_STDIN=1"});
	EXPECT_EQ(r.status, 0) << r.err;
	Elem doc = must_parse(r.out);
	EXPECT_EQ(doc.at("protocol"), "1.0");
	ASSERT_TRUE(doc.first("Engine"));
	EXPECT_EQ(doc.first("Engine")->at("version"), "1.2.0");

	std::string var = "BASIL_SIM_RESPONSE_INVENTORY=" + file("inv", "canned");
	EXPECT_EQ(sim(engine_query(), {m, "BASIL_SIM_CLOSE_STDIN=1", var}).out, "canned");
}

// The setting wins over the description, even when empty, and node_id is the default. A newline is
// added unless the text already ends with one.
TEST_F(SimTest, OrderingQueryPrintsOneLine)
{
	struct Row {
		std::string json;
		Env env;
		std::string out;
	} rows[] = {
		{"{}", {}, "node_id\n"},
		{R"({"order": "x,y,z"})", {}, "x,y,z\n"},
		{R"({"order": "two\nlines\n"})", {}, "two\nlines\n"},
		{R"({"order": "x"})", {"BASIL_SIM_ORDER=cab,cage"}, "cab,cage\n"},
		{R"({"order": "x"})", {"BASIL_SIM_ORDER="}, "\n"},
		{R"({"order": "x"})", {"BASIL_SIM_TRUNCATE=1", "BASIL_SIM_EXIT=5"}, "x"},
		{R"({"order": "x"})", {"BASIL_SIM_SILENT=1"}, ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.json);
		Env env = row.env;
		env.push_back(machine(row.json));
		Outcome r = sim("", env, {"-Q"});
		// The row with two settings is the one that sets exit status 5. The count is taken from
		// row.env, not from env, which has gained the machine by now.
		EXPECT_EQ(r.status, row.env.size() == 2 ? 5 : 0) << r.err;
		EXPECT_EQ(r.out, row.out);
	}
	Outcome bad = sim("", {machine("{")}, {"-Q"});
	EXPECT_EQ(bad.status, 1);
	EXPECT_NE(bad.err.find("parse error"), std::string::npos) << bad.err;
}

TEST_F(SimTest, HelpDocumentsAndBadArgumentsFail)
{
	Outcome help = sim("", {}, {"--help"});
	EXPECT_EQ(help.status, 0);
	for (const char *word :
	     {"BASIL_SIM_MACHINE", "BASIL_SIM_STATE", "BASIL_SIM_ORDER", "BASIL_SIM_RESPONSE_ENGINE",
	      "_INVENTORY", "_RESERVE", "_CONFIRM", "_RELEASE", "BASIL_SIM_FAIL=",
	      "BASIL_SIM_FAIL_METHOD", "BASIL_SIM_EXIT", "BASIL_SIM_SIGNAL", "BASIL_SIM_CLOSE_STDIN",
	      "BASIL_SIM_SILENT", "BASIL_SIM_TRUNCATE", "BASIL_SIM_TRICKLE", "BASIL_SIM_READ_CHUNK",
	      "BASIL_SIM_HANG", "BASIL_SIM_STRICT", "BASIL_SIM_FAULTS_FILE", "--strict", "--version",
	      "-Q", "--render-inventory", "--generate", "--engine"})
		EXPECT_NE(help.out.find(word), std::string::npos) << word;
	Outcome version = sim("", {}, {"--version"});
	EXPECT_EQ(version.status, 0);
	// regex_match must cover the whole output, so extra text or a missing newline fails.
	EXPECT_TRUE(std::regex_match(version.out, std::regex("basil-sim [0-9]+\\.[0-9]+\\.[0-9]+\n")))
		<< version.out;
	Outcome bare = sim("", {}, {"--render-inventory"});
	EXPECT_EQ(bare.status, 1);
	EXPECT_EQ(bare.err,
		  "basil-sim: --render-inventory needs a BASIL version (1.0, 1.1, 1.2 or 3.1)\n");
	// Switches that work alone are refused when repeated or combined wrongly, and --generate
	// rejects 0, trailing letters and 1000001.
	const std::vector<std::string> bad[] = {
		{"-x"}, {"-Q", "extra"}, {"--render-inventory", "2.0"}, {"--version", "x"},
		{"--strict", "--help"}, {"--strict", "--strict"}, {"--help", "--strict"},
		{"--generate"}, {"--generate", "0"}, {"--generate", "12x"},
		{"--generate", "5", "--engine"}, {"--generate", "1000001"},
	};
	for (const auto &args : bad) {
		SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
		Outcome r = sim("", {}, args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.rfind("basil-sim: ", 0), 0u) << r.err;
	}
}

} // namespace
} // namespace sim_test
