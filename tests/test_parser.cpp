// The response parser core: tag tables, the checks of the start and end
// callbacks, Message text, ALPS failures, XML errors and the node tally.
// Every document is parsed whole and in pieces of 1, 2, 3 and 5 bytes.
#include "exchange/response.h"
#include "parser/parser.h"
#include "parser/response_parser.h"

#include "fatal_cases.h"
#include "parse_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace basil_test;
using basil::tag_tables;
using basil::tag_lookup;

namespace {

// Used just for trace labels; a version at or past BV_MAX gives "?" so that the lookup stays
// inside basil_version_name.
const char *version_label(uint32_t v)
{
	return v < BV_MAX ? basil_version_name[v] : "?";
}

// ---------------------------------------------------------------------------
// Tag tables

int linear_scan(const basil::tag_rule *table, const char *name)
{
	// The table ends at a row whose name is null, and the first equal name wins. This slow search
	// is the reference that tag_lookup is held to.
	for (int i = 0; table[i].name; i++)
		if (strcmp(table[i].name, name) == 0)
			return i;
	// -1 stands for an unknown name. The test compares it with tag_lookup's result directly, so a
	// miss has to be reported the same way there.
	return -1;
}

// Asks tag_lookup and linear_scan the same question and wants the same row index, or -1 from both.
// Most of the names are near misses, because a fast lookup that compares too little of a name
// would still pass on the real ones.
TEST(TagTables, LookupFindsTheRowOfAFirstMatchScan)
{
	// Fixed misses: the empty name, names cut short, a plural, other letter case, and "Message "
	// with a space behind it, which a comparison of the first seven characters alone would accept.
	std::vector<std::string> names = {"", "A", "Nod", "Nodes", "NODE", "node",
	                                  "BasilRequest", "ReservedNodeArrays",
	                                  "ProcessorAllocationX", "Message "};
	// The names come from the 3.1 table and are later looked up in the tables of all versions, so
	// elements that an earlier version lacks are tested there as misses.
	for (uint32_t t = 0; t < basil::BT_MAX; t++) {
		const std::string name = basil::tags_v31[t].name;
		names.push_back(name);
		// One character short, and on the next line one too long. Both share a long prefix with a
		// real name.
		names.push_back(name.substr(0, name.size() - 1));
		names.push_back(name + "s");
		std::string lower = name;
		// The reference compares with strcmp, so a name that differs in the case of its first
		// letter counts as another name.
		lower[0] = static_cast<char>(tolower(lower[0]));
		names.push_back(lower);
		for (size_t at : {size_t{1}, size_t{4}, name.size() - 1}) {
			std::string changed = name;
			// A letter that is 'x' already becomes 'y', so the changed name differs from the real
			// one in either case.
			changed[at] = changed[at] == 'x' ? 'y' : 'x';
			names.push_back(changed);
		}
	}
	// Runs over the tables of all versions below BV_MAX; the trace quotes the name because some
	// names are empty or end in a space.
	for (uint32_t v = 0; v < BV_MAX; v++)
		for (const std::string &name : names) {
			SCOPED_TRACE(std::string(version_label(v)) + " '" + name + "'");
			EXPECT_EQ(tag_lookup(v, name.c_str()), linear_scan(tag_tables[v], name.c_str()));
		}
}

// ---------------------------------------------------------------------------
// Running an exchange's parse

// The method's record that an exchange needs, released with the exchange.
struct exchange_run {
	// Zeroed first, so the fields that the constructor does not set start out as zero.
	basil_exchange x{};
	// Owns the inventory; x.mdata.inv only borrows the pointer, so the record lives as long as
	// this run.
	inventory_ptr inv;
	// Owned through a plain pointer and freed in the destructor. Use a run in place or by
	// reference: a copy would hold the same pointer, and both destructors would free it.
	basil_reservation *rsvn = nullptr;

	// The method picks the record: an inventory for BM_inventory, none for BM_engine, a
	// reservation for any other. prior is what reply_text holds before the parse, which lets a
	// test tell text that was left alone from text that was replaced.
	exchange_run(uint32_t version, uint32_t method, const char *prior = "")
	{
		x.version = version;
		x.method = method;
		if (method == BM_inventory) {
			inv.reset(new_inventory(true));
			x.mdata.inv = inv.get();
		} else if (method != BM_engine) {
			rsvn = new_reservation(42);
			x.mdata.rsvn = rsvn;
		}
		// snprintf cuts prior to the size of reply_text and ends it with a null byte. The "%s"
		// keeps a '%' in prior from being read as a format.
		snprintf(x.reply_text, sizeof x.reply_text, "%s", prior);
	}
	~exchange_run() { free_reservation(rsvn); }
	// piece is the number of bytes handed over at a time; 0 stands for the document given whole.
	int parse(const std::string &doc, size_t piece) { return parse_pieces(&x, doc, piece); }
};

// Each element is known from the version that introduces it, and belongs
// to the responses of one method: before its version it is unrecognised,
// and in the response of another method it is unexpected.
TEST(TagTables, EachElementFromItsVersionInItsMethodsResponse)
{
	// first_version is the version from which the element is known, and method is the one whose
	// response may hold it. A new element needs a row here with both.
	const struct {
		const char *name;
		uint32_t first_version;
		uint32_t method;
	} rows[] = {
		{"Reserved", BV_1_0, BM_reserve},        {"Confirmed", BV_1_0, BM_confirm},
		{"Released", BV_1_0, BM_release},        {"Engine", BV_1_0, BM_engine},
		{"Inventory", BV_1_0, BM_inventory},     {"NodeArray", BV_1_0, BM_inventory},
		{"Node", BV_1_0, BM_inventory},          {"ProcessorArray", BV_1_0, BM_inventory},
		{"Processor", BV_1_0, BM_inventory},     {"ProcessorAllocation", BV_1_0, BM_inventory},
		{"MemoryArray", BV_1_0, BM_inventory},   {"Memory", BV_1_0, BM_inventory},
		{"MemoryAllocation", BV_1_0, BM_inventory}, {"LabelArray", BV_1_0, BM_inventory},
		{"Label", BV_1_0, BM_inventory},         {"ReservationArray", BV_1_0, BM_inventory},
		{"Reservation", BV_1_0, BM_inventory},   {"SegmentArray", BV_1_1, BM_inventory},
		{"Segment", BV_1_1, BM_inventory},       {"ApplicationArray", BV_1_1, BM_inventory},
		{"Application", BV_1_1, BM_inventory},   {"CommandArray", BV_1_1, BM_inventory},
		{"Command", BV_1_1, BM_inventory},       {"ReservedNodeArray", BV_3_1, BM_reserve},
		{"ReservedNode", BV_3_1, BM_reserve},
	};
	warning_capture warnings;
	// In this mode a fatal fault comes back from the parse as an error code, so the loop can check
	// all rows in one process.
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	for (const auto &r : rows)
		for (uint32_t v = 0; v < BV_MAX; v++) {
			SCOPED_TRACE(std::string(r.name) + " at " + version_label(v));
			// Picks a method that does not match the row: elements of the inventory are sent to an
			// ENGINE exchange, the rest to an INVENTORY one. Both methods are answered as QUERY,
			// so the ResponseData tag below suits either, and only the element itself is out of
			// place.
			const uint32_t method = r.method == BM_inventory ? BM_engine : BM_inventory;
			exchange_run run(v, method);
			// The document stops right after the element. The fault is found at its start tag, so
			// the missing end tags play no part.
			const std::string doc = std::string("<BasilResponse protocol=\"") +
			                        basil_protocol_attr[v] + "\"><ResponseData status=\"SUCCESS\" "
			                        "method=\"QUERY\"><" + r.name + "/>";
			EXPECT_EQ(run.parse(doc, 0), -BE_parser);
			char expected[256];
			// Segment, for example, is known from 1.1: at 1.0 the reply must call it unrecognized,
			// and from 1.1 on unexpected. The version is therefore judged before the method.
			if (v < r.first_version)
				snprintf(expected, sizeof expected, "Unrecognized XML start tag '%s'", r.name);
			else
				snprintf(expected, sizeof expected,
				         "Unexpected '%s' start tag within %u response, expected %u", r.name,
				         r.method, method);
			EXPECT_STREQ(run.x.reply_text, expected);
		}
	// The mode outlives this test. Without this line the death tests further down would see a
	// fault return where they expect the process to exit.
	basil_set_fatal_mode(BASIL_FATAL_EXIT);
}

// A good 1.0 reply that several tests share. They expect "3.1.12" in reply_text, so the version
// here and those checks have to change together.
const std::string kEngine10 = response(
	"  <Engine name=\"ALPS\" version=\"3.1.12\"/>\n", "QUERY", "1.0");

// Builds a reply in which ALPS reports a failure. cls and source become the attributes that decide
// the return code and the start of the reply text; the severity "ERROR" does not show up in that
// text. message goes in unescaped, so a caller may pass markup or references.
std::string failure(const char *cls, const char *source, const std::string &message,
                    const char *protocol = "1.0")
{
	return std::string("<?xml version=\"1.0\"?>\n<BasilResponse protocol=\"") + protocol +
	       "\">\n <ResponseData method=\"QUERY\" status=\"FAILURE\" error_class=\"" + cls +
	       "\" error_source=\"" + source + "\">\n  <Message severity=\"ERROR\">" +
	       message + "</Message>\n </ResponseData>\n</BasilResponse>\n";
}

// text is inserted as it stands, so it may hold references, comments or CDATA. When ALPS reports
// no error, the severity becomes the prefix of the reply, as in "WARNING: hi".
std::string message(const std::string &text, const char *severity = "WARNING")
{
	return std::string("  <Message severity=\"") + severity + "\">" + text + "</Message>\n";
}

// One document and what its parse must give. The fields are filled by position in kOutcomes, so a
// new field belongs at the end and needs a default, as prior has.
struct outcome_case {
	const char *what;
	uint32_t version;
	uint32_t method;
	std::string doc;
	// Minus the error code. A transient failure adds 256 to the code of its source: a BACKEND
	// error is -5 when permanent and -261 when transient, a transient SYNTAX error is -260.
	int rc;
	// The complete text expected in reply_text, not just a part of it.
	std::string reply;
	const char *prior = "";
};

// Longer than the 255 characters a reply can hold. Behind "WARNING: ", which takes 9, there is
// room for 246 of them. It must stay above kOutcomes, whose rows read it while they are being
// initialized; objects in one file are set up in the order they are written.
const std::string k300(300, 'z');

// An ENGINE response whose Engine comes before body.
std::string with_engine(const std::string &body)
{
	// The Engine element satisfies the check for a payload, so the parse can succeed. Its version
	// "9" is replaced in reply_text once body holds a Message with text, and the tests then see
	// just that message.
	return response("  <Engine name=\"ALPS\" version=\"9\" basil_support=\"1.0\"/>\n" + body);
}

// Leading white space is dropped from each line and after each reference or piece of markup, while
// space inside and at the end stays: "  first line" and "    second  line " join to "first
// linesecond  line ". An error source that is not known, even "backend" in lower case, is reported
// as UNKNOWN with -6, while an odd error class is passed on as it came.
const outcome_case kOutcomes[] = {
	// A response that ALPS did not fail must carry its payload.
	{"empty protocol and no content", BV_1_0, BM_engine,
	 "<BasilResponse protocol=\"\"/>", -3,
	 "Basil 1.0 QUERY response without ResponseData element", "kept"},
	{"INVENTORY without Inventory", BV_3_1, BM_inventory, response(""), -3,
	 "Basil 3.1 QUERY response without Inventory element"},
	{"ENGINE without Engine", BV_1_1, BM_engine, response(message("hi")), -3,
	 "Basil 1.1 QUERY response without Engine element"},
	{"RESERVE without Reserved", BV_3_1, BM_reserve, response("", "RESERVE"), -3,
	 "Basil 3.1 RESERVE response without Reserved element"},
	{"CONFIRM without Confirmed", BV_1_2, BM_confirm, response("", "CONFIRM"), -3,
	 "Basil 1.2 CONFIRM response without Confirmed element"},
	{"RELEASE without Released", BV_1_0, BM_release, response("", "RELEASE", "1.0"), -3,
	 "Basil 1.0 RELEASE response without Released element"},
	{"no BasilResponse", BV_1_0, BM_engine, message("just this", "NOTE"), -3,
	 "Basil 1.0 QUERY response without BasilResponse element"},
	{"engine version at 1.0", BV_1_0, BM_engine, kEngine10, 0, "3.1.12"},
	{"3.1 exchange answered with protocol 1.1", BV_3_1, BM_engine, kEngine31, 0, "5.2.3"},
	{"engine version replaces what reply_text held", BV_1_1, BM_engine,
	 response("<Engine name=\"ALPS\" version=\"4.0\"/>"), 0, "4.0", "old text"},
	{"permanent backend error", BV_1_0, BM_engine,
	 failure("PERMANENT", "BACKEND", "  node down"), -5,
	 "PERMANENT ALPS BACKEND error: node down"},
	{"transient backend error", BV_3_1, BM_inventory,
	 failure("TRANSIENT", "BACKEND", "  node down", "1.1"), -261,
	 "TRANSIENT ALPS BACKEND error: node down"},
	{"internal error", BV_1_1, BM_inventory, failure("PERMANENT", "INTERNAL", "x", "1.1"),
	 -1, "PERMANENT ALPS INTERNAL error: x"},
	{"system error", BV_1_0, BM_engine, failure("PERMANENT", "SYSTEM", "x"), -2,
	 "PERMANENT ALPS SYSTEM error: x"},
	{"ALPS parser error", BV_1_0, BM_engine, failure("PERMANENT", "PARSER", "x"), -3,
	 "PERMANENT ALPS PARSER error: x"},
	{"syntax error", BV_1_0, BM_engine, failure("TRANSIENT", "SYNTAX", "x"), -260,
	 "TRANSIENT ALPS SYNTAX error: x"},
	{"source UNKNOWN", BV_1_0, BM_engine, failure("PERMANENT", "UNKNOWN", "why"), -6,
	 "PERMANENT ALPS UNKNOWN error: why"},
	{"source outside the table", BV_1_0, BM_engine, failure("ODD", "backend", ""), -6,
	 "ODD ALPS UNKNOWN error: "},
	{"failure names another method", BV_3_1, BM_reserve,
	 failure("PERMANENT", "BACKEND", "no room", "1.1"), -5,
	 "PERMANENT ALPS BACKEND error: no room"},
	{"message in UTF-8", BV_1_1, BM_engine, with_engine(message("Jos\xc3\xa9 \xe2\x82\xac")), 0,
	 "WARNING: Jos\xc3\xa9 \xe2\x82\xac"},
	{"message in a declared Latin-1", BV_1_1, BM_engine,
	 sub(with_engine(message("Jos\xe9")), "<?xml version=\"1.0\"?>",
	     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
	 0, "WARNING: Jos\xc3\xa9"},
	{"message while no error", BV_1_1, BM_engine,
	 with_engine(message("  hello  world ")), 0, "WARNING: hello  world "},
	{"message replaces the engine version", BV_1_0, BM_engine,
	 response("<Engine name=\"ALPS\" version=\"3.1\"/>" + message("note", "INFO"),
	          "QUERY", "1.0"), 0, "INFO: note"},
	{"text outside Message is ignored", BV_1_0, BM_engine,
	 "<BasilResponse protocol=\"1.0\">stray<ResponseData status=\"SUCCESS\" "
	 "method=\"QUERY\">more<Engine name=\"ALPS\" version=\"2\">inner</Engine>"
	 "</ResponseData></BasilResponse>", 0, "2"},
	{"message text cut at 255 characters", BV_1_1, BM_engine, with_engine(message(k300)),
	 0, "WARNING: " + k300.substr(0, 255 - 9)},
	{"failure text cut at 255 characters", BV_1_1, BM_engine,
	 failure("PERMANENT", "BACKEND", k300, "1.1"), -5,
	 ("PERMANENT ALPS BACKEND error: " + k300).substr(0, 255)},
	{"line ends dropped, each line trimmed", BV_1_1, BM_engine,
	 with_engine(message("\n  first line\n    second  line \n")), 0,
	 "WARNING: first linesecond  line "},
	{"text after a reference trimmed", BV_1_1, BM_engine,
	 with_engine(message("a &amp; b&#32;c &lt;d")), 0, "WARNING: a &bc <d"},
	{"text after markup trimmed", BV_1_1, BM_engine,
	 with_engine(message("a <!-- note --> b<![CDATA[  c]]> d<?pi x?> e")), 0,
	 "WARNING: a bcde"},
	{"ten nested messages reach the depth limit", BV_3_1, BM_engine,
	 with_engine(nested_messages(10, "  deep")), 0, "m9: deep"},
	{"error prefix kept by a later message", BV_1_0, BM_engine,
	 "<BasilResponse protocol=\"1.0\"><ResponseData method=\"QUERY\" status=\"FAILURE\" "
	 "error_class=\"PERMANENT\" error_source=\"SYSTEM\"><Message severity=\"E\">one "
	 "</Message><Message severity=\"F\">two</Message></ResponseData></BasilResponse>",
	 -2, "PERMANENT ALPS SYSTEM error: one two"},
	{"empty input", BV_1_0, BM_engine, "", -3,
	 "Basil 1.0 QUERY response parse error: no element found at line 1: ''"},
	{"white space only", BV_1_2, BM_inventory, " \n ", -3,
	 "Basil 1.2 QUERY response parse error: no element found at line 2: ''"},
	// The ALPS error stands when the document breaks off after it.
	{"truncated after an ALPS error", BV_1_0, BM_engine,
	 "<BasilResponse protocol=\"1.0\"><ResponseData method=\"QUERY\" status=\"FAILURE\" "
	 "error_class=\"PERMANENT\" error_source=\"SYSTEM\"><Message severity=\"E\">gone",
	 -2, "PERMANENT ALPS SYSTEM error: gone"},
};

// The parse errors here are all found by the final, empty parse call, so
// their text names the same (empty) chunk however the input arrived.
TEST(Parse, OutcomeAndReplyText)
{
	// Small pieces put the chunk borders inside tags, references and UTF-8 characters. Code and
	// text must come out the same for each size, so nothing may depend on how the input was
	// divided.
	for (const outcome_case &c : kOutcomes)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(c.what) + ", " + piece_label(piece));
			// A fresh exchange for each size; otherwise reply_text would still hold the result of
			// the size before.
			exchange_run run(c.version, c.method, c.prior);
			EXPECT_EQ(run.parse(c.doc, piece), c.rc);
			EXPECT_EQ(std::string(run.x.reply_text), c.reply);
		}
}

// A client that dies inside the Message of a failure cuts the document: the
// error ALPS reported must come back with the text that arrived, not turn
// into a parse error; so must one whose document breaks later on.
TEST(Parse, ACutAlpsFailureLosesItsError)
{
	// Ends just inside the open Message, when class and source of the failure have already been
	// read. Most rows add their own broken ending to it.
	const std::string head =
		"<?xml version=\"1.0\"?>\n<BasilResponse protocol=\"1.1\">\n"
		" <ResponseData method=\"QUERY\" status=\"FAILURE\" error_class=\"TRANSIENT\" "
		"error_source=\"BACKEND\">\n  <Message severity=\"ERROR\">";
	// reply is only the message part, without the prefix that the check adds. An unfinished
	// reference yields nothing: "a &am" leaves "a ".
	const struct {
		const char *what;
		std::string doc;
		std::string reply;
	} rows[] = {
		{"cut inside the Message text", head + "try la", "try la"},
		{"cut inside a reference", head + "a &am", "a "},
		{"cut inside the Message end tag", head + "try later</Mess", "try later"},
		{"cut after the Message", head + "try later</Message>\n </Respo", "try later"},
		{"cut before the Message text", head, ""},
		{"malformed after the Message", head + "busy</Message><a b></c>", "busy"},
		{"a byte that is no UTF-8 in the text", head + "busy\xe9</Message>", "busy"},
		{"a character cut by the end of input", head + "busy\xc3", "busy"},
		{"a second root element", failure("TRANSIENT", "BACKEND", "busy", "1.1") + "<x/>",
		 "busy"},
	};
	for (const auto &r : rows)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(r.what) + ", " + piece_label(piece));
			exchange_run run(BV_3_1, BM_inventory);
			// Each row is also malformed or incomplete XML, and none holds an Inventory. The
			// expected code is still the one ALPS reported, so neither of those later findings may
			// replace it.
			EXPECT_EQ(run.parse(r.doc, piece), -(BE_backend | BE_transient));
			EXPECT_EQ(std::string(run.x.reply_text), "TRANSIENT ALPS BACKEND error: " + r.reply);
		}
}

// The chunk is quoted as a terminal may show it: its line ends, control
// characters and bytes that are no UTF-8 each as one '?'.
TEST(Parse, XmlErrorNamesTheChunkAndLine)
{
	// The two bytes \xc2\x9b form one control character and are shown as a single '?', whereas
	// \xc3\xa9 is a printable character and stays. A lone \xc3 with no second byte behind it is a
	// '?' too.
	const struct {
		uint32_t version;
		uint32_t method;
		std::string doc;
		std::string error; // Expat's text and the line
		std::string shown; // the whole document as quoted
	} rows[] = {
		{BV_1_1, BM_inventory,
		 "<BasilResponse protocol=\"1.1\">\n<ResponseData status=\"SUCCESS\" "
		 "method=\"QUERY\">\n</BasilResponse>",
		 "mismatched tag at line 3",
		 "<BasilResponse protocol=\"1.1\">?<ResponseData status=\"SUCCESS\" "
		 "method=\"QUERY\">?</BasilResponse>"},
		{BV_3_1, BM_reserve, "<BasilResponse protocol=\"1.1\">\xff</BasilResponse>",
		 "not well-formed (invalid token) at line 1",
		 "<BasilResponse protocol=\"1.1\">?</BasilResponse>"},
		{BV_3_1, BM_reserve, "<BasilResponse protocol=\"1.1\">\xc3\xa9\xc3</BasilResponse>",
		 "not well-formed (invalid token) at line 1",
		 "<BasilResponse protocol=\"1.1\">\xc3\xa9?</BasilResponse>"},
		{BV_3_1, BM_reserve, "<BasilResponse protocol=\"1.1\">\x1b[31m\xc2\x9b</BasilResponse>",
		 "not well-formed (invalid token) at line 1",
		 "<BasilResponse protocol=\"1.1\">?[31m?</BasilResponse>"},
		{BV_1_0, BM_engine, "<?xml version=\"1.0\" encoding=\"UTF-16\"?><BasilResponse protocol=\"1.0\"/>",
		 "encoding specified in XML declaration is incorrect at line 1",
		 "<?xml version=\"1.0\" encoding=\"UTF-16\"?><BasilResponse protocol=\"1.0\"/>"},
		{BV_1_0, BM_engine, "<BasilResponse protocol=\"1.0\"/>\n<junk/>",
		 "junk after document element at line 2", "<BasilResponse protocol=\"1.0\"/>?<junk/>"},
	};
	for (const auto &r : rows)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(r.error + ", " + piece_label(piece));
			warning_capture warnings;
			exchange_run run(r.version, r.method);
			EXPECT_EQ(run.parse(r.doc, piece), -BE_parser);
			// The part of the reply that comes before the quoted chunk. It names version, method,
			// error and line, none of which changes with the piece size.
			const std::string prefix = std::string("Basil ") + basil_version_name[r.version] +
			                           " " + basil_method_attr[r.method] +
			                           " response parse error: " + r.error + ": '";
			const std::string reply(run.x.reply_text);
			ASSERT_EQ(reply.substr(0, prefix.size()), prefix);
			// Exactly one warning, with the same words as reply_text.
			EXPECT_EQ(warnings.texts(), std::vector<std::string>{reply});
			// The quoted text is the chunk in which the error was found, which is the whole
			// document only when it was given whole. For smaller pieces just the prefix is
			// checked. The expected text is cut to 255 characters as the reply is.
			if (piece == 0) {
				EXPECT_EQ(reply, (prefix + r.shown + "'").substr(0, 255));
			}
		}
}

TEST(Parse, ReplyTextOfAHugeChunkIsCut)
{
	// About 70,000 characters, more than one 64 KiB chunk. The quoted chunk is far longer than
	// reply_text, so the reply has to be cut to exactly 255 characters.
	std::string doc = "<BasilResponse protocol=\"1.0\">" + std::string(70000, 'x');
	doc[1000] = '\x01'; // rejected within the first 64 KiB chunk
	exchange_run run(BV_1_0, BM_engine);
	EXPECT_EQ(run.parse(doc, 0), -3);
	EXPECT_EQ(strlen(run.x.reply_text), 255u);
}

TEST(Parse, ReplyTextOfAChunkEndsAtItsFirstNulByte)
{
	const std::string start = "<BasilResponse protocol=\"1.0\">ab";
	exchange_run run(BV_1_0, BM_engine);
	// The null byte is added as a string of length 1, since a plain literal would end at it. XML
	// does not allow the byte, and the quoted chunk stops there, so "cd" is absent from the
	// expected reply.
	EXPECT_EQ(run.parse(start + std::string(1, '\0') + "cd", 0), -3);
	EXPECT_EQ(std::string(run.x.reply_text),
	          "Basil 1.0 QUERY response parse error: not well-formed (invalid token) "
	          "at line 1: '" + start + "'");
}

TEST(Parse, FailuresArePrintedAsWarnings)
{
	// stderr_re is matched against all that the child process writes to stderr; "^$" means that a
	// good reply prints nothing.
	const struct {
		std::string doc;
		std::string stderr_re;
	} rows[] = {
		{failure("PERMANENT", "BACKEND", "  node down"),
		 exit_message("PERMANENT ALPS BACKEND error: node down")},
		{"", exit_message("Basil 1.0 QUERY response parse error: no element found at "
		                  "line 1: ''")},
		{kEngine10, "^$"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.doc);
		// The parse runs in a child process so that its stderr can be read. The exit(0) is reached
		// only if the parse returns, which shows that these failures warn and do not end the
		// process.
		EXPECT_EXIT(
			{
				exchange_run run(BV_1_0, BM_engine);
				run.parse(r.doc, 0);
				exit(0);
			},
			::testing::ExitedWithCode(0), r.stderr_re);
	}
}

// ---------------------------------------------------------------------------
// The push parser

TEST(PushParser, FeedStopsOnceTheOutcomeIsKnown)
{
	warning_capture warnings;
	exchange_run run(BV_1_0, BM_engine);
	basil::response_parser parser;
	parser.begin(&run.x);
	EXPECT_TRUE(parser.feed("<BasilResponse protocol=\"1.0\">", 30));
	// The literal is split because \x takes all the hex digits that follow: written as one,
	// "\x01bad" would be a single escape. The length 4 counts the control byte and "bad".
	EXPECT_FALSE(parser.feed("\x01" "bad", 4));
	// Input that arrives after the failure is refused and must not alter the outcome; the reply
	// checked below still quotes the earlier chunk.
	EXPECT_FALSE(parser.feed("<ResponseData/>", 15));
	// finish repeats the failure that feed ran into, so a caller may ignore feed's result and ask
	// here once.
	EXPECT_EQ(parser.finish(), -BE_parser);
	const std::string expected =
		"Basil 1.0 QUERY response parse error: not well-formed (invalid token) at line 1: "
		"'?bad'";
	EXPECT_EQ(std::string(run.x.reply_text), expected);
	// One warning in all, although a failed feed, a refused feed and finish all had the failure at
	// hand.
	EXPECT_EQ(warnings.texts(), std::vector<std::string>{expected});
}

// A caller that gives up waiting keeps what arrived and hears nothing; the
// reserved nodes are in order all the same.
TEST(PushParser, AbandonWarnsNothingAndKeepsWhatArrived)
{
	warning_capture warnings;
	exchange_run run(BV_3_1, BM_reserve, "before");
	// Breaks off inside the attribute of the fourth ReservedNode, so that node is not reported.
	// The ids 9, 3 and 4 arrive out of order and must be read back as "3-4,9".
	const std::string doc =
		"<BasilResponse protocol=\"1.1\"><ResponseData status=\"SUCCESS\" "
		"method=\"RESERVE\"><Reserved reservation_id=\"7\"><ReservedNodeArray>"
		"<ReservedNode node_id=\"9\"/><ReservedNode node_id=\"3\"/><ReservedNode node_id=\"4\"/>"
		"<ReservedNode node_id=\"1";
	for (bool by_destructor : {false, true}) {
		SCOPED_TRACE(by_destructor ? "by the destructor" : "by abandon");
		// Both rounds use the same reservation. Emptying the list first makes sure that the nodes
		// checked below come from this round.
		free_nodespec(run.rsvn->rsvd_nodes);
		run.rsvn->rsvd_nodes = nullptr;
		{
			basil::response_parser parser;
			parser.begin(&run.x);
			EXPECT_TRUE(parser.feed(doc.data(), doc.size()));
			// In the other round the parser leaves its scope in the middle of a document, and its
			// destructor has to give the same result as abandon.
			if (!by_destructor)
				parser.abandon();
		}
		EXPECT_TRUE(warnings.texts().empty());
		// reply_text still holds what the constructor put there, as no outcome was reported.
		EXPECT_STREQ(run.x.reply_text, "before");
		EXPECT_EQ(run.rsvn->rsvn_id, 7u);
		char text[32];
		ASSERT_GT(ns_write_text(run.rsvn->rsvd_nodes, text, sizeof text), 0);
		EXPECT_STREQ(text, "3-4,9");
	}
}

// A chunk of any size is taken, however much Expat takes at once.
TEST(PushParser, OneChunkOfManyMegabytes)
{
	// 3 << 20 is 3,145,728 spaces, handed over in a single feed call. The Engine element comes
	// after them, so its version is found only if the chunk is read to its end.
	const std::string doc = response(std::string(3 << 20, ' ') +
	                                 "<Engine name=\"ALPS\" version=\"6.0\"/>");
	exchange_run run(BV_1_1, BM_engine);
	basil::response_parser parser;
	parser.begin(&run.x);
	EXPECT_TRUE(parser.feed(doc.data(), doc.size()));
	EXPECT_EQ(parser.finish(), 0);
	EXPECT_STREQ(run.x.reply_text, "6.0");
}

TEST(PushParser, BeginAgainStartsAfresh)
{
	basil::response_parser parser;
	exchange_run first(BV_1_0, BM_engine);
	parser.begin(&first.x);
	const std::string cut = "<Message severity=\"a\">x";
	EXPECT_TRUE(parser.feed(cut.data(), cut.size()));
	exchange_run second(BV_1_0, BM_engine);
	// The first parse is left in the middle of a Message, without finish. begin has to drop its
	// open elements and its text, or the second document would be read as a part of the first.
	parser.begin(&second.x);
	EXPECT_TRUE(parser.feed(kEngine10.data(), kEngine10.size()));
	EXPECT_EQ(parser.finish(), 0);
	EXPECT_STREQ(second.x.reply_text, "3.1.12");
	// The text gathered before the second begin belongs to the first exchange and must still be
	// there, and none of it may show up in the second.
	EXPECT_STREQ(first.x.reply_text, "a: x");
}

// The parser's own refusals are the parser's failures, not ALPS's.
TEST(PushParser, RefusalsAreParserFailures)
{
	// kind is the class of failure that basil_last_failure must report. The last row is the
	// contrast: there ALPS itself sent the error, and its class TRANSIENT decides.
	const struct {
		const char *what;
		uint32_t method;
		std::string doc;
		uint32_t kind;
	} rows[] = {
		{"no payload", BM_reserve, response("", "RESERVE"), BF_parser},
		{"no ResponseData", BM_engine, "<BasilResponse protocol=\"1.1\"/>", BF_parser},
		{"a long token", BM_engine,
		 response("<!--" + std::string(basil::MAX_RESPONSE_TOKEN + 1, 'c') + "-->"), BF_parser},
		{"malformed", BM_engine, "<BasilResponse protocol=\"1.1\"></Basil>", BF_parser},
		{"ALPS failed", BM_engine, failure("TRANSIENT", "BACKEND", "busy", "1.1"), BF_transient},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		warning_capture warnings;
		exchange_run run(BV_1_1, r.method);
		EXPECT_LT(run.parse(r.doc, 0), 0);
		// The failure record is read after the parse has returned; its kind and its text must both
		// describe this parse, the text being the same as reply_text.
		basil_failure f;
		EXPECT_EQ(basil_last_failure(&f), r.kind);
		EXPECT_STREQ(f.text, run.x.reply_text);
	}
}

// Expat's allocations through a suite that fails once `left` runs out.
struct failing_memory {
	// Expat passes no user data to these functions, so the budget has to be static. All parsers
	// that use the suite share it, and a test must set it before each begin.
	static long &left()
	{
		static long count = 0;
		return count;
	}
	// Counts down on refused calls too. With a budget of 2, two calls succeed and the third gets
	// null, as do those after it.
	static void *take(size_t size) { return left()-- > 0 ? malloc(size) : nullptr; }
	static void *retake(void *p, size_t size)
	{
		// Draws on the same budget as take. On refusal the old block stays valid, as with a
		// realloc that fails.
		return left()-- > 0 ? realloc(p, size) : nullptr;
	}
	// Releasing memory is not counted, so cleaning up after a refused allocation works with an
	// empty budget.
	static constexpr XML_Memory_Handling_Suite suite = {take, retake, free};
};

int parse_with_memory(exchange_run &run, const std::string &doc, long allocations)
{
	// Set before begin, which creates the Expat parser and so already uses up part of the budget.
	failing_memory::left() = allocations;
	basil::response_parser parser;
	parser.begin(&run.x, &failing_memory::suite);
	// The result of feed is not needed, since finish returns the outcome of a parse that stopped
	// early.
	parser.feed(doc.data(), doc.size());
	return parser.finish();
}

// Memory that runs out inside Expat is the library's failure, whatever
// allocation it is that fails.
TEST(PushParser, MemoryExhaustedInsideExpatIsInternal)
{
	std::string nodes;
	for (int i = 0; i < 40; i++)
		nodes += node(BV_3_1, node_attrs(std::to_string(i)));
	const std::string doc = inventory(BV_3_1, nodes);
	exchange_run counted(BV_3_1, BM_inventory);
	ASSERT_EQ(parse_with_memory(counted, doc, LONG_MAX), 0);
	// What is gone from the budget after a full run is the number of allocations the document
	// takes, creation of the parser included.
	const long needed = LONG_MAX - failing_memory::left();
	long creation;
	{
		exchange_run begun(BV_3_1, BM_inventory);
		basil::response_parser parser;
		failing_memory::left() = LONG_MAX;
		parser.begin(&begun.x, &failing_memory::suite);
		// The share of begin alone. Budgets below this would fail while the parser is being
		// created, which this test leaves out.
		creation = LONG_MAX - failing_memory::left();
	}
	ASSERT_GT(needed, creation);
	warning_capture warnings;
	int failed = 0;
	// Each round allows one allocation more than the last, so the first refusal moves through all
	// the allocations made after creation.
	for (long allowed = creation; allowed < needed; allowed++) {
		SCOPED_TRACE(allowed);
		exchange_run run(BV_3_1, BM_inventory);
		const int rc = parse_with_memory(run, doc, allowed);
		// Expat can get over some refused allocations and still finish the document; only the
		// rounds that fail are checked.
		if (rc == 0)
			continue;
		failed++;
		EXPECT_EQ(rc, -BE_internal);
		EXPECT_NE(strstr(run.x.reply_text, "out of memory"), nullptr) << run.x.reply_text;
	}
	// If no round failed, the checks in the loop would not have run and the test would have shown
	// nothing.
	EXPECT_GT(failed, 0);
}

// A token longer than any machine sends is refused before Expat holds it;
// text and white space of any length are not held, and pass.
TEST(PushParser, TokenLimit)
{
	// The limit applies to a token as a whole. For a start tag that includes its name and quotes,
	// so the row that must pass leaves 4096 bytes for them.
	const size_t limit = basil::MAX_RESPONSE_TOKEN;
	const std::string engine = "<Engine name=\"ALPS\" version=\"9\"/>";
	const struct {
		const char *what;
		std::string doc;
		int rc;
	} rows[] = {
		{"an attribute within the limit", response(message("x", std::string(limit - 4096, 's').c_str()) + engine), 0},
		{"an attribute past the limit", response(message("x", std::string(limit + 1, 's').c_str()) + engine), -BE_parser},
		{"a comment past the limit", response("<!--" + std::string(limit + 1, 'c') + "-->" + engine), -BE_parser},
		{"white space past the limit", response(std::string(limit + 4096, ' ') + engine), 0},
		{"Message text past the limit", response(engine + message(std::string(limit + 4096, 't'))), 0},
	};
	for (const auto &r : rows)
		for (size_t piece : {size_t{0}, r.doc.size()}) {
			SCOPED_TRACE(std::string(r.what) + (piece ? ", in one chunk" : ", whole"));
			warning_capture warnings;
			exchange_run run(BV_1_1, BM_engine);
			EXPECT_EQ(run.parse(r.doc, piece), r.rc);
			if (r.rc) {
				EXPECT_STREQ(run.x.reply_text, "Basil 1.1 QUERY response holds a token longer "
				                               "than 16777216 bytes at line 4");
			}
		}
}

// ---------------------------------------------------------------------------
// Reading: signals and the deadline

// Runs a parse of what `client` writes into the other end of a stream
// socket pair, the client being a thread that is handed the parsing
// thread and its end of the pair, which it closes when done.
template <class Client, class Parse> int parse_from(Client client, Parse parse)
{
	// sv[0] is the parser's end and sv[1] the client's. Each side closes its own; the deadline
	// test checks this for the parser.
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
		throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
	// pthread_self() is evaluated here, on the thread that will parse, so the client receives the
	// thread it has to signal and not its own.
	std::thread writer(client, pthread_self(), sv[1]);
	const int rc = parse(sv[0]);
	// The clients refer to local variables of the test, so the thread must have ended before this
	// returns.
	writer.join();
	return rc;
}

void send_text(int fd, const std::string &text)
{
	// MSG_NOSIGNAL turns a write to a closed end into an error instead of a SIGPIPE that would end
	// the test program. A partial write counts as a failure as well.
	if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
		throw std::runtime_error("send failed");
}

bool descriptor_closed(int fd)
{
	// Ask before anything else is opened: a closed number can be given out again and would then
	// look open.
	return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// A handler installed without SA_RESTART, as a program may have one: the
// read or poll the signal interrupts fails with EINTR.
class interrupting_signal {
public:
	interrupting_signal()
	{
		struct sigaction sa = {};
		// A handler is a plain function pointer, so the lambda can capture nothing and the count
		// has to be static. It is atomic because the handler runs on one thread while another may
		// read it.
		sa.sa_handler = [](int) { caught()++; };
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = 0;
		// The handler applies to the whole process; the old one is kept so that the destructor can
		// put it back for later tests.
		sigaction(SIGUSR1, &sa, &old_);
		// Starts the count again, so that each round of a loop sees its own signals only.
		caught() = 0;
	}
	~interrupting_signal() { sigaction(SIGUSR1, &old_, nullptr); }
	static std::atomic<int> &caught()
	{
		static std::atomic<int> count{0};
		return count;
	}

private:
	struct sigaction old_;
};

TEST(Parse, ASignalKillsTheCaller)
{
	// With and without a deadline the reader is entered through different functions. In both, an
	// interrupted wait must be taken up again and the reply read to its end.
	for (bool with_deadline : {false, true}) {
		SCOPED_TRACE(with_deadline ? "with a deadline" : "without a deadline");
		interrupting_signal sig;
		exchange_run run(BV_1_0, BM_engine);
		// Starts as true, so that the check below passes only if read_response has cleared it.
		bool timed_out = true;
		const int rc = parse_from(
			[](pthread_t parser, int fd) {
				// The parser waits for each piece; the signal comes first.
				for (size_t at = 0; at < kEngine10.size(); at += 40) {
					// The pause lets the parser use up the previous piece and wait for more, so
					// the signal meets it in a blocking call. The shorter pause after the signal
					// lets it return to waiting before data arrives.
					std::this_thread::sleep_for(std::chrono::milliseconds(30));
					// Aimed at the parsing thread; a signal sent to the process could be delivered
					// to the writer instead.
					pthread_kill(parser, SIGUSR1);
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
					send_text(fd, kEngine10.substr(at, 40));
				}
				close(fd);
			},
			[&](int fd) {
				timespec deadline;
				clock_gettime(CLOCK_MONOTONIC, &deadline);
				// A minute is far more than the pieces need, so the deadline does not end this
				// read.
				deadline.tv_sec += 60;
				if (!with_deadline) {
					// parse_basil does not report a timeout, so the flag is cleared by hand for
					// the shared check.
					timed_out = false;
					return parse_basil(&run.x, fd);
				}
				return basil::read_response(&run.x, fd, basil::deadline::at(deadline), &timed_out);
			});
		// Makes sure that signals did arrive; without them the other checks would say nothing
		// about interruption.
		EXPECT_GT(interrupting_signal::caught().load(), 0);
		EXPECT_EQ(rc, 0);
		EXPECT_FALSE(timed_out);
		EXPECT_STREQ(run.x.reply_text, "3.1.12");
	}
}

// The deadline ends a client that goes quiet, and one that keeps writing:
// no warning, the descriptor closed, the caller told it timed out.
TEST(Parse, DeadlineEndsTheRead)
{
	const struct {
		const char *what;
		bool keeps_writing;
	} rows[] = {{"a client that goes quiet", false}, {"a client that trickles", true}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		warning_capture warnings;
		exchange_run run(BV_1_0, BM_engine, "before");
		std::atomic<bool> stop{false};
		int parse_fd = -1;
		bool timed_out = false;
		const auto started = std::chrono::steady_clock::now();
		const int rc = parse_from(
			[&](pthread_t, int fd) {
				// The Message is left open and the socket stays open, so neither an outcome nor
				// the end of input can stop the read before the deadline.
				send_text(fd, "<BasilResponse protocol=\"1.0\"><Message severity=\"a\">");
				while (!stop) {
					std::this_thread::sleep_for(std::chrono::milliseconds(20));
					// One byte about every 20 ms. A limit on silence alone would start again with
					// each byte, while the deadline is a fixed point in time. The send fails once
					// the parser has closed its end.
					if (r.keeps_writing && send(fd, "x", 1, MSG_NOSIGNAL) != 1)
						break;
				}
				close(fd);
			},
			[&](int fd) {
				parse_fd = fd;
				timespec deadline;
				clock_gettime(CLOCK_MONOTONIC, &deadline);
				deadline.tv_nsec += 300 * 1000000L;
				// tv_nsec has to stay below one second. From 0.8 s, adding 300 ms gives
				// 1,100,000,000 ns, which becomes one second more and 100,000,000 ns.
				if (deadline.tv_nsec >= 1000000000L) {
					deadline.tv_sec++;
					deadline.tv_nsec -= 1000000000L;
				}
				const int result = basil::read_response(&run.x, fd, basil::deadline::at(deadline), &timed_out);
				// Must be set before returning, because parse_from then joins the client, and a
				// quiet client ends only when it sees this flag.
				stop = true;
				return result;
			});
		const auto took = std::chrono::steady_clock::now() - started;
		EXPECT_EQ(rc, -BE_system);
		// -BE_system alone can mean other system errors too; this flag tells the caller that it
		// was the deadline.
		EXPECT_TRUE(timed_out);
		EXPECT_TRUE(warnings.texts().empty());
		EXPECT_TRUE(descriptor_closed(parse_fd));
		// The clock was started before the deadline was worked out, so the time taken cannot be
		// less than 300 ms. The upper bound is loose and only shows that the read came to an end.
		EXPECT_GE(took, std::chrono::milliseconds(300));
		EXPECT_LT(took, std::chrono::seconds(20));
	}
}

TEST(Parse, DeadlineNotReached)
{
	for (size_t piece : kPieces) {
		SCOPED_TRACE(piece_label(piece));
		exchange_run run(BV_1_0, BM_engine);
		bool timed_out = true;
		const int rc = parse_from(
			[&](pthread_t, int fd) {
				// A piece of 0 means the whole reply. Used as the step itself it would keep the
				// loop at position 0.
				const size_t step = piece ? piece : kEngine10.size();
				for (size_t at = 0; at < kEngine10.size(); at += step)
					send_text(fd, kEngine10.substr(at, step));
				close(fd);
			},
			[&](int fd) {
				timespec deadline;
				clock_gettime(CLOCK_MONOTONIC, &deadline);
				deadline.tv_sec += 60;
				return basil::read_response(&run.x, fd, basil::deadline::at(deadline), &timed_out);
			});
		EXPECT_EQ(rc, 0);
		EXPECT_FALSE(timed_out);
		EXPECT_STREQ(run.x.reply_text, "3.1.12");
	}
}

// ---------------------------------------------------------------------------
// Structural faults end the process

TEST(ParseDeathTest, StructuralFaultsAreFatal)
{
	// The same fault has to be found, with the same message, wherever the chunk borders fall.
	for (const fatal_case &c : parser_fatals())
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(c.what) + ", " + piece_label(piece));
			// Each parse runs in a child process that must end with code 1. If the parse returned
			// instead, the child would not exit by itself and the check would fail.
			EXPECT_EXIT(
				{
					exchange_run run(c.version, c.method);
					run.parse(c.doc, piece);
				},
				::testing::ExitedWithCode(1), exit_message(c.message));
		}
}

// End tags that Expat never produces out of order still meet a check, for
// callers that drive the callbacks by hand.
// The default mode ends the process with the message cleaned the same way.
TEST(ParseDeathTest, FatalMessageQuotesResponseTextCleaned)
{
	// The control character comes as a reference, which Expat decodes, and the invisible U+2066 as
	// its three UTF-8 bytes. Each must be shown as one '?', so the cleaning has to work on decoded
	// characters and not on the raw input.
	const std::string doc = response("<Engine name=\"&#x9b;2J\xe2\x81\xa6x\" version=\"1\"/>");
	EXPECT_EXIT(
		{
			exchange_run run(BV_1_1, BM_engine);
			run.parse(doc, 0);
		},
		::testing::ExitedWithCode(1), exit_message("unknown engine name '?2J?x'"));
}

TEST(ParseDeathTest, EndTagsOutOfOrder)
{
	basil_exchange x{};
	x.version = BV_3_1;
	x.method = BM_inventory;
	// A zeroed context with only the exchange set stands for a parse that has not met any element
	// yet.
	basil::basil_parse_context ud{};
	ud.bp = &x;
	EXPECT_EXIT(basil::basil_end_element(&ud, "Node"), ::testing::ExitedWithCode(1),
	            exit_message("Non-matching end element 'Node'"));
	// This name is in no tag table, so it gets a message of its own and not the one for an element
	// that does not match.
	EXPECT_EXIT(basil::basil_end_element(&ud, "Nodes"), ::testing::ExitedWithCode(1),
	            exit_message("Unknown end tag 'Nodes'"));
	const XML_Char *attrs[] = {"protocol", "1.1", nullptr};
	// Called in this process and not in a child, so BasilResponse is still open in the check that
	// follows. The faults above happened in children and left ud as it was.
	basil::basil_start_element(&ud, "BasilResponse", attrs);
	EXPECT_EXIT(basil::basil_end_element(&ud, "ResponseData"), ::testing::ExitedWithCode(1),
	            exit_message("Non-matching end element 'ResponseData'"));
}

// Expat rejects a repeated attribute itself, so this check is reached only
// through a hand-made list.
TEST(ExtractAttributesDeathTest, RepeatedAndMissingNames)
{
	// When several names are at fault, the one reported is the last of them in names. With only b
	// given and a, b, c wanted, the message is about c and not a; with x repeated and a missing,
	// it is about a.
	const struct {
		std::vector<const char *> attrs;
		std::vector<const char *> names;
		std::string message;
	} rows[] = {
		{{"a", "1", "a", "2"}, {"a"}, "multiple 'a' occurrences"},
		{{"x", "1", "x", "2"}, {"x", "a"}, "unspecified 'a' attribute"},
		{{"a", "1", "a", "2"}, {"x", "a"}, "multiple 'a' occurrences"},
		{{"b", "1"}, {"a", "b", "c"}, "unspecified 'c' attribute"},
		{{"c", "1"}, {"a", "b", "c"}, "unspecified 'b' attribute"},
		{{}, {"a"}, "unspecified 'a' attribute"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.message);
		// Copies, because the call takes names as an array it can write to, and because attrs
		// still needs its closing null pointer.
		std::vector<const char *> attrs = r.attrs, names = r.names;
		attrs.push_back(nullptr);
		EXPECT_EXIT(basil::extract_attributes(attrs.data(), names.data(),
		                                      static_cast<int>(names.size())),
		            ::testing::ExitedWithCode(1), exit_message(r.message));
	}
}

TEST(ExtractAttributes, ValuesReplaceNamesInRequestOrder)
{
	// "skip" is not asked for and is passed over. b has an empty value, which counts as present
	// and must come back as "" and not as missing.
	const XML_Char *attrs[] = {"c", "3", "skip", "x", "a", "1", "b", "", nullptr};
	const char *names[] = {"a", "b", "c"};
	// names goes in as the list of wanted names and comes back holding the values, each in the
	// place of its name, whatever the order of the attributes.
	basil::extract_attributes(attrs, names, 3);
	EXPECT_STREQ(names[0], "1");
	EXPECT_STREQ(names[1], "");
	EXPECT_STREQ(names[2], "3");
}

// ---------------------------------------------------------------------------
// Uniqueness per enclosing element

std::string proc_array()
{
	return "<ProcessorArray><Processor ordinal=\"0\" architecture=\"x86_64\" "
	       "clock_mhz=\"1\"/></ProcessorArray>";
}

// Two Segments with the same content in one array, so arrays with the same name occur twice in a
// Node but once in each Segment.
std::string two_segments(const std::string &content)
{
	return "<SegmentArray><Segment ordinal=\"0\">" + content +
	       "</Segment><Segment ordinal=\"1\">" + content + "</Segment></SegmentArray>";
}

// One of each array that both a 1.0 Node and a 3.1 Segment may hold, so the same text serves for
// both layouts.
const std::string kArrays = proc_array() +
	"<MemoryArray><Memory type=\"OS\" page_size_kb=\"4\" page_count=\"1\"/></MemoryArray>"
	"<LabelArray><Label name=\"l\" type=\"HARD\" disposition=\"REPEL\"/></LabelArray>";

// A complete Application with a CommandArray of its own; two side by side test that a new
// Application may hold one again.
std::string app(const char *id)
{
	return std::string("<Application application_id=\"") + id +
	       "\" user_id=\"1\" group_id=\"1\" time_stamp=\"0\"><CommandArray><Command "
	       "width=\"1\" depth=\"1\" nppn=\"1\" memory=\"1\" architecture=\"XT\" "
	       "cmd=\"BASIL\"/></CommandArray></Application>";
}

std::string rsvn31(const char *id, const std::string &content)
{
	return std::string("<Reservation reservation_id=\"") + id +
	       "\" user_name=\"u\" account_name=\"a\" time_stamp=\"1\" batch_id=\"b\" "
	       "reservation_mode=\"SHARED\" gpc_mode=\"NONE\">" + content + "</Reservation>";
}

// content goes in as it is. router_id is added only for 3.1, the version among those used here
// whose Node carries it.
std::string node_tag(uint32_t v, const char *id, const std::string &content)
{
	return std::string("<Node node_id=\"") + id + "\" name=\"n\" architecture=\"XT\" " +
	       "role=\"BATCH\" state=\"UP\"" + (v == BV_3_1 ? " router_id=\"1\"" : "") + ">" +
	       content + "</Node>";
}

// A mark that an array was seen has to be cleared whenever a new enclosing element starts. If it
// were kept, the second Segment, Node, Reservation or Application in these documents would be
// taken for a repeat.
TEST(Parse, ArraysOncePerEnclosingElement)
{
	const struct {
		const char *what;
		uint32_t version;
		std::string doc;
	} rows[] = {
		{"a SegmentArray in each Node", BV_3_1,
		 inventory(BV_3_1, node_tag(BV_3_1, "1", two_segments(kArrays)) +
		                   node_tag(BV_3_1, "2", two_segments(kArrays)))},
		{"processor, memory and label arrays in each 1.0 Node", BV_1_0,
		 inventory(BV_1_0, node_tag(BV_1_0, "1", kArrays) + node_tag(BV_1_0, "2", kArrays))},
		{"an ApplicationArray in each Reservation, a CommandArray in each Application",
		 BV_3_1,
		 inventory(BV_3_1, "",
		           rsvn31("1", "<ApplicationArray>" + app("1") + app("2") + "</ApplicationArray>") +
		           rsvn31("2", "<ApplicationArray>" + app("3") + "</ApplicationArray>"))},
	};
	for (const auto &r : rows)
		for (bool full : {false, true})
			for (size_t piece : kPieces) {
				SCOPED_TRACE(std::string(r.what) + (full ? ", full, " : ", brief, ") +
				             piece_label(piece));
				// Starts as 1, so the 0 expected below must have been set by the parse.
				int rc = 1;
				parse_inventory(r.version, full, r.doc, piece, &rc);
				EXPECT_EQ(rc, 0);
			}
}

TEST(ParseDeathTest, SecondArrayInOneElement)
{
	// Most of the arrays are empty, because the repeat is noticed at the second start tag and
	// needs no content. In 1.0 they stand directly in the Node, in 1.1 inside a Segment.
	const struct {
		uint32_t version;
		uint32_t method;
		std::string doc;
		const char *array;
	} rows[] = {
		{BV_3_1, BM_inventory,
		 inventory(BV_3_1, node_tag(BV_3_1, "1", "<SegmentArray/><SegmentArray/>")),
		 "SegmentArray"},
		{BV_1_1, BM_inventory,
		 inventory(BV_1_1, node_tag(BV_1_1, "1", "<SegmentArray><Segment ordinal=\"0\">" +
		                                             proc_array() + proc_array() +
		                                             "</Segment></SegmentArray>")),
		 "ProcessorArray"},
		{BV_1_0, BM_inventory,
		 inventory(BV_1_0, node_tag(BV_1_0, "1", "<MemoryArray/><MemoryArray/>")),
		 "MemoryArray"},
		{BV_1_0, BM_inventory,
		 inventory(BV_1_0, node_tag(BV_1_0, "1", "<LabelArray/><LabelArray/>")),
		 "LabelArray"},
		{BV_3_1, BM_inventory,
		 inventory(BV_3_1, "", rsvn31("1", "<ApplicationArray/><ApplicationArray/>")),
		 "ApplicationArray"},
		{BV_3_1, BM_inventory,
		 inventory(BV_3_1, "",
		           rsvn31("1", "<ApplicationArray><Application application_id=\"1\" "
		                       "user_id=\"1\" group_id=\"1\" time_stamp=\"0\"><CommandArray/>"
		                       "<CommandArray/></Application></ApplicationArray>")),
		 "CommandArray"},
		{BV_3_1, BM_inventory,
		 response("<Inventory mpp_host=\"h\" timestamp=\"1\"><ReservationArray/>"
		          "<ReservationArray/></Inventory>"),
		 "ReservationArray"},
		{BV_3_1, BM_reserve,
		 response("<Reserved reservation_id=\"1\"><ReservedNodeArray/><ReservedNodeArray/>"
		          "</Reserved>", "RESERVE"),
		 "ReservedNodeArray"},
	};
	for (const auto &r : rows)
		for (size_t piece : kPieces) {
			SCOPED_TRACE(std::string(r.array) + ", " + piece_label(piece));
			EXPECT_EXIT(
				{
					exchange_run run(r.version, r.method);
					run.parse(r.doc, piece);
				},
				::testing::ExitedWithCode(1),
				exit_message(std::string("Multiple occurrences of ") + r.array +
				             " in document"));
		}
}

// ---------------------------------------------------------------------------
// Node tally

struct tally_case {
	const char *what;
	// A function and not a finished text, since the layout of a node depends on the version the
	// test asks for.
	std::string (*nodes)(uint32_t version);
	// In the rows with one node, total counts it whatever its state; batch needs the state UP,
	// spelled exactly so, and an architecture other than X2; avail also needs that nothing on the
	// node is allocated.
	uint32_t avail, batch, total;
};

const char *const kProcAlloc =
	"<ProcessorArray><Processor ordinal=\"0\" architecture=\"x86_64\" clock_mhz=\"1\">"
	"<ProcessorAllocation reservation_id=\"7\"/></Processor></ProcessorArray>";
// The allocation covers 0 pages and still makes the node unavailable: it is the element that
// counts, not its size.
const char *const kMemAlloc =
	"<MemoryArray><Memory type=\"OS\" page_size_kb=\"4\" page_count=\"8\">"
	"<MemoryAllocation reservation_id=\"7\" page_count=\"0\"/></Memory></MemoryArray>";

const tally_case kTallies[] = {
	{"available", [](uint32_t v) { return node(v, node_attrs("1")); }, 1, 1, 1},
	{"available with a memory allocation",
	 [](uint32_t v) { return node(v, node_attrs("1"), kMemAlloc); }, 0, 1, 1},
	{"interactive with a processor allocation",
	 [](uint32_t v) { return node(v, node_attrs("1", "XT", "INTERACTIVE"), kProcAlloc); },
	 0, 1, 1},
	{"down", [](uint32_t v) { return node(v, node_attrs("1", "XT", "BATCH", "DOWN")); },
	 0, 0, 1},
	{"state in lower case", [](uint32_t v) { return node(v, node_attrs("1", "XT", "BATCH", "up")); },
	 0, 0, 1},
	{"state UNDEFINED",
	 [](uint32_t v) { return node(v, node_attrs("1", "XT", "BATCH", "UNDEFINED")); }, 0, 0, 1},
	{"X2", [](uint32_t v) { return node(v, node_attrs("1", "X2")); }, 0, 0, 1},
	{"flags start afresh with every node",
	 [](uint32_t v) {
		 return node(v, node_attrs("1"), kProcAlloc) + node(v, node_attrs("2")) +
		        node(v, node_attrs("3", "XT", "BATCH", "DOWN"), kMemAlloc) +
		        node(v, node_attrs("4", "XT", "BATCH", "DOWN"));
	 },
	 1, 3, 4},
	{"no node", [](uint32_t) { return std::string(); }, 0, 0, 0},
};

TEST(Parse, NodeTally)
{
	// The counts must not depend on the layout of the version, on a full or brief inventory, or on
	// the piece size.
	for (const tally_case &c : kTallies)
		for (uint32_t v : {BV_1_0, BV_1_2, BV_3_1})
			for (bool full : {false, true})
				for (size_t piece : kPieces) {
					SCOPED_TRACE(std::string(c.what) + " at " + version_label(v) +
					             (full ? ", full, " : ", brief, ") + piece_label(piece));
					int rc = 1;
					inventory_ptr inv = parse_inventory(v, full, inventory(v, c.nodes(v)), piece, &rc);
					// Stops here on failure, as counts from a broken parse would only add
					// misleading messages.
					ASSERT_EQ(rc, 0);
					EXPECT_EQ(inv->nodes_avail, c.avail);
					EXPECT_EQ(inv->nodes_batch, c.batch);
					EXPECT_EQ(inv->nodes_total, c.total);
				}
}

} // namespace
