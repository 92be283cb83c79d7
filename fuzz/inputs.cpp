/*
 * Builds the corpus runner's made-up documents as named_input values. One set is a fixed list of
 * stress cases, put together by small helpers that wrap a payload in a complete XML response. The
 * other is derived from a document the caller passes in, first as truncated copies and then as
 * copies with changed bytes. The generator behind those changes is seeded from a hash of the
 * document's bytes, so equal documents give the same mutants whatever they are called.
 */
#include "fuzz/inputs.h"

#include <algorithm>
#include <cstdint>

namespace basil_fuzz {

namespace {

const char kDecl[] = "<?xml version=\"1.0\"?>\n";

std::string repeat(const std::string &unit, size_t times)
{
	std::string text;
	text.reserve(unit.size() * times);
	for (size_t i = 0; i < times; i++)
		text += unit;
	return text;
}

// An ALPS failure whose Message holds text.
std::string failure(const std::string &text, const std::string &cls = "PERMANENT")
{
	// Both arguments go in verbatim, without escaping, which is what lets callers pass character
	// references or raw bytes as the Message text.
	return std::string(kDecl) +
	       "<BasilResponse protocol=\"\">\n"
	       " <ResponseData status=\"FAILURE\" method=\"QUERY\" error_class=\"" + cls +
	       "\" error_source=\"BACKEND\">\n"
	       "  <Message severity=\"ERROR\">" + text + "</Message>\n"
	       " </ResponseData>\n</BasilResponse>\n";
}

// An INVENTORY response in the protocol 1.1 layout around nodes.
std::string inventory(const std::string &nodes)
{
	return std::string(kDecl) +
	       "<BasilResponse protocol=\"1.1\">\n"
	       " <ResponseData status=\"SUCCESS\" method=\"QUERY\">\n"
	       "  <Inventory>\n   <NodeArray>\n" + nodes +
	       "   </NodeArray>\n  </Inventory>\n </ResponseData>\n</BasilResponse>\n";
}

std::string node(unsigned id, const std::string &name, const std::string &extra = "")
{
	// extra lands directly after the last attribute, so it has to begin with its own blank.
	return "    <Node node_id=\"" + std::to_string(id) + "\" name=\"" + name +
	       "\" architecture=\"XT\" role=\"BATCH\" state=\"UP\" router_id=\"1\"" +
	       extra + "/>\n";
}

// Texts long enough to span several of the parser's 64 KiB reads.  A token
// (a start tag with its attributes, a name) is rescanned by Expat 2.5 on
// every read that ends inside it, so one that arrives in reads of a few
// bytes costs time quadratic in its length: tokens are kept at 4 KiB for
// the runs in short reads, and their 100 KiB versions, which cross the
// parser's read boundaries, run in long reads only.
constexpr size_t kLongText = 100 * 1024;
constexpr size_t kLongToken = 4 * 1024;

void add_long_tokens(std::vector<named_input> &in, size_t length, bool whole_only)
{
	const std::string a_lot(length, 'A');
	const std::string size = " of " + std::to_string(length / 1024) + " KiB";
	in.push_back({"protocol attribute" + size,
	              std::string(kDecl) + "<BasilResponse protocol=\"" + a_lot + "\"/>\n",
	              "fatal Version mismatch: expected 1.", whole_only});
	in.push_back({"error class" + size, failure("text", a_lot), "error -5", whole_only});
	// The expectation stops after four of the A's, so one line serves both token lengths.
	in.push_back({"element name" + size,
	              std::string(kDecl) + "<BasilResponse protocol=\"\"><" + a_lot +
	                      "/></BasilResponse>\n",
	              "fatal Unrecognized XML start tag 'AAAA", whole_only});
	in.push_back({"node name" + size, inventory(node(1, a_lot)), "", whole_only});
	in.push_back({"engine version" + size,
	              std::string(kDecl) +
	                      "<BasilResponse protocol=\"\"><ResponseData status=\"SUCCESS\""
	                      " method=\"QUERY\"><Engine name=\"ALPS\" version=\"" + a_lot +
	                      "\" basil_support=\"" + a_lot + "\"/></ResponseData>"
	                      "</BasilResponse>\n",
	              "", whole_only});
	std::string attrs;
	// Numbering the names keeps them distinct, as XML forbids repeating an attribute in a tag. The
	// last one added may take the text slightly past length.
	for (unsigned i = 0; attrs.size() < length; i++)
		attrs += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
	in.push_back({"many attributes" + size, inventory(node(1, "nid1", attrs)), "",
	              whole_only});
	// node() already writes router_id, so the tag carries it twice, with all the numbered
	// attributes in between.
	in.push_back({"repeated attribute after many" + size,
	              inventory(node(1, "nid1", attrs + " router_id=\"2\"")), "",
	              whole_only});
}

} // namespace

std::vector<named_input> generated_inputs()
{
	std::vector<named_input> in;
	add_long_tokens(in, kLongToken, false);
	add_long_tokens(in, kLongText, true);

	in.push_back({"long Message text", failure(std::string(kLongText, 'A')), "error -5"});
	// The unit is 20 bytes long, so 5120 copies fill the 100 KiB, yet each stands for only four
	// characters, "&AB<".
	in.push_back({"long Message of references",
	              failure(repeat("&amp;&#65;&#x42;&lt;", kLongText / 20)), "error -5"});
	// TRANSIENT lowers the result by 256, so the -5 of the cases above becomes -261 here.
	in.push_back({"long Message of line ends and blanks",
	              failure(repeat(" \n\t\r\n", kLongText / 5) + "end", "TRANSIENT"),
	              "error -261"});

	// About 80 KB of document would expand to 20000 * 20000 bytes, 400 MB, with a single level of
	// entity.
	in.push_back({"quadratic blowup",
	              std::string(kDecl) + "<!DOCTYPE Message [\n <!ENTITY a \"" +
	                      std::string(20000, 'x') + "\">\n]>\n<Message severity=\"E\">" +
	                      repeat("&a;", 20000) + "</Message>\n",
	              "parse-error"});
	in.push_back({"deeply nested Message",
	              std::string(kDecl) + repeat("<Message severity=\"x\">", 20000) +
	                      repeat("</Message>", 20000),
	              "fatal BUG: maximum tag depth reached"});
	// The first tag is already unknown, so the expected message is about its name and not about
	// depth.
	in.push_back({"deeply nested unknown elements",
	              std::string(kDecl) + repeat("<a>", 20000) + repeat("</a>", 20000),
	              "fatal Unrecognized XML start tag 'a'"});

	std::string nodes;
	for (unsigned i = 0; i < 500; i++)
		nodes += node(i, "nid" + std::to_string(i));
	in.push_back({"many nodes", inventory(nodes), ""});

	std::string bytes;
	// Zero is left out here and has its own case below.
	for (unsigned c = 1; c < 256; c++)
		bytes += static_cast<char>(c);
	in.push_back({"every byte in a Message", failure(repeat(bytes, 64)), ""});
	in.push_back({"every byte as a document", repeat(bytes, 64), ""});
	in.push_back({"NUL bytes", std::string(kDecl) + std::string(4096, '\0'),
	              "parse-error"});
	return in;
}

namespace {

uint64_t fnv(const std::string &text)
{
	uint64_t h = 1469598103934665603ull;
	// Reading the bytes as unsigned keeps the hash, and so the mutants, the same whether char is
	// signed or not.
	for (unsigned char c : text)
		h = (h ^ c) * 1099511628211ull;
	return h;
}

// A small deterministic generator (xorshift64*).
struct sequence {
	uint64_t state;
	// A state of zero would stay zero under the shifts and xors, so that seed is replaced by 1.
	explicit sequence(uint64_t seed) : state(seed ? seed : 1) {}
	uint64_t next()
	{
		state ^= state >> 12;
		state ^= state << 25;
		state ^= state >> 27;
		return state * 2685821657736338717ull;
	}
};

// Bytes that change what a document means more than most.
const char kTelling[] = "<>/\"'=&;#?! \n\x80\xff\x00";

constexpr size_t kBudget = 256 * 1024; // mutant bytes per document, roughly

} // namespace

std::vector<named_input> mutants(const std::string &name, const std::string &doc)
{
	std::vector<named_input> out;
	// An empty document would make the division below, and the later remainder by the text's size,
	// divide by zero.
	if (doc.empty())
		return out;
	// A 1 KiB document gets 256, a 100-byte one is held to 512, and one of 100 KiB is raised from
	// 2 to 32, beyond the budget.
	const size_t count = std::clamp<size_t>(kBudget / doc.size(), 32, 512);

	const size_t cuts = std::min(count, doc.size());
	for (size_t i = 0; i < cuts; i++) {
		// With 1000 bytes there are 262 cuts, at 0, 3, 7 and so on up to 996; the full length is
		// never reached.
		const size_t len = cuts == doc.size() ? i : i * doc.size() / cuts;
		out.push_back({name + " cut at " + std::to_string(len), doc.substr(0, len), ""});
	}

	sequence rnd(fnv(doc));
	for (size_t i = 0; i < count; i++) {
		std::string text = doc;
		const unsigned changes = 1 + static_cast<unsigned>(rnd.next() % 3);
		std::string what;
		for (unsigned c = 0; c < changes; c++) {
			const size_t at = rnd.next() % text.size();
			const uint64_t r = rnd.next();
			// The low bit chooses between replacing the byte and flipping one of its bits, and the
			// remaining bits choose which. The size less one drops the literal's own terminator
			// but keeps the explicit zero byte. A replacement can equal the byte already there, so
			// a copy may come out unchanged.
			if (r & 1)
				text[at] = kTelling[(r >> 1) % (sizeof kTelling - 1)];
			else
				text[at] = static_cast<char>(text[at] ^ (1 << ((r >> 1) % 8)));
			what += (c ? "," : "") + std::to_string(at);
		}
		out.push_back({name + " changed at " + what, std::move(text), ""});
	}
	return out;
}

} // namespace basil_fuzz
