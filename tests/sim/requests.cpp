// basil-sim run as a process: reading requests: faulty ones get failure
// responses, sound ones read alike in any pieces.
#include "sim/sim_test.h"

namespace sim_test {
namespace {

// Requests, faulty and sound, are sent to basil-sim several times, with only the size of the
// pieces it reads changing between runs. The first run gives the reference reply and the later
// ones must match it byte for byte. Faulty requests must also produce a well-formed failure
// response with the expected source, class and message, while sound ones must not produce a
// failure.
TEST_F(SimTest, FaultyRequestGetsAFailureResponseInAnyPieces)
{
	struct Row {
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
		// 65536 comes first because every request here is shorter than that, so its reply can
		// serve as the reference. The small sizes then cut tags, attribute values and the two-byte
		// character at different places.
		for (const char *chunk : {"65536", "1", "2", "3", "5"}) {
			SCOPED_TRACE(chunk);
			Outcome r = sim(row.request, {std::string("BASIL_SIM_READ_CHUNK=") + chunk});
			// A refused request is still an answered one: the fault is told in the response, and
			// the exit status stays 0.
			EXPECT_EQ(r.status, 0) << r.err;
			auto f = failure_of(r.out);
			// Empty when the reply can't be parsed or doesn't report a failure, so this must stop
			// the test before f is used.
			ASSERT_TRUE(f) << r.out;
			EXPECT_EQ(f->source, row.source);
			EXPECT_EQ(f->cls, "PERMANENT");
			EXPECT_NE(f->message.find(row.message), std::string::npos) << f->message;
			// Elem::at returns a "<missing ...>" text for an absent attribute, so an empty
			// expected protocol demands that the attribute is present with an empty value.
			EXPECT_EQ(must_parse(r.out).at("protocol"), row.protocol);
			if (whole.empty())
				whole = r.out;
			EXPECT_EQ(r.out, whole);
		}
	}
}

TEST_F(SimTest, SoundRequestsReadAlikeInAnyPieces)
{
	// The requests depend on this machine: reservation 7 exists for CONFIRM and RELEASE, and nodes
	// 22-23 carry the "bigmem" label and the 24 processors that the RESERVE asks for.
	std::string m = machine(small_machine);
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
		// Without BASIL_SIM_READ_CHUNK the simulator reads in its default way, which sets the
		// reference.
		Outcome whole = sim(req, {m});
		ASSERT_EQ(whole.status, 0) << whole.err;
		EXPECT_FALSE(failure_of(whole.out)) << whole.out;
		for (const char *chunk : {"1", "2", "3", "5"}) {
			// Pieces of up to 3 bytes must cut the five characters of "&amp;" and of "22-23", so
			// an entity and element text both have to be put together again across reads. Each run
			// is a new process given the same description.
			Outcome r = sim(req, {m, std::string("BASIL_SIM_READ_CHUNK=") + chunk});
			EXPECT_EQ(r.out, whole.out) << "chunk " << chunk;
		}
	}
}

} // namespace
} // namespace sim_test
