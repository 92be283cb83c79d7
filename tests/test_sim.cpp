// basil-sim, run as a process: requests in, response documents out.
#include "support.h"

#include <gtest/gtest.h>

#include <expat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this variable. spawn() reads it to build the child's
// environment.
extern char **environ;

namespace {

// The program under test is taken from the build's binary directory, so PATH plays no part in
// which basil-sim runs.
const std::string sim_path = std::string(BASIL_BIN_DIR) + "/basil-sim";

// ---------------------------------------------------------------- running

struct Outcome {
	int status = -1; // exit status, or -1 when ended by a signal
	// Stays 0 unless a signal ended the process. Together with status this separates an exit with
	// a code from a kill: BASIL_SIM_SIGNAL=9 gives status -1 and signal 9.
	int signal = 0;
	std::string out, err;
};

using basil_test::read_file;

// Replaces the whole file. The unnamed stream is destroyed at the end of the statement, which
// flushes and closes it, so a child started afterwards sees the complete text.
void spit(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

using Env = std::vector<std::string>;

class SimTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp() writes the chosen name over the six X characters, so this has to be a writable
		// array and not a string literal. Each test gets a directory of its own, which keeps state
		// databases and fault files of different tests apart.
		char tmpl[] = "/tmp/test_sim.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir_ + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	// Writes text under the test's directory and returns the full path. An existing file of that
	// name is overwritten, so callers that need several files number them with serial_ or choose
	// distinct names.
	std::string file(const std::string &name, const std::string &text)
	{
		std::string path = dir_ + "/" + name;
		spit(path, text);
		return path;
	}
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

	// Starts basil-sim with `input` on standard input and an environment
	// free of other BASIL_SIM_ settings; returns its process id.
	pid_t spawn(const std::string &input, const Env &env, const std::vector<std::string> &args)
	{
		// The counter is shared with machine() and with tests that name their own state files. It
		// grows at each use, so runs that overlap in time do not write into each other's input or
		// output files.
		int n = serial_++;
		std::string in = file("in." + std::to_string(n), input);
		outputs_[n] = {path("out." + std::to_string(n)), path("err." + std::to_string(n))};
		std::vector<std::string> envs;
		for (char **e = environ; *e; e++)
			if (strncmp(*e, "BASIL_SIM_", 10) != 0)
				envs.push_back(*e);
		// The test's settings go in after the inherited BASIL_SIM_ ones were dropped, so a setting
		// from the developer's shell can not change a result or appear twice.
		envs.insert(envs.end(), env.begin(), env.end());
		std::vector<std::string> argv_s{sim_path};
		argv_s.insert(argv_s.end(), args.begin(), args.end());
		// These arrays hold raw pointers into argv_s and envs. They are filled once both string
		// vectors have their final size, because a later insertion could move the strings and
		// leave the pointers dangling. Both arrays must end with a null pointer, and the strings
		// must live until posix_spawn() has returned.
		std::vector<char *> argv, envp;
		for (auto &s : argv_s)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		for (auto &s : envs)
			envp.push_back(s.data());
		envp.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
		// Output goes to files and not to pipes. A child can then write a document of a hundred
		// megabytes, or several children can write at once, without blocking until the test reads
		// from them.
		posix_spawn_file_actions_addopen(&fa, 1, outputs_[n].first.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC, 0644);
		posix_spawn_file_actions_addopen(&fa, 2, outputs_[n].second.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC, 0644);
		pid_t pid = -1;
		// posix_spawn() returns the error number itself and does not report through errno, which
		// is why the message below is made from rc.
		int rc = posix_spawn(&pid, sim_path.c_str(), &fa, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&fa);
		EXPECT_EQ(rc, 0) << strerror(rc);
		// Lets wait() find the output files from the process id alone. Should the system hand out
		// an old id again, the entry is overwritten with the newer run.
		pids_[pid] = n;
		return pid;
	}

	// Blocks until the child ends, then collects how it ended and what it wrote. The files are
	// read after the wait, so they are complete. A process id can be waited for once, since
	// waitpid() reaps the child.
	Outcome wait(pid_t pid)
	{
		int st = 0;
		// A signal that arrives in the test process may interrupt the wait. The call is then
		// repeated, as the child is still there to be reaped.
		while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
		}
		Outcome r;
		if (WIFEXITED(st))
			r.status = WEXITSTATUS(st);
		else if (WIFSIGNALED(st))
			r.signal = WTERMSIG(st);
		auto [out, err] = outputs_[pids_[pid]];
		r.out = read_file(out);
		r.err = read_file(err);
		return r;
	}

	// Runs basil-sim to its end. Tests that need several processes at once, or want to signal one,
	// call spawn() and wait() themselves.
	Outcome sim(const std::string &input, const Env &env = {},
		const std::vector<std::string> &args = {})
	{
		return wait(spawn(input, env, args));
	}

	// A machine description file; "%ENGINE%" in it becomes `engine`.
	std::string machine(std::string text, const std::string &engine = "3.1.0")
	{
		// The first marker is replaced, and 8 is its length. A description without it is passed on
		// unchanged, which the tests for faulty descriptions rely on.
		size_t at = text.find("%ENGINE%");
		if (at != std::string::npos)
			text.replace(at, 8, engine);
		// The result is a complete environment setting and not a path. It can go straight into an
		// Env, or into a faults file as a line. A caller that needs the path cuts it off after the
		// "=".
		return "BASIL_SIM_MACHINE=" + file("machine." + std::to_string(serial_++) + ".json", text);
	}

	std::string dir_;
	int serial_ = 0;
	// Maps the run number to the paths of its standard output and standard error. pids_ leads from
	// a process id to that number.
	std::map<int, std::pair<std::string, std::string>> outputs_;
	std::map<pid_t, int> pids_;
};

// ---------------------------------------------------------------- documents

struct Elem {
	std::string name;
	std::map<std::string, std::string> attrs;
	std::vector<Elem> kids;
	std::string text;
	// Distance from the root, which itself has depth 0. In a response this makes ResponseData 1
	// and its direct children 2.
	unsigned depth = 0;

	// A missing attribute gives a marker text and not an empty string. A comparison then fails
	// with a message that names the attribute, and an attribute present but empty stays distinct
	// from one that is absent.
	std::string at(const std::string &a) const
	{
		auto it = attrs.find(a);
		return it == attrs.end() ? "<missing " + a + ">" : it->second;
	}
	// Adds this element before its children, so matches come out in document order. The search
	// goes on below a match, which matters if elements of one name are nested.
	void collect(const std::string &n, std::vector<const Elem *> &out) const
	{
		if (name == n)
			out.push_back(this);
		for (const Elem &k : kids)
			k.collect(n, out);
	}
	// The pointers lead into this tree. They are valid as long as the root lives and no element is
	// added, so a result kept in a variable needs a named document and not a temporary one.
	std::vector<const Elem *> all(const std::string &n) const
	{
		std::vector<const Elem *> out;
		collect(n, out);
		return out;
	}
	// Gives the first match in document order, possibly this element itself, or null if there is
	// none. Callers check for null before they look at attributes of an element whose absence is a
	// possible outcome.
	const Elem *first(const std::string &n) const
	{
		auto v = all(n);
		return v.empty() ? nullptr : v.front();
	}
};

struct DomBuilder {
	Elem root;
	// The elements that are open at this point of the parse, outermost first. They are pointers
	// into root, so the builder must not be copied or moved while parsing.
	std::vector<Elem *> stack;
};

// Called by expat when a tag opens. It is noexcept because an exception must not travel through
// the C code of the library; one thrown here ends the program. The attributes come as name and
// value in turn, closed by a null pointer.
void XMLCALL dom_start(void *ud, const XML_Char *name, const XML_Char **atts) noexcept
{
	auto &b = *static_cast<DomBuilder *>(ud);
	Elem e;
	e.name = name;
	// Taken before the element is pushed, so the number of open ancestors is the depth.
	e.depth = unsigned(b.stack.size());
	for (int i = 0; atts[i]; i += 2)
		e.attrs[atts[i]] = atts[i + 1];
	if (b.stack.empty()) {
		b.root = e;
		b.stack.push_back(&b.root);
	} else {
		b.stack.back()->kids.push_back(e);
		// Appending to the vector of children may move earlier siblings, but these are already
		// closed and no longer on the stack. The open ancestors live in other vectors that are not
		// touched, so the pointers on the stack stay valid.
		b.stack.push_back(&b.stack.back()->kids.back());
	}
}

void XMLCALL dom_end(void *ud, const XML_Char *) noexcept
{
	// Start and end calls are balanced by the parser, so the element popped here is the one that
	// dom_start() pushed for this tag.
	static_cast<DomBuilder *>(ud)->stack.pop_back();
}

void XMLCALL dom_text(void *ud, const XML_Char *s, int len) noexcept
{
	auto &b = *static_cast<DomBuilder *>(ud);
	// Expat may deliver one run of text in several calls, so the pieces are appended. Text of an
	// element with children is joined together without regard to where the children stood.
	if (!b.stack.empty())
		b.stack.back()->text.append(s, size_t(len));
}

// Parses as the library does: the document as US-ASCII.
std::optional<Elem> parse(const std::string &doc, std::string *error = nullptr)
{
	// The smart pointer frees the parser on both ways out. The encoding given here overrides one
	// that the document declares, so a byte outside ASCII in a response counts as a parse error.
	std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreate("US-ASCII"),
									 XML_ParserFree);
	DomBuilder b;
	XML_SetUserData(p.get(), &b);
	XML_SetElementHandler(p.get(), dom_start, dom_end);
	XML_SetCharacterDataHandler(p.get(), dom_text);
	// The document is handed over in one piece and marked as final, so input that ends inside an
	// element is an error too. An empty string fails for the same reason: no element was found.
	if (XML_Parse(p.get(), doc.data(), int(doc.size()), XML_TRUE) == XML_STATUS_ERROR) {
		if (error)
			*error = XML_ErrorString(XML_GetErrorCode(p.get()));
		return std::nullopt;
	}
	return b.root;
}

// For documents that have to be well formed. A parse error fails the test but does not stop it:
// the caller gets an empty element, whose lookups give the missing marker or null. The message
// shows at most 2000 characters, as inventories can be long.
Elem must_parse(const std::string &doc)
{
	std::string error;
	auto e = parse(doc, &error);
	EXPECT_TRUE(e) << error << " in:\n" << doc.substr(0, 2000);
	return e.value_or(Elem());
}

// Leaves the start tag open. The caller's rest adds further attributes and has to close the
// element, either with "/>" or with ">" followed by children and an end tag.
std::string request(const std::string &protocol, const std::string &method,
		    const std::string &rest)
{
	return "<?xml version=\"1.0\"?>\n<BasilRequest protocol=\"" + protocol + "\" method=\"" +
	       method + "\" " + rest;
}

std::string engine_query(const std::string &protocol = "1.0")
{
	return request(protocol, "QUERY", "type=\"ENGINE\"/>");
}

std::string inventory_query(const std::string &protocol = "1.1")
{
	return request(protocol, "QUERY", "type=\"INVENTORY\"/>");
}

// Wraps ready-made ReserveParam elements for one user and a fixed batch id. With empty params the
// array is there but has no parameter in it, which the program has to refuse.
std::string reserve(const std::string &protocol, const std::string &params,
		    const std::string &user = "alice")
{
	return request(protocol, "RESERVE",
		       ">\n <ReserveParamArray user_name=\"" + user + "\" batch_id=\"42.sdb\">\n" +
			       params + " </ReserveParamArray>\n</BasilRequest>\n");
}

// The numbers are written as they are given, so a test can send a width of 0 or an nppn of -1. The
// inner text holds child elements such as memory, label or node lists; without it the element is
// closed at once.
std::string param(int width, int depth = 1, int nppn = 0, const std::string &inner = "")
{
	std::string head = "  <ReserveParam architecture=\"XT\" width=\"" + std::to_string(width) +
			   "\" depth=\"" + std::to_string(depth) + "\" nppn=\"" +
			   std::to_string(nppn) + "\"";
	return inner.empty() ? head + "/>\n" : head + ">\n" + inner + "  </ReserveParam>\n";
}

// Takes the attributes as text, since the cookie's name and the allowed attributes depend on the
// form: pagg_id with the 3.1 form and admin_cookie with older ones.
std::string confirm(const std::string &protocol, const std::string &attrs)
{
	return request(protocol, "CONFIRM", attrs + "/>\n");
}

std::string release(const std::string &protocol, unsigned id)
{
	return request(protocol, "RELEASE", "reservation_id=\"" + std::to_string(id) + "\"/>\n");
}

// What a failure response says.
struct Failure {
	std::string source, cls, message;
};

// Gives nothing both for a success and for text that is no XML. Where that difference matters, a
// test must also parse the document. A failure without a Message of severity ERROR still yields a
// result, with a marker as its message.
std::optional<Failure> failure_of(const std::string &doc)
{
	auto e = parse(doc);
	const Elem *rd = e ? e->first("ResponseData") : nullptr;
	if (!rd || rd->at("status") != "FAILURE")
		return std::nullopt;
	const Elem *m = rd->first("Message");
	return Failure{rd->at("error_source"), rd->at("error_class"),
		       m && m->at("severity") == "ERROR" ? m->text : "<no ERROR message>"};
}

// A small machine: 24 processors and 2 GiB of OS memory a node.
const char small_machine[] = R"({
  "engine": "%ENGINE%", "mpp_host": "small", "timestamp": 1000,
  "node_defaults": {"segments": [
    {"processors": [{"ordinal": "0-11"}], "memory": [{"page_count": 262144}]},
    {"processors": [{"ordinal": "12-23"}], "memory": [{"page_count": 262144}]}]},
  "nodes": [
    {"id": "0-3", "role": "INTERACTIVE"},
    {"id": "4-19"},
    {"id": "20-21", "state": "DOWN"},
    {"id": "22-23", "segments": [
      {"processors": [{"ordinal": "0-11"}],
       "memory": [{"page_count": 1048576}, {"type": "HUGEPAGE", "page_size_kb": 2048, "page_count": 512}],
       "labels": [{"name": "bigmem"}]},
      {"processors": [{"ordinal": "12-23"}], "memory": [{"page_count": 1048576}]}]}
  ],
  "reservations": [
    {"id": 7, "user_name": "old", "batch_id": "1.sdb", "time": 500, "nodes": "4",
     "page_count": 1000,
     "applications": [
       {"apid": 70, "user_id": 1, "group_id": 2, "time": 0,
        "commands": [{"width": 24, "nppn": 24, "cmd": "BASIL"}]},
       {"apid": 71, "user_id": 1, "group_id": 2, "time": 900,
        "commands": [{"width": 24, "nppn": 24, "cmd": "a.out"}]}]}
  ]
})";

// ---------------------------------------------------------------- forms

// Where each element sits in each form and which attributes it carries.
struct Shape {
	// Depth that the element must have, counted from the root as in Elem. The attribute set beside
	// it is compared for equality, so an extra attribute is as wrong as a missing one.
	unsigned depth;
	std::set<std::string> attrs;
};
using Schema = std::map<std::string, Shape>;

// Builds the expected layout for one inventory form: the 1.0 layout first, then what segments add,
// then what 3.1 adds. Forms 1.1 and 1.2 share the same layout here.
Schema schema(const std::string &form)
{
	bool segs = form != "1.0", v31 = form == "3.1";
	// A Node has depth 4. In form 1.0 its arrays follow directly at 5. The later forms put
	// SegmentArray at 5 and Segment at 6 in between, which moves the arrays to 7 and everything
	// inside them down by two.
	unsigned inner = segs ? 7 : 5;
	Schema s = {
		{"BasilResponse", {0, {"protocol"}}},
		{"ResponseData", {1, {"status", "method"}}},
		{"Inventory", {2, v31 ? std::set<std::string>{"mpp_host", "timestamp"}
				      : std::set<std::string>{}}},
		{"NodeArray", {3, {}}},
		{"Node", {4, {"node_id", "name", "architecture", "role", "state"}}},
		{"ProcessorArray", {inner, {}}},
		{"Processor", {inner + 1, {"ordinal", "architecture", "clock_mhz"}}},
		{"ProcessorAllocation", {inner + 2, {"reservation_id"}}},
		{"MemoryArray", {inner, {}}},
		{"Memory", {inner + 1, {"type", "page_size_kb", "page_count"}}},
		{"MemoryAllocation", {inner + 2, {"reservation_id", "page_count"}}},
		{"LabelArray", {inner, {}}},
		{"Label", {inner + 1, {"name", "type", "disposition"}}},
		{"ReservationArray", {3, {}}},
		{"Reservation", {4, {"reservation_id", "user_name", "account_name"}}},
	};
	if (segs) {
		s["SegmentArray"] = {5, {}};
		s["Segment"] = {6, {"ordinal"}};
		// The later forms add attributes to an element that form 1.0 already has, so they are
		// inserted into the existing set and do not replace it.
		s["Reservation"].attrs.insert({"time_stamp", "batch_id"});
		s["ApplicationArray"] = {5, {}};
		s["Application"] = {6, {"application_id", "user_id", "group_id", "time_stamp"}};
		s["CommandArray"] = {7, {}};
		s["Command"] = {8, {"width", "depth", "nppn", "memory", "architecture", "cmd"}};
	}
	if (v31) {
		s["Node"].attrs.insert("router_id");
		s["Reservation"].attrs.insert({"reservation_mode", "gpc_mode"});
	}
	return s;
}

// Every element in its place with exactly its attributes, and each array
// at most once within its parent.
void check_shape(const Elem &e, const Schema &s, std::set<std::string> &seen)
{
	// Collects every name that was met. The check on its own accepts a document in which an
	// expected element is missing, so callers look into this set for the names they require.
	seen.insert(e.name);
	auto it = s.find(e.name);
	// On an unknown name this leaves the current call, because the next lines use the iterator. It
	// does not end the caller: the siblings are still checked, while the children of the unknown
	// element are skipped.
	ASSERT_NE(it, s.end()) << "unexpected element " << e.name;
	EXPECT_EQ(e.depth, it->second.depth) << e.name;
	std::set<std::string> attrs;
	for (const auto &[k, v] : e.attrs)
		attrs.insert(k);
	EXPECT_EQ(attrs, it->second.attrs) << e.name;
	std::map<std::string, int> arrays;
	for (const Elem &k : e.kids) {
		// An array is recognised by its name ending in "Array" with something before it. The
		// counter belongs to this one parent, so ProcessorArray may appear once in each segment.
		if (k.name.size() > 5 && k.name.substr(k.name.size() - 5) == "Array") {
			EXPECT_EQ(++arrays[k.name], 1) << k.name << " twice in " << e.name;
		}
		check_shape(k, s, seen);
	}
}

// The engine version decides which protocols are announced, and the request decides the protocol
// of the answer. Engine 1.3.0 announces the same list as 3.1.0. A version of two numbers such as
// "3.1", or an empty one, announces 1.0 alone, yet the version text itself is passed on unchanged.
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
		EXPECT_EQ(eng->at("version"), row.engine);
		EXPECT_EQ(eng->at("basil_support"), row.support);
	}
}

// A 1.0 request gets the 1.0 form from any engine listed. A 1.1 request gets the form that belongs
// to the engine: 3.1 for 1.3.0 and 3.1.0, 1.2 for 1.2.0, and 1.1 for 1.1.0. The protocol attribute
// repeats the request's protocol and not the form.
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
		EXPECT_EQ(doc.at("protocol"), row.protocol);
		std::set<std::string> seen;
		check_shape(doc, schema(row.form), seen);
		// The description has labels, a reservation and a launched application, so each of these
		// elements must turn up in every form. The segment and application elements must appear in
		// exactly the forms that have them.
		for (const char *e : {"Node", "Processor", "ProcessorAllocation", "Memory",
				      "MemoryAllocation", "Label", "Reservation"})
			EXPECT_TRUE(seen.count(e)) << "no " << e;
		bool segs = std::string(row.form) != "1.0";
		for (const char *e : {"Segment", "Application", "Command"})
			EXPECT_EQ(seen.count(e) == 1, segs) << e;
		// The ids 0-3, 4-19, 20-21 and 22-23 add up to 4 + 16 + 2 + 2 = 24 nodes. Nodes that are
		// DOWN are listed like the others.
		EXPECT_EQ(doc.all("Node").size(), 24u);
		// Rendering without a request gives the same document.
		Outcome direct = sim("", {m}, {"--render-inventory", row.form});
		ASSERT_EQ(direct.status, 0) << direct.err;
		EXPECT_EQ(direct.out, r.out);
	}
}

TEST_F(SimTest, EngineSpeakingOnly10RefusesA11Inventory)
{
	Outcome r = sim(inventory_query("1.1"), {machine(small_machine, "1.0.3")});
	// A refusal is an ordinary answer in BASIL terms, so the process still ends with 0. The answer
	// keeps the protocol of the request, 1.1, although the engine does not speak it.
	EXPECT_EQ(r.status, 0);
	auto f = failure_of(r.out);
	ASSERT_TRUE(f) << r.out;
	EXPECT_EQ(f->source, "SYNTAX");
	EXPECT_EQ(f->cls, "PERMANENT");
	EXPECT_NE(f->message.find("1.0.3"), std::string::npos) << f->message;
	EXPECT_EQ(must_parse(r.out).at("protocol"), "1.1");
}

TEST_F(SimTest, DescriptionBecomesNodesAndAllocations)
{
	// The description exercises defaults, templates and overrides together. "{id:3}" writes the id
	// with three digits, so node 10 becomes c010. The attributes of node 20 are applied last: they
	// replace node_id, remove the name through null and add a color. Values such as "fast" or
	// "cray_x2" are passed on without a check.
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
	// Nodes are expected in the order of the description, with the list "10-11,14" spread out
	// first. Without a router_id the number is the id divided by 4 and rounded down: 10 and 11
	// give 2, and 14 gives 3.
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
	// Node 10 has three processors and two segments, hence three processor entries and one memory
	// entry for each segment. Reservation x3 has processors switched off and a page count of "0",
	// which still yields memory entries. Reservation 4 gives no page count and so has none.
	EXPECT_EQ(held(nodes[0]), "p3 p3 p3 m3:5 m3:5 ");
	EXPECT_EQ(held(nodes[1]), "mx3:0 mx3:0 ");
	EXPECT_EQ(held(nodes[2]), "p3 p3 p3 m3:5 m3:5 ");
	EXPECT_EQ(held(nodes[3]), "p4 p4 p4 ");
	// Only the first memory of a segment takes the page count. The second segment also has
	// HUGEPAGE memory, which must stay without an allocation.
	for (const Elem *seg : nodes[0]->all("Segment"))
		EXPECT_EQ(seg->all("MemoryAllocation").size(), 1u);
}

TEST_F(SimTest, TimesAreEpochOrRelativeToTheRun)
{
	struct Row {
		const char *expr;
		// Works out the expected time from a given second and from the midnight before it in UTC.
		// Rows with a fixed time ignore both.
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
		// The clock may move on while the program runs, so the time is taken before and after it.
		// The result is right if it fits any second in between. Computing midnight anew for each
		// second also covers a run across the change of day.
		int64_t before = time(nullptr);
		Outcome r = sim("", {m}, {"--render-inventory", "3.1"});
		int64_t after = time(nullptr);
		ASSERT_EQ(r.status, 0) << r.err;
		int64_t got = std::stoll(must_parse(r.out).first("Inventory")->at("timestamp"));
		bool ok = false;
		for (int64_t t = before; t <= after; t++)
			ok |= got == row.want(t, t - t % 86400);
		EXPECT_TRUE(ok) << got;
	}
	// Each text is close to a valid one: an hour of one digit, 60 minutes, a second of one digit,
	// a sign without a number, or trailing characters. A refused time must name its key and leave
	// standard output empty.
	for (const char *bad : {"tomorrow", "today+8:05", "today+08:60", "today+08:05:7", "now-",
				"now*2", "day-x+01:00", "day-1+", "12abc", "1.5"}) {
		SCOPED_TRACE(bad);
		std::string m = machine(std::string(R"({"timestamp": ")") + bad + R"("})");
		Outcome r = sim("", {m}, {"--render-inventory", "3.1"});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("timestamp: invalid time '" + std::string(bad) + "'"),
			  std::string::npos)
			<< r.err;
		EXPECT_EQ(r.out, "");
	}
}

TEST_F(SimTest, FaultyDescriptionIsReportedByPath)
{
	// The message is compared as a part of the error text. It contains the path to the fault, with
	// list positions counted from 0: the second reservation is reservations[1].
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
		// machine() gives NAME=path, and the path alone appears in the message. The test needs it
		// to check how the error begins.
		std::string file = m.substr(m.find('=') + 1);
		Outcome r = sim("", {m}, {"--render-inventory", "3.1"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		// rfind() with position 0 can match at the very start and nowhere else, so a result of 0
		// means that the text has this beginning.
		EXPECT_EQ(r.err.rfind("basil-sim: " + file + ": ", 0), 0u) << r.err;
		EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
	}
}

TEST_F(SimTest, StrictRefusesWhatALooseDescriptionPassesOn)
{
	// Each description is run twice. Without --strict it must succeed and show the odd value in
	// the inventory; with it, the run must fail with the path and the value. The last rows are
	// about repetition: ids 7 and "07" count as the same reservation, and of two equal keys the
	// loose run keeps the later one.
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
		// Here the message has to follow the file name directly, unlike in the test of faulty
		// descriptions. It may go on after the expected beginning, as some rows leave out the list
		// of allowed values.
		EXPECT_EQ(strict.err.rfind("basil-sim: " + file + ": " + row.message, 0), 0u)
			<< strict.err;
	}

	// The demo machine and a generated one are strict; the variable does
	// what the switch does, also when a request is answered.
	EXPECT_EQ(sim("", {}, {"--strict", "-Q"}).status, 0);
	// The generator's output is used as input again, which checks that it writes descriptions that
	// the strict reading accepts.
	Outcome gen = sim("", {}, {"--generate", "500"});
	EXPECT_EQ(sim("", {"BASIL_SIM_MACHINE=" + file("gen.json", gen.out)}, {"--strict", "-Q"}).status,
		  0);
	// In request mode the fault is reported inside a response document as well, so the client gets
	// an answer it can parse even though the process ends with 1.
	Outcome r = sim(engine_query(), {machine(rows[0].json), "BASIL_SIM_STRICT=1"});
	EXPECT_EQ(r.status, 1);
	auto f = failure_of(r.out);
	ASSERT_TRUE(f) << r.out;
	EXPECT_EQ(f->source, "SYSTEM");
	EXPECT_NE(f->message.find("nodes[0].state: unknown value 'up'"), std::string::npos);
}

// A fault in the settings must be visible in three ways: the exit status is 1, standard error has
// the message, and standard output has a failure response of source SYSTEM with the same message.
// The rows take each variable just outside its range or in a wrong form.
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

// ---------------------------------------------------------------- requests

TEST_F(SimTest, FaultyRequestGetsAFailureResponseInAnyPieces)
{
	struct Row {
		// The expected protocol is the one in the answer. It is empty where the request was
		// refused before its root element was accepted: an unknown method leaves it empty even
		// though the request gave "1.0", while an unexpected attribute or child element comes
		// later and leaves it filled in.
		std::string request, protocol, source, message;
	} rows[] = {
		{"", "", "PARSER", "no element found at line 1"},
		{"<?xml version=\"1.0\"?>\n<BasilRequest protocol=\"1.0\"", "", "PARSER",
		 "at line 2"},
		{"<BasilRequest protocol=\"1.0\" method=\"QUERY\" type=\"ENGINE\"/><x/>", "1.0", "PARSER",
		 "junk after document element"},
		{"<Basil protocol=\"1.0\"/>", "", "SYNTAX", "unexpected root element 'Basil'"},
		{"<BasilRequest protocol=\"1.0\"/>", "", "SYNTAX",
		 "BasilRequest without 'method' attribute"},
		{request("1.0", "DESTROY", "/>"), "", "SYNTAX", "unknown method 'DESTROY'"},
		{request("1.0", "QUERY", "/>"), "", "SYNTAX", "QUERY request without 'type' attribute"},
		{request("1.0", "QUERY", "type=\"SYSTEM\"/>"), "", "SYNTAX",
		 "unknown QUERY type 'SYSTEM'"},
		{"<BasilRequest method=\"QUERY\" type=\"ENGINE\"/>", "", "SYNTAX",
		 "BasilRequest without 'protocol' attribute"},
		{request("1.2", "QUERY", "type=\"ENGINE\"/>"), "", "SYNTAX", "unsupported protocol '1.2'"},
		{request("1.1", "QUERY", "type=\"ENGINE\" brief=\"1\"/>"), "1.1", "SYNTAX",
		 "unexpected attribute 'brief' in BasilRequest"},
		{request("1.1", "QUERY", "type=\"INVENTORY\"><NodeArray/></BasilRequest>"), "1.1",
		 "SYNTAX", "unexpected element 'NodeArray' in BasilRequest"},
		{request("1.1", "QUERY", "type=\"INVENTORY\">x</BasilRequest>"), "1.1", "SYNTAX",
		 "unexpected text 'x' in BasilRequest"},
		{request("1.1", "RESERVE", ">\n</BasilRequest>\n"), "1.1", "SYNTAX",
		 "RESERVE request without ReserveParam"},
		{reserve("1.1", ""), "1.1", "SYNTAX", "RESERVE request without ReserveParam"},
		{request("1.1", "RESERVE", "><ReserveParamArray/></BasilRequest>"), "1.1", "SYNTAX",
		 "ReserveParamArray without 'user_name' attribute"},
		{reserve("1.1", "<ReserveParam architecture=\"XT\" depth=\"1\" nppn=\"0\"/>"), "1.1",
		 "SYNTAX", "ReserveParam without 'width' attribute"},
		{reserve("1.1", "<ReserveParam architecture=\"XT\" width=\"2x\" depth=\"1\" nppn=\"0\"/>"),
		 "1.1", "SYNTAX", "invalid width '2x' in ReserveParam"},
		{reserve("1.1", param(1, 1, 0, "<MemoryParamArray><MemoryParam type=\"OS\" size_mb=\"-1\"/>"
						 "</MemoryParamArray>")),
		 "1.1", "SYNTAX", "invalid size_mb '-1' in MemoryParam"},
		{reserve("1.1", param(1, 1, 0, "<NodeParamArray/><NodeParamArray/>")), "1.1", "SYNTAX",
		 "more than one NodeParamArray in ReserveParam"},
		{reserve("1.1", param(1, 1, 0, "<NodeParam>1</NodeParam>")), "1.1", "SYNTAX",
		 "unexpected element 'NodeParam' in ReserveParam"},
		{request("1.1", "RESERVE", "><ReserveParamArray user_name=\"u\"/>"
					   "<ReserveParamArray user_name=\"u\"/></BasilRequest>"),
		 "1.1", "SYNTAX", "more than one ReserveParamArray in BasilRequest"},
		{request("1.1", "RELEASE", "/>"), "1.1", "SYNTAX",
		 "BasilRequest without 'reservation_id' attribute"},
		{request("1.1", "RELEASE", "reservation_id=\"4294967296\"/>"), "1.1", "SYNTAX",
		 "invalid reservation_id '4294967296'"},
		{request("1.1", "CONFIRM", "reservation_id=\"1\" pagg_id=\"x\"/>"), "1.1", "SYNTAX",
		 "invalid pagg_id 'x'"},
		{request("1.1", "QUERY", "type=\"ENGINE\" method=\"QUERY\"/>"), "", "PARSER",
		 "duplicate attribute"},
		{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BasilRequest protocol=\"1.0\" "
		 "method=\"Q\xc3\xa9\"/>",
		 "", "SYNTAX", "unknown method 'Q?" "?'"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.request);
		std::string whole;
		// The first size reads each request at once and its answer becomes the model. The small
		// sizes split names, attributes and multi-byte characters at every kind of place, and the
		// answers must be the same to the byte, including line numbers in parser messages.
		for (const char *chunk : {"65536", "1", "2", "3", "5"}) {
			SCOPED_TRACE(chunk);
			Outcome r = sim(row.request, {std::string("BASIL_SIM_READ_CHUNK=") + chunk});
			EXPECT_EQ(r.status, 0) << r.err;
			auto f = failure_of(r.out);
			ASSERT_TRUE(f) << r.out;
			EXPECT_EQ(f->source, row.source);
			EXPECT_EQ(f->cls, "PERMANENT");
			EXPECT_NE(f->message.find(row.message), std::string::npos) << f->message;
			EXPECT_EQ(must_parse(r.out).at("protocol"), row.protocol);
			// Set in the first round of the chunk loop; from then on every answer is compared with
			// it.
			if (whole.empty())
				whole = r.out;
			EXPECT_EQ(r.out, whole);
		}
	}
}

TEST_F(SimTest, SoundRequestsReadAlikeInAnyPieces)
{
	std::string m = machine(small_machine);
	// One accepted request for each method, with nested lists in the reservation and an escaped
	// ampersand in the job name, so that the small chunks also cut through an entity. No state
	// database is given, so each run starts from the same description and releasing reservation 7
	// can be repeated.
	const std::string requests[] = {
		engine_query("1.0"),
		inventory_query("1.1"),
		reserve("1.1", param(24, 1, 24,
				     "   <MemoryParamArray>\n    <MemoryParam type=\"OS\" size_mb=\"10\"/>\n"
				     "   </MemoryParamArray>\n   <LabelParamArray>\n    <LabelParam "
				     "name=\"bigmem\" type=\"HARD\" disposition=\"ATTRACT\"/>\n"
				     "   </LabelParamArray>\n   <NodeParamArray>\n    <NodeParam>"
				     "22-23</NodeParam>\n   </NodeParamArray>\n")),
		confirm("1.0", "job_name=\"j&amp;1\" reservation_id=\"7\" admin_cookie=\"5\""),
		release("1.1", 7),
	};
	for (const std::string &req : requests) {
		SCOPED_TRACE(req);
		Outcome whole = sim(req, {m});
		ASSERT_EQ(whole.status, 0) << whole.err;
		// The comparison below would also hold if every run failed alike, so the whole read is
		// first checked not to be a failure.
		EXPECT_FALSE(failure_of(whole.out)) << whole.out;
		for (const char *chunk : {"1", "2", "3", "5"}) {
			Outcome r = sim(req, {m, std::string("BASIL_SIM_READ_CHUNK=") + chunk});
			EXPECT_EQ(r.out, whole.out) << "chunk " << chunk;
		}
	}
}

// ---------------------------------------------------------------- hooks

TEST_F(SimTest, ResponseFilesAnswerTheirMethodVerbatim)
{
	// Both arrays are in the same order, as the loops use one index for the method and its
	// request.
	const char *methods[] = {"ENGINE", "INVENTORY", "RESERVE", "CONFIRM", "RELEASE"};
	const std::string requests[] = {engine_query(), inventory_query(), reserve("1.1", param(1)),
					confirm("1.1", "reservation_id=\"7\" pagg_id=\"1\""),
					release("1.1", 7)};
	for (int i = 0; i < 5; i++) {
		SCOPED_TRACE(methods[i]);
		// This text is deliberately not XML. The requests for other methods must give a document
		// that parses, so a canned answer that reached the wrong method would be noticed.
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
	// The reservation has no parameter and would normally be refused with a SYNTAX failure. The
	// file set for its method takes precedence.
	EXPECT_EQ(sim(reserve("1.1", ""), {var}).out, "canned");
}

TEST_F(SimTest, FailHookAnswersEveryOrOneMethod)
{
	std::string m = machine(small_machine);
	// The last entry is cut off in its first tag, so no method can be read from it. Its empty name
	// matches none of the methods that the hook is limited to, and it is answered by the hook when
	// there is no limit.
	const std::pair<const char *, std::string> requests[] = {
		{"ENGINE", engine_query()}, {"INVENTORY", inventory_query()},
		{"RESERVE", reserve("1.1", param(1))},
		{"CONFIRM", confirm("1.1", "reservation_id=\"7\" pagg_id=\"1\"")},
		{"RELEASE", release("1.1", 7)}, {"", "<broken"}};
	for (const char *only : {"", "ENGINE", "RESERVE", "RELEASE"}) {
		SCOPED_TRACE(only);
		// The message itself contains a colon and angle brackets. Only the first two colons
		// separate the fields, and the brackets must survive the way through XML.
		Env env = {m, "BASIL_SIM_FAIL=BACKEND:TRANSIENT:node <down>: really"};
		if (*only)
			env.push_back(std::string("BASIL_SIM_FAIL_METHOD=") + only);
		for (const auto &[method, req] : requests) {
			SCOPED_TRACE(method);
			Outcome r = sim(req, env);
			EXPECT_EQ(r.status, 0);
			auto f = failure_of(r.out);
			bool hooked = !*only || std::string(only) == method;
			if (!hooked) {
				// A request outside the limit gets its usual answer: a success, or a PARSER
				// failure for the broken one. A BACKEND failure here would mean that the hook
				// reached too far.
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

TEST_F(SimTest, EndAndOutputHooks)
{
	std::string m = machine(small_machine);
	Outcome plain = sim(inventory_query(), {m});
	ASSERT_EQ(plain.status, 0);
	// Makes sure that the document is long enough for the cuts at 10 and 50 bytes to remove
	// something.
	ASSERT_GT(plain.out.size(), 100u);
	// Output and ending are independent: an exit code or a signal comes after the complete
	// document. If both are set, the signal decides, so the row with signal 15 and exit 4 expects
	// status -1. A cut longer than the document changes nothing, and a cut also limits output that
	// is sent in a trickle.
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
	std::string faults = path("faults");
	// The file does not exist at the first run, which must be no fault. The exit status 3 from the
	// environment serves as the mark for settings that the file leaves alone.
	Env env = {machine(small_machine), "BASIL_SIM_FAULTS_FILE=" + faults, "BASIL_SIM_EXIT=3"};
	Outcome plain = sim(inventory_query(), env);
	ASSERT_EQ(plain.status, 3) << plain.err;
	must_parse(plain.out);
	// This is a whole setting, so the same string can be an environment entry for the comparison
	// run and a line in the faults file.
	std::string old_engine = machine(small_machine, "1.2.0");
	Outcome old = sim(inventory_query(), {old_engine});
	// Both engines must give different documents, or the row that switches the machine through the
	// file could not show that it worked.
	ASSERT_NE(old.out, plain.out);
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
		if (row.failure.empty()) {
			EXPECT_EQ(r.out, row.out);
			continue;
		}
		auto f = failure_of(r.out);
		ASSERT_TRUE(f) << r.out;
		EXPECT_EQ(f->message, row.failure);
	}
	// With the file gone, the settings of the environment alone apply again, so nothing from the
	// earlier runs may be left over.
	ASSERT_EQ(unlink(faults.c_str()), 0);
	EXPECT_EQ(sim(inventory_query(), env).out, plain.out);

	// The other modes read it too.
	spit(faults, "BASIL_SIM_ORDER=cab,cage\n");
	EXPECT_EQ(sim("", env, {"-Q"}).out, "cab,cage\n");
	spit(faults, "BASIL_SIM_SILENT=1\n");
	Outcome silent = sim("", env, {"--render-inventory", "3.1"});
	// Silence from the file and the exit status from the environment work together in a mode that
	// reads no request.
	EXPECT_EQ(silent.status, 3);
	EXPECT_EQ(silent.out, "");
}

TEST_F(SimTest, FaultyFaultsFileIsAConfigurationFault)
{
	std::string faults = path("faults");
	Env env = {"BASIL_SIM_FAULTS_FILE=" + faults};
	// A fault in the form of a line is reported with file name and line number, counted from 1.
	// The last row is different: its line is well formed but the value is not, so the message is
	// the usual one of that variable. Naming another faults file inside the file is refused, and
	// so is a name with a blank before it.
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
			// The error text is the same in both modes, but a failure document belongs to request
			// mode alone. The ordering query must not print one, as its output is read as plain
			// text.
			EXPECT_EQ(bool(failure_of(r.out)), args.empty()) << r.out;
		}
	}
	ASSERT_EQ(unlink(faults.c_str()), 0);
	// A directory takes the place of the removed file. Opening it can succeed where reading fails,
	// so it needs a message of its own.
	ASSERT_EQ(mkdir(faults.c_str(), 0700), 0);
	Outcome dir = sim(engine_query(), env);
	EXPECT_EQ(dir.status, 1);
	EXPECT_EQ(dir.err, "basil-sim: can not read faults file '" + faults + "': is a directory\n");
}

// Sets SIGTERM to be ignored and blocked while it lives, as a parent may
// hand it down to its children.
class SigtermIgnored {
public:
	// An ignored signal and a blocked one both survive the start of a new program, so a child
	// spawned during the lifetime of this object begins with SIGTERM switched off in two ways. The
	// old mask and handler are kept for the destructor.
	SigtermIgnored()
	{
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGTERM);
		sigprocmask(SIG_BLOCK, &set, &mask_);
		old_ = signal(SIGTERM, SIG_IGN);
	}
	~SigtermIgnored()
	{
		// The handler is restored before the mask, the reverse of the constructor's order. A
		// SIGTERM that becomes deliverable with the old mask then meets the old handler.
		signal(SIGTERM, old_);
		sigprocmask(SIG_SETMASK, &mask_, nullptr);
	}

private:
	sigset_t mask_;
	void (*old_)(int);
};

// Asks without waiting: waitpid() gives 0 while the child exists and has not ended. If the child
// has ended, this call reaps it, and its exit status is then no longer there for wait().
bool still_running(pid_t pid)
{
	int st;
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
			// The object lives just long enough for the child to inherit its settings. The test
			// process has its own SIGTERM handling back before it waits.
			SigtermIgnored inherited;
			pid = spawn(inventory_query(), {m, "BASIL_SIM_HANG=1", "BASIL_SIM_EXIT=3"}, args);
		}
		// 300 milliseconds give the child time to start and to reach the hook. A program that
		// ignored the hook would normally have ended by then.
		struct timespec pause = {0, 300 * 1000 * 1000};
		nanosleep(&pause, nullptr);
		EXPECT_TRUE(still_running(pid));
		ASSERT_EQ(kill(pid, SIGTERM), 0);
		Outcome r = wait(pid);
		// Ending by SIGTERM shows that the program put the signal back to its default and
		// unblocked it, since it was started with the signal ignored and blocked. BASIL_SIM_EXIT
		// must have no effect on a process that is killed in this way.
		EXPECT_EQ(r.signal, SIGTERM);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(SimTest, HangHookWithSecondsEndsSilentlyByItself)
{
	// The hang is 2 seconds and the check comes after 0.3, so the process should still be waiting
	// then. Afterwards it ends without an answer but does use the requested exit status.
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

TEST_F(SimTest, ClosedStdinIsAnsweredAsUnread)
{
	std::string m = machine(small_machine, "1.2.0");
	Outcome r = sim(inventory_query(), {m, "BASIL_SIM_CLOSE_STDIN=1"});
	EXPECT_EQ(r.status, 0) << r.err;
	Elem doc = must_parse(r.out);
	// The input asks for an inventory at 1.1, but the program does not read it. It answers as if
	// asked for the engine at protocol 1.0, which is what shows that the request had no influence.
	EXPECT_EQ(doc.at("protocol"), "1.0");
	ASSERT_TRUE(doc.first("Engine"));
	EXPECT_EQ(doc.first("Engine")->at("version"), "1.2.0");

	// With the input closed there is no method to match, so the file set for INVENTORY is printed
	// even though the request would ask for the engine.
	std::string var = "BASIL_SIM_RESPONSE_INVENTORY=" + file("inv", "canned");
	EXPECT_EQ(sim(engine_query(), {m, "BASIL_SIM_CLOSE_STDIN=1", var}).out, "canned");
}

TEST_F(SimTest, OrderingQueryPrintsOneLine)
{
	// The order comes from the environment first, then from the description, then from the default
	// "node_id". A variable that is set but empty still wins and gives an empty line. A newline is
	// added unless the text already ends with one. Truncation to 1 byte cuts that newline off
	// again.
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
		// The single row with two settings is the one that sets an exit status of 5; the others
		// must end with 0.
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
	// The names are searched for anywhere in the help text, so a new variable or switch has to be
	// added to this list by hand to be covered.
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
	// regex_match() compares the whole output, so any extra line or a missing newline fails.
	EXPECT_TRUE(std::regex_match(version.out, std::regex("basil-sim [0-9]+\\.[0-9]+\\.[0-9]+\n")))
		<< version.out;
	Outcome bare = sim("", {}, {"--render-inventory"});
	EXPECT_EQ(bare.status, 1);
	EXPECT_EQ(bare.err,
		  "basil-sim: --render-inventory needs a BASIL version (1.0, 1.1, 1.2 or 3.1)\n");
	// Covers surplus arguments, missing or malformed values and combinations that are not allowed.
	// --strict may not be repeated or joined with --help in either order. The generator takes 1 to
	// 1000000 nodes, as 0 and 1000001 are refused.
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

// ---------------------------------------------------------------- machines

TEST_F(SimTest, DemoMachineIsVaried)
{
	// No machine is given, so the built-in description is used. The bounds that follow are loose
	// on purpose: they ask for variety and not for exact contents, so the demo machine can change
	// within them.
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
			// Marks the entry that stands for the reservation itself: time stamp 0 and a single
			// command named BASIL. Launched applications have another time.
			bool ph = a->at("time_stamp") == "0" && cmds.size() == 1 &&
				  cmds[0]->at("cmd") == "BASIL";
			placeholders += ph;
			launched += a->at("time_stamp") != "0";
			multi += cmds.size() > 1;
		}
	}
	EXPECT_GE(users.size(), 4u);
	// The sum over all reservations has to equal their number, as each one carries such an entry
	// beside its launched applications.
	EXPECT_EQ(placeholders, doc.all("Reservation").size());
	EXPECT_GE(launched, 3u);
	EXPECT_GE(multi, 1u);
}

TEST_F(SimTest, GeneratedMachineHasTheShapeOfALargeSystem)
{
	// Engine 1.3.0 is chosen explicitly, and the generated machine must still be rendered in the
	// 3.1 form.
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
		// A node has 2 segments of 16 processors, and a reservation takes it whole or not at all.
		// So 32 processor allocations or none are possible, and anything in between is an error.
		EXPECT_TRUE(pa == 0 || pa == 32);
		allocated += pa == 32;
	}
	EXPECT_GE(states.size(), 3u);
	// Between a fifth and a half of the nodes must be in use, which is more than 540 and fewer
	// than 1350 of 2700.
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
	// The same arguments must give the same bytes. Otherwise measurements and failures on a
	// generated machine could not be repeated.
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
	// The text is scanned directly, without building a tree of more than a million elements. A "<"
	// followed by a letter is a start tag, so end tags and the XML declaration do not count. The
	// blank at the end of the 13 characters keeps ReservationArray from being counted as a
	// reservation.
	for (size_t i = 0; (i = r.out.find('<', i)) != std::string::npos; i++) {
		elements += isalpha((unsigned char)r.out[i + 1]) != 0;
		reservations += r.out.compare(i, 13, "<Reservation ") == 0;
	}
	EXPECT_GE(elements, 1400000u);
	EXPECT_LE(elements, 1600000u);
	EXPECT_EQ(reservations, 300u);
}

// ---------------------------------------------------------------- state

std::vector<std::string> reserved_nodes(const Elem &doc)
{
	// The ids come in the order of the answer, and tests compare the list as it is. It is empty
	// for forms that do not list the nodes, as well as for a failure.
	std::vector<std::string> ids;
	for (const Elem *n : doc.all("ReservedNode"))
		ids.push_back(n->at("node_id"));
	return ids;
}

// Per node id, the reservation ids of its processor allocations.
std::map<std::string, std::set<std::string>> holders(const Elem &inv)
{
	// A set folds the many processors of a node into one entry for each reservation, so a node
	// held twice shows two ids. Nodes without allocations have no entry at all, which is why tests
	// use count() to show that a node is free.
	std::map<std::string, std::set<std::string>> out;
	for (const Elem *n : inv.all("Node"))
		for (const Elem *p : n->all("ProcessorAllocation"))
			out[n->at("node_id")].insert(p->at("reservation_id"));
	return out;
}

TEST_F(SimTest, ReservationLivesFromReserveToRelease)
{
	struct Row {
		const char *engine, *protocol;
		bool v31;
	} rows[] = {{"3.1.0", "1.1", true}, {"1.2.0", "1.1", false}, {"1.1.0", "1.1", false},
		    {"3.1.0", "1.0", false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.engine) + " at " + row.protocol);
		// Each row has its own state database. The rows can then all expect reservation 8, and
		// nothing booked by one engine is seen by the next.
		Env env = {machine(small_machine, row.engine),
			   "BASIL_SIM_STATE=" + path(std::string("state.") + row.engine + row.protocol)};
		// 48 PEs at 24 a node need two nodes. Nodes 0-3 are interactive and node 4 is held by the
		// description's reservation 7, so 5 and 6 are the first ones available.
		Outcome r = sim(reserve(row.protocol, param(48, 1, 0)), env);
		ASSERT_EQ(r.status, 0) << r.err;
		Elem doc = must_parse(r.out);
		EXPECT_EQ(doc.at("protocol"), row.protocol);
		EXPECT_EQ(doc.first("ResponseData")->at("method"), "RESERVE");
		const Elem *rsvd = doc.first("Reserved");
		ASSERT_TRUE(rsvd) << r.out;
		EXPECT_EQ(rsvd->depth, 2u);
		EXPECT_EQ(rsvd->attrs.size(), 1u);
		// The new id follows the highest one in the description, which is 7.
		EXPECT_EQ(rsvd->at("reservation_id"), "8");
		std::vector<std::string> want_nodes;
		if (row.v31)
			want_nodes = {"5", "6"};
		EXPECT_EQ(reserved_nodes(doc), want_nodes);
		EXPECT_EQ(!!doc.first("ReservedNodeArray"), row.v31);

		// The inventory is asked for at 1.1 in every row, also where the reservation was made at
		// 1.0, because the checks below need the batch id and the applications, which form 1.0
		// does not have.
		Elem inv = must_parse(sim(inventory_query("1.1"), env).out);
		auto held = holders(inv);
		EXPECT_EQ(held["5"], std::set<std::string>{"8"});
		EXPECT_EQ(held["6"], std::set<std::string>{"8"});
		// Nodes 4, 5 and 6 are held, each with all its 24 processors.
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
		// The value is 2^64 - 1, the largest of 64 bits. The 3.1 form returns it, which shows that
		// it was neither narrowed nor read as signed.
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
		// Confirming is possible once. The same request with the same cookie must fail the second
		// time, so a client can not repeat it blindly.
		auto again = failure_of(sim(confirm(row.protocol, attrs), env).out);
		ASSERT_TRUE(again);
		EXPECT_EQ(again->message, "reservation 8 is already confirmed");

		Elem rel = must_parse(sim(release(row.protocol, 8), env).out);
		const Elem *released = rel.first("Released");
		ASSERT_TRUE(released);
		EXPECT_EQ(released->attrs.size(), row.v31 ? 1u : 0u);
		inv = must_parse(sim(inventory_query("1.1"), env).out);
		EXPECT_EQ(holders(inv).count("5"), 0u);
		// What remains is the reservation of the description.
		EXPECT_EQ(inv.all("Reservation").size(), 1u);
		auto gone = failure_of(sim(release(row.protocol, 8), env).out);
		ASSERT_TRUE(gone);
		EXPECT_EQ(gone->source, "BACKEND");
		EXPECT_EQ(gone->message, "no reservation 8");

		// Ids are not handed out twice.
		Elem next = must_parse(sim(reserve(row.protocol, param(1)), env).out);
		// Reservation 8 is gone, but the counter in the database has moved on, so the next one is
		// 9 and not 8 again.
		EXPECT_EQ(next.first("Reserved")->at("reservation_id"), "9");
	}
}

TEST_F(SimTest, WithoutStateNothingIsKept)
{
	std::string m = machine(small_machine);
	for (int i = 0; i < 2; i++) {
		// Both rounds get id 8 and node 5, since the first booking was answered but not stored
		// anywhere.
		Elem doc = must_parse(sim(reserve("1.1", param(24)), {m}).out);
		EXPECT_EQ(doc.first("Reserved")->at("reservation_id"), "8");
		EXPECT_EQ(reserved_nodes(doc), std::vector<std::string>{"5"});
	}
	EXPECT_EQ(must_parse(sim(inventory_query(), {m}).out).all("Reservation").size(), 1u);
	// The release is accepted because the description has reservation 7, yet the next run reads
	// the same description and shows it again. Releasing 8 fails, as no run remembers having made
	// it.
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
		// The blanks around the list are intended: they come from the way a client may lay out the
		// element, and the list must be read the same with them.
		return "   <NodeParamArray><NodeParam> " + list + " </NodeParam></NodeParamArray>\n";
	};
	auto mem = [](const char *type, int mb) {
		return std::string("   <MemoryParamArray><MemoryParam type=\"") + type +
		       "\" size_mb=\"" + std::to_string(mb) + "\"/></MemoryParamArray>\n";
	};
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
		// A fresh database for each row, so every reservation finds nodes 5 and up free and gets
		// id 8.
		Env env = {machine(small_machine), "BASIL_SIM_STATE=" + path("s" + std::to_string(serial_++))};
		Outcome r = sim(reserve("1.1", row.params), env);
		ASSERT_EQ(r.status, 0) << r.err;
		Elem doc = must_parse(r.out);
		ASSERT_TRUE(doc.first("Reserved")) << r.out;
		EXPECT_EQ(reserved_nodes(doc), row.nodes);
		std::string got;
		Elem inv = must_parse(sim(inventory_query(), env).out);
		// Spells out each memory allocation as node, segment position, memory position and pages.
		// For 24 PEs of 80 MB on 4 KB pages that is 24 * 20480 = 491520 pages: the first segment
		// gives all its 262144 and the second the remaining 229376. With 40 MB of huge pages it is
		// 24 * 20 = 480 pages of 2 MB.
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
		// The whole document is kept for comparison after the failing request. This works because
		// the description has a fixed timestamp, so two renderings of the same state are equal. In
		// the row with two parameters it also shows that the part that did fit was not booked.
		std::string inv_before = sim(inventory_query(), env).out;
		Outcome r = sim(row.request, env);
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
	// A reservation that comes from the description can be confirmed and released like one made by
	// a request.
	Elem c = must_parse(sim(confirm("1.1", "reservation_id=\"7\" pagg_id=\"3\""), env).out);
	EXPECT_TRUE(c.first("Confirmed"));
	EXPECT_TRUE(must_parse(sim(release("1.1", 7), env).out).first("Released"));
	Elem inv = must_parse(sim(inventory_query(), env).out);
	EXPECT_TRUE(inv.all("Reservation").empty());
	EXPECT_TRUE(inv.all("ProcessorAllocation").empty());
	EXPECT_TRUE(inv.all("MemoryAllocation").empty());
	// Node 4 is the lowest batch node, so it is handed out first as soon as reservation 7 no
	// longer holds it.
	EXPECT_EQ(reserved_nodes(must_parse(sim(reserve("1.1", param(24)), env).out)),
		  std::vector<std::string>{"4"});
	// The description file still lists reservation 7. The database has to remember the release, or
	// this second one would succeed.
	EXPECT_TRUE(failure_of(sim(release("1.1", 7), env).out));
}

TEST_F(SimTest, ConcurrentClientsNeverShareANode)
{
	// 17 free nodes of 24 PEs: 12 clients of 2 nodes each, then half of them
	// release while 6 more reserve, all at once.
	Env env = {machine(small_machine), "BASIL_SIM_STATE=" + path("state")};
	// Starts all the clients before it waits for the first one, so that they compete for the
	// database. The results are in the order of the requests, whatever order the processes end in;
	// the second round depends on that.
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
	// Notes each booking under its id and counts the refusals. An id that is already known fails
	// at once. A refusal must be TRANSIENT, because each request would fit the machine if it were
	// idle.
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
	// 17 / 2 leaves room for 8 reservations and one spare node, so 4 of the 12 clients are
	// refused. The count is exact whatever the order of the clients.
	EXPECT_EQ(kept.size(), 8u); // 17 free nodes, 2 each
	std::vector<std::string> mixed, released;
	// Picks four of the eight bookings. Their release requests go to the front of the list, so
	// their results are the first ones below.
	for (const auto &[id, nodes] : kept)
		if (released.size() < 4) {
			released.push_back(id);
			mixed.push_back(release("1.1", unsigned(std::stoul(id))));
		}
	for (int i = 0; i < 6; i++)
		mixed.push_back(reserve("1.1", param(24)));
	auto runs = round(mixed);
	// A release must succeed even while others reserve. Its entry is dropped before the new
	// bookings are recorded, since a freed node may already belong to one of them.
	for (size_t i = 0; i < released.size(); i++) {
		EXPECT_TRUE(must_parse(runs[i].out).first("Released")) << runs[i].out;
		kept.erase(released[i]);
	}
	failed = 0;
	record(std::vector<Outcome>(runs.begin() + long(released.size()), runs.end()), failed);

	Elem inv = must_parse(sim(inventory_query(), env).out);
	auto held = holders(inv);
	std::map<std::string, std::set<std::string>> want;
	// The inventory also shows the description's reservation 7 on node 4, which no client asked
	// for.
	want["4"] = {"7"};
	for (const auto &[id, nodes] : kept)
		for (const std::string &n : nodes) {
			// A node that is already in the map was given to two clients, or is the one held by
			// reservation 7.
			EXPECT_FALSE(want.count(n)) << "node " << n << " booked twice";
			want[n].insert(id);
		}
	// Compares both ways: every booking that was answered is in the inventory, and the inventory
	// holds nothing that no client was told about. The last check does the same for the number of
	// reservations, with one more for the description's own.
	EXPECT_EQ(held, want);
	EXPECT_EQ(inv.all("Reservation").size(), kept.size() + 1);
}

} // namespace
