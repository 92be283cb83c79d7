// The request writer's fuzz target.  The input is read as a RESERVE,
// CONFIRM or RELEASE request (reader below): its texts are raw bytes, its
// counts, labels and memory parameters come from the input, and it is
// built with the public builders, whose refusals are checked on the way.
// The request document is then written as basil_request writes it and
// parsed back with Expat.  Either a text is not UTF-8 or holds a character
// XML 1.0 does not allow, and then basil_request refuses the request before
// it starts a client, naming the first such text; or every field comes back
// equal to what was given.  Either way the document is well-formed, with
// U+FFFD in place of what could not be sent.  A disagreement prints both
// sides and aborts, which the fuzzer records as a crash.
#include "basil.h"
#include "exchange/request.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// --- the input ---------------------------------------------------------------

// Reads the input front to back; past its end every value is 0.
struct reader {
	const uint8_t *p;
	size_t n;

	uint8_t byte()
	{
		if (!n)
			return 0;
		--n;
		return *p++;
	}
	uint64_t number(int bytes)
	{
		uint64_t v = 0;
		for (int i = 0; i < bytes; ++i)
			v = v << 8 | byte();
		return v;
	}
	// A text of up to max + 1 bytes (one past a field's room), without the
	// zero bytes a C text cannot hold.
	std::string text(size_t max)
	{
		const size_t len = byte() % (max + 2);
		std::string out;
		for (size_t i = 0; i < len && n; ++i)
			if (const uint8_t b = byte())
				out += char(b);
		return out;
	}
};

[[noreturn]] void fault(const std::string &what)
{
	fprintf(stderr, "request writer: %s\n", what.c_str());
	abort();
}

// --- what a text becomes in the request ------------------------------------

// Well-formed UTF-8 sequences by their first byte: the range of the first
// byte, of the second, and the length (the rest are 80..BF).
struct utf8_row {
	uint8_t lo, hi, second_lo, second_hi, len;
};
constexpr utf8_row kUtf8[] = {
	{0x00, 0x7f, 0, 0, 1},       {0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3},
	{0xe1, 0xec, 0x80, 0xbf, 3}, {0xed, 0xed, 0x80, 0x9f, 3}, {0xee, 0xef, 0x80, 0xbf, 3},
	{0xf0, 0xf0, 0x90, 0xbf, 4}, {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4},
};

// The length of the well-formed sequence at s[i], or 0.
size_t sequence(const std::string &s, size_t i)
{
	const auto at = [&](size_t k) { return uint8_t(s[k]); };
	for (const utf8_row &r : kUtf8) {
		if (at(i) < r.lo || at(i) > r.hi)
			continue;
		if (i + r.len > s.size())
			return 0;
		if (r.len > 1 && (at(i + 1) < r.second_lo || at(i + 1) > r.second_hi))
			return 0;
		for (size_t k = 2; k < r.len; ++k)
			if ((at(i + k) & 0xc0) != 0x80)
				return 0;
		return r.len;
	}
	return 0;
}

uint32_t code_point(const std::string &s, size_t i, size_t len)
{
	static const uint8_t lead_mask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
	uint32_t cp = uint8_t(s[i]) & lead_mask[len];
	for (size_t k = 1; k < len; ++k)
		cp = cp << 6 | (uint8_t(s[i + k]) & 0x3f);
	return cp;
}

bool allowed(uint32_t cp)
{
	if (cp < 0x20)
		return cp == '\t' || cp == '\n' || cp == '\r';
	return cp != 0xfffe && cp != 0xffff;
}

struct sent_text {
	std::string value;   // what the request carries
	std::string problem; // why it could not be sent as it stands; "" if it could
};

// The text as the request carries it: every byte that starts no UTF-8
// sequence, and every character XML does not allow, as U+FFFD.
sent_text as_sent(const std::string &s)
{
	sent_text out;
	char buf[96];
	for (size_t i = 0; i < s.size();) {
		const size_t len = sequence(s, i);
		if (len && allowed(code_point(s, i, len))) {
			out.value.append(s, i, len);
			i += len;
			continue;
		}
		if (out.problem.empty() && !len)
			snprintf(buf, sizeof buf, " is not valid UTF-8 (byte 0x%02x at offset %zu)",
			         uint8_t(s[i]), i);
		else if (out.problem.empty())
			snprintf(buf, sizeof buf, " holds U+%04X at offset %zu, which XML does not allow",
			         code_point(s, i, len), i);
		if (out.problem.empty())
			out.problem = buf;
		out.value += "\xef\xbf\xbd";
		i += len ? len : 1;
	}
	return out;
}

// --- the request and the document it must give ------------------------------

// The document's elements as "<Name a=v ...>" lines, and a NodeParam's
// text as a "text:" line: what the writer must produce and what Expat reads.
struct expected_doc {
	std::string lines;
	std::string first_problem; // "FIELD why" of the first text that cannot be sent
	void start(const std::string &name) { lines += "<" + name; }
	void attr(const std::string &name, const std::string &value)
	{
		lines += " " + name + "=" + std::to_string(value.size()) + ":" + value;
	}
	void text_attr(const std::string &name, const std::string &value, const std::string &field)
	{
		const sent_text t = as_sent(value);
		attr(name, t.value);
		note(field, t);
	}
	void note(const std::string &field, const sent_text &t)
	{
		if (first_problem.empty() && !t.problem.empty())
			first_problem = field + t.problem;
	}
	void end() { lines += ">\n"; }
};

struct request {
	uint32_t version = BV_3_1, method = BM_reserve;
	basil_reservation *rsvn = nullptr;
	expected_doc want;
	~request() { free_reservation(rsvn); }
};

std::string field_text(const char *field, size_t size)
{
	return std::string(field, strnlen(field, size));
}

// Owner texts of up to one past their field: a longer one is refused and
// changes nothing.
void read_owner(reader &in, request &rq)
{
	const std::string user = in.text(32), batch = in.text(64), account = in.text(32);
	const bool fits = user.size() <= 32 && batch.size() <= 64 && account.size() <= 32;
	errno = 0;
	const int rc = basil_rsvn_set_owner(rq.rsvn, user.c_str(), batch.c_str(), account.c_str());
	if (fits ? rc != 0 : rc != -1 || errno != EINVAL)
		fault("basil_rsvn_set_owner gave " + std::to_string(rc) + " for texts of " +
		      std::to_string(user.size()) + ", " + std::to_string(batch.size()) + ", " +
		      std::to_string(account.size()) + " bytes");
	if (!fits && (rq.rsvn->user_name[0] || rq.rsvn->batch_id[0] || rq.rsvn->account_name[0]))
		fault("a refused owner changed the request");
}

void read_memory(reader &in, basil_rsvn_param *p, expected_doc &want)
{
	const unsigned count = in.byte() % 4;
	expected_doc memory;
	for (unsigned i = 0; i < count; ++i) {
		const uint32_t type = in.byte() % (BMT_MAX + 1);
		const uint32_t size_mb = uint32_t(in.number(4));
		errno = 0;
		basil_memory_param *m = new_memory_param(type, size_mb);
		if (type >= BMT_MAX) {
			if (m || errno != EINVAL)
				fault("new_memory_param took type " + std::to_string(type));
			continue;
		}
		if (basil_rsvn_param_add_memory(p, m) != 0)
			fault("a memory parameter could not be added");
		memory.start("MemoryParam");
		memory.attr("type", memory_type_names[type]);
		memory.attr("size_mb", std::to_string(size_mb ? size_mb : 1));
		memory.end();
	}
	if (!memory.lines.empty()) {
		want.start("MemoryParamArray"), want.end();
		want.lines += memory.lines;
	}
}

void read_labels(reader &in, basil_rsvn_param *p, int index, expected_doc &want)
{
	const unsigned count = in.byte() % 4;
	int added = 0;
	expected_doc labels;
	for (unsigned i = 0; i < count; ++i) {
		const std::string name = in.text(32);
		const uint32_t type = in.byte() % (BLT_MAX + 1);
		const uint32_t disposition = in.byte() % (BLD_MAX + 1);
		errno = 0;
		basil_label *l = new_label(name.c_str(), type, disposition);
		const bool valid = !name.empty() && name.size() <= 32 && type < BLT_MAX &&
		                   disposition < BLD_MAX;
		if (!valid) {
			if (l || errno != EINVAL)
				fault("new_label took a name of " + std::to_string(name.size()) + " bytes");
			continue;
		}
		if (basil_rsvn_param_add_label(p, l) != 0)
			fault("a label could not be added");
		labels.start("LabelParam");
		labels.text_attr("name", name, "params[" + std::to_string(index) + "].labels[" +
		                                   std::to_string(added++) + "].name");
		labels.attr("type", label_type_names[type]);
		labels.attr("disposition", label_disposition_names[disposition]);
		labels.end();
	}
	if (added) {
		want.start("LabelParamArray"), want.end();
		want.lines += labels.lines;
		if (want.first_problem.empty())
			want.first_problem = labels.first_problem;
	}
}

int64_t signed_number(reader &in)
{
	// Small values mostly, so that valid ones are common; now and then any.
	const uint8_t how = in.byte();
	return how & 0x80 ? int64_t(in.number(8)) : int64_t(how & 0x7f) - 2;
}

// One parameter; false when it was refused (as it must be) and not added.
bool read_param(reader &in, request &rq, int index)
{
	const uint32_t arch = in.byte() % (BNA_MAX + 1);
	const int64_t width = signed_number(in), depth = signed_number(in),
	              nppn = signed_number(in);
	const std::string nodes = in.text(200);
	const bool nodes_given = in.byte() & 1;
	errno = 0;
	basil_rsvn_param *p = new_rsvn_param(arch, width, depth, nppn,
	                                     nodes_given ? nodes.c_str() : nullptr);
	if (arch >= BNA_MAX || width < 1 || depth < 1 || nppn < 0) {
		if (p || errno != EINVAL)
			fault("new_rsvn_param took a parameter it must refuse");
		return false;
	}
	if (!p || basil_rsvn_add_param(rq.rsvn, p) != 0)
		fault("a parameter could not be added");
	expected_doc &w = rq.want;
	w.start("ReserveParam");
	w.attr("architecture", node_arch_names[arch]);
	w.attr("width", std::to_string(width));
	w.attr("depth", std::to_string(depth));
	w.attr("nppn", std::to_string(nppn));
	w.end();
	read_memory(in, p, w);
	read_labels(in, p, index, w);
	if (nodes_given && !nodes.empty()) {
		w.start("NodeParamArray"), w.end();
		w.start("NodeParam"), w.end();
		const sent_text t = as_sent(nodes);
		w.lines += "text:" + t.value + "\n";
		w.note("params[" + std::to_string(index) + "].nodes", t);
	}
	return true;
}

void expect_envelope(request &rq)
{
	expected_doc &w = rq.want;
	const basil_reservation *r = rq.rsvn;
	w.start("BasilRequest");
	w.attr("protocol", basil_protocol_attr[rq.version]);
	w.attr("method", basil_method_attr[rq.method]);
	if (rq.method == BM_confirm) {
		if (rq.version == BV_1_0 && r->batch_id[0])
			w.text_attr("job_name", field_text(r->batch_id, sizeof r->batch_id), "batch_id");
		w.attr("reservation_id", std::to_string(r->rsvn_id));
		w.attr(rq.version == BV_3_1 ? "pagg_id" : "admin_cookie", std::to_string(r->pagg_id));
	} else if (rq.method == BM_release) {
		w.attr("reservation_id", std::to_string(r->rsvn_id));
	}
	w.end();
	if (rq.method != BM_reserve)
		return;
	w.start("ReserveParamArray");
	w.text_attr("user_name", field_text(r->user_name, sizeof r->user_name), "user_name");
	if (r->batch_id[0])
		w.text_attr("batch_id", field_text(r->batch_id, sizeof r->batch_id), "batch_id");
	if (r->account_name[0])
		w.text_attr("account_name", field_text(r->account_name, sizeof r->account_name),
		            "account_name");
	w.end();
}

void read_request(reader &in, request &rq)
{
	static const uint32_t methods[] = {BM_reserve, BM_reserve, BM_confirm, BM_release};
	rq.version = in.byte() % BV_MAX;
	rq.method = methods[in.byte() % 4];
	rq.rsvn = new_reservation(uint32_t(in.number(4)));
	if (!rq.rsvn)
		fault("new_reservation failed");
	rq.rsvn->pagg_id = in.number(8);
	read_owner(in, rq);
	expect_envelope(rq);
	if (rq.method != BM_reserve)
		return;
	const unsigned params = 1 + in.byte() % 4;
	for (unsigned i = 0, index = 0; i < params; ++i)
		index += read_param(in, rq, int(index));
}

// --- the document read back ------------------------------------------------

struct readback {
	std::string lines;
	bool in_nodes = false;
	std::string text;
};

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attrs)
{
	auto *rb = static_cast<readback *>(data);
	rb->lines += std::string("<") + name;
	for (int i = 0; attrs[i]; i += 2)
		rb->lines += std::string(" ") + attrs[i] + "=" + std::to_string(strlen(attrs[i + 1])) +
		             ":" + attrs[i + 1];
	rb->lines += ">\n";
	rb->in_nodes = !strcmp(name, "NodeParam");
}

void XMLCALL on_end(void *data, const XML_Char *name)
{
	auto *rb = static_cast<readback *>(data);
	if (!strcmp(name, "NodeParam")) {
		rb->lines += "text:" + rb->text + "\n";
		rb->text.clear();
		rb->in_nodes = false;
	}
}

void XMLCALL on_text(void *data, const XML_Char *s, int len)
{
	auto *rb = static_cast<readback *>(data);
	if (rb->in_nodes)
		rb->text.append(s, size_t(len));
}

std::string read_back(const std::string &doc)
{
	XML_Parser parser = XML_ParserCreate(nullptr);
	if (!parser)
		fault("no Expat parser");
	readback rb;
	XML_SetUserData(parser, &rb);
	XML_SetElementHandler(parser, on_start, on_end);
	XML_SetCharacterDataHandler(parser, on_text);
	const bool ok = XML_Parse(parser, doc.data(), int(doc.size()), 1) == XML_STATUS_OK;
	const std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
	XML_ParserFree(parser);
	if (!ok)
		fault("the request is not well-formed (" + why + "):\n" + doc);
	return rb.lines;
}

std::string written(const basil_exchange &x, basil::request_fault *found)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&data, &size);
	if (!fp)
		fault("no memory stream");
	basil::write_request(fp, &x, found);
	fclose(fp);
	std::string doc(data, size);
	free(data);
	return doc;
}

// write_reserve_params writes the RESERVE document from its
// ReserveParamArray on.
void check_body(const basil_exchange &x, const std::string &doc)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&data, &size);
	if (!fp)
		fault("no memory stream");
	write_reserve_params(fp, x.mdata.rsvn);
	fclose(fp);
	const std::string body(data, size);
	free(data);
	if (doc.size() < body.size() || doc.compare(doc.size() - body.size(), body.size(), body))
		fault("write_reserve_params wrote\n" + body + "\nwhere the request holds\n" + doc);
}

std::vector<std::string> warnings;

void take_warning(void *, const char *text)
{
	warnings.push_back(text);
}

// basil_request refuses the request before starting a client.
void check_refusal(request &rq, const std::string &problem)
{
	basil_exchange x{};
	x.version = rq.version;
	x.method = rq.method;
	x.mdata.rsvn = rq.rsvn;
	warnings.clear();
	basil_set_warning_handler(take_warning, nullptr);
	const int rc = basil_request(&x);
	basil_set_warning_handler(nullptr, nullptr);
	std::string want = std::string("can not send BASIL ") + basil_method_attr[rq.method] +
	                   " request: " + problem;
	want.resize(std::min(want.size(), sizeof x.reply_text - 1));
	if (rc != -BE_internal || want != x.reply_text || warnings.size() != 1 ||
	    warnings[0].compare(0, want.size(), want))
		fault("basil_request gave " + std::to_string(rc) + " '" + x.reply_text +
		      "' (warnings: " + std::to_string(warnings.size()) + ") where '" + want +
		      "' was due");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	reader in{data, size};
	request rq;
	read_request(in, rq);
	basil_exchange x{};
	x.version = rq.version;
	x.method = rq.method;
	x.mdata.rsvn = rq.rsvn;
	basil::request_fault found;
	const std::string doc = written(x, &found);
	const std::string got = read_back(doc);
	if (got != rq.want.lines)
		fault("the request reads back as\n" + got + "where it must be\n" + rq.want.lines +
		      "from\n" + doc);
	if (rq.method == BM_reserve)
		check_body(x, doc);
	std::string problem = rq.want.first_problem;
	problem.resize(std::min(problem.size(), sizeof found.text - 1));
	if (problem != found.text)
		fault("the writer found '" + std::string(found.text) + "' where '" + problem +
		      "' was due");
	if (!problem.empty())
		check_refusal(rq, rq.want.first_problem);
	return 0;
}
