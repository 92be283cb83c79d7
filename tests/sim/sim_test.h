// What the tests of basil-sim share: running it as a process with its
// input and environment, reading the documents it writes, the requests
// they send, and the small machine most of them answer from.
#ifndef BASIL_TEST_SIM_TEST_H
#define BASIL_TEST_SIM_TEST_H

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

// Gives the tests a fixture that runs basil-sim, a small XML tree to read its replies, builders
// for request texts and a check of inventory structure. A run goes from spawn, which puts input
// and outputs in numbered files of a temporary directory, to wait, which collects them; sim does
// both in one call. Replies pass through expat callbacks into a tree of Elem, which the tests
// search by name and check_shape compares with a schema.
extern char **environ;

namespace sim_test {

inline const std::string sim_path = std::string(BASIL_BIN_DIR) + "/basil-sim";

// ---------------------------------------------------------------- running

struct Outcome {
	int status = -1; // exit status, or -1 when ended by a signal
	// Number of the signal that ended the process, or 0 after a normal exit.
	int signal = 0;
	std::string out, err;
};

using basil_test::read_file;

inline void spit(const std::string &path, const std::string &text)
{
	// The temporary stream is closed at the end of this statement, so the text is on file before a
	// process is started to read it. Binary mode keeps the bytes as given.
	std::ofstream(path, std::ios::binary) << text;
}

using Env = std::vector<std::string>;

class SimTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the final name over the X's, so this has to be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/test_sim.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir_ + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	std::string file(const std::string &name, const std::string &text)
	{
		std::string path = dir_ + "/" + name;
		spit(path, text);
		return path;
	}
	// Only composes the name; unlike file(), it creates nothing.
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

	// Starts basil-sim with `input` on standard input and an environment
	// free of other BASIL_SIM_ settings; returns its process id.
	pid_t spawn(const std::string &input, const Env &env, const std::vector<std::string> &args)
	{
		// One number ties together the in, out and err files of a process, so several can run at
		// the same time without sharing files.
		int n = serial_++;
		std::string in = file("in." + std::to_string(n), input);
		outputs_[n] = {path("out." + std::to_string(n)), path("err." + std::to_string(n))};
		std::vector<std::string> envs;
		for (char **e = environ; *e; e++)
			if (strncmp(*e, "BASIL_SIM_", 10) != 0)
				envs.push_back(*e);
		// Added after the inherited settings are filtered out, so a test's own BASIL_SIM_ entries
		// are the only ones the process sees.
		envs.insert(envs.end(), env.begin(), env.end());
		std::vector<std::string> argv_s{sim_path};
		argv_s.insert(argv_s.end(), args.begin(), args.end());
		// These arrays point into the strings of argv_s and envs. Both vectors must be complete
		// before the pointers are taken and stay unchanged until posix_spawn returns.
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
		// Files take the output, not pipes, so a process can write a hundred megabytes while
		// nobody reads. With pipes, waiting for the exit before reading would hang once the pipe
		// was full.
		posix_spawn_file_actions_addopen(&fa, 1, outputs_[n].first.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC, 0644);
		posix_spawn_file_actions_addopen(&fa, 2, outputs_[n].second.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC, 0644);
		pid_t pid = -1;
		// posix_spawn returns the error number and need not set errno, which is why rc is what
		// strerror gets.
		int rc = posix_spawn(&pid, sim_path.c_str(), &fa, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&fa);
		EXPECT_EQ(rc, 0) << strerror(rc);
		pids_[pid] = n;
		return pid;
	}

	// Takes a process id returned by spawn on the same fixture, and only once, since waitpid
	// removes the ended process. The outputs are read after the exit and are therefore complete.
	Outcome wait(pid_t pid)
	{
		int st = 0;
		// A signal that arrives in this process can interrupt waitpid; only then is the call
		// repeated.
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

	// Runs one process to its end. Tests that need several at once, or want to act on a running
	// one, call spawn and wait themselves.
	Outcome sim(const std::string &input, const Env &env = {},
		const std::vector<std::string> &args = {})
	{
		return wait(spawn(input, env, args));
	}

	// A machine description file; "%ENGINE%" in it becomes `engine`.
	std::string machine(std::string text, const std::string &engine = "3.1.0")
	{
		// Only the first "%ENGINE%" is replaced, and 8 is its length. A text without it is used
		// unchanged and the engine argument has no effect.
		size_t at = text.find("%ENGINE%");
		if (at != std::string::npos)
			text.replace(at, 8, engine);
		// Returns a complete environment entry, ready for the env argument of spawn or sim, not a
		// bare path.
		return "BASIL_SIM_MACHINE=" + file("machine." + std::to_string(serial_++) + ".json", text);
	}

	std::string dir_;
	// Shared by spawn and machine, so the numbers in file names never repeat within a test but may
	// skip.
	int serial_ = 0;
	// From a process's serial number to the paths of its standard output and standard error.
	std::map<int, std::pair<std::string, std::string>> outputs_;
	// From process id to serial number. The system may reuse an id after wait, in which case the
	// newer process replaces the entry.
	std::map<pid_t, int> pids_;
};

// ---------------------------------------------------------------- documents

struct Elem {
	std::string name;
	std::map<std::string, std::string> attrs;
	// Children are held by value, so the root owns the whole tree. Pointers from all() and first()
	// are valid only while that root exists unchanged.
	std::vector<Elem> kids;
	// Character data directly inside this element, white space included; the text of children is
	// kept in the children.
	std::string text;
	unsigned depth = 0;

	std::string at(const std::string &a) const
	{
		auto it = attrs.find(a);
		// An absent attribute gives a marker text and not an empty string or an exception, so a
		// failed comparison shows which one was missing.
		return it == attrs.end() ? "<missing " + a + ">" : it->second;
	}
	// Visits the element itself, then its children in document order, and continues below a match,
	// so nested elements of the same name are found too.
	void collect(const std::string &n, std::vector<const Elem *> &out) const
	{
		if (name == n)
			out.push_back(this);
		for (const Elem &k : kids)
			k.collect(n, out);
	}
	std::vector<const Elem *> all(const std::string &n) const
	{
		std::vector<const Elem *> out;
		collect(n, out);
		return out;
	}
	// Returns null when there is no such element.
	const Elem *first(const std::string &n) const
	{
		auto v = all(n);
		return v.empty() ? nullptr : v.front();
	}
};

struct DomBuilder {
	Elem root;
	// The open elements, from the root to the innermost. Children are added only to the innermost
	// one, so a growing kids vector can move closed elements but none that this stack points to.
	std::vector<Elem *> stack;
};

// Called from expat's C code, through which no exception may pass; noexcept ends the program
// instead. The attributes arrive as alternating names and values closed by a null pointer.
inline void XMLCALL dom_start(void *ud, const XML_Char *name, const XML_Char **atts) noexcept
{
	auto &b = *static_cast<DomBuilder *>(ud);
	Elem e;
	e.name = name;
	// Taken before the element is pushed, so the root has depth 0 and its children depth 1.
	e.depth = unsigned(b.stack.size());
	for (int i = 0; atts[i]; i += 2)
		e.attrs[atts[i]] = atts[i + 1];
	if (b.stack.empty()) {
		b.root = e;
		b.stack.push_back(&b.root);
	} else {
		b.stack.back()->kids.push_back(e);
		b.stack.push_back(&b.stack.back()->kids.back());
	}
}

inline void XMLCALL dom_end(void *ud, const XML_Char *) noexcept
{
	static_cast<DomBuilder *>(ud)->stack.pop_back();
}

inline void XMLCALL dom_text(void *ud, const XML_Char *s, int len) noexcept
{
	auto &b = *static_cast<DomBuilder *>(ud);
	// expat may deliver one stretch of text in several calls, so it is appended. The data isn't
	// null-terminated, hence the explicit length.
	if (!b.stack.empty())
		b.stack.back()->text.append(s, size_t(len));
}

// Parses as the library does: the document in its own encoding.
inline std::optional<Elem> parse(const std::string &doc, std::string *error = nullptr)
{
	// The null encoding leaves the choice to the document's declaration. The smart pointer frees
	// the parser on both ways out.
	std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreate(nullptr),
									 XML_ParserFree);
	DomBuilder b;
	XML_SetUserData(p.get(), &b);
	XML_SetElementHandler(p.get(), dom_start, dom_end);
	XML_SetCharacterDataHandler(p.get(), dom_text);
	// The document is passed as one final piece, so an incomplete one is an error too. Its length
	// has to fit in an int.
	if (XML_Parse(p.get(), doc.data(), int(doc.size()), XML_TRUE) == XML_STATUS_ERROR) {
		if (error)
			*error = XML_ErrorString(XML_GetErrorCode(p.get()));
		return std::nullopt;
	}
	return b.root;
}

inline Elem must_parse(const std::string &doc)
{
	std::string error;
	auto e = parse(doc, &error);
	EXPECT_TRUE(e) << error << " in:\n" << doc.substr(0, 2000);
	// After the failure is recorded the test continues with an empty element, in which all() finds
	// nothing and first() returns null.
	return e.value_or(Elem());
}

inline std::string request(const std::string &protocol, const std::string &method,
		    const std::string &rest)
{
	// The start tag is left open: the rest has to bring further attributes and then either "/>" or
	// ">", content and the end tag. Nothing is escaped here, so callers write "&amp;" themselves.
	return "<?xml version=\"1.0\"?>\n<BasilRequest protocol=\"" + protocol + "\" method=\"" +
	       method + "\" " + rest;
}

inline std::string engine_query(const std::string &protocol = "1.0")
{
	return request(protocol, "QUERY", "type=\"ENGINE\"/>");
}

inline std::string inventory_query(const std::string &protocol = "1.1")
{
	return request(protocol, "QUERY", "type=\"INVENTORY\"/>");
}

inline std::string reserve(const std::string &protocol, const std::string &params,
		    const std::string &user = "alice")
{
	// The params are finished ReserveParam elements, one after another; an empty string gives an
	// array with no entries.
	return request(protocol, "RESERVE",
		       ">\n <ReserveParamArray user_name=\"" + user + "\" batch_id=\"42.sdb\">\n" +
			       params + " </ReserveParamArray>\n</BasilRequest>\n");
}

inline std::string param(int width, int depth = 1, int nppn = 0, const std::string &inner = "")
{
	std::string head = "  <ReserveParam architecture=\"XT\" width=\"" + std::to_string(width) +
			   "\" depth=\"" + std::to_string(depth) + "\" nppn=\"" +
			   std::to_string(nppn) + "\"";
	// Without inner content the element closes itself. Otherwise the content goes between start
	// and end tag and should end in a newline to keep the layout.
	return inner.empty() ? head + "/>\n" : head + ">\n" + inner + "  </ReserveParam>\n";
}

inline std::string confirm(const std::string &protocol, const std::string &attrs)
{
	return request(protocol, "CONFIRM", attrs + "/>\n");
}

inline std::string release(const std::string &protocol, unsigned id)
{
	return request(protocol, "RELEASE", "reservation_id=\"" + std::to_string(id) + "\"/>\n");
}

// What a failure response says.
struct Failure {
	std::string source, cls, message;
};

inline std::optional<Failure> failure_of(const std::string &doc)
{
	auto e = parse(doc);
	const Elem *rd = e ? e->first("ResponseData") : nullptr;
	// No value covers two cases: a document that doesn't parse and a response that isn't a
	// failure.
	if (!rd || rd->at("status") != "FAILURE")
		return std::nullopt;
	const Elem *m = rd->first("Message");
	// The text counts only if the first Message has severity ERROR. Otherwise a marker takes its
	// place, which then shows up in the failed comparison.
	return Failure{rd->at("error_source"), rd->at("error_class"),
		       m && m->at("severity") == "ERROR" ? m->text : "<no ERROR message>"};
}

// A small machine: 24 processors and 2 GiB of OS memory a node.
inline constexpr char small_machine[] = R"({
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

// ---------------------------------------------------------------- shapes

// Where each element sits in each form and which attributes it carries.
struct Shape {
	// Counted as in Elem::depth, with the root at 0.
	unsigned depth;
	std::set<std::string> attrs;
};
using Schema = std::map<std::string, Shape>;

inline Schema schema(const std::string &form)
{
	bool segs = form != "1.0", v31 = form == "3.1";
	// With segments, SegmentArray and Segment sit at depths 5 and 6 between Node and its arrays,
	// which moves these from 5 to 7. A Processor is then at 8 and its allocation at 9.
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
	// Every form but "1.0" has segments, applications and commands; "3.1" adds further attributes
	// on top of these.
	if (segs) {
		s["SegmentArray"] = {5, {}};
		s["Segment"] = {6, {"ordinal"}};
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
inline void check_shape(const Elem &e, const Schema &s, std::set<std::string> &seen)
{
	// Names gather over the whole walk and are never cleared, so a caller can tell afterwards
	// which kinds of element occurred.
	seen.insert(e.name);
	auto it = s.find(e.name);
	// A failed ASSERT returns from this call only: the children of an unknown element are skipped
	// while its siblings are still checked. It also keeps the end iterator from being used below.
	ASSERT_NE(it, s.end()) << "unexpected element " << e.name;
	EXPECT_EQ(e.depth, it->second.depth) << e.name;
	std::set<std::string> attrs;
	for (const auto &[k, v] : e.attrs)
		attrs.insert(k);
	// Compares whole sets, so an extra attribute fails just as a missing one does.
	EXPECT_EQ(attrs, it->second.attrs) << e.name;
	std::map<std::string, int> arrays;
	for (const Elem &k : e.kids) {
		// The length test comes first so that the subtraction can't wrap around for names shorter
		// than five characters.
		if (k.name.size() > 5 && k.name.substr(k.name.size() - 5) == "Array") {
			EXPECT_EQ(++arrays[k.name], 1) << k.name << " twice in " << e.name;
		}
		check_shape(k, s, seen);
	}
}

} // namespace sim_test

#endif
