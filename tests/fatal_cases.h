// The fatal rows of the parser and handler tests, shared by the tests that
// see them end the process (the default mode) and those that see them end
// the call (the returning mode): response documents and the message each
// one must be rejected with.
#ifndef BASIL_TESTS_FATAL_CASES_H
#define BASIL_TESTS_FATAL_CASES_H

#include "parse_feed.h"

#include <string>
#include <vector>

namespace basil_test {

// ---------------------------------------------------------------------------
// Document pieces

inline const std::string kEngine31 = response(
	"  <Engine name=\"ALPS\" version=\"5.2.3\" basil_support=\"1.0,1.1,1.2,3.1\"/>\n");

// depth Message elements, nested, the innermost holding text.
inline std::string nested_messages(int depth, const std::string &text)
{
	// The start and end tags are collected in two strings, so one pass builds both sides. Depth 2
	// around x gives the start tags m0 and m1, then x, then two end tags; depth 0 returns the text
	// unchanged.
	std::string open, close;
	for (int i = 0; i < depth; i++) {
		// Message is itself rejected when it lacks a severity attribute, so each level must carry
		// one. The level number goes into the value, which tells the nested elements apart when a
		// document is printed.
		open += "<Message severity=\"m" + std::to_string(i) + "\">";
		close += "</Message>";
	}
	// In a response, BasilResponse is at depth 0 and ResponseData at 1, so ten messages take
	// depths 2 to 11. An Engine inside them is at 12 and fails as misplaced, while an eleventh
	// Message at 12 has no place of its own to miss and meets the depth limit instead.
	return open + text + close;
}

// A complete MemoryArray, closed at both levels, unlike kMemory below, which is left open. Page
// size and page count are above 0 because a zero in either is a fault with a row of its own.
inline const std::string kMemoryAt = "<MemoryArray><Memory type=\"@\" page_size_kb=\"4\" "
                                     "page_count=\"1\"/></MemoryArray>";

// Builds a Reservation without the mode attributes that 3.1 demands. The caller passes them in
// attrs, and an empty attrs gives the document that is rejected for want of gpc_mode. Both
// arguments are pasted in unescaped, so they must already be well-formed XML.
inline std::string rsvn31(const std::string &attrs, const std::string &content = "")
{
	// The blank after batch_id belongs to the syntax: it separates that attribute from the first
	// one in attrs. With empty attrs it is only white space before the closing bracket, which XML
	// allows.
	return "<Reservation reservation_id=\"1\" user_name=\"u\" account_name=\"a\" "
	       "time_stamp=\"1\" batch_id=\"b\" " + attrs + ">" + content + "</Reservation>";
}

// Builds a whole RESERVE response. The id and the node ids are text, not numbers, so that rows can
// pass values such as seven, nid4 or 4294967296 that the parser must refuse.
inline std::string reserved(const char *id, std::vector<const char *> nodes, const char *protocol = "1.1")
{
	// The std::string at the front makes the rest a string concatenation, since a literal and a
	// const char pointer cannot be added. The start tag stays open here because its ending depends
	// on whether there are nodes.
	std::string body = std::string("  <Reserved reservation_id=\"") + id + "\"";
	// With no nodes the element closes itself and no ReservedNodeArray appears. This matters for
	// 1.1 exchanges, where that array is an unrecognized tag and would hide the fault in the id
	// that the row is about.
	if (nodes.empty())
		return response(body + "/>\n", "RESERVE", protocol);
	body += "><ReservedNodeArray>";
	// The nodes keep the order of the list. With 3 and nid4 the first is a good number and the
	// second is not, so the row shows that elements after the first are checked too.
	for (const char *n : nodes)
		body += std::string("<ReservedNode node_id=\"") + n + "\"/>";
	return response(body + "</ReservedNodeArray></Reserved>\n", "RESERVE", protocol);
}

// Wraps a lone Confirmed in a response whose method is CONFIRM. That method has to agree with the
// one the exchange asked for, or the document fails as a method mismatch before Confirmed is
// looked at. The attributes are pasted in as given.
inline std::string confirmed(const char *attrs, const char *protocol = "1.1")
{
	return response(std::string("<Confirmed ") + attrs + "/>", "CONFIRM", protocol);
}

// The counterpart of confirmed() for RELEASE. It can only write a Released element, so the row
// that puts Confirmed into a RELEASE response calls response() directly.
inline std::string released(const char *attrs, const char *protocol = "1.1")
{
	return response(std::string("<Released ") + attrs + "/>", "RELEASE", protocol);
}

// ---------------------------------------------------------------------------
// Structural faults of the parser core: start and end tags, the envelope

struct fatal_case {
	const char *what;
	// Version and method describe the exchange that the parser is told it is answering, not what
	// the document claims. Several rows make the two disagree on purpose, such as a 1.0 exchange
	// given a document of protocol 1.1.
	uint32_t version;
	uint32_t method;
	// The whole input as the parser gets it. It need not have the usual envelope: some rows start
	// at a bare Message or at an unknown root element.
	std::string doc;
	// The text also fixes the order of checks where a document has more than one fault: a
	// ResponseData with neither method nor status must be reported for status.
	std::string message;
};

// Faultless by itself, so that when a row puts it twice into one Inventory, the repetition is the
// only thing left to reject.
inline const std::string kNodeArray31 = "<NodeArray>" + node(BV_3_1, node_attrs("1")) + "</NodeArray>";

// The table is built on the first call and reads kEngine31 and kNodeArray31, so it must not be
// called from a static initializer that may run before those strings exist.
inline const std::vector<fatal_case> &parser_fatals()
{
	// Depths in the messages count from 0 at the root. In an inventory, Node is at 4, so a
	// ProcessorArray directly inside it is at 5; at 1.1 SegmentArray and Segment come between,
	// which makes 7 the depth required. A 3.1 exchange expects protocol 1.1 in its answer, so most
	// 3.1 rows leave the protocol of response() at its default.
	static const std::vector<fatal_case> rows = {
		{"1.0 exchange answered with protocol 1.1", BV_1_0, BM_engine, kEngine31,
		 "Version mismatch: expected 1.0, but got 1.1"},
		{"3.1 exchange answered with protocol 3.1", BV_3_1, BM_engine,
		 response("", "QUERY", "3.1"), "Version mismatch: expected 1.1, but got 3.1"},
		{"success for another method", BV_1_1, BM_inventory, response("", "RESERVE"),
		 "method mismatch in=QUERY, out=RESERVE"},
		{"Engine in an INVENTORY response", BV_1_1, BM_inventory, kEngine31,
		 "Unexpected 'Engine' start tag within 4 response, expected 5"},
		{"Inventory in a RESERVE response", BV_3_1, BM_reserve,
		 response("<Inventory mpp_host=\"h\" timestamp=\"1\"/>", "RESERVE"),
		 "Unexpected 'Inventory' start tag within 5 response, expected 1"},
		{"SegmentArray at 1.0", BV_1_0, BM_inventory,
		 inventory(BV_1_0, "<Node node_id=\"1\" name=\"n\" architecture=\"XT\" role=\"BATCH\" "
		                   "state=\"UP\"><SegmentArray/></Node>"),
		 "Unrecognized XML start tag 'SegmentArray'"},
		{"ReservedNodeArray at 1.1", BV_1_1, BM_reserve,
		 response("<Reserved reservation_id=\"1\"><ReservedNodeArray/></Reserved>", "RESERVE"),
		 "Unrecognized XML start tag 'ReservedNodeArray'"},
		{"unknown root element", BV_3_1, BM_engine, "<basilresponse/>",
		 "Unrecognized XML start tag 'basilresponse'"},
		{"second NodeArray", BV_3_1, BM_inventory,
		 response("<Inventory mpp_host=\"h\" timestamp=\"1\">" + kNodeArray31 + kNodeArray31 +
		          "</Inventory>"),
		 "Multiple occurrences of NodeArray in document"},
		{"second ResponseData", BV_1_0, BM_engine,
		 "<BasilResponse protocol=\"1.0\"><ResponseData status=\"SUCCESS\" method=\"QUERY\"/>"
		 "<ResponseData status=\"SUCCESS\" method=\"QUERY\"/></BasilResponse>",
		 "Multiple occurrences of ResponseData in document"},
		{"NodeArray directly inside ResponseData", BV_3_1, BM_inventory,
		 response("<NodeArray/>"), "Tag 'NodeArray' appeared at depth 2 instead of 3"},
		{"BasilResponse inside a Message", BV_1_0, BM_engine,
		 "<Message severity=\"x\"><BasilResponse protocol=\"1.0\"/></Message>",
		 "Tag 'BasilResponse' appeared at depth 1 instead of 0"},
		{"Processor at the depth of protocol 1.0 under 1.1", BV_1_1, BM_inventory,
		 inventory(BV_1_1, "<Node node_id=\"1\" name=\"n\" architecture=\"XT\" role=\"BATCH\" "
		                   "state=\"UP\"><ProcessorArray/></Node>"),
		 "Tag 'ProcessorArray' appeared at depth 5 instead of 7"},
		{"eleven nested messages", BV_3_1, BM_engine, response(nested_messages(11, "x")),
		 "BUG: maximum tag depth reached"},
		{"Engine below ten messages fails the depth check first", BV_3_1, BM_engine,
		 response(nested_messages(10, "<Engine name=\"ALPS\" version=\"1\" basil_support=\"\"/>")),
		 "Tag 'Engine' appeared at depth 12 instead of 2"},
		{"Confirmed with an attribute at 1.0", BV_1_0, BM_confirm,
		 response("<Confirmed reservation_id=\"42\"/>", "CONFIRM", "1.0"),
		 "Unexpected attribute 'reservation_id' in Confirmed"},
		{"Inventory with an attribute at 1.1", BV_1_1, BM_inventory,
		 response("<Inventory mpp_host=\"h\"/>"), "Unexpected attribute 'mpp_host' in Inventory"},
		{"array with an attribute", BV_3_1, BM_inventory,
		 response("<Inventory mpp_host=\"h\" timestamp=\"1\"><NodeArray count=\"2\"/></Inventory>"),
		 "Unexpected attribute 'count' in NodeArray"},
		{"Message without attributes", BV_1_0, BM_engine, "<Message>x</Message>",
		 "Tag Message without expected attributes"},
		{"Message without severity", BV_1_0, BM_engine, "<Message level=\"x\"/>",
		 "unspecified 'severity' attribute"},
		{"BasilResponse without attributes", BV_1_0, BM_engine, "<BasilResponse/>",
		 "Tag BasilResponse without expected attributes"},
		{"BasilResponse without protocol", BV_1_0, BM_engine, "<BasilResponse version=\"1\"/>",
		 "unspecified 'protocol' attribute"},
		{"ResponseData with neither method nor status", BV_1_0, BM_engine,
		 "<BasilResponse protocol=\"1.0\"><ResponseData x=\"1\"/></BasilResponse>",
		 "unspecified 'status' attribute"},
		{"failure without source and class", BV_1_0, BM_engine,
		 "<BasilResponse protocol=\"1.0\"><ResponseData method=\"QUERY\" status=\"FAILURE\"/>"
		 "</BasilResponse>",
		 "unspecified 'error_class' attribute"},
		{"Engine with neither name nor version", BV_1_0, BM_engine,
		 response("<Engine x=\"1\"/>", "QUERY", "1.0"), "unspecified 'version' attribute"},
		{"Engine of another name", BV_1_0, BM_engine,
		 response("<Engine name=\"SLURM\" version=\"1\"/>", "QUERY", "1.0"),
		 "unknown engine name 'SLURM'"},
		{"3.1 Engine without basil_support", BV_3_1, BM_engine,
		 response("<Engine name=\"ALPS\" version=\"5\"/>"),
		 "unspecified 'basil_support' attribute"},
		{"3.1 Engine of another name and no basil_support", BV_3_1, BM_engine,
		 response("<Engine name=\"x\" version=\"5\"/>"), "unknown engine name 'x'"},
	};
	// The rows live as long as the program, so callers can keep the reference, and const stops one
	// test from changing what another reads.
	return rows;
}

// ---------------------------------------------------------------------------
// Faults of the inventory handlers, in brief and full inventories

enum modes { BRIEF = 1, FULL = 2, BOTH = 3 };

// Has no method, unlike fatal_case, since these rows are all inventories. It records instead which
// kind of inventory must fail, because a full one converts values that a brief one passes over.
struct handler_fatal {
	const char *what;
	// The version of the exchange. A row may still borrow an element from another version to leave
	// something out: the 3.1 Node without router_id is made by asking node() for a 1.0 node.
	uint32_t version;
	std::string doc;
	std::string message;
	// A bit mask of modes: BOTH is 3, that is BRIEF | FULL, so a test can pick its rows with a
	// bitwise and. The table uses only BOTH and FULL; no row is fatal in brief inventories alone.
	int fatal_in;  // inventories in which the message ends the process
};

// Leaves SegmentArray and Segment open, so it must be paired with kSegEnd after the content.
// Ordinal 0 is a value the parser accepts, which keeps the segment from causing the fault.
inline const std::string kSeg0 = "<SegmentArray><Segment ordinal=\"0\">";
inline const std::string kSegEnd = "</Segment></SegmentArray>";

// Pads an element down to the depth its tag requires when its usual parents are absent. Node is at
// depth 4, so two messages take 5 and 6 and a ProcessorArray lands on 7. For a bare
// ProcessorAllocation, four messages take 5 to 8 and it lands on 9. Without the padding the depth
// check would reject the document before the handler could miss the parent.
inline std::string msgs(int n, const std::string &inner)
{
	std::string open, close;
	for (int i = 0; i < n; i++) {
		// The severity is needed for the padding to be accepted, and its value plays no part in
		// the expected messages.
		open += "<Message severity=\"pad\">";
		close += "</Message>";
	}
	return open + inner + close;
}

// Writes all the attributes that a 3.1 Node must have, router_id and state included, so a row
// built on it fails for its content and not for the node around it.
inline std::string node31(const std::string &content, const char *id = "1")
{
	return "<Node node_id=\"" + std::string(id) + "\" router_id=\"0\" name=\"n\" "
	       "architecture=\"XT\" role=\"BATCH\" state=\"UP\">" + content + "</Node>";
}

// A Processor whose own values all convert, so that faults come from what is put inside it or from
// where it is placed. It is written with separate start and end tags even when empty.
inline std::string proc(const std::string &content = "")
{
	return "<Processor ordinal=\"0\" architecture=\"x86_64\" clock_mhz=\"1\">" + content +
	       "</Processor>";
}

// Valid in itself; rows use it for a wrong place or a repetition. Being a plain pointer, it needs
// a std::string on one side to be joined to another such constant, as the row with two allocations
// does.
inline const char *const kProcAlloc = "<ProcessorAllocation reservation_id=\"7\"/>";
// Both attributes are good numbers, so a row that puts this into a Processor or a bare Node can
// only fail for the missing memory or segment.
inline const char *const kMemAlloc = "<MemoryAllocation reservation_id=\"7\" page_count=\"1\"/>";
// A start tag only: whoever uses it must add the end tag of Memory, after any allocation placed
// inside. Forgetting it would make the document malformed XML and give a different error.
inline const char *const kMemory = "<Memory type=\"OS\" page_size_kb=\"4\" page_count=\"1\">";

// The attributes are left entirely to the caller, so that a row can drop one, as with time_stamp,
// or spoil a single value and keep the others good.
inline std::string application(const char *attrs, const std::string &content = "")
{
	return std::string("<Application ") + attrs + ">" + content + "</Application>";
}
// The full set with values that convert, for rows whose fault lies in the place of the Application
// or in a Command below it.
inline const char *const kAppAttrs =
	"application_id=\"1\" user_id=\"2\" group_id=\"3\" time_stamp=\"4\"";

// Places an Application where it belongs, in a Reservation with both modes set and no nodes in the
// inventory. The reservation must be faultless because its attributes are handled before the
// Application is reached.
inline std::string with_app(const std::string &app)
{
	return inventory(BV_3_1, "", rsvn31("reservation_mode=\"SHARED\" gpc_mode=\"NONE\"",
	                                    "<ApplicationArray>" + app + "</ApplicationArray>"));
}

// Goes one level further than with_app(): the Application gets the good kAppAttrs, so the first
// fault met is in the Command attributes passed in.
inline std::string with_command(const char *attrs)
{
	return with_app(application(kAppAttrs, std::string("<CommandArray><Command ") + attrs +
	                                           "/></CommandArray>"));
}
// A complete and convertible set, for the rows in which a Command has no reservation or no
// application above it. Rows about a single bad value spell out their own list instead.
inline const char *const kCmdAttrs =
	"width=\"1\" depth=\"2\" nppn=\"3\" memory=\"4\" architecture=\"XT\" cmd=\"c\"";

// Puts the content at depth 7, inside Segment 0 of Node 1, where the processor, memory and label
// arrays belong at 3.1. No padding is needed, since the real parents are there.
inline std::string in_seg31(const std::string &content)
{
	return inventory(BV_3_1, node31(kSeg0 + content + kSegEnd));
}

// Each row is fatal in the inventories its last field names. For the FULL rows a brief inventory
// does not end with that message, so moving a conversion or a parent check between the two kinds
// of handling changes the field as well.
inline const std::vector<handler_fatal> &handler_fatals()
{
	// Range rows sit just past a limit: 4294967296 is 2 to the power 32, one more than 32 bits
	// hold, and segment ordinal 256 is one more than 8 bits hold. The wrong-parent rows with
	// allocations need no msgs(), since Processor and Memory are both at depth 8 and a child of
	// either is at 9.
	static const std::vector<handler_fatal> rows = {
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
		// Attribute names are checked on every element, not only on the
		// first of a kind: a name right for a sibling or for another
		// element at the same place is not taken for the name asked for.
		{"misspelled attribute after a sibling that spells it", BV_3_1,
		 in_seg31("<ProcessorArray>" + proc() +
		          "<Processor ordinal=\"1\" architecture=\"x86_64\" clock=\"1\"/>"
		          "</ProcessorArray>"),
		 "unspecified 'clock_mhz' attribute", BOTH},
		{"attribute that the enclosing element asks for at that place", BV_3_1,
		 in_seg31("<ProcessorArray>" + proc("<ProcessorAllocation ordinal=\"7\"/>") +
		          "</ProcessorArray>"),
		 "unspecified 'reservation_id' attribute", BOTH},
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
	// A new row with an element outside its usual parent must still put it at the depth its tag
	// requires, or the depth message replaces the handler's.
	return rows;
}

// ---------------------------------------------------------------------------
// Faults of the reservation responses, to a request for reservation 42 with
// pagg_id 9

struct rsvn_fatal {
	// The version decides which attributes are allowed: reservation_id in Confirmed is read at 3.1
	// but is unexpected at 1.1, and in Released it is still unexpected at 1.2.
	uint32_t version, method;
	std::string doc;
	// The wording differs by element for the same attribute: a bad reservation_id is reported
	// under that name in Reserved, but as rsvn_id in Confirmed and Released.
	std::string message;
};

// The ids 42 and 9 are those of the request, so the tests must send exactly these; with others,
// the rows that get past the reservation id to reach pagg_id would stop at a mismatch.
inline const std::vector<rsvn_fatal> &reservation_fatals()
{
	// The confirm rows fix the order of checks: 43 with a bad pagg_id is reported for the
	// reservation id, and 42 with the same pagg_id for the pagg_id. The value 0x100000009 is 2 to
	// the power 32 plus 9. Cut to 32 bits it would become 9 and match the request, so the
	// comparison has to see the wide value.
	static const std::vector<rsvn_fatal> rows = {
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
	// Rows are independent of each other: each holds a complete document and its own expected
	// message, so their order carries no meaning.
	return rows;
}

} // namespace basil_test

#endif
