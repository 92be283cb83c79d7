// The element handlers and the records they build: inventory trees at
// every version, brief and full; field conversions and name lookups; every
// fatal message of a handler; and the reservation responses.  Every
// document is parsed whole and in pieces of 1, 2, 3 and 5 bytes.
#include "parser/parser.h"

#include "fatal_cases.h"
#include "parse_feed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace basil_test;

#if defined(__SANITIZE_ADDRESS__)
// A failed allocation must come back as NULL, as it does without the
// sanitizer, for the exhaustion test to see the library's own message.
extern "C" const char *__asan_default_options()
{
	return "allocator_may_return_null=1";
}
#endif

namespace {

// ---------------------------------------------------------------------------
// A text form of a record tree, in list order

// A text field as far as it goes; '|' marks one that fills its array
// without a terminator.
std::string field(const char *text, size_t size)
{
	// The search stops at the array's size, so a field without a terminator is never read past its
	// end. A length equal to the size means no terminator was found: "sdb-mpp-host-nam" has 16
	// characters and prints with the mark, so it fills an array of 16.
	const size_t len = strnlen(text, size);
	return std::string(text, len) + (len == size ? "|" : "");
}

// The size comes from the array type, so callers pass the record's array member itself. A pointer
// to the same text does not match this overload and needs its size given.
template <size_t N> std::string field(const char (&text)[N])
{
	return field(text, N);
}

// An enumeration value by its name; "-" for the count, which has none.
template <size_t N> std::string name_of(const char *const (&names)[N], uint32_t value)
{
	// This relies on a name table having one entry per enumeration value, so that its length
	// equals the count. A value beyond the count prints as "?" and its number, which shows a stray
	// value in the comparison instead of reading outside the table.
	return value < N ? names[value] : value == N ? "-" : "?" + std::to_string(value);
}

// Each list is printed in the order of its links, with no sorting. The expected trees therefore
// also fix where a handler links a new record: adding at the other end of a list changes the text
// and fails the comparison.
void describe_segment(std::ostream &out, const basil_segment *seg)
{
	// The cast makes the stream print a number even for a character-sized integer, which it would
	// otherwise print as a character.
	out << " segment " << unsigned(seg->ordinal) << "\n";
	for (const basil_processor *p = seg->proc_head; p; p = p->next) {
		out << "  proc " << p->ordinal << " arch=" << name_of(proc_arch_names, p->arch)
		    << " clock=" << p->clock_mhz;
		// A processor without an allocation has a null pointer here and gets no "alloc=" at all,
		// so a free processor and one held by a reservation differ in the text.
		if (p->allocation)
			out << " alloc=" << p->allocation->rsvn_id;
		out << "\n";
	}
	for (const basil_memory *m = seg->mem_head; m; m = m->next) {
		out << "  mem type=" << name_of(memory_type_names, m->type)
		    << " kb=" << m->page_size_kb << " pages=" << m->page_count << "\n";
		// Allocations are indented one column deeper than their memory record, so one attached to
		// the wrong memory record shows up as a changed tree.
		for (const basil_mem_alloc *a = m->alloc_head; a; a = a->next)
			out << "   alloc " << a->rsvn_id << " pages=" << a->page_count << "\n";
	}
	for (const basil_label *l = seg->lbl_head; l; l = l->next)
		out << "  label " << field(l->name) << " type=" << name_of(label_type_names, l->type)
		    << " disp=" << name_of(label_disposition_names, l->disposition) << "\n";
}

// Prints a reservation, then its applications, each with its commands directly below it. An empty
// batch id leaves "batch=" with nothing after it, while a mode equal to its count prints as "-".
void describe_rsvn(std::ostream &out, const basil_rsvn *r)
{
	out << "rsvn " << r->rsvn_id << " time=" << r->timestamp << " user=" << field(r->user_name)
	    << " account=" << field(r->account_name) << " batch=" << field(r->batch_id)
	    << " mode=" << name_of(rsvn_mode_names, r->rsvn_mode)
	    << " gpc=" << name_of(gpc_mode_names, r->gpc_mode) << "\n";
	for (const basil_application *a = r->app_head; a; a = a->next) {
		out << " app " << a->apid << " uid=" << a->user_id << " gid=" << a->group_id
		    << " time=" << a->timestamp << "\n";
		for (const basil_command *c = a->cmd_head; c; c = c->next)
			out << "  cmd " << field(c->cmd) << " width=" << c->width << " depth=" << c->depth
			    << " nppn=" << c->nppn << " memory=" << c->memory
			    << " arch=" << name_of(node_arch_names, c->arch) << "\n";
	}
}

// Turns an inventory into the text that the fixture table holds. The first line needs only the
// inventory itself; the nodes and reservations hang off f, and all nodes come before the first
// reservation.
std::string describe(const basil_inventory *inv)
{
	std::ostringstream out;
	out << "inventory host=" << field(inv->mpp_host) << " time=" << inv->timestamp
	    << " xe=" << unsigned(inv->xe_system) << " avail=" << inv->nodes_avail
	    << " batch=" << inv->nodes_batch << " total=" << inv->nodes_total << "\n";
	// A brief inventory has no f, so its text ends after the first line. The loops below would
	// otherwise follow a null pointer.
	if (!inv->f)
		return out.str();
	for (const basil_node *n = inv->f->node_head; n; n = n->next) {
		out << "node " << n->node_id << " router=" << n->router_id << " name=" << field(n->name)
		    << " arch=" << name_of(node_arch_names, n->arch)
		    << " role=" << name_of(node_role_names, n->role)
		    << " state=" << name_of(node_state_names, n->state) << "\n";
		for (const basil_segment *s = n->seg_head; s; s = s->next)
			describe_segment(out, s);
	}
	for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next)
		describe_rsvn(out, r);
	return out.str();
}

// ---------------------------------------------------------------------------
// Whole inventories

const struct {
	const char *fixture;
	uint32_t version;
	// The exact text that describe gives for the full inventory. Its first line, newline included,
	// doubles as the expected text of the brief one, so the counts in it have to hold for both.
	const char *tree;
} kFixtures[] = {
	{"v31_inventory_small.xml", BV_3_1,
	 "inventory host=sdb-mpp-host-nam| time=1700000000 xe=1 avail=1 batch=2 total=3\n"
	 "node 14 router=4 name=c0-0c0s3n2 arch=X2 role=INTERACTIVE state=DOWN\n"
	 "node 13 router=3 name=c0-0c0s3n1-overl| arch=XT role=BATCH state=UP\n"
	 " segment 0\n"
	 "  proc 0 arch=UNKNOWN clock=2600\n"
	 "  mem type=HUGEPAGE kb=2048 pages=16\n"
	 "node 12 router=3 name=c0-0c0s3n0 arch=XT role=BATCH state=UP\n"
	 " segment 1\n"
	 "  proc 2 arch=- clock=2100\n"
	 " segment 0\n"
	 "  proc 1 arch=x86_64 clock=2100\n"
	 "  proc 0 arch=x86_64 clock=2100 alloc=7\n"
	 "  mem type=OS kb=4 pages=4096\n"
	 "   alloc 9 pages=0\n"
	 "   alloc 7 pages=1024\n"
	 "  label gpu type=HARD disp=REPEL\n"
	 "  label MOAB_LABEL_THAT_IS_LONGER_THAN_3| type=SOFT disp=ATTRACT\n"
	 "rsvn 9 time=1700000000 user=bob account=proj batch= mode=- gpc=-\n"
	 "rsvn 7 time=1699999000 user=alice account=DEFAULT batch=1234.sdb mode=EXCLUSIVE gpc=NONE\n"
	 " app 8902 uid=1001 gid=100 time=1699999100\n"
	 "  cmd post width=1 depth=1 nppn=1 memory=0 arch=X2\n"
	 "  cmd a_command_name_of_32_characters_| width=32 depth=2 nppn=16 memory=512 arch=XT\n"
	 " app 8901 uid=1001 gid=100 time=0\n"
	 "  cmd BASIL width=2 depth=1 nppn=0 memory=1024 arch=XT\n"},
	{"v11_inventory_small.xml", BV_1_1,
	 "inventory host= time=0 xe=0 avail=1 batch=1 total=2\n"
	 "node 41 router=0 name=c1-0c0s0n1 arch=XT role=BATCH state=SUSPECT\n"
	 "node 40 router=0 name=c1-0c0s0n0 arch=XT role=BATCH state=UP\n"
	 " segment 255\n"
	 "  label l type=- disp=-\n"
	 " segment 0\n"
	 "  proc 0 arch=x86_64 clock=2400\n"
	 "  mem type=OS kb=4 pages=2048\n"
	 "rsvn 3 time=1700000100 user=carol account=an_account_name_of_32_characters| "
	 "batch=a-batch-id-of-exactly-sixty-four-characters-for-the-field-width4| "
	 "mode=UNDEFINED gpc=NONE\n"
	 " app 18446744073709551615 uid=0 gid=4294967295 time=0\n"
	 "  cmd BASIL width=1 depth=1 nppn=1 memory=0 arch=XT\n"},
	{"v10_inventory_small.xml", BV_1_0,
	 "inventory host= time=0 xe=0 avail=1 batch=2 total=2\n"
	 "node 6 router=0 name=nid00006 arch=XT role=BATCH state=UP\n"
	 " segment 0\n"
	 "node 5 router=0 name=nid00005 arch=XT role=BATCH state=UP\n"
	 " segment 0\n"
	 "  proc 1 arch=x86_64 clock=2200 alloc=2\n"
	 "  proc 0 arch=x86_64 clock=2200\n"
	 "  mem type=OS kb=4 pages=1024\n"
	 "  label x type=HARD disp=ATTRACT\n"
	 "rsvn 2 time=0 user=dave account=acct batch= mode=UNDEFINED gpc=NONE\n"},
};

// Parses every fixture twice for each piece size. The full parse must give the whole tree; the
// brief parse must give the same first line and no f, which shows that the totals do not depend on
// the records being kept.
TEST(Inventory, FixturesBuildTheirTrees)
{
	for (const auto &f : kFixtures) {
		const std::string doc = read_fixture(f.fixture);
		const std::string tree = f.tree;
		// The newline is kept in the cut because describe ends its first line with one.
		const std::string top = tree.substr(0, tree.find('\n') + 1);
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(f.fixture) + ", " + piece_label(piece));
			// Starts at 1 so that a parse which never stores a result is not mistaken for one that
			// returned 0.
			int rc = 1;
			inventory_ptr full = parse_inventory(f.version, true, doc, piece, &rc);
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(describe(full.get()), tree);
			inventory_ptr brief = parse_inventory(f.version, false, doc, piece, &rc);
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(describe(brief.get()), top);
			EXPECT_EQ(brief->f, nullptr);
		}
	}
}

// The flag needs both version 3.1 and a node: a 3.1 inventory without nodes leaves it 0, and so
// does a 1.2 inventory that has one. Brief parses must agree, although they keep no node records.
TEST(Inventory, XeSystemOnlyFromA31Node)
{
	const struct {
		uint32_t version;
		std::string doc;
		uint8_t xe;
	} rows[] = {
		{BV_3_1, inventory(BV_3_1, node(BV_3_1, node_attrs("1"))), 1},
		{BV_3_1, inventory(BV_3_1, ""), 0},
		{BV_1_2, inventory(BV_1_2, node(BV_1_2, node_attrs("1"))), 0},
	};
	for (const auto &r : rows)
		for (bool full : {false, true})
			for (size_t piece : kPieces) {
				SCOPED_TRACE(r.doc + piece_label(piece));
				EXPECT_EQ(parse_inventory(r.version, full, r.doc, piece)->xe_system, r.xe);
			}
}

// ---------------------------------------------------------------------------
// Name lookups: each attribute text against the range of its table

using field_of = std::function<uint32_t(const basil_inventory *)>;

// These shortcuts check nothing. They need a full inventory, since a brief one has no f, and a
// document that holds at least one of the records asked for.
const basil_node *first_node(const basil_inventory *inv) { return inv->f->node_head; }
const basil_segment *first_seg(const basil_inventory *inv)
{
	return first_node(inv)->seg_head;
}
const basil_rsvn *first_rsvn(const basil_inventory *inv) { return inv->f->rsvn_head; }

// The "@" is the place that fill replaces. These strings have to stay above kLookups, which is
// built from them: objects at namespace scope in one file are initialised in the order of their
// definitions.
const std::string kProcessorAt = "<ProcessorArray><Processor ordinal=\"0\" architecture=\"@\" "
                                 "clock_mhz=\"1\"/></ProcessorArray>";
// Type and disposition share the placeholder, so both receive the same text. While one is tested
// the other gets a word from the wrong table, and the parse still has to return 0.
const std::string kLabelAt = "<LabelArray><Label name=\"n\" type=\"@\" disposition=\"@\"/>"
                             "</LabelArray>";

// Only the architecture is a placeholder; both reservation modes hold fixed names, so a changed
// result can come only from the command's own lookup.
std::string command_at()
{
	return inventory(BV_3_1, "",
	                 rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"NONE\"",
	                        "<ApplicationArray><Application application_id=\"1\" user_id=\"1\" "
	                        "group_id=\"1\" time_stamp=\"1\"><CommandArray><Command width=\"1\" "
	                        "depth=\"1\" nppn=\"1\" memory=\"1\" architecture=\"@\" cmd=\"c\"/>"
	                        "</CommandArray></Application></ApplicationArray>"));
}

// One attribute with the texts to try in it. The getter picks the looked-up field out of the built
// tree, and each text is paired with the value that field must then have.
struct lookup_case {
	const char *what;
	std::string doc; // a 3.1 inventory; every "@" receives the text
	field_of get;
	std::vector<std::pair<const char *, uint32_t>> texts;
};

// A text that is not accepted gives the count (the _MAX value) and is not an error. Every row
// checks that "UNDEFINED" is refused in this way while "UNKNOWN" has a value of its own. "xt",
// "Batch" and "up" show that case matters, and the node architecture row also tries an empty text.
const lookup_case kLookups[] = {
	{"node architecture", inventory(BV_3_1, node(BV_3_1, node_attrs("1", "@"))),
	 [](const basil_inventory *i) { return first_node(i)->arch; },
	 {{"X2", BNA_x2}, {"XT", BNA_xt}, {"UNKNOWN", BNA_unknown}, {"UNDEFINED", BNA_MAX},
	  {"xt", BNA_MAX}, {"", BNA_MAX}}},
	{"node role", inventory(BV_3_1, node(BV_3_1, node_attrs("1", "XT", "@"))),
	 [](const basil_inventory *i) { return first_node(i)->role; },
	 {{"INTERACTIVE", BNR_interactive}, {"BATCH", BNR_batch}, {"UNKNOWN", BNR_unknown},
	  {"UNDEFINED", BNR_MAX}, {"Batch", BNR_MAX}}},
	{"node state", inventory(BV_3_1, node(BV_3_1, node_attrs("1", "XT", "BATCH", "@"))),
	 [](const basil_inventory *i) { return first_node(i)->state; },
	 {{"UP", BNS_up}, {"DOWN", BNS_down}, {"UNAVAILABLE", BNS_unavailable},
	  {"ROUTING", BNS_routing}, {"SUSPECT", BNS_suspect}, {"ADMIN", BNS_admin},
	  {"UNKNOWN", BNS_unknown}, {"UNDEFINED", BNS_MAX}, {"up", BNS_MAX}}},
	{"processor architecture", inventory(BV_3_1, node(BV_3_1, node_attrs("1"), kProcessorAt)),
	 [](const basil_inventory *i) { return first_seg(i)->proc_head->arch; },
	 {{"x86_64", BPA_x86_64}, {"UNKNOWN", BPA_unknown}, {"cray_x2", BPA_MAX},
	  {"UNDEFINED", BPA_MAX}}},
	{"memory type", inventory(BV_3_1, node(BV_3_1, node_attrs("1"), kMemoryAt)),
	 [](const basil_inventory *i) { return first_seg(i)->mem_head->type; },
	 {{"OS", BMT_os}, {"HUGEPAGE", BMT_hugepage}, {"VIRTUAL", BMT_virtual},
	  {"UNKNOWN", BMT_unknown}, {"UNDEFINED", BMT_MAX}}},
	{"label type", inventory(BV_3_1, node(BV_3_1, node_attrs("1"), kLabelAt)),
	 [](const basil_inventory *i) { return first_seg(i)->lbl_head->type; },
	 {{"HARD", BLT_hard}, {"SOFT", BLT_soft}, {"UNKNOWN", BLT_unknown},
	  {"UNDEFINED", BLT_MAX}}},
	{"label disposition", inventory(BV_3_1, node(BV_3_1, node_attrs("1"), kLabelAt)),
	 [](const basil_inventory *i) { return first_seg(i)->lbl_head->disposition; },
	 {{"ATTRACT", BLD_attract}, {"REPEL", BLD_repel}, {"UNKNOWN", BLD_unknown},
	  {"UNDEFINED", BLD_MAX}}},
	{"command architecture", command_at(),
	 [](const basil_inventory *i) { return first_rsvn(i)->app_head->cmd_head->arch; },
	 {{"X2", BNA_x2}, {"XT", BNA_xt}, {"UNKNOWN", BNA_unknown}, {"UNDEFINED", BNA_MAX}}},
	{"reservation mode",
	 inventory(BV_3_1, "", rsvn31("reservation_mode=\"@\" gpc_mode=\"NONE\"")),
	 [](const basil_inventory *i) { return first_rsvn(i)->rsvn_mode; },
	 {{"EXCLUSIVE", BRM_exclusive}, {"SHARED", BRM_shared}, {"UNKNOWN", BRM_unknown},
	  {"UNDEFINED", BRM_MAX}}},
	{"gpc mode", inventory(BV_3_1, "", rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"@\"")),
	 [](const basil_inventory *i) { return first_rsvn(i)->gpc_mode; },
	 {{"NONE", BGM_none}, {"PROCESSOR", BGM_processor}, {"LOCAL", BGM_local},
	  {"GLOBAL", BGM_global}, {"UNKNOWN", BGM_unknown}, {"UNDEFINED", BGM_MAX}}},
};

// Works on its own copy, so the document in the table keeps its placeholders for the next text.
std::string fill(std::string doc, const std::string &text)
{
	// Each search starts again at the beginning, so the text put in must not contain "@" itself,
	// or the loop would find it again without end. A document with no placeholder comes back
	// unchanged.
	for (size_t at; (at = doc.find('@')) != std::string::npos;)
		doc.replace(at, 1, text);
	return doc;
}

TEST(Inventory, NameLookups)
{
	for (const lookup_case &c : kLookups)
		for (const auto &[text, value] : c.texts)
			for (size_t piece : kPieces) {
				SCOPED_TRACE(std::string(c.what) + " '" + text + "', " + piece_label(piece));
				int rc = 1;
				inventory_ptr inv = parse_inventory(BV_3_1, true, fill(c.doc, text), piece, &rc);
				// An assertion, not an expectation: the getter below follows list heads without
				// checks, so the test must stop here if the parse failed.
				ASSERT_EQ(rc, 0);
				EXPECT_EQ(c.get(inv.get()), value);
			}
}

// ---------------------------------------------------------------------------
// Number attributes

struct number_case {
	const char *what;
	uint32_t version;
	std::string doc;
	// Widened to 64 bits so that one type serves every field, from a segment ordinal up to an
	// application id.
	std::function<uint64_t(const basil_inventory *)> get;
	uint64_t value;
};

// The prefix chooses the base: "0x1F" is 16 + 15 = 31, "017" is 8 + 7 = 15 and "0x10" is 16. The
// time stamp is signed, so "-1" is accepted and becomes UINT64_MAX in the getter's cast. The other
// rows hold the limits 255 and 2^64 - 1, and a page count of 0 that must still leave an allocation
// record.
const number_case kNumbers[] = {
	{"node id in hexadecimal", BV_1_0, inventory(BV_1_0, node(BV_1_0, node_attrs("0x1F"))),
	 [](const basil_inventory *i) { return first_node(i)->node_id; }, 31},
	{"router id in octal", BV_3_1,
	 inventory(BV_3_1, sub(node(BV_3_1, node_attrs("1")), "router_id=\"0\"", "router_id=\"017\"")),
	 [](const basil_inventory *i) { return first_node(i)->router_id; }, 15},
	{"inventory time stamp", BV_3_1,
	 sub(inventory(BV_3_1, ""), "timestamp=\"1700000000\"", "timestamp=\"-1\""),
	 [](const basil_inventory *i) { return static_cast<uint64_t>(i->timestamp); }, UINT64_MAX},
	{"segment ordinal 255", BV_1_1,
	 inventory(BV_1_1, sub(node(BV_1_1, node_attrs("1"), kMemoryAt), "ordinal=\"0\"",
	                       "ordinal=\"255\"")),
	 [](const basil_inventory *i) { return first_seg(i)->ordinal; }, 255},
	{"memory allocation of 0 pages", BV_3_1,
	 inventory(BV_3_1, node(BV_3_1, node_attrs("1"),
	                        "<MemoryArray><Memory type=\"OS\" page_size_kb=\"4\" page_count=\"1\">"
	                        "<MemoryAllocation reservation_id=\"0x10\" page_count=\"0\"/>"
	                        "</Memory></MemoryArray>")),
	 [](const basil_inventory *i) { return first_seg(i)->mem_head->alloc_head->rsvn_id; }, 16},
	{"largest application id", BV_1_1,
	 inventory(BV_1_1, "",
	           "<Reservation reservation_id=\"1\" user_name=\"u\" account_name=\"a\" "
	           "time_stamp=\"1\" batch_id=\"b\"><ApplicationArray><Application "
	           "application_id=\"0xFFFFFFFFFFFFFFFF\" user_id=\"1\" group_id=\"1\" "
	           "time_stamp=\"1\"/></ApplicationArray></Reservation>"),
	 [](const basil_inventory *i) { return first_rsvn(i)->app_head->apid; }, UINT64_MAX},
};

// The values must not depend on where the input is split: with pieces of one byte, even the digits
// of a single number arrive in separate calls.
TEST(Inventory, NumberAttributes)
{
	for (const number_case &c : kNumbers)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(c.what) + ", " + piece_label(piece));
			int rc = 1;
			inventory_ptr inv = parse_inventory(c.version, true, c.doc, piece, &rc);
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(c.get(inv.get()), c.value);
		}
}

// ---------------------------------------------------------------------------
// Fatal messages of the handlers

TEST(HandlerDeathTest, FatalMessages)
{
	// Each faulty document runs in both modes, since some faults are fatal in only one of them.
	// The mode that is not named in fatal_in must accept the same document and return 0.
	for (const handler_fatal &c : handler_fatals())
		for (bool full : {false, true})
			for (size_t piece : kPieces) {
				SCOPED_TRACE(std::string(c.what) + (full ? ", full, " : ", brief, ") +
				             piece_label(piece));
				// fatal_in is a set of bits, so a case may name FULL, BRIEF or both.
				if (c.fatal_in & (full ? FULL : BRIEF)) {
					// The parse runs in a child process, because a fatal message ends the process.
					// The test itself goes on, and checks the exit status of 1 and the text on
					// standard error.
					EXPECT_EXIT(parse_inventory(c.version, full, c.doc, piece),
					            ::testing::ExitedWithCode(1), exit_message(c.message));
				} else {
					int rc = 1;
					parse_inventory(c.version, full, c.doc, piece, &rc);
					EXPECT_EQ(rc, 0);
				}
			}
}

// With a 64-bit size_t, half of SIZE_MAX is 2^63 - 1, a size no allocator can supply. Its low 32
// bits are all ones, which read as an int are -1, the number in the expected message. Dropping the
// first character of the pattern removes its anchor.
TEST(HandlerDeathTest, ExhaustedMemory)
{
	// Not anchored at the start: a sanitizer may warn about the size first.
	EXPECT_EXIT(basil::alloc_block(SIZE_MAX / 2), ::testing::ExitedWithCode(1),
	            exit_message("can not allocate -1").substr(1));
}

// ---------------------------------------------------------------------------
// Reservation responses

std::vector<std::pair<uint32_t, uint32_t>> ranges(const nodespec *ns)
{
	// Copies the list's bounds in link order, so a comparison checks the order of the ranges as
	// well as their merging. A null list gives an empty vector, as expected for responses that
	// name no nodes.
	std::vector<std::pair<uint32_t, uint32_t>> out;
	for (; ns; ns = ns->next)
		out.emplace_back(ns->start, ns->end);
	return out;
}

// Owns the reservation that a response is parsed into and frees it at the end of the scope. The
// pointer is held raw, so an object is used in place and not copied; a copy would free the same
// reservation again.
struct rsvn_request {
	basil_reservation *r;
	explicit rsvn_request(uint32_t id, uint64_t pagg = 0) : r(new_reservation(id))
	{
		r->pagg_id = pagg;
	}
	~rsvn_request() { free_reservation(r); }
	int parse(uint32_t version, uint32_t method, const std::string &doc, size_t piece)
	{
		// The exchange starts zeroed and lives only for this call. It merely points to the
		// reservation, so what the parse recorded can still be read from r after the exchange is
		// gone.
		basil_exchange x{};
		x.version = version;
		x.method = method;
		x.mdata.rsvn = r;
		return parse_pieces(&x, doc, piece);
	}
};

// The requests start with reservation 42 and pagg 9. A reserve response replaces the id; a confirm
// or release response at 3.1 repeats it, in any base: "052" is 5 * 8 + 2 = 42 and "0x2A" is 2 * 16
// + 10 = 42. The last two rows give no id at the older versions and must still succeed with 42
// kept.
const struct {
	const char *what;
	uint32_t version, method;
	std::string doc;
	uint32_t rsvn_id;
	// Expected ranges, both ends included, ascending and with no two that touch. Nodes 5, 3, 4, 3
	// end as {3, 5}: 4 joins the two single nodes and the second 3 changes nothing. Nodes 1 and 3
	// stay apart until 2 arrives.
	std::vector<std::pair<uint32_t, uint32_t>> nodes;
} kReservations[] = {
	{"repeated and adjacent nodes merge", BV_3_1, BM_reserve, reserved("77", {"5", "3", "4", "3"}),
	 77, {{3, 5}}},
	{"a gap keeps two ranges", BV_3_1, BM_reserve, reserved("1", {"1", "3"}), 1, {{1, 1}, {3, 3}}},
	{"the gap filled", BV_3_1, BM_reserve, reserved("1", {"1", "3", "2"}), 1, {{1, 3}}},
	{"a repeated node inside an earlier range", BV_3_1, BM_reserve,
	 reserved("1", {"5", "6", "7", "20", "6"}), 1, {{5, 7}, {20, 20}}},
	{"nodes in no order", BV_3_1, BM_reserve,
	 reserved("1", {"9", "7", "20", "5", "8", "1", "2", "6", "30", "11", "21", "0"}), 1,
	 {{0, 2}, {5, 9}, {11, 11}, {20, 21}, {30, 30}}},
	{"node ids in every base", BV_3_1, BM_reserve, reserved("1", {"0x10", "017", "14"}), 1,
	 {{14, 16}}},
	{"largest reservation id", BV_3_1, BM_reserve, reserved("4294967295", {}), 4294967295u, {}},
	{"reservation id at 1.0", BV_1_0, BM_reserve, reserved("0x2A", {}, "1.0"), 42, {}},
	{"confirmed in octal", BV_3_1, BM_confirm, confirmed("reservation_id=\"052\" pagg_id=\"9\""),
	 42, {}},
	{"confirmed in hexadecimal", BV_3_1, BM_confirm,
	 confirmed("pagg_id=\"0x9\" reservation_id=\"0x2A\" extra=\"1\""), 42, {}},
	{"released", BV_3_1, BM_release, released("reservation_id=\"42\""), 42, {}},
	{"confirmed at 1.0 is not compared", BV_1_0, BM_confirm, confirmed("", "1.0"), 42, {}},
	{"released at 1.2 is not compared", BV_1_2, BM_release, released(""), 42, {}},
};

TEST(ReservationResponse, RecordsTheReservation)
{
	for (const auto &c : kReservations)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(c.what) + ", " + piece_label(piece));
			// A new request for every piece size, since nodes are added to the list that is
			// already there and a reused one would carry over the ranges and id of the previous
			// parse.
			rsvn_request req(42, 9);
			EXPECT_EQ(req.parse(c.version, c.method, c.doc, piece), 0);
			EXPECT_EQ(req.r->rsvn_id, c.rsvn_id);
			EXPECT_EQ(ranges(req.r->rsvd_nodes), c.nodes);
		}
}

// The list starts with 10 to 12. Node 13 touches that range and extends it to 13; node 8 does not,
// because 9 is absent, so it becomes a range of its own in front.
TEST(ReservationResponse, NodesAddToWhatTheListHeld)
{
	rsvn_request req(0);
	ASSERT_EQ(ns_add_range(&req.r->rsvd_nodes, 10, 12), 0);
	EXPECT_EQ(req.parse(BV_3_1, BM_reserve, reserved("1", {"13", "8"}), 0), 0);
	EXPECT_EQ(ranges(req.r->rsvd_nodes), (std::vector<std::pair<uint32_t, uint32_t>>{{8, 8}, {10, 13}}));
}

// The request is built inside the tested statement, so it exists only in the child process that is
// expected to exit. If the parse returned instead, the statement would finish without exiting and
// the test would fail. The ids 42 and 9 are those the response is checked against.
TEST(ReservationResponseDeathTest, FatalMessages)
{
	const std::vector<rsvn_fatal> &rows = reservation_fatals();
	for (const auto &r : rows)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(r.message + ", " + piece_label(piece));
			EXPECT_EXIT(
				{
					rsvn_request req(42, 9);
					req.parse(r.version, r.method, r.doc, piece);
				},
				::testing::ExitedWithCode(1), exit_message(r.message));
		}
}

} // namespace
