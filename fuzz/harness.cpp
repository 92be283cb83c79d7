#include "fuzz/harness.h"

#include "basil.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// The real functions behind the wrapped names (see harness.h).
extern "C" {
XML_Parser __real_XML_ParserCreate(const XML_Char *encoding);
void __real_XML_ParserFree(XML_Parser parser);
ssize_t __real_read(int fd, void *buf, size_t count);
}

namespace basil_fuzz {
namespace {

// Everything the wrappers see of the run in progress.  The wrapped
// functions are C entry points without user data, so this lives in one
// place for the process; runs never overlap.
struct run_state {
	bool armed = false;        // parse_basil is running
	int input_fd = -1;
	size_t piece = 0;
	uint32_t version = 0;
	std::string input_name;

	int warnings = 0;
	std::string warning_text;
	int parsers_created = 0;
	XML_Parser live_parser = nullptr;

	tally counts;
	std::vector<outcome> last;
};

run_state &state() noexcept
{
	static run_state s;
	return s;
}

std::string vformat(const char *fmt, va_list ap) noexcept
{
	va_list copy;
	va_copy(copy, ap);
	const int n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n <= 0)
		return std::string();
	std::string text(static_cast<size_t>(n) + 1, '\0');
	vsnprintf(&text[0], text.size(), fmt, ap);
	text.resize(static_cast<size_t>(n));
	return text;
}

bool verbose() noexcept
{
	static const bool on = getenv("BASIL_FUZZ_VERBOSE") != nullptr;
	return on;
}

} // namespace
} // namespace basil_fuzz

using basil_fuzz::state;

// The warnings of a parse, through the library's warning handler.
extern "C" void basil_fuzz_warning(void *arg, const char *text)
{
	auto &s = *static_cast<basil_fuzz::run_state *>(arg);
	if (!s.armed) {
		fprintf(stderr, "%s\n", text);
		return;
	}
	s.warnings++;
	s.warning_text = text;
	if (basil_fuzz::verbose())
		fprintf(stderr, "warning: %s\n", text);
}

extern "C" XML_Parser __wrap_XML_ParserCreate(const XML_Char *encoding)
{
	auto &s = state();
	XML_Parser parser = __real_XML_ParserCreate(encoding);
	if (s.armed && parser) {
		s.parsers_created++;
		s.live_parser = parser;
	}
	return parser;
}

extern "C" void __wrap_XML_ParserFree(XML_Parser parser)
{
	auto &s = state();
	if (parser && parser == s.live_parser)
		s.live_parser = nullptr;
	__real_XML_ParserFree(parser);
}

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count)
{
	const auto &s = state();
	if (s.armed && fd == s.input_fd && s.piece > 0 && count > s.piece)
		count = s.piece;
	return __real_read(fd, buf, count);
}

namespace basil_fuzz {

const char *family_name(family f) noexcept
{
	switch (f) {
	case family::engine: return "engine";
	case family::inventory_full: return "inventory_full";
	case family::inventory_brief: return "inventory_brief";
	case family::reserve: return "reserve";
	case family::confirm: return "confirm";
	case family::release: return "release";
	}
	return nullptr;
}

void set_piece(size_t piece) noexcept
{
	state().piece = piece;
}

void set_input_name(const std::string &name)
{
	state().input_name = name;
}

const tally &outcomes() noexcept
{
	return state().counts;
}

void fault(const char *fmt, ...) noexcept
{
	const auto &s = state();
	va_list ap;
	va_start(ap, fmt);
	const std::string what = vformat(fmt, ap);
	va_end(ap);
	fprintf(stderr, "FAULT: %s\n  input %s, version %s, reads of %s%zu bytes\n",
	        what.c_str(), s.input_name.empty() ? "(fuzzer)" : s.input_name.c_str(),
	        s.version < BV_MAX ? basil_version_name[s.version] : "?",
	        s.piece ? "" : "up to ", s.piece ? s.piece : size_t(65536));
	fflush(stderr);
	abort();
}

namespace {

// Every message the parser may end the process with, and the error source
// parse_basil reports it as in the returning mode.  A fatal message not
// listed here is a fault: either a new message to add, or a path (a read
// error on the harness's own descriptor) that must not be taken.
struct fatal_format {
	const char *format;
	uint32_t source;
};

const fatal_format known_fatal_formats[] = {
	// callbacks
	{"Unrecognized XML start tag '%s'", BE_parser},
	{"Unsupported XML start tag '%s'", BE_parser},
	{"Unexpected '%s' start tag within %u response, expected %u", BE_parser},
	{"Tag '%s' appeared at depth %d instead of %d", BE_parser},
	{"Multiple occurrences of %s in document", BE_parser},
	{"BUG: maximum tag depth reached", BE_parser},
	{"Unexpected attribute '%s' in %s", BE_parser},
	{"Tag %s without expected attributes", BE_parser},
	{"Unknown end tag '%s'", BE_parser},
	{"Non-matching end element '%s'", BE_parser},
	// services
	{"multiple '%s' occurrences", BE_parser},
	{"unspecified '%s' attribute", BE_parser},
	{"can not allocate %d", BE_internal},
	{"can not allocate memory for parser", BE_internal},
	// envelope and engine
	{"Version mismatch: expected %s, but got %s", BE_parser},
	{"method mismatch in=%s, out=%s", BE_parser},
	{"unknown engine name '%s'", BE_parser},
	// inventory
	{"illegal node_id = %s", BE_parser},
	{"illegal router_id = %s", BE_parser},
	{"illegal segment ordinal = %s", BE_parser},
	{"illegal ordinal = %s", BE_parser},
	{"illegal clock_mhz = %s", BE_parser},
	{"illegal reservation_id = %s", BE_parser},
	{"illegal page_size_kb = %s", BE_parser},
	{"illegal page_count = %s", BE_parser},
	{"illegal reservation_id '%s'", BE_parser},
	{"illegal timestamp '%s'", BE_parser},
	{"illegal timestamp = %s", BE_parser},
	{"invalid application_id '%s'", BE_parser},
	{"invalid user_id '%s'", BE_parser},
	{"invalid group_id '%s'", BE_parser},
	{"invalid time_stamp '%s'", BE_parser},
	{"invalid width '%s'", BE_parser},
	{"invalid depth '%s'", BE_parser},
	{"invalid nppn '%s'", BE_parser},
	{"invalid memory '%s'", BE_parser},
	// records without the parent a valid response guarantees
	{"%s without a current node", BE_parser},
	{"%s without a current segment", BE_parser},
	{"%s without a current reservation", BE_parser},
	{"ProcessorAllocation without a current processor", BE_parser},
	{"second ProcessorAllocation in one Processor", BE_parser},
	{"MemoryAllocation without a current memory", BE_parser},
	{"Command without a current application", BE_parser},
	// reservation responses
	{"could not add node %u", BE_internal},
	{"illegal rsvn_id = %s", BE_parser},
	{"rsvn_id mismatch '%s'", BE_parser},
	{"illegal pagg_id = %s", BE_parser},
	{"pagg_id mismatch '%s'", BE_parser},
	// the end of the response: what it lacks, what no machine sends
	{"Basil %s %s response without %s element", BE_parser},
	{"Basil %s %s response holds a token longer than %u bytes at line %u", BE_parser},
};

// Whether text is what printf makes of fmt with some arguments (%s any
// text, %d and %u a decimal number); a text that was cut (it fills
// reply_text) need only be the start of one.
bool printed_from(const char *fmt, const char *text, bool cut) noexcept
{
	for (;; fmt++, text++) {
		if (*fmt == '\0')
			return *text == '\0';
		if (*text == '\0' && cut)
			return true;
		if (fmt[0] == '%' && fmt[1] == 's') {
			for (const char *t = text;; t++) {
				if (printed_from(fmt + 2, t, cut))
					return true;
				if (*t == '\0')
					return false;
			}
		}
		if (fmt[0] == '%' && (fmt[1] == 'd' || fmt[1] == 'u')) {
			if (fmt[1] == 'd' && *text == '-')
				text++;
			if (!isdigit(static_cast<unsigned char>(*text)))
				return cut && *text == '\0';
			while (isdigit(static_cast<unsigned char>(text[1])))
				text++;
			fmt++;
			continue;
		}
		if (*fmt != *text)
			return false;
	}
}

// The known fatal message that text was made from, or null.
const fatal_format *known_fatal(const char *text, bool cut) noexcept
{
	for (const fatal_format &known : known_fatal_formats)
		if (printed_from(known.format, text, cut))
			return &known;
	return nullptr;
}

uint32_t method_of(family f) noexcept
{
	switch (f) {
	case family::engine: return BM_engine;
	case family::inventory_full:
	case family::inventory_brief: return BM_inventory;
	case family::reserve: return BM_reserve;
	case family::confirm: return BM_confirm;
	case family::release: return BM_release;
	}
	return BM_none;
}

// The record an exchange of the family fills, released with the run.
struct records {
	basil_inventory *inv = nullptr;
	basil_reservation *rsvn = nullptr;

	explicit records(family f) noexcept
	{
		switch (f) {
		case family::engine:
			break;
		case family::inventory_full:
		case family::inventory_brief:
			inv = new_inventory(f == family::inventory_full);
			if (!inv)
				fault("new_inventory failed");
			break;
		case family::reserve:
		case family::confirm:
		case family::release:
			rsvn = new_reservation(f == family::reserve ? 0 : kRequestRsvnId);
			if (!rsvn)
				fault("new_reservation failed");
			if (f == family::confirm)
				rsvn->pagg_id = kRequestPaggId;
			break;
		}
	}
	~records()
	{
		free_inventory(inv);
		free_reservation(rsvn);
	}
	records(const records &) = delete;
	records &operator=(const records &) = delete;

	void *raw() const noexcept { return inv ? static_cast<void *>(inv) : rsvn; }
};

// A memfd holding the document, positioned at its start.
int input_descriptor(const uint8_t *data, size_t size) noexcept
{
	const int fd = memfd_create("basil-fuzz-input", MFD_CLOEXEC);
	if (fd < 0)
		fault("memfd_create: %s", strerror(errno));
	for (size_t at = 0; at < size;) {
		const ssize_t n = write(fd, data + at, size - at);
		if (n <= 0)
			fault("write to memfd: %s", strerror(errno));
		at += static_cast<size_t>(n);
	}
	if (lseek(fd, 0, SEEK_SET) != 0)
		fault("lseek: %s", strerror(errno));
	return fd;
}

bool descriptor_open(int fd) noexcept
{
	return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// ---------------------------------------------------------------------------
// The record walk: checks the contract of every record and digests the tree
// so that runs can be compared.

struct digest {
	uint64_t hash = 1469598103934665603ull;
	unsigned long records = 0;

	void add(const void *p, size_t n) noexcept
	{
		const auto *b = static_cast<const unsigned char *>(p);
		for (size_t i = 0; i < n; i++)
			hash = (hash ^ b[i]) * 1099511628211ull;
	}
	template <class T> void value(T v) noexcept { add(&v, sizeof v); }
	template <size_t N> void text(const char (&field)[N]) noexcept
	{
		add(field, strnlen(field, N));
		value(uint8_t(0xff));
	}
};

void check_enum(uint32_t value, uint32_t lowest, uint32_t count, const char *what)
	noexcept
{
	if (value < lowest || value > count)
		fault("%s holds %u, outside %u..%u", what, value, lowest, count);
}

void walk_segment(digest &d, const basil_segment *seg) noexcept
{
	d.value(seg->ordinal);
	for (const basil_processor *p = seg->proc_head; p; p = p->next, d.records++) {
		check_enum(p->arch, BPA_x86_64, BPA_MAX, "basil_processor.arch");
		d.value(p->ordinal);
		d.value(p->clock_mhz);
		d.value(p->arch);
		d.value(p->allocation ? p->allocation->rsvn_id : 0xffffffffu);
	}
	for (const basil_memory *m = seg->mem_head; m; m = m->next, d.records++) {
		check_enum(m->type, BMT_os, BMT_MAX, "basil_memory.type");
		if (m->page_size_kb == 0 || m->page_count == 0)
			fault("memory record with page_size_kb %u, page_count %u",
			      m->page_size_kb, m->page_count);
		d.value(m->type);
		d.value(m->page_size_kb);
		d.value(m->page_count);
		for (const basil_mem_alloc *a = m->alloc_head; a; a = a->next, d.records++) {
			d.value(a->rsvn_id);
			d.value(a->page_count);
		}
	}
	for (const basil_label *l = seg->lbl_head; l; l = l->next, d.records++) {
		check_enum(l->type, BLT_hard, BLT_MAX, "basil_label.type");
		check_enum(l->disposition, BLD_attract, BLD_MAX, "basil_label.disposition");
		d.text(l->name);
		d.value(l->type);
		d.value(l->disposition);
	}
}

unsigned long walk_nodes(digest &d, const basil_node *head, uint32_t version) noexcept
{
	unsigned long nodes = 0;
	for (const basil_node *n = head; n; n = n->next, nodes++, d.records++) {
		check_enum(n->arch, BNA_x2, BNA_MAX, "basil_node.arch");
		check_enum(n->role, BNR_interactive, BNR_MAX, "basil_node.role");
		check_enum(n->state, BNS_up, BNS_MAX, "basil_node.state");
		if (version != BV_3_1 && n->router_id != 0)
			fault("node %u has router_id %u below protocol 3.1", n->node_id,
			      n->router_id);
		d.value(n->node_id);
		d.value(n->router_id);
		d.text(n->name);
		d.value(n->arch);
		d.value(n->role);
		d.value(n->state);
		unsigned segments = 0;
		for (const basil_segment *s = n->seg_head; s; s = s->next, segments++) {
			walk_segment(d, s);
			d.records++;
		}
		if (version == BV_1_0 && (segments != 1 || n->seg_head->ordinal != 0))
			fault("protocol 1.0 node %u has %u segments", n->node_id, segments);
	}
	return nodes;
}

void walk_rsvns(digest &d, const basil_rsvn *head, uint32_t version, bool complete)
	noexcept
{
	for (const basil_rsvn *r = head; r; r = r->next, d.records++) {
		if (complete && version == BV_3_1) {
			check_enum(r->rsvn_mode, BRM_exclusive, BRM_MAX, "basil_rsvn.rsvn_mode");
			check_enum(r->gpc_mode, BGM_none, BGM_MAX, "basil_rsvn.gpc_mode");
		} else if (version != BV_3_1 && (r->rsvn_mode || r->gpc_mode)) {
			fault("reservation %u has modes below protocol 3.1", r->rsvn_id);
		}
		if (version == BV_1_0 && (r->timestamp || r->batch_id[0] || r->app_head))
			fault("protocol 1.0 reservation %u carries 1.1 fields", r->rsvn_id);
		d.value(r->rsvn_id);
		d.value(r->timestamp);
		d.text(r->user_name);
		d.text(r->account_name);
		d.text(r->batch_id);
		d.value(r->rsvn_mode);
		d.value(r->gpc_mode);
		for (const basil_application *a = r->app_head; a; a = a->next, d.records++) {
			d.value(a->apid);
			d.value(a->user_id);
			d.value(a->group_id);
			d.value(a->timestamp);
			for (const basil_command *c = a->cmd_head; c; c = c->next, d.records++) {
				check_enum(c->arch, BNA_x2, BNA_MAX, "basil_command.arch");
				d.value(c->width);
				d.value(c->depth);
				d.value(c->nppn);
				d.value(c->memory);
				d.value(c->arch);
				d.text(c->cmd);
			}
		}
	}
}

void walk_inventory(digest &d, const basil_inventory *inv, family f,
                    uint32_t version, kind how) noexcept
{
	if (inv->nodes_avail > inv->nodes_batch || inv->nodes_batch > inv->nodes_total)
		fault("node counters avail %u, batch %u, total %u out of order",
		      inv->nodes_avail, inv->nodes_batch, inv->nodes_total);
	if ((f == family::inventory_full) != (inv->f != nullptr))
		fault("the inventory's full part changed");
	if (version != BV_3_1 && (inv->xe_system || inv->mpp_host[0] || inv->timestamp))
		fault("protocol 3.1 fields set at protocol %s", basil_version_name[version]);
	d.text(inv->mpp_host);
	d.value(inv->timestamp);
	d.value(inv->xe_system);
	d.value(inv->nodes_avail);
	d.value(inv->nodes_batch);
	d.value(inv->nodes_total);
	if (!inv->f)
		return;
	const unsigned long nodes = walk_nodes(d, inv->f->node_head, version);
	// A document that parsed completely ended every Node it started.
	if (how == kind::ok && nodes != inv->nodes_total)
		fault("%lu node records but nodes_total %u", nodes, inv->nodes_total);
	walk_rsvns(d, inv->f->rsvn_head, version, how != kind::fatal);
}

// complete: the parse returned.  After a fatal exit (the harness's jump)
// the node list may still hold ranges set aside out of order, which
// parse_basil would have merged in before returning; it is only walked.
void walk_reservation(digest &d, const basil_reservation *rsvn, family f,
                      uint32_t version, bool complete) noexcept
{
	const nodespec *prev = nullptr;
	for (const nodespec *ns = rsvn->rsvd_nodes; ns; prev = ns, ns = ns->next) {
		if (ns->start > ns->end)
			fault("node range %u-%u runs backwards", ns->start, ns->end);
		if (complete && prev &&
		    (prev->end == UINT32_MAX || ns->start <= prev->end + 1))
			fault("node ranges %u-%u and %u-%u overlap or touch", prev->start,
			      prev->end, ns->start, ns->end);
		d.value(ns->start);
		d.value(ns->end);
		d.records++;
	}
	if (f == family::reserve) {
		if (version != BV_3_1 && rsvn->rsvd_nodes)
			fault("reserved nodes below protocol 3.1");
	} else if (rsvn->rsvn_id != kRequestRsvnId || rsvn->pagg_id !=
	           (f == family::confirm ? kRequestPaggId : 0) || rsvn->rsvd_nodes) {
		fault("a %s response changed the request record", family_name(f));
	}
	d.value(rsvn->rsvn_id);
	d.value(rsvn->pagg_id);
}

std::string records_digest(const records &rec, family f, uint32_t version, kind how)
	noexcept
{
	digest d;
	if (rec.inv)
		walk_inventory(d, rec.inv, f, version, how);
	if (rec.rsvn)
		walk_reservation(d, rec.rsvn, f, version, how != kind::fatal);
	char text[64];
	snprintf(text, sizeof text, "%lu records, %016llx", d.records,
	         static_cast<unsigned long long>(d.hash));
	return text;
}

// ---------------------------------------------------------------------------
// Judging the end of a run

bool starts_with(const char *text, const std::string &prefix) noexcept
{
	return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// The part of a parse-error text that does not depend on the chunk the
// error was found in: the error and its line.
std::string parse_error_core(const std::string &reply)
{
	const size_t quote = reply.find(": '");
	return quote == std::string::npos ? reply : reply.substr(0, quote);
}

// The error sources as ALPS names them, by basil_error value.
const char *const source_names[] = {
	"", "INTERNAL", "SYSTEM", "PARSER", "SYNTAX", "BACKEND", "UNKNOWN",
};

// A failure that is neither a parse error nor a known fatal message must
// be an error ALPS reported.
void judge_alps_error(outcome &out, const basil_exchange &x) noexcept
{
	auto &s = state();
	const char *reply = x.reply_text;
	const unsigned code = 0u - static_cast<unsigned>(out.rc);
	const unsigned source = code & 0xff;
	const bool transient = code & BE_transient;
	if ((code & ~0x1ffu) || source < BE_internal || source > BE_unknown)
		fault("result %d is no error word", out.rc);

	// "CLASS ALPS SOURCE error: " and the Message text, cut to 255
	// characters: only a class that long can push the marker out.  The
	// class is cleaned before the cut, but the cut may leave a character
	// in pieces, which the reply's own cleaning then shows as one "?".
	const std::string marker =
		std::string(" ALPS ") + source_names[source] + " error: ";
	const char *at = strstr(reply, marker.c_str());
	if (!at && strlen(reply) < sizeof x.reply_text - 1 - 3)
		fault("result %d with reply text '%s', expected '%s'", out.rc, reply,
		      marker.c_str());
	if (transient && !starts_with(reply, "TRANSIENT" + marker))
		fault("result %d for the reply text '%s'", out.rc, reply);
	out.how = kind::error;
	out.message = reply;
	s.counts.error++;
}

// A failed parse: one warning, its reply text; then a parse error, a fatal
// condition ended in the returning mode, or an error ALPS reported.  A
// fatal message must come with the result of its error source; an ALPS
// error whose text happens to read like one is judged as an ALPS error.
void judge_failure(outcome &out, const basil_exchange &x, family f) noexcept
{
	auto &s = state();
	const char *reply = x.reply_text;
	if (s.warnings != 1 || s.warning_text != reply)
		fault("result %d with %d warnings (last '%s'), reply text '%s'", out.rc,
		      s.warnings, s.warning_text.c_str(), reply);

	const std::string parse_prefix = std::string("Basil ") +
		basil_version_name[x.version] + " " + basil_method_attr[method_of(f)] +
		" response parse error: ";
	if (out.rc == -BE_parser && starts_with(reply, parse_prefix)) {
		out.how = kind::parse_error;
		out.message = parse_error_core(reply);
		s.counts.parse_error++;
		return;
	}
	const bool cut = strlen(reply) == sizeof x.reply_text - 1;
	const fatal_format *known = known_fatal(reply, cut);
	if (known && out.rc == -static_cast<int>(known->source)) {
		out.how = kind::fatal;
		out.message = reply;
		s.counts.fatal++;
		return;
	}
	judge_alps_error(out, x);
}

void reset_capture(run_state &s, int fd, uint32_t version) noexcept
{
	s.input_fd = fd;
	s.version = version;
	s.warnings = 0;
	s.warning_text.clear();
	s.parsers_created = 0;
	s.live_parser = nullptr;
}

// Every fatal condition ends the parse, not the process, and its message
// comes through the warning handler.
void set_up_library(run_state &s) noexcept
{
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_set_warning_handler(basil_fuzz_warning, &s);
}

} // namespace

outcome run_once(family f, uint32_t version, const uint8_t *data, size_t size) noexcept
{
	auto &s = state();
	set_up_library(s);
	records rec(f);
	basil_exchange x{};
	x.version = version;
	x.method = method_of(f);
	x.mdata.raw = rec.raw();
	const int fd = input_descriptor(data, size);
	reset_capture(s, fd, version);

	outcome out;
	s.armed = true;
	out.rc = parse_basil(&x, fd);
	s.armed = false;

	if (s.parsers_created != 1)
		fault("%d Expat parsers created in one parse", s.parsers_created);
	if (s.live_parser)
		fault("parse_basil returned without freeing its parser");
	if (descriptor_open(fd))
		fault("parse_basil returned with its descriptor open");
	if (strnlen(x.reply_text, sizeof x.reply_text) == sizeof x.reply_text)
		fault("reply_text is not terminated");

	if (out.rc == 0) {
		if (s.warnings)
			fault("result 0 with the warning '%s'", s.warning_text.c_str());
		out.message = x.reply_text;
		s.counts.ok++;
	} else {
		judge_failure(out, x, f);
	}
	out.records = records_digest(rec, f, version, out.how);
	s.counts.runs++;
	return out;
}

const std::vector<outcome> &run_all_versions(family f, const uint8_t *data,
                                             size_t size) noexcept
{
	auto &s = state();
	s.last.clear();
	for (uint32_t v = BV_1_0; v < BV_MAX; v++)
		s.last.push_back(run_once(f, v, data, size));
	return s.last;
}

const std::vector<outcome> &last_outcomes() noexcept
{
	return state().last;
}

} // namespace basil_fuzz
