// The returning fatal mode (BASIL_FATAL_RETURN), in one long-lived process:
// every fatal row of the parser, handler and reservation tests, the fatal
// bad-input documents, read errors and every failing allocation end the
// call with their failure and their exact message, warned once, with no
// descriptor, parser or record left behind, and the next parse succeeds.
// Also the fetches and list operations that meet a fatal condition, and the
// warning handler against what standard error shows without it.
//
// Linked with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc and
// --wrap=XML_ParserCreate, so that allocations of the library's objects can be made to fail.
#include "parser/parser.h"

#include "fatal_cases.h"
#include "parse_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
XML_Parser __real_XML_ParserCreate(const XML_Char *encoding);
}

namespace {

// What the wrapped allocators do: while armed, count the calls and fail
// the one numbered fail_at (from 1); make no Expat parser when no_parser.
// The wrappers are C entry points without user data, so this is the one
// state of the process; allocation_faults below sets it for one test.
struct fault_plan {
	bool armed = false;
	unsigned long calls = 0;
	unsigned long fail_at = 0;
	bool no_parser = false;
};

fault_plan &plan()
{
	static fault_plan p;
	return p;
}

bool fails_now()
{
	fault_plan &p = plan();
	return p.armed && ++p.calls == p.fail_at;
}

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *block, size_t size)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_realloc(block, size);
}

extern "C" XML_Parser __wrap_XML_ParserCreate(const XML_Char *encoding)
{
	return plan().no_parser ? nullptr : __real_XML_ParserCreate(encoding);
}

namespace {

using namespace basil_test;

// Arms the allocation faults for the calls made inside run(): the
// fail_at-th fails (0: none); returns how many calls were made.
template <class Run> unsigned long with_failing_allocation(unsigned long fail_at, Run run)
{
	fault_plan &p = plan();
	p = fault_plan{};
	p.fail_at = fail_at;
	p.armed = true;
	run();
	p.armed = false;
	return p.calls;
}

std::set<std::string> open_descriptors()
{
	std::set<std::string> fds;
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return fds;
	const std::string own = std::to_string(dirfd(dir));
	while (const dirent *e = readdir(dir))
		if (e->d_name[0] != '.' && own != e->d_name)
			fds.insert(e->d_name);
	closedir(dir);
	return fds;
}

// The request record of an exchange of any method, released with it.
struct request {
	basil_exchange x{};
	inventory_ptr inv;
	basil_reservation *rsvn = nullptr;

	request(uint32_t version, uint32_t method, bool full = true, uint32_t rsvn_id = 42,
	        uint64_t pagg_id = 9)
	{
		x.version = version;
		x.method = method;
		if (method == BM_inventory) {
			inv.reset(new_inventory(full));
			x.mdata.inv = inv.get();
		} else if (method != BM_engine) {
			rsvn = new_reservation(rsvn_id);
			rsvn->pagg_id = pagg_id;
			x.mdata.rsvn = rsvn;
		}
	}
	~request() { free_reservation(rsvn); }
	request(const request &) = delete;
	request &operator=(const request &) = delete;

	int parse(const std::string &doc, size_t piece) { return parse_pieces(&x, doc, piece); }
};

class Returning : public ::testing::Test {
protected:
	void SetUp() override
	{
		basil_set_fatal_mode(BASIL_FATAL_RETURN);
		fds_ = open_descriptors();
	}
	void TearDown() override
	{
		basil_set_fatal_mode(BASIL_FATAL_EXIT);
		plan() = fault_plan{};
	}

	// A call that met a fatal condition: its result, the message in
	// reply_text and warned exactly once; then nothing is left open and a
	// good document parses.
	void expect_ended(int rc, int expected_rc, const char *reply, const std::string &message)
	{
		EXPECT_EQ(rc, expected_rc);
		EXPECT_EQ(std::string(reply), message);
		EXPECT_EQ(warnings_.texts(), std::vector<std::string>{message});
		expect_sound();
	}

	void expect_sound()
	{
		EXPECT_EQ(open_descriptors(), fds_);
		warnings_.clear();
		int rc = 1;
		inventory_ptr inv = parse_inventory(BV_3_1, true, read_fixture("v31_inventory_small.xml"),
		                                    0, &rc);
		EXPECT_EQ(rc, 0);
		EXPECT_GT(inv->nodes_total, 0u);
		EXPECT_TRUE(warnings_.texts().empty());
		warnings_.clear();
	}

	warning_capture warnings_;
	std::set<std::string> fds_;
};

using ReturningDeathTest = Returning;

// ---------------------------------------------------------------------------
// The fatal rows of the exit-mode tests

TEST_F(Returning, ParserFaultsEndTheCall)
{
	for (const fatal_case &c : parser_fatals())
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(c.what) + ", " + piece_label(piece));
			request req(c.version, c.method);
			const int rc = req.parse(c.doc, piece);
			expect_ended(rc, -BE_parser, req.x.reply_text, c.message);
		}
}

TEST_F(Returning, HandlerFaultsEndTheCall)
{
	for (const handler_fatal &c : handler_fatals())
		for (bool full : {false, true})
			for (size_t piece : kPieces) {
				SCOPED_TRACE(std::string(c.what) + (full ? ", full, " : ", brief, ") +
				             piece_label(piece));
				request req(c.version, BM_inventory, full);
				const int rc = req.parse(c.doc, piece);
				if (c.fatal_in & (full ? FULL : BRIEF)) {
					expect_ended(rc, -BE_parser, req.x.reply_text, c.message);
				} else {
					EXPECT_EQ(rc, 0);
					EXPECT_TRUE(warnings_.texts().empty());
				}
			}
}

TEST_F(Returning, ReservationFaultsEndTheCall)
{
	for (const rsvn_fatal &r : reservation_fatals())
		for (size_t piece : kPieces) {
			SCOPED_TRACE(r.message + ", " + piece_label(piece));
			request req(r.version, r.method);
			const int rc = req.parse(r.doc, piece);
			expect_ended(rc, -BE_parser, req.x.reply_text, r.message);
		}
}

// The records linked before the fault stay for the caller, as after every
// failed parse; the caller releases them with the request.
TEST_F(Returning, RecordsMadeBeforeTheFaultStay)
{
	const std::string doc = inventory(
		BV_3_1, node31("") + node31("", "2") +
		            node(BV_3_1, node_attrs("abc")));
	request req(BV_3_1, BM_inventory);
	expect_ended(req.parse(doc, 0), -BE_parser, req.x.reply_text, "illegal node_id = abc");
	EXPECT_EQ(basil_node_count(req.inv.get()), 2u);
}

// ---------------------------------------------------------------------------
// The fatal documents of the bad-input corpus, at every family and version
// their expectations make fatal: the message is the one the exit mode ends
// the process with.

struct family_request {
	const char *name;
	uint32_t method;
	bool full;
	uint32_t rsvn_id;
	uint64_t pagg_id;
};

// As the fuzz harness sets up each family's exchange.
const family_request kFamilies[] = {
	{"engine", BM_engine, false, 0, 0},
	{"inventory_full", BM_inventory, true, 0, 0},
	{"inventory_brief", BM_inventory, false, 0, 0},
	{"reserve", BM_reserve, false, 0, 0},
	{"confirm", BM_confirm, false, 42, 4242},
	{"release", BM_release, false, 42, 0},
};

// The outcome an expectation file gives a family at a version: its most
// specific line "[FAMILY] [VERSION] OUTCOME [DETAIL]" (format: the corpus
// runner's).
std::string expected_outcome(const std::string &expect, const std::string &family,
                             const std::string &version)
{
	const auto is_family = [](const std::string &word) {
		return std::any_of(std::begin(kFamilies), std::end(kFamilies),
		                   [&](const family_request &f) { return word == f.name; });
	};
	const auto is_version = [](const std::string &word) {
		return word == "1.0" || word == "1.1" || word == "1.2" || word == "3.1";
	};
	std::string best;
	int best_rank = -1;
	std::istringstream in(expect);
	for (std::string line; std::getline(in, line);) {
		if (line.empty() || line[0] == '#')
			continue;
		std::string rest = line;
		const auto first_word = [&] { return rest.substr(0, rest.find(' ')); };
		const auto drop_word = [&] {
			const size_t space = rest.find(' ');
			rest = space == std::string::npos ? "" : rest.substr(space + 1);
		};
		int rank = 0;
		if (is_family(first_word())) {
			if (first_word() != family)
				continue;
			rank += 2;
			drop_word();
		}
		if (is_version(first_word())) {
			if (first_word() != version)
				continue;
			rank += 1;
			drop_word();
		}
		if (rank > best_rank) {
			best = rest;
			best_rank = rank;
		}
	}
	return best;
}

std::string read_text(const std::filesystem::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

TEST_F(ReturningDeathTest, BadInputEndsTheCallWithTheExitMessage)
{
	namespace fs = std::filesystem;
	std::vector<fs::path> docs;
	for (const auto &e : fs::directory_iterator(BASIL_BADINPUT))
		if (e.path().extension() == ".xml")
			docs.push_back(e.path());
	std::sort(docs.begin(), docs.end());
	unsigned fatal_runs = 0;
	for (const fs::path &doc_path : docs) {
		const std::string doc = read_text(doc_path);
		const std::string expect = read_text(doc_path.string() + ".expect");
		for (const family_request &f : kFamilies)
			for (uint32_t v = BV_1_0; v < BV_MAX; v++) {
				const std::string outcome =
					expected_outcome(expect, f.name, basil_version_name[v]);
				if (outcome.rfind("fatal ", 0) != 0)
					continue;
				SCOPED_TRACE(doc_path.filename().string() + ", " + f.name + " " +
				             basil_version_name[v]);
				request req(v, f.method, f.full, f.rsvn_id, f.pagg_id);
				const int rc = req.parse(doc, 0);
				const std::string message = req.x.reply_text;
				EXPECT_EQ(message.rfind(outcome.substr(6), 0), 0u) << message;
				expect_ended(rc, -BE_parser, req.x.reply_text, message);
				EXPECT_EXIT(
					{
						basil_set_fatal_mode(BASIL_FATAL_EXIT);
						basil_set_warning_handler(nullptr, nullptr);
						request again(v, f.method, f.full, f.rsvn_id, f.pagg_id);
						again.parse(doc, 0);
					},
					::testing::ExitedWithCode(1), exit_message(message));
				fatal_runs++;
			}
	}
	EXPECT_GT(fatal_runs, 20u);
}

// ---------------------------------------------------------------------------
// Descriptors and the XML parser

// Response text quoted in a message reaches no terminal raw: a C1 control
// (here CSI, from a reference), a bidirectional override and a tab each
// show as '?', in reply_text and in the warning alike.
TEST_F(Returning, MessagesQuoteResponseTextCleaned)
{
	const struct {
		const char *what;
		uint32_t method;
		std::string doc;
		int rc;
		std::string message;
	} rows[] = {
		{"a fatal message", BM_engine,
		 response("<Engine name=\"&#x9b;31m\xe2\x80\xae" "ALPS\" version=\"1\"/>"), -BE_parser,
		 "unknown engine name '?31m?ALPS'"},
		{"a converted value", BM_reserve,
		 response("<Reserved reservation_id=\"1&#x9;&#x9b;2J\"/>", "RESERVE"), -BE_parser,
		 "illegal reservation_id = 1??2J"},
		{"an ALPS failure", BM_engine,
		 "<BasilResponse protocol=\"1.1\"><ResponseData method=\"QUERY\" status=\"FAILURE\" "
		 "error_class=\"PERMANENT\" error_source=\"BACKEND\"><Message severity=\"E\">down&#x9b;2J"
		 "\tnow</Message></ResponseData></BasilResponse>",
		 -BE_backend, "PERMANENT ALPS BACKEND error: down?2J?now"},
	};
	for (const auto &r : rows)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(r.what) + ", " + piece_label(piece));
			request req(BV_1_1, r.method);
			expect_ended(req.parse(r.doc, piece), r.rc, req.x.reply_text, r.message);
		}
}

TEST_F(Returning, ReadErrorsEndTheCall)
{
	const std::string message = "read error on stream: len=-1";
	{
		SCOPED_TRACE("a directory");
		request req(BV_1_0, BM_engine);
		const int fd = open("/", O_RDONLY | O_DIRECTORY);
		ASSERT_GE(fd, 0);
		expect_ended(parse_basil(&req.x, fd), -BE_system, req.x.reply_text, message);
	}
	{
		SCOPED_TRACE("a descriptor that is not open");
		request req(BV_3_1, BM_inventory);
		const int fd = dup(0);
		ASSERT_GE(fd, 0);
		close(fd);
		expect_ended(parse_basil(&req.x, fd), -BE_system, req.x.reply_text, message);
	}
}

TEST_F(Returning, ParserThatCannotBeMadeEndsTheCall)
{
	request req(BV_3_1, BM_inventory);
	plan().no_parser = true;
	const int rc = req.parse(read_fixture("v31_inventory_small.xml"), 0);
	plan().no_parser = false;
	expect_ended(rc, -BE_internal, req.x.reply_text, "can not allocate memory for parser");
}

// Driven by hand, a callback keeps the fault in the context and ignores
// what follows, instead of letting it out.
TEST_F(Returning, CallbacksKeepTheFault)
{
	basil_exchange x{};
	x.version = BV_3_1;
	x.method = BM_engine;
	basil::basil_parse_context ud{};
	ud.bp = &x;
	const XML_Char *attrs[] = {"protocol", "1.1", nullptr};
	basil::basil_start_element(&ud, "Basil", attrs);
	ASSERT_TRUE(ud.failure.has_value());
	EXPECT_STREQ(ud.failure->what(), "Unrecognized XML start tag 'Basil'");
	EXPECT_EQ(ud.failure->source(), uint32_t{BE_parser});
	basil::basil_start_element(&ud, "BasilResponse", attrs);
	basil::basil_end_element(&ud, "Engine");
	EXPECT_EQ(ud.depth, 0);
	EXPECT_STREQ(ud.failure->what(), "Unrecognized XML start tag 'Basil'");
	EXPECT_TRUE(warnings_.texts().empty());
}

// ---------------------------------------------------------------------------
// Memory that runs out at each allocation in turn

std::string reserve_with_nodes()
{
	return reserved("7", {"1", "3", "5", "9", "8"}, "1.1");
}

TEST_F(Returning, EveryFailingAllocationEndsTheParse)
{
	const struct {
		const char *what;
		uint32_t version, method;
		std::string doc;
	} rows[] = {
		{"3.1 inventory", BV_3_1, BM_inventory, read_fixture("v31_inventory_small.xml")},
		{"1.1 inventory", BV_1_1, BM_inventory, read_fixture("v11_inventory_small.xml")},
		{"1.0 inventory", BV_1_0, BM_inventory, read_fixture("v10_inventory_small.xml")},
		{"3.1 reservation", BV_3_1, BM_reserve, reserve_with_nodes()},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		unsigned long total = 0;
		with_failing_allocation(0, [&] {
			request req(r.version, r.method);
			plan().calls = 0;
			EXPECT_EQ(req.parse(r.doc, 0), 0);
			total = plan().calls;
		});
		ASSERT_GT(total, 3u);
		for (unsigned long n = 1; n <= total; n++) {
			SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
			request req(r.version, r.method);
			int rc = 0;
			with_failing_allocation(n, [&] { rc = req.parse(r.doc, 0); });
			const std::string reply = req.x.reply_text;
			const bool records = reply.rfind("can not allocate ", 0) == 0;
			const bool nodes = reply.rfind("could not add node ", 0) == 0;
			EXPECT_TRUE(records || nodes) << reply;
			expect_ended(rc, -BE_internal, req.x.reply_text, reply);
		}
	}
}

// The lists built from an inventory: a failing allocation gives NULL, or
// leaves the list as it was, with the message.
TEST_F(Returning, ListOperationsFailWhenMemoryRunsOut)
{
	const std::string doc = inventory(
		BV_3_1, node31(kSeg0 + "<ProcessorArray>" +
		               proc("<ProcessorAllocation reservation_id=\"7\"/>") +
		               proc("<ProcessorAllocation reservation_id=\"8\"/>") + "</ProcessorArray>" +
		               kSegEnd),
		rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"NONE\"",
		       "<ApplicationArray>" + application("application_id=\"5\" user_id=\"2\" "
		                                          "group_id=\"3\" time_stamp=\"4\"") +
		           application("application_id=\"6\" user_id=\"2\" group_id=\"3\" "
		                       "time_stamp=\"4\"") +
		           "</ApplicationArray>"));
	inventory_ptr inv = parse_inventory(BV_3_1, true, doc, 0);
	const basil_node *node = inv->f->node_head;

	for (unsigned long n : {1ul, 2ul}) {
		SCOPED_TRACE("allocation " + std::to_string(n));
		basil_rsvn_list *list = reinterpret_cast<basil_rsvn_list *>(1);
		with_failing_allocation(n, [&] { list = node_rsvn_list(node); });
		EXPECT_EQ(list, nullptr);
		EXPECT_EQ(warnings_.texts(),
		          std::vector<std::string>{"can not allocate basil_rsvn_list"});
		warnings_.clear();
	}

	// The text of a range list comes in one block.
	nodespec *ids = ns_parse("3-5,9");
	ASSERT_NE(ids, nullptr);
	char *text = reinterpret_cast<char *>(1);
	with_failing_allocation(1, [&] { text = ns_to_text(ids); });
	EXPECT_EQ(text, nullptr);
	EXPECT_EQ(warnings_.texts(), std::vector<std::string>{"can not allocate 6"});
	warnings_.clear();
	free_nodespec(ids);

	// The apids come in one block.
	uint64_t *apids = reinterpret_cast<uint64_t *>(1);
	with_failing_allocation(1, [&] { apids = basil_rsvn_apids(inv.get(), 1); });
	EXPECT_EQ(apids, nullptr);
	EXPECT_EQ(warnings_.texts(), std::vector<std::string>{"failed to allocate Apid entry"});
	warnings_.clear();

	// A node's reservation ids come in one block, and fail whole.
	basil_node_figures figures;
	int rc = 0;
	with_failing_allocation(1, [&] { rc = basil_get_node_figures(node, &figures); });
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(figures.rsvn_ids, nullptr);
	EXPECT_EQ(figures.rsvn_count, 0u);
	EXPECT_EQ(figures.cores, 0u);

	// The reservations of a user: one record per id, none left on failure.
	basil_rsvn_list *matching = reinterpret_cast<basil_rsvn_list *>(1);
	with_failing_allocation(1, [&] {
		rc = basil_rsvns_matching(inv.get(), nullptr, nullptr, &matching);
	});
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(matching, nullptr);
	EXPECT_TRUE(warnings_.texts().empty());

	// The free nodes of an inventory at hand: a list that can not grow.
	inventory_ptr idle = parse_inventory(
		BV_3_1, true, inventory(BV_3_1, node31(kSeg0 + kSegEnd, "4") + node31(kSeg0 + kSegEnd, "9")),
		0);
	nodespec *free_list = reinterpret_cast<nodespec *>(1);
	with_failing_allocation(2, [&] { rc = basil_inventory_free_nodes(idle.get(), &free_list); });
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(free_list, nullptr);
	EXPECT_EQ(warnings_.texts(), std::vector<std::string>{"Can not perform node inventory"});
	warnings_.clear();

	basil_rsvn_list *list = nullptr;
	basil_rsvn_list_push(&list, 1);
	with_failing_allocation(1, [&] { basil_rsvn_list_push(&list, 2); });
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->rsvn_id, 1u);
	EXPECT_EQ(list->next, nullptr);
	EXPECT_EQ(warnings_.texts(), std::vector<std::string>{"can not allocate basil_rsvn_list"});
	free_rsvns(list);
	warnings_.clear();
	expect_sound();
}

// ---------------------------------------------------------------------------
// Fetches through the client double

class fake_response {
public:
	explicit fake_response(const std::string &doc)
	{
		char name[] = "/tmp/basil-returning-XXXXXX";
		const int fd = mkstemp(name);
		if (fd < 0 || write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()))
			throw std::runtime_error("can not write the response file");
		close(fd);
		path_ = name;
		setenv("FAKE_CLIENT_RESPONSE", path_.c_str(), 1);
	}
	~fake_response()
	{
		unsetenv("FAKE_CLIENT_RESPONSE");
		unlink(path_.c_str());
	}

private:
	std::string path_;
};

TEST_F(Returning, FetchesFailAndReleaseEverything)
{
	const std::string bad_node =
		inventory(BV_3_1, node31("") + node(BV_3_1, node_attrs("abc")));
	const std::string message = "illegal node_id = abc";
	{
		fake_response client(bad_node);
		EXPECT_EQ(basil_fetch_full_inventory(BV_3_1), nullptr);
		EXPECT_EQ(warnings_.texts(), std::vector<std::string>{message});
		warnings_.clear();
		EXPECT_EQ(basil_fetch_brief_inventory(BV_3_1), nullptr);
		EXPECT_EQ(warnings_.texts(), std::vector<std::string>{message});
		warnings_.clear();
		EXPECT_EQ(basil_free_batch_nodes(BV_3_1), nullptr);
		EXPECT_EQ(warnings_.texts(), std::vector<std::string>{message});
		warnings_.clear();
	}
	{
		fake_response client(response("<Engine name=\"SLURM\" version=\"1\"/>", "QUERY", "1.0"));
		char buf[32] = "unchanged";
		EXPECT_EQ(basil_query_engine_version(buf, sizeof buf), nullptr);
		EXPECT_STREQ(buf, "unchanged");
		EXPECT_EQ(basil_probe_version(), BV_1_0);
		EXPECT_EQ(warnings_.texts(),
		          (std::vector<std::string>{"unknown engine name 'SLURM'",
		                                    "unknown engine name 'SLURM'",
		                                    "can not determine Engine.version"}));
		warnings_.clear();
	}
	expect_sound();
}

// ---------------------------------------------------------------------------
// The warning handler

TEST(WarningHandler, ReceivesWhatStandardErrorWouldShow)
{
	const struct {
		const char *what;
		basil_fatal_mode mode;
		uint32_t version, method;
		std::string doc;
	} rows[] = {
		{"an ALPS error", BASIL_FATAL_EXIT, BV_1_1, BM_inventory,
		 "<BasilResponse protocol=\"1.1\"><ResponseData method=\"QUERY\" status=\"FAILURE\" "
		 "error_class=\"TRANSIENT\" error_source=\"BACKEND\"><Message severity=\"E\">busy"
		 "</Message></ResponseData></BasilResponse>"},
		{"a parse error", BASIL_FATAL_EXIT, BV_1_0, BM_engine, "<BasilResponse protocol=\"1.0\">"},
		{"a good response", BASIL_FATAL_EXIT, BV_3_1, BM_inventory,
		 read_fixture("v31_inventory_small.xml")},
		{"a fatal response", BASIL_FATAL_RETURN, BV_1_0, BM_engine, kEngine31},
		{"a parse error in the returning mode", BASIL_FATAL_RETURN, BV_1_2, BM_engine, "<a"},
		{"a fatal handler fault", BASIL_FATAL_RETURN, BV_3_1, BM_inventory,
		 inventory(BV_3_1, node(BV_3_1, node_attrs("x")))},
	};
	for (const auto &r : rows)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(r.what) + ", " + piece_label(piece));
			basil_set_fatal_mode(r.mode);
			std::vector<std::string> handled;
			{
				warning_capture warnings;
				request req(r.version, r.method);
				req.parse(r.doc, piece);
				handled = warnings.texts();
			}
			const std::string shown = standard_error_of([&] {
				request req(r.version, r.method);
				req.parse(r.doc, piece);
			});
			basil_set_fatal_mode(BASIL_FATAL_EXIT);
			std::string expected;
			for (const std::string &text : handled)
				expected += std::string(program_invocation_short_name) + ": " + text + "\n";
			EXPECT_EQ(shown, expected);
			EXPECT_EQ(handled.empty(), r.doc == read_fixture("v31_inventory_small.xml"));
		}
}

} // namespace
