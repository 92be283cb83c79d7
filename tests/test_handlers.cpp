// The element handlers and the records they build: inventory trees at
// every version, brief and full; field conversions and name lookups; every
// fatal message of a handler; the reservation responses; and the records'
// creation, release and lookups.  Every document is parsed whole and in
// pieces of 1, 2, 3 and 5 bytes.
#include "parser/parser.h"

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
	const size_t len = strnlen(text, size);
	return std::string(text, len) + (len == size ? "|" : "");
}

template <size_t N> std::string field(const char (&text)[N])
{
	return field(text, N);
}

// An enumeration value by its name; "-" for the count, which has none.
template <size_t N> std::string name_of(const char *const (&names)[N], uint32_t value)
{
	return value < N ? names[value] : value == N ? "-" : "?" + std::to_string(value);
}

void describe_segment(std::ostream &out, const basil_segment *seg)
{
	out << " segment " << unsigned(seg->ordinal) << "\n";
	for (const basil_processor *p = seg->proc_head; p; p = p->next) {
		out << "  proc " << p->ordinal << " arch=" << name_of(proc_arch_names, p->arch)
		    << " clock=" << p->clock_mhz;
		if (p->allocation)
			out << " alloc=" << p->allocation->rsvn_id;
		out << "\n";
	}
	for (const basil_memory *m = seg->mem_head; m; m = m->next) {
		out << "  mem type=" << name_of(memory_type_names, m->type)
		    << " kb=" << m->page_size_kb << " pages=" << m->page_count << "\n";
		for (const basil_mem_alloc *a = m->alloc_head; a; a = a->next)
			out << "   alloc " << a->rsvn_id << " pages=" << a->page_count << "\n";
	}
	for (const basil_label *l = seg->lbl_head; l; l = l->next)
		out << "  label " << field(l->name) << " type=" << name_of(label_type_names, l->type)
		    << " disp=" << name_of(label_disposition_names, l->disposition) << "\n";
}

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

std::string describe(const basil_inventory *inv)
{
	std::ostringstream out;
	out << "inventory host=" << field(inv->mpp_host) << " time=" << inv->timestamp
	    << " xe=" << unsigned(inv->xe_system) << " avail=" << inv->nodes_avail
	    << " batch=" << inv->nodes_batch << " total=" << inv->nodes_total << "\n";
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

TEST(Inventory, FixturesBuildTheirTrees)
{
	for (const auto &f : kFixtures) {
		const std::string doc = read_fixture(f.fixture);
		const std::string tree = f.tree;
		const std::string top = tree.substr(0, tree.find('\n') + 1);
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(f.fixture) + ", " + piece_label(piece));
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

const basil_node *first_node(const basil_inventory *inv) { return inv->f->node_head; }
const basil_segment *first_seg(const basil_inventory *inv)
{
	return first_node(inv)->seg_head;
}
const basil_rsvn *first_rsvn(const basil_inventory *inv) { return inv->f->rsvn_head; }

const std::string kProcessorAt = "<ProcessorArray><Processor ordinal=\"0\" architecture=\"@\" "
                                 "clock_mhz=\"1\"/></ProcessorArray>";
const std::string kMemoryAt = "<MemoryArray><Memory type=\"@\" page_size_kb=\"4\" "
                              "page_count=\"1\"/></MemoryArray>";
const std::string kLabelAt = "<LabelArray><Label name=\"n\" type=\"@\" disposition=\"@\"/>"
                             "</LabelArray>";

std::string rsvn31(const std::string &attrs, const std::string &content = "")
{
	return "<Reservation reservation_id=\"1\" user_name=\"u\" account_name=\"a\" "
	       "time_stamp=\"1\" batch_id=\"b\" " + attrs + ">" + content + "</Reservation>";
}

std::string command_at()
{
	return inventory(BV_3_1, "",
	                 rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"NONE\"",
	                        "<ApplicationArray><Application application_id=\"1\" user_id=\"1\" "
	                        "group_id=\"1\" time_stamp=\"1\"><CommandArray><Command width=\"1\" "
	                        "depth=\"1\" nppn=\"1\" memory=\"1\" architecture=\"@\" cmd=\"c\"/>"
	                        "</CommandArray></Application></ApplicationArray>"));
}

struct lookup_case {
	const char *what;
	std::string doc; // a 3.1 inventory; every "@" receives the text
	field_of get;
	std::vector<std::pair<const char *, uint32_t>> texts;
};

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

std::string fill(std::string doc, const std::string &text)
{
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
	std::function<uint64_t(const basil_inventory *)> get;
	uint64_t value;
};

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

enum modes { BRIEF = 1, FULL = 2, BOTH = 3 };

struct handler_fatal {
	const char *what;
	uint32_t version;
	std::string doc;
	std::string message;
	int fatal_in;  // inventories in which the message ends the process
};

const std::string kSeg0 = "<SegmentArray><Segment ordinal=\"0\">";
const std::string kSegEnd = "</Segment></SegmentArray>";

std::string msgs(int n, const std::string &inner)
{
	std::string open, close;
	for (int i = 0; i < n; i++) {
		open += "<Message severity=\"pad\">";
		close += "</Message>";
	}
	return open + inner + close;
}

std::string node31(const std::string &content, const char *id = "1")
{
	return "<Node node_id=\"" + std::string(id) + "\" router_id=\"0\" name=\"n\" "
	       "architecture=\"XT\" role=\"BATCH\" state=\"UP\">" + content + "</Node>";
}

std::string proc(const std::string &content = "")
{
	return "<Processor ordinal=\"0\" architecture=\"x86_64\" clock_mhz=\"1\">" + content +
	       "</Processor>";
}

const char *const kProcAlloc = "<ProcessorAllocation reservation_id=\"7\"/>";
const char *const kMemAlloc = "<MemoryAllocation reservation_id=\"7\" page_count=\"1\"/>";
const char *const kMemory = "<Memory type=\"OS\" page_size_kb=\"4\" page_count=\"1\">";

std::string application(const char *attrs, const std::string &content = "")
{
	return std::string("<Application ") + attrs + ">" + content + "</Application>";
}
const char *const kAppAttrs =
	"application_id=\"1\" user_id=\"2\" group_id=\"3\" time_stamp=\"4\"";

std::string with_app(const std::string &app)
{
	return inventory(BV_3_1, "", rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"NONE\"",
	                                    "<ApplicationArray>" + app + "</ApplicationArray>"));
}

std::string with_command(const char *attrs)
{
	return with_app(application(kAppAttrs, std::string("<CommandArray><Command ") + attrs +
	                                           "/></CommandArray>"));
}
const char *const kCmdAttrs =
	"width=\"1\" depth=\"2\" nppn=\"3\" memory=\"4\" architecture=\"XT\" cmd=\"c\"";

std::string in_seg31(const std::string &content)
{
	return inventory(BV_3_1, node31(kSeg0 + content + kSegEnd));
}

const handler_fatal kHandlerFatals[] = {
	// Conversions made in brief inventories too.
	{"node id", BV_3_1, inventory(BV_3_1, node(BV_3_1, node_attrs("abc"))),
	 "illegal node_id = abc", BOTH},
	{"node id above 32 bits", BV_1_0, inventory(BV_1_0, node(BV_1_0, node_attrs("4294967296"))),
	 "illegal node_id = 4294967296", BOTH},
	{"segment ordinal above 32 bits", BV_3_1,
	 inventory(BV_3_1, node31("<SegmentArray><Segment ordinal=\"4294967296\"/></SegmentArray>")),
	 "illegal segment ordinal = 4294967296", BOTH},
	{"segment ordinal above 8 bits", BV_3_1,
	 inventory(BV_3_1, node31("<SegmentArray><Segment ordinal=\"256\"/></SegmentArray>")),
	 "illegal segment ordinal = 256", BOTH},
	{"segment ordinal 300", BV_1_1,
	 inventory(BV_1_1, sub(node(BV_1_1, node_attrs("1"), kMemoryAt), "ordinal=\"0\"",
	                       "ordinal=\"300\"")),
	 "illegal segment ordinal = 300", BOTH},
	{"processor ordinal", BV_3_1,
	 in_seg31("<ProcessorArray><Processor ordinal=\"-\" architecture=\"x\" clock_mhz=\"1\"/>"
	          "</ProcessorArray>"),
	 "illegal ordinal = -", BOTH},
	{"processor clock", BV_3_1,
	 in_seg31("<ProcessorArray><Processor ordinal=\"1\" architecture=\"x\" clock_mhz=\"2GHz\"/>"
	          "</ProcessorArray>"),
	 "illegal clock_mhz = 2GHz", BOTH},
	{"processor allocation id", BV_3_1,
	 in_seg31("<ProcessorArray>" + proc("<ProcessorAllocation reservation_id=\"r7\"/>") +
	          "</ProcessorArray>"),
	 "illegal reservation_id = r7", BOTH},
	{"page size 0", BV_3_1,
	 in_seg31("<MemoryArray><Memory type=\"OS\" page_size_kb=\"0\" page_count=\"1\"/>"
	          "</MemoryArray>"),
	 "illegal page_size_kb = 0", BOTH},
	{"page size not a number", BV_1_0,
	 inventory(BV_1_0, node(BV_1_0, node_attrs("1"),
	                        "<MemoryArray><Memory type=\"OS\" page_size_kb=\"4k\" "
	                        "page_count=\"1\"/></MemoryArray>")),
	 "illegal page_size_kb = 4k", BOTH},
	{"page count 0", BV_3_1,
	 in_seg31("<MemoryArray><Memory type=\"OS\" page_size_kb=\"4\" page_count=\"0\"/>"
	          "</MemoryArray>"),
	 "illegal page_count = 0", BOTH},
	{"memory allocation page count", BV_3_1,
	 in_seg31("<MemoryArray>" + std::string(kMemory) +
	          "<MemoryAllocation reservation_id=\"1\" page_count=\"many\"/></Memory></MemoryArray>"),
	 "illegal page_count = many", BOTH},
	{"memory allocation id", BV_3_1,
	 in_seg31("<MemoryArray>" + std::string(kMemory) +
	          "<MemoryAllocation reservation_id=\"\" page_count=\"1\"/></Memory></MemoryArray>"),
	 "illegal reservation_id = ", BOTH},
	{"reservation id", BV_1_0,
	 inventory(BV_1_0, "", "<Reservation reservation_id=\"x1\" user_name=\"u\" "
	                       "account_name=\"a\"/>"),
	 "illegal reservation_id 'x1'", BOTH},
	{"inventory time stamp", BV_3_1,
	 sub(inventory(BV_3_1, ""), "timestamp=\"1700000000\"", "timestamp=\"noon\""),
	 "illegal timestamp = noon", BOTH},
	// Attributes every inventory must carry.
	{"1.1 Reservation without user_name and batch_id", BV_1_1,
	 inventory(BV_1_1, "", "<Reservation reservation_id=\"1\" account_name=\"a\" "
	                       "time_stamp=\"1\"/>"),
	 "unspecified 'user_name' attribute", BOTH},
	{"3.1 Reservation without modes", BV_3_1, inventory(BV_3_1, "", rsvn31("")),
	 "unspecified 'gpc_mode' attribute", BOTH},
	{"3.1 Node without router_id", BV_3_1,
	 inventory(BV_3_1, node(BV_1_0, node_attrs("1"))), "unspecified 'router_id' attribute",
	 BOTH},
	{"3.1 Node without state nor router_id", BV_3_1,
	 inventory(BV_3_1, "<Node node_id=\"1\" name=\"n\" architecture=\"XT\" role=\"BATCH\"/>"),
	 "unspecified 'state' attribute", BOTH},
	{"Application without time_stamp", BV_3_1,
	 with_app(application("application_id=\"1\" user_id=\"2\" group_id=\"3\"")),
	 "unspecified 'time_stamp' attribute", BOTH},
	{"Command without cmd", BV_3_1,
	 with_command("width=\"1\" depth=\"2\" nppn=\"3\" memory=\"4\" architecture=\"XT\""),
	 "unspecified 'cmd' attribute", BOTH},
	{"Label without disposition", BV_3_1,
	 in_seg31("<LabelArray><Label name=\"n\" type=\"HARD\"/></LabelArray>"),
	 "unspecified 'disposition' attribute", BOTH},
	// Conversions made in full inventories only.
	{"router id", BV_3_1,
	 inventory(BV_3_1, sub(node(BV_3_1, node_attrs("1")), "router_id=\"0\"", "router_id=\"abc\"")),
	 "illegal router_id = abc", FULL},
	{"1.1 reservation time stamp", BV_1_1,
	 inventory(BV_1_1, "", "<Reservation reservation_id=\"1\" user_name=\"u\" "
	                       "account_name=\"a\" time_stamp=\"yesterday\" batch_id=\"b\"/>"),
	 "illegal timestamp 'yesterday'", FULL},
	{"application id", BV_3_1,
	 with_app(application("application_id=\"abc\" user_id=\"2\" group_id=\"3\" time_stamp=\"4\"")),
	 "invalid application_id 'abc'", FULL},
	{"user id", BV_3_1,
	 with_app(application("application_id=\"1\" user_id=\"-\" group_id=\"3\" time_stamp=\"4\"")),
	 "invalid user_id '-'", FULL},
	{"group id", BV_3_1,
	 with_app(application("application_id=\"1\" user_id=\"2\" group_id=\"4294967296\" "
	                      "time_stamp=\"4\"")),
	 "invalid group_id '4294967296'", FULL},
	{"application time stamp", BV_3_1,
	 with_app(application("application_id=\"1\" user_id=\"2\" group_id=\"3\" time_stamp=\"4 \"")),
	 "invalid time_stamp '4 '", FULL},
	{"command width", BV_3_1,
	 with_command("width=\"w\" depth=\"2\" nppn=\"3\" memory=\"4\" architecture=\"XT\" cmd=\"c\""),
	 "invalid width 'w'", FULL},
	{"command depth", BV_3_1,
	 with_command("width=\"1\" depth=\"d\" nppn=\"3\" memory=\"4\" architecture=\"XT\" cmd=\"c\""),
	 "invalid depth 'd'", FULL},
	{"command nppn", BV_3_1,
	 with_command("width=\"1\" depth=\"2\" nppn=\"n\" memory=\"4\" architecture=\"XT\" cmd=\"c\""),
	 "invalid nppn 'n'", FULL},
	{"command memory", BV_3_1,
	 with_command("width=\"1\" depth=\"2\" nppn=\"3\" memory=\"1G\" architecture=\"XT\" cmd=\"c\""),
	 "invalid memory '1G'", FULL},
	// Parents a malformed document lacks; Message elements make up the depth.
	{"Segment outside any Node", BV_3_1,
	 inventory(BV_3_1, "", rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"NONE\"",
	                              "<SegmentArray><Segment ordinal=\"0\"/></SegmentArray>")),
	 "Segment without a current node", FULL},
	{"Processor outside any Node", BV_1_0,
	 inventory(BV_1_0, "", "<Reservation reservation_id=\"1\" user_name=\"u\" "
	                       "account_name=\"a\"><ProcessorArray>" + proc() +
	                       "</ProcessorArray></Reservation>"),
	 "Processor without a current node", FULL},
	{"Processor in a Node without segment", BV_3_1,
	 inventory(BV_3_1, node31(msgs(2, "<ProcessorArray>" + proc() + "</ProcessorArray>"))),
	 "Processor without a current segment", FULL},
	{"Memory in a Node without segment", BV_3_1,
	 inventory(BV_3_1, node31(msgs(2, "<MemoryArray>" + std::string(kMemory) +
	                                      "</Memory></MemoryArray>"))),
	 "Memory without a current segment", FULL},
	{"Label in a Node without segment", BV_3_1,
	 inventory(BV_3_1, node31(msgs(2, "<LabelArray><Label name=\"n\" type=\"HARD\" "
	                                  "disposition=\"REPEL\"/></LabelArray>"))),
	 "Label without a current segment", FULL},
	{"ProcessorAllocation in a Node without segment", BV_3_1,
	 inventory(BV_3_1, node31(msgs(4, kProcAlloc))),
	 "ProcessorAllocation without a current segment", FULL},
	{"MemoryAllocation in a Node without segment", BV_3_1,
	 inventory(BV_3_1, node31(msgs(4, kMemAlloc))),
	 "MemoryAllocation without a current segment", FULL},
	{"ProcessorAllocation in a Memory", BV_3_1,
	 in_seg31("<MemoryArray>" + std::string(kMemory) + kProcAlloc + "</Memory></MemoryArray>"),
	 "ProcessorAllocation without a current processor", FULL},
	{"second ProcessorAllocation", BV_1_0,
	 inventory(BV_1_0, node(BV_1_0, node_attrs("1"),
	                        "<ProcessorArray>" + proc(std::string(kProcAlloc) + kProcAlloc) +
	                        "</ProcessorArray>")),
	 "second ProcessorAllocation in one Processor", FULL},
	{"MemoryAllocation in a Processor", BV_3_1,
	 in_seg31("<ProcessorArray>" + proc(kMemAlloc) + "</ProcessorArray>"),
	 "MemoryAllocation without a current memory", FULL},
	{"Application in a Node", BV_3_1,
	 inventory(BV_3_1, node31("<ApplicationArray>" + application(kAppAttrs) +
	                          "</ApplicationArray>")),
	 "Application without a current reservation", FULL},
	{"Command in a Node", BV_3_1,
	 inventory(BV_3_1, node31(msgs(2, std::string("<CommandArray><Command ") + kCmdAttrs +
	                                      "/></CommandArray>"))),
	 "Command without a current reservation", FULL},
	{"Command in a Reservation without application", BV_3_1,
	 inventory(BV_3_1, "", rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"NONE\"",
	                              msgs(2, std::string("<CommandArray><Command ") + kCmdAttrs +
	                                          "/></CommandArray>"))),
	 "Command without a current application", FULL},
};

TEST(HandlerDeathTest, FatalMessages)
{
	for (const handler_fatal &c : kHandlerFatals)
		for (bool full : {false, true})
			for (size_t piece : kPieces) {
				SCOPED_TRACE(std::string(c.what) + (full ? ", full, " : ", brief, ") +
				             piece_label(piece));
				if (c.fatal_in & (full ? FULL : BRIEF)) {
					EXPECT_EXIT(parse_inventory(c.version, full, c.doc, piece),
					            ::testing::ExitedWithCode(1), exit_message(c.message));
				} else {
					int rc = 1;
					parse_inventory(c.version, full, c.doc, piece, &rc);
					EXPECT_EQ(rc, 0);
				}
			}
}

TEST(HandlerDeathTest, ExhaustedMemory)
{
	// Not anchored at the start: a sanitizer may warn about the size first.
	EXPECT_EXIT(basil::alloc_zeroed(SIZE_MAX / 2), ::testing::ExitedWithCode(1),
	            exit_message("can not allocate -1").substr(1));
}

// ---------------------------------------------------------------------------
// Reservation responses

std::vector<std::pair<uint32_t, uint32_t>> ranges(const nodespec *ns)
{
	std::vector<std::pair<uint32_t, uint32_t>> out;
	for (; ns; ns = ns->next)
		out.emplace_back(ns->start, ns->end);
	return out;
}

struct rsvn_request {
	basil_reservation *r;
	explicit rsvn_request(uint32_t id, uint64_t pagg = 0) : r(new_reservation(id))
	{
		r->pagg_id = pagg;
	}
	~rsvn_request() { free_reservation(r); }
	int parse(uint32_t version, uint32_t method, const std::string &doc, size_t piece)
	{
		basil_exchange x{};
		x.version = version;
		x.method = method;
		x.mdata.rsvn = r;
		return parse_pieces(&x, doc, piece);
	}
};

std::string reserved(const char *id, std::vector<const char *> nodes, const char *protocol = "1.1")
{
	std::string body = std::string("  <Reserved reservation_id=\"") + id + "\"";
	if (nodes.empty())
		return response(body + "/>\n", "RESERVE", protocol);
	body += "><ReservedNodeArray>";
	for (const char *n : nodes)
		body += std::string("<ReservedNode node_id=\"") + n + "\"/>";
	return response(body + "</ReservedNodeArray></Reserved>\n", "RESERVE", protocol);
}

std::string confirmed(const char *attrs, const char *protocol = "1.1")
{
	return response(std::string("<Confirmed ") + attrs + "/>", "CONFIRM", protocol);
}

std::string released(const char *attrs, const char *protocol = "1.1")
{
	return response(std::string("<Released ") + attrs + "/>", "RELEASE", protocol);
}

const struct {
	const char *what;
	uint32_t version, method;
	std::string doc;
	uint32_t rsvn_id;
	std::vector<std::pair<uint32_t, uint32_t>> nodes;
} kReservations[] = {
	{"repeated and adjacent nodes merge", BV_3_1, BM_reserve, reserved("77", {"5", "3", "4", "3"}),
	 77, {{3, 5}}},
	{"a gap keeps two ranges", BV_3_1, BM_reserve, reserved("1", {"1", "3"}), 1, {{1, 1}, {3, 3}}},
	{"the gap filled", BV_3_1, BM_reserve, reserved("1", {"1", "3", "2"}), 1, {{1, 3}}},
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
			rsvn_request req(42, 9);
			EXPECT_EQ(req.parse(c.version, c.method, c.doc, piece), 0);
			EXPECT_EQ(req.r->rsvn_id, c.rsvn_id);
			EXPECT_EQ(ranges(req.r->rsvd_nodes), c.nodes);
		}
}

TEST(ReservationResponse, NodesAddToWhatTheListHeld)
{
	rsvn_request req(0);
	ASSERT_EQ(ns_add_range(&req.r->rsvd_nodes, 10, 12), 0);
	EXPECT_EQ(req.parse(BV_3_1, BM_reserve, reserved("1", {"13", "8"}), 0), 0);
	EXPECT_EQ(ranges(req.r->rsvd_nodes), (std::vector<std::pair<uint32_t, uint32_t>>{{8, 8}, {10, 13}}));
}

TEST(ReservationResponseDeathTest, FatalMessages)
{
	const struct {
		uint32_t version, method;
		std::string doc;
		std::string message;
	} rows[] = {
		{BV_3_1, BM_reserve, reserved("4294967296", {}), "illegal reservation_id = 4294967296"},
		{BV_1_1, BM_reserve, reserved("seven", {}), "illegal reservation_id = seven"},
		{BV_3_1, BM_reserve, reserved("1", {"3", "nid4"}), "illegal node_id = nid4"},
		{BV_3_1, BM_reserve, response("<Reserved/>", "RESERVE"),
		 "Tag Reserved without expected attributes"},
		{BV_3_1, BM_confirm, confirmed("reservation_id=\"x\" pagg_id=\"9\""), "illegal rsvn_id = x"},
		{BV_3_1, BM_confirm, confirmed("reservation_id=\"43\" pagg_id=\"9\""), "rsvn_id mismatch '43'"},
		{BV_3_1, BM_confirm, confirmed("reservation_id=\"43\" pagg_id=\"bad\""),
		 "rsvn_id mismatch '43'"},
		{BV_3_1, BM_confirm, confirmed("reservation_id=\"42\" pagg_id=\"bad\""),
		 "illegal pagg_id = bad"},
		{BV_3_1, BM_confirm, confirmed("reservation_id=\"42\" pagg_id=\"10\""),
		 "pagg_id mismatch '10'"},
		{BV_3_1, BM_confirm, confirmed("reservation_id=\"42\" pagg_id=\"0x100000009\""),
		 "pagg_id mismatch '0x100000009'"},
		{BV_3_1, BM_confirm, confirmed("reservation_id=\"42\""), "unspecified 'pagg_id' attribute"},
		{BV_3_1, BM_release, released("reservation_id=\"41\""), "rsvn_id mismatch '41'"},
		{BV_3_1, BM_release, released("reservation_id=\"0x\""), "illegal rsvn_id = 0x"},
		{BV_1_1, BM_confirm, confirmed("reservation_id=\"42\" pagg_id=\"9\""),
		 "Unexpected attribute 'reservation_id' in Confirmed"},
		{BV_1_2, BM_release, released("reservation_id=\"42\""),
		 "Unexpected attribute 'reservation_id' in Released"},
		{BV_1_1, BM_reserve, reserved("1", {"1"}), "Unrecognized XML start tag 'ReservedNodeArray'"},
		{BV_3_1, BM_release, response("<Confirmed reservation_id=\"42\" pagg_id=\"9\"/>", "RELEASE"),
		 "Unexpected 'Confirmed' start tag within 2 response, expected 3"},
	};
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

// ---------------------------------------------------------------------------
// Records: creation and release

TEST(Records, ReleasingNothingDoesNothing)
{
	free_inventory(nullptr);
	free_reservation(nullptr);
	free_nodes(nullptr);
	free_segments(nullptr);
	free_procs(nullptr);
	free_mems(nullptr);
	free_mem_allocs(nullptr);
	free_labels(nullptr);
	free_rsvns(nullptr);
	free_apps(nullptr);
	free_cmds(nullptr);
	free_rsvn_params(nullptr);
	free_mem_params(nullptr);
}

TEST(Records, NewRecordsAreEmpty)
{
	inventory_ptr brief(new_inventory(false));
	ASSERT_NE(brief, nullptr);
	EXPECT_EQ(brief->f, nullptr);
	EXPECT_EQ(describe(brief.get()), "inventory host= time=0 xe=0 avail=0 batch=0 total=0\n");

	inventory_ptr full(new_inventory(true));
	ASSERT_NE(full, nullptr);
	ASSERT_NE(full->f, nullptr);
	EXPECT_EQ(full->f->node_head, nullptr);
	EXPECT_EQ(full->f->rsvn_head, nullptr);

	basil_reservation *r = new_reservation(4242);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->rsvn_id, 4242u);
	EXPECT_EQ(r->pagg_id, 0u);
	EXPECT_EQ(r->rsvd_nodes, nullptr);
	EXPECT_EQ(r->params, nullptr);
	EXPECT_EQ(r->user_name[0], '\0');
	free_reservation(r);
}

template <class T> T *zeroed()
{
	return static_cast<T *>(calloc(1, sizeof(T)));
}

// Released completely: a leak checker (valgrind, ASan) sees no block left.
TEST(Records, ReservationRequestReleasedWhole)
{
	basil_reservation *r = new_reservation(1);
	for (int i = 0; i < 2; i++) {
		auto *p = zeroed<basil_rsvn_param>();
		p->nodes = strdup("12-15,20");
		for (int l = 0; l < 2; l++) {
			auto *label = zeroed<basil_label>();
			label->next = p->labels;
			p->labels = label;
		}
		p->memory = zeroed<basil_memory_param>();
		p->next = r->params;
		r->params = p;
	}
	ASSERT_EQ(ns_add_range(&r->rsvd_nodes, 1, 2), 0);
	ASSERT_EQ(ns_add_range(&r->rsvd_nodes, 7, 7), 0);
	free_reservation(r);
}

TEST(Records, ReleasingALongListDoesNotRecurse)
{
	// Deep enough that a release recursing along `next` would overflow
	// any usual stack.
	basil_mem_alloc *head = nullptr;
	for (int i = 0; i < 1000000; i++) {
		auto *a = zeroed<basil_mem_alloc>();
		a->next = head;
		head = a;
	}
	free_mem_allocs(head);
}

// ---------------------------------------------------------------------------
// Reservation lookups

TEST(Lookups, InTheFixtureInventory)
{
	inventory_ptr inv =
		parse_inventory(BV_3_1, true, read_fixture("v31_inventory_small.xml"), 0);
	const basil_rsvn *r7 = basil_rsvn_by_id(inv.get(), 7);
	ASSERT_NE(r7, nullptr);
	EXPECT_EQ(r7->rsvn_id, 7u);
	EXPECT_EQ(basil_rsvn_by_id(inv.get(), 8), nullptr);
	EXPECT_EQ(basil_rsvn_find(inv->f->rsvn_head, 9), inv->f->rsvn_head);
	EXPECT_EQ(basil_rsvn_find(nullptr, 9), nullptr);

	const basil_application *app = basil_get_rsvn_app(inv.get(), 7);
	ASSERT_NE(app, nullptr);
	EXPECT_EQ(app->apid, 8901u);
	EXPECT_EQ(rsvn_basil_app(r7), app);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 7), 8901u);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 9), 0u); // no application
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 99), 0u); // no reservation
	EXPECT_EQ(basil_get_rsvn_app(inv.get(), 99), nullptr);
}

TEST(Lookups, WithoutReservations)
{
	inventory_ptr inv = parse_inventory(BV_3_1, true, inventory(BV_3_1, ""), 0);
	EXPECT_EQ(basil_rsvn_by_id(inv.get(), 0), nullptr);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 0), 0u);
}

TEST(Lookups, TheLaterOfTwoEqualIdsIsFound)
{
	const std::string doc = inventory(
		BV_1_0, "",
		"<Reservation reservation_id=\"5\" user_name=\"first\" account_name=\"a\"/>"
		"<Reservation reservation_id=\"5\" user_name=\"second\" account_name=\"a\"/>");
	inventory_ptr inv = parse_inventory(BV_1_0, true, doc, 0);
	const basil_rsvn *r = basil_rsvn_by_id(inv.get(), 5);
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r->user_name, "second");
}

struct app_shape {
	uint64_t apid;
	time_t timestamp;
	std::vector<std::string> cmds; // in list order
};

// A reservation whose app_head list holds these applications in this order.
basil_rsvn *rsvn_with(const std::vector<app_shape> &apps)
{
	auto *r = zeroed<basil_rsvn>();
	for (auto a = apps.rbegin(); a != apps.rend(); ++a) {
		auto *app = zeroed<basil_application>();
		app->apid = a->apid;
		app->timestamp = a->timestamp;
		for (auto c = a->cmds.rbegin(); c != a->cmds.rend(); ++c) {
			auto *cmd = zeroed<basil_command>();
			memcpy(cmd->cmd, c->data(), std::min(c->size(), sizeof cmd->cmd));
			cmd->next = app->cmd_head;
			app->cmd_head = cmd;
		}
		app->next = r->app_head;
		r->app_head = app;
	}
	return r;
}

TEST(Lookups, PlaceholderApplication)
{
	const std::string basil32 = "BASIL" + std::string(27, 'X');
	const struct {
		const char *what;
		std::vector<app_shape> apps;
		uint64_t apid; // 0: none qualifies
	} rows[] = {
		{"the placeholder", {{11, 0, {"BASIL"}}}, 11},
		{"two commands", {{11, 0, {"BASIL", "BASIL"}}}, 0},
		{"another name", {{11, 0, {"basil"}}}, 0},
		{"a longer name", {{11, 0, {"BASILS"}}}, 0},
		{"a full field beginning with BASIL", {{11, 0, {basil32}}}, 0},
		{"launched", {{11, 5, {"BASIL"}}}, 0},
		{"no command", {{11, 0, {}}}, 0},
		{"no application", {}, 0},
		{"the first qualifying one in list order",
		 {{10, 3, {"BASIL"}}, {11, 0, {"BASIL", "x"}}, {12, 0, {"BASIL"}}, {13, 0, {"BASIL"}}},
		 12},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		basil_rsvn *r = rsvn_with(row.apps);
		const basil_application *app = rsvn_basil_app(r);
		EXPECT_EQ(app ? app->apid : 0, row.apid);
		free_rsvns(r);
	}
	EXPECT_EQ(rsvn_basil_app(nullptr), nullptr);
}

TEST(LookupsDeathTest, ById)
{
	inventory_ptr brief(new_inventory(false));
	EXPECT_DEATH(basil_rsvn_by_id(nullptr, 1), "Assertion `inv && inv->f' failed");
	EXPECT_DEATH(basil_rsvn_by_id(brief.get(), 1), "Assertion `inv && inv->f' failed");
	EXPECT_DEATH(basil_get_rsvn_apid(brief.get(), 1), "Assertion `inv && inv->f' failed");
}

// ---------------------------------------------------------------------------
// Reservation id lists

std::vector<uint32_t> ids(const basil_rsvn_list *list)
{
	std::vector<uint32_t> out;
	for (; list; list = list->next)
		out.push_back(list->rsvn_id);
	return out;
}

TEST(RsvnList, PushKeepsEachIdOnce)
{
	basil_rsvn_list *list = nullptr;
	for (uint32_t id : {3u, 5u, 3u, 0u, 5u})
		basil_rsvn_list_push(&list, id);
	EXPECT_EQ(ids(list), (std::vector<uint32_t>{0, 5, 3}));
	free_rsvns(list);
}

TEST(RsvnList, ReservationsHoldingANode)
{
	const std::string doc = inventory(
		BV_3_1,
		node(BV_3_1, node_attrs("1"),
		     "<ProcessorArray>" + proc("<ProcessorAllocation reservation_id=\"7\"/>") +
		         proc("<ProcessorAllocation reservation_id=\"8\"/>") + proc() +
		         "</ProcessorArray><MemoryArray>" + kMemory +
		         "<MemoryAllocation reservation_id=\"8\" page_count=\"1\"/>"
		         "<MemoryAllocation reservation_id=\"9\" page_count=\"1\"/></Memory>"
		         "</MemoryArray>"));
	inventory_ptr inv = parse_inventory(BV_3_1, true, doc, 0);
	basil_rsvn_list *list = node_rsvn_list(inv->f->node_head);
	// Processors in list order (8, 7), then memory allocations (9, 8).
	EXPECT_EQ(ids(list), (std::vector<uint32_t>{9, 7, 8}));
	free_rsvns(list);

	inventory_ptr bare = parse_inventory(BV_3_1, true, inventory(BV_3_1, node(BV_3_1, node_attrs("2"))), 0);
	EXPECT_EQ(node_rsvn_list(bare->f->node_head), nullptr);
}

TEST(RsvnListDeathTest, PushNeedsAHead)
{
	EXPECT_DEATH(basil_rsvn_list_push(nullptr, 1), "Assertion `head != NULL' failed");
}

} // namespace
