// Helpers of the parser and handler tests: running parse_basil on a
// document delivered whole or in pieces, and building response documents.
#ifndef BASIL_TESTS_PARSE_FEED_H
#define BASIL_TESTS_PARSE_FEED_H

#include "basil.h"
#include "parser/response_parser.h"
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace basil_test {

// How a document reaches the parser: 0 whole (in reads of at most 64 KiB),
// otherwise in pieces of that many bytes.
constexpr size_t kPieces[] = {0, 1, 2, 3, 5};

inline std::string piece_label(size_t piece)
{
	return piece ? "pieces of " + std::to_string(piece) : "whole";
}

// The push parser fed doc in pieces of `piece` bytes, as a client's output
// may arrive; the result is finish()'s, parse_basil's own.
inline int feed_pieces(basil_exchange *bp, const std::string &doc, size_t piece)
{
	basil::response_parser parser;
	parser.begin(bp);
	for (size_t at = 0; at < doc.size(); at += piece)
		if (!parser.feed(doc.data() + at, std::min(piece, doc.size() - at)))
			break;
	return parser.finish();
}

// parse_basil on doc as it arrives in pieces of `piece` bytes; a whole
// document (piece 0) goes through parse_basil's read of a descriptor, in
// reads of at most 64 KiB.  These travel over a SOCK_SEQPACKET socket pair,
// whose reads keep the boundaries of the writes, so Expat is handed exactly
// these pieces (a pipe would let reads coalesce them).  A writer thread
// sends while parse_basil reads, and stops quietly if parse_basil closes its
// end early.  It sends from its own copy of the document, which outlives a
// fatal exit of the parse.
inline int parse_pieces(basil_exchange *bp, const std::string &doc, size_t piece)
{
	const size_t max_piece = 65536;
	if (piece != 0 && piece <= max_piece)
		return feed_pieces(bp, doc, piece);
	piece = max_piece;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
		throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
	std::thread writer([fd = sv[1], doc, piece] {
		for (size_t at = 0; at < doc.size(); at += piece) {
			const size_t n = std::min(piece, doc.size() - at);
			if (send(fd, doc.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
				break;
		}
		close(fd);
	});
	const int rc = parse_basil(bp, sv[0]);
	writer.join();
	return rc;
}

inline std::string read_fixture(const std::string &name)
{
	return read_file(std::string(BASIL_FIXTURES) + "/" + name);
}

// s with the first occurrence of from replaced by to; throws when absent,
// so that a table row cannot silently test the unchanged document.
inline std::string sub(std::string s, const std::string &from, const std::string &to)
{
	const size_t at = s.find(from);
	if (at == std::string::npos)
		throw std::invalid_argument("'" + from + "' not in document");
	return s.replace(at, from.size(), to);
}

// A response document around body, answering a request of that method
// attribute at that protocol attribute.
inline std::string response(const std::string &body, const char *method = "QUERY",
                            const char *protocol = "1.1")
{
	return std::string("<?xml version=\"1.0\"?>\n<BasilResponse protocol=\"") +
	       protocol + "\">\n <ResponseData status=\"SUCCESS\" method=\"" + method +
	       "\">\n" + body + " </ResponseData>\n</BasilResponse>\n";
}

// An INVENTORY response of that version holding the node and reservation
// elements given (each inside its array element, when not empty).
inline std::string inventory(uint32_t version, const std::string &nodes,
                             const std::string &rsvns = "")
{
	std::string body = version == BV_3_1
		? "  <Inventory mpp_host=\"host\" timestamp=\"1700000000\">\n"
		: "  <Inventory>\n";
	if (!nodes.empty())
		body += "   <NodeArray>\n" + nodes + "   </NodeArray>\n";
	if (!rsvns.empty())
		body += "   <ReservationArray>\n" + rsvns + "   </ReservationArray>\n";
	body += "  </Inventory>\n";
	return response(body, "QUERY", version == BV_1_0 ? "1.0" : "1.1");
}

// A Node of that version: attrs are its attributes but router_id, which a
// 3.1 Node gets first; content goes into a Segment of ordinal 0 from
// protocol 1.1 on, directly into the Node under 1.0.
inline std::string node(uint32_t version, const std::string &attrs,
                        const std::string &content = "")
{
	std::string text = "    <Node ";
	if (version == BV_3_1)
		text += "router_id=\"0\" ";
	text += attrs + ">\n";
	if (!content.empty())
		text += version == BV_1_0
			? content
			: "<SegmentArray><Segment ordinal=\"0\">" + content +
			  "</Segment></SegmentArray>\n";
	return text + "    </Node>\n";
}

// Attributes of a Node that counts as available.
inline std::string node_attrs(const std::string &id, const char *arch = "XT",
                              const char *role = "BATCH", const char *state = "UP")
{
	return "node_id=\"" + id + "\" name=\"nid" + id + "\" architecture=\"" + arch +
	       "\" role=\"" + role + "\" state=\"" + state + "\"";
}

// A new inventory filled from doc; rc receives parse_basil's result.
inline inventory_ptr parse_inventory(uint32_t version, bool full,
                                     const std::string &doc, size_t piece,
                                     int *rc = nullptr)
{
	inventory_ptr inv(new_inventory(full));
	basil_exchange x{};
	x.version = version;
	x.method = BM_inventory;
	x.mdata.inv = inv.get();
	const int result = parse_pieces(&x, doc, piece);
	if (rc)
		*rc = result;
	return inv;
}

} // namespace basil_test

#endif
