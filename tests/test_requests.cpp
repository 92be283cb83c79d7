// The request side of an exchange: the documents written for every method,
// the texts of a request as XML carries them (or refuses them), and the
// builders of a RESERVE request.
#include "basil.h"
#include "exchange/request.h"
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

// The declaration ends in its own line feed, 22 bytes in all, so the expected element text can be
// appended to it directly.
const char xml_decl[] = "<?xml version=\"1.0\"?>\n";

// Compares whole documents, so a stray byte after the closing "/>" fails the test. The rows also
// pin the protocol attribute: versions 1.1, 1.2 and 3.1 all announce protocol 1.1, and 1.0 alone
// announces 1.0.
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
		// The length is 22 bytes of declaration plus the element: 59 bytes for ENGINE gives 81,
		// and INVENTORY is three letters longer, giving 84. A trailing line feed would make it 82
		// or 85.
		EXPECT_EQ(doc.size(), row.method == BM_engine ? 81u : 84u);
	}
}

// Unlike the queries, these documents end in a line feed. The rows show what depends on the
// version: CONFIRM carries batch_id as job_name at 1.0 alone, and then only if it is not empty,
// while the 64-bit id is called admin_cookie up to 1.2 and pagg_id at 3.1. RELEASE sends the
// reservation id and leaves out both others, even when they are set.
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
		// The largest 64-bit value must come out as 18446744073709551615; a signed or 32-bit
		// conversion in the writer would show up here as -1 or a shorter number.
		r.pagg_id = UINT64_MAX;
		set_text(r.batch_id, row.batch_id);
		// The protocol value comes from the table the version indexes, so a row has to spell out
		// just the part from the method attribute on.
		std::string expected = xml_decl + std::string("<BasilRequest protocol=\"") +
		                       basil_protocol_attr[row.version] + "\" " + row.expected_tail;
		EXPECT_EQ(render(exchange(row.version, row.method, &r)), expected);
	}
}

// Covers the nesting and order of a RESERVE document: memory, then labels, then nodes inside a
// parameter, and list elements in the order of their next pointers. The records live on the stack
// and are linked by hand, so they reach the writer without passing the checks of the builders.
TEST(RequestDocument, ReserveWritesEveryParameterInOrder)
{
	basil_reservation r = {};
	set_text(r.user_name, "u<1>");
	set_text(r.batch_id, "b\"1");
	set_text(r.account_name, "acct");

	// The lists are built from the tail forward, because each initialiser takes the address of the
	// record that follows it. Here os points to huge, so OS is written first.
	basil_memory_param huge = {BMT_hugepage, 512, nullptr};
	// A size of 0 is written as size_mb="1", while the 512 of the other record goes out unchanged.
	basil_memory_param os = {BMT_os, 0, &huge};
	basil_label label = {BLT_hard, BLD_attract, {}, nullptr};
	set_text(label.name, "fast&big");
	char nodes[] = "1-3,5";
	char empty[] = "";
	// Empty node text is not the same as a null pointer: this record gets a start tag and an end
	// tag with nothing between them, whereas the one with a null pointer and no lists closes
	// itself with "/>".
	basil_rsvn_param empty_nodes = {BNA_xt, 2, 1, 1, empty, nullptr, nullptr, nullptr};
	// A depth of -1 is printed as it stands, since the writer does no range check; new_rsvn_param
	// is where such values are turned away.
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
	// Cutting the chain here leaves a single memory parameter, so the second document also shows
	// the list ending after OS.
	os.next = nullptr;
	// An empty account_name or batch_id drops its attribute altogether instead of writing an empty
	// one.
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

// Fills the three arrays to the last byte, leaving no terminating null. The writer must therefore
// stop at the array size, 32, 64 and 32 characters here; reading on to a null would run into
// neighbouring fields. With no parameters the ReserveParamArray still gets both of its tags.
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
	// The statement runs in a child process, which has to die with "value < N" on its error
	// output. The parent carries on, so the abort does not end the test run.
	EXPECT_DEATH(render(exchange(BV_3_1, BM_reserve, &r)), "value < N");
}

// ---------------------------------------------------------------------------
// Text values of a request

// Where a row puts its text in a one-parameter, one-label RESERVE request.
enum class Field { user_name, batch_id, account_name, label_name, nodes };

// Holds a complete small request whose records point at one another inside the same object. Use it
// where it was constructed: a copy would keep pointers into the original. The member initialisers
// run before the constructor body, so the body overwrites working defaults, and one field at a
// time differs from the document in text_request_body.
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
		// Node text is cut at 63 bytes and ends at the first null, so a row's text has to be
		// shorter than that to arrive whole.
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
	// Must stay in step with the defaults of TextRequest: user "u", label "l", nodes "1-2", and no
	// batch_id or account_name.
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
	// A pattern that is missing yields a message instead of a body, so the comparison in the
	// calling test fails and prints the reason.
	return at == std::string::npos ? "'" + from + "' not in the body"
	                               : body.replace(at, from.size(), to);
}

// Tab, line feed and carriage return are written as character references, because an XML parser
// would turn raw ones in an attribute into spaces. Other permitted characters pass through byte
// for byte, including the edge cases U+007F, U+0080 and U+FFFD and a four-byte sequence.
TEST(RequestDocument, WhiteSpaceAndNonAsciiTextSurvive)
{
	struct Row {
		Field field;
		std::string text;
		std::string written; // in place of the default text's place
	};
	// batch_id and account_name are absent from the default document, so there is nothing of
	// theirs to replace. Their rows use the user_name attribute as the anchor and put it back with
	// the new attribute behind it.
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
		// The stream must be closed before data and size are read, as open_memstream updates them
		// on flush or close. The buffer then belongs to the caller, hence the free below.
		fclose(fp);
		std::string doc(data, size);
		free(data);
		EXPECT_EQ(doc, xml_decl + std::string("<BasilRequest protocol=\"1.1\" method=\"RESERVE\" >\n") +
		                   text_request_body(defaults.at(row.field), row.written));
		// Equal text alone would not show that the writer also reported no fault for these values.
		EXPECT_FALSE(fault.any()) << fault.text;
	}
}

// write_reserve_params cannot refuse: it keeps the document well-formed.
TEST(RequestDocument, ReserveBodyReplacesWhatXmlCannotCarry)
{
	// The literal is split because a hex escape swallows any hex digits after it: "\xffb" would be
	// read as one escape. The text holds a stray byte 0xff, then U+0001, then U+FFFE in three
	// bytes.
	TextRequest t(Field::user_name, "a\xff" "b\x01\xef\xbf\xbe" "c");
	char *data = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&data, &size);
	write_reserve_params(fp, &t.r);
	fclose(fp);
	std::string doc(data, size);
	free(data);
	// One reference to U+FFFD, decimal 65533, stands for each bad item, so the three bytes of
	// U+FFFE give one replacement and not three. The function writes everything after the
	// BasilRequest start tag, closing tag included.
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
	// The malformed cases cover a lone byte, an overlong form, a sequence cut short, a surrogate
	// (0xed 0xa0 0x80 would be U+D800) and a value above U+10FFFF. The offset counts bytes from
	// the start of the field to where the bad sequence begins: in "a\xc0\xaf" that is 1.
	// Well-formed but forbidden characters are reported by code point instead.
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
		// Settings and environment are made anew for every row, so the check for exactly one
		// warning concerns this row alone.
		Settings settings;
		ClientEnv env;
		// The file at this path is the sign that a client ran; the access check at the end of the
		// loop expects it to be missing.
		env.set("FAKE_CLIENT_ARGS_OUT", scratch.path("started"));
		TextRequest t(row.field, row.text);
		basil_exchange ex = exchange(BV_3_1, BM_reserve, &t.r);
		// The same text is expected twice, as the reply text of the exchange and as the logged
		// warning.
		const std::string message = "can not send BASIL RESERVE request: " + row.fault;
		EXPECT_EQ(basil_request(&ex), -BE_internal);
		EXPECT_EQ(ex.reply_text, message);
		EXPECT_EQ(settings.warnings, std::vector<std::string>{message});
		EXPECT_EQ(access(scratch.path("started").c_str(), F_OK), -1);
	}

	// CONFIRM sends batch_id only at protocol 1.0.
	Settings settings;
	// The message names the field of the reservation, batch_id, although the document would carry
	// it as job_name.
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
	// The reservation owns the records added to it, so the test frees nothing else; the deleter
	// also runs when an ASSERT leaves the test early.
	Reservation r(new_reservation(0), free_reservation);
	ASSERT_EQ(basil_rsvn_set_owner(r.get(), "alice", "job.1", "acct"), 0);
	// An nppn of 0 is accepted here, unlike a width or depth of 0.
	basil_rsvn_param *first = new_rsvn_param(BNA_xt, 32, 2, 0, "1-4");
	basil_rsvn_param *second = new_rsvn_param(BNA_x2, 1, 1, 1, "");
	ASSERT_EQ(basil_rsvn_add_param(r.get(), first), 0);
	ASSERT_EQ(basil_rsvn_add_param(r.get(), second), 0);
	// Both parameters are already attached at this point. Lists can still grow through the plain
	// pointer, and new entries go to the end, so OS precedes HUGEPAGE in the document.
	ASSERT_EQ(basil_rsvn_param_add_memory(first, new_memory_param(BMT_os, 0)), 0);
	ASSERT_EQ(basil_rsvn_param_add_memory(first, new_memory_param(BMT_hugepage, 512)), 0);
	ASSERT_EQ(basil_rsvn_param_add_label(first, new_label("gpu", BLT_hard, BLD_attract)), 0);
	ASSERT_EQ(basil_rsvn_param_add_label(first, new_label("slow", BLT_soft, BLD_repel)), 0);
	// Adding a null parameter fails and leaves the list as it was: the document below still has
	// two parameters.
	EXPECT_EQ(basil_rsvn_add_param(r.get(), nullptr), -1);
	// The builder turns empty node text into a null pointer, which is why the second parameter is
	// written in the self-closing form.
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

// Checks the limits of the builders: width and depth start at 1, nppn at 0, enumerations end
// before their MAX value, and a label has 1 to 32 characters.
TEST(RequestBuilder, ValuesThatCannotBeSentAreRefused)
{
	struct Row {
		const char *what;
		bool made;
		void *record;
	};
	const std::string name32(32, 'n'), name33(33, 'n');
	// All the records are created while this table is initialised; the loop then compares the
	// results and releases them. For a refused row the pointer is null, and freeing null does
	// nothing.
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
	// A name of 32 characters fills the array and leaves no room for a terminating null, so it is
	// compared by array size and not as a C string.
	EXPECT_EQ(std::string(full->name, sizeof full->name), name32);
	free_labels(full);

	basil_reservation r = {};
	EXPECT_EQ(basil_rsvn_set_owner(&r, "bob", nullptr, nullptr), 0);
	// The user name is valid here but the batch id is one character too long. The call must fail
	// as a whole, and user_name still reading "bob" shows that nothing is stored before every
	// argument has been checked.
	EXPECT_EQ(basil_rsvn_set_owner(&r, name32.c_str(), std::string(65, 'b').c_str(), nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_STREQ(r.user_name, "bob");
	// A null argument means the field is left alone, so "bob" survives while the other two are
	// set. The 64 characters fill batch_id exactly, again without a terminating null.
	EXPECT_EQ(basil_rsvn_set_owner(&r, nullptr, std::string(64, 'b').c_str(), "acct"), 0);
	EXPECT_STREQ(r.user_name, "bob");
	EXPECT_EQ(std::string(r.batch_id, sizeof r.batch_id), std::string(64, 'b'));
	EXPECT_STREQ(r.account_name, "acct");
}

} // namespace
