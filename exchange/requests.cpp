// Every request document the exchange writes: the queries, RESERVE,
// CONFIRM and RELEASE, with the escaping of their texts (see request.h).
#include "basil.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "exchange/request.h"

#include <cassert>
#include <cstdarg>
#include <cstring>
#include <string_view>

namespace basil {
namespace {

// Where a text of the request sits, for the fault that names it: a field of
// the reservation, of its param-th parameter, or of that parameter's
// label-th label (positions from 0, in list order).
struct field_name {
	const char *name;
	// A negative position means that level does not apply; label is looked at only when param is
	// set.
	int param = -1;
	int label = -1;
};

// With param 2 and label 0, a field called name comes out as params[2].labels[0].name. A result
// longer than the buffer is cut but stays terminated.
void format_field(char *buf, size_t size, const field_name &f) noexcept
{
	if (f.param < 0)
		snprintf(buf, size, "%s", f.name);
	else if (f.label < 0)
		snprintf(buf, size, "params[%d].%s", f.param, f.name);
	else
		snprintf(buf, size, "params[%d].labels[%d].%s", f.param, f.label, f.name);
}

// The characters of XML 1.0 (its production Char).
bool xml_char(uint32_t cp) noexcept
{
	// The gaps leave out the surrogates (U+D800 to U+DFFF), U+FFFE and U+FFFF, and the controls
	// below U+0020 other than tab, line feed and carriage return.
	return cp == 0x9 || cp == 0xa || cp == 0xd || (cp >= 0x20 && cp <= 0xd7ff) ||
	       (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
}

// Keeps the stream and the optional fault together, so that texts from different levels of the
// document share one record of the first problem. It owns neither, so both must outlive it.
class request_writer {
public:
	request_writer(FILE *fp, request_fault *fault) noexcept : fp(fp), fault_(fault) {}

	// Writes a text value (see request.h).
	void text(std::string_view value, const field_name &name) noexcept;

	template <std::size_t N>
	void attr(const char *name, const char (&value)[N]) noexcept
	{
		fprintf(fp, " %s=\"", name);
		// The length is bounded by N because a field filled to its last character has no
		// terminator. The attribute name also names the field in a fault.
		text(std::string_view(value, strnlen(value, N)), {name});
		fputc('"', fp);
	}

	FILE *const fp;

private:
	// The hidden this pointer counts as argument 1, which makes fmt the third.
	void refuse(const field_name &name, const char *fmt, ...) noexcept
		__attribute__((format(printf, 3, 4)));

	request_fault *const fault_;
};

void request_writer::refuse(const field_name &name, const char *fmt, ...) noexcept
{
	fputs("&#65533;", fp);
	// The replacement is already written at this point, so the document is complete whether or not
	// anyone asked for the fault. A fault already described is kept.
	if (!fault_ || fault_->any())
		return;
	format_field(fault_->text, sizeof fault_->text, name);
	size_t used = strlen(fault_->text);
	va_list ap;
	va_start(ap, fmt);
	// The phrase continues right after the field name. That name was cut to fit, so at least one
	// byte is left here and a long phrase is shortened, not written past the end.
	vsnprintf(fault_->text + used, sizeof fault_->text - used, fmt, ap);
	va_end(ap);
}

void request_writer::text(std::string_view value, const field_name &name) noexcept
{
	const auto *s = reinterpret_cast<const unsigned char *>(value.data());
	for (size_t i = 0; i < value.size();) {
		uint32_t cp = 0;
		size_t len = utf8_decode(s + i, value.size() - i, &cp);
		// Undecodable input is skipped one byte at a time, so decoding resumes at the very next
		// byte and each byte refused here gets a replacement of its own.
		if (len == 0) {
			refuse(name, " is not valid UTF-8 (byte 0x%02x at offset %zu)", s[i], i);
			i++;
			continue;
		}
		// This test has to come first: it leaves only 9, 10 and 13 for the branch below 0x20,
		// which writes them as numeric references. A refused character still advances by its whole
		// length, so it yields one replacement.
		if (!xml_char(cp))
			refuse(name, " holds U+%04X at offset %zu, which XML does not allow",
			       static_cast<unsigned>(cp), i);
		else if (cp == '&') fputs("&amp;", fp);
		else if (cp == '<') fputs("&lt;", fp);
		else if (cp == '>') fputs("&gt;", fp);
		else if (cp == '"') fputs("&quot;", fp);
		else if (cp < 0x20) fprintf(fp, "&#%u;", static_cast<unsigned>(cp));
		else fwrite(s + i, 1, len, fp);
		i += len;
	}
}

template <std::size_t N>
const char *name_of(const char *const (&names)[N], uint32_t value) noexcept
{
	// The value indexes the table directly and must be below N, which is deduced from the table
	// itself.
	assert(value < N);
	return names[value];
}

void write_memory_params(FILE *fp, const basil_memory_param *mp) noexcept
{
	fputs("   <MemoryParamArray>\n", fp);
	// A size_mb of 0 goes out as 1; other sizes are sent unchanged.
	for (; mp; mp = mp->next)
		fprintf(fp, "    <MemoryParam type=\"%s\" size_mb=\"%u\"/>\n",
		        name_of(memory_type_names, mp->type),
		        mp->size_mb ? mp->size_mb : 1);
	fputs("   </MemoryParamArray>\n", fp);
}

// The parameter's index and the running label count do not reach the document; they only locate a
// bad name in the fault.
void write_label_params(request_writer &w, const basil_label *lp, int param) noexcept
{
	fputs("   <LabelParamArray>\n", w.fp);
	for (int i = 0; lp; lp = lp->next, i++) {
		fputs("    <LabelParam name=\"", w.fp);
		w.text(std::string_view(lp->name, strnlen(lp->name, sizeof lp->name)),
		       {"name", param, i});
		fprintf(w.fp, "\" type=\"%s\" disposition=\"%s\"/>\n",
		        name_of(label_type_names, lp->type),
		        name_of(label_disposition_names, lp->disposition));
	}
	fputs("   </LabelParamArray>\n", w.fp);
}

void write_param(request_writer &w, const basil_rsvn_param *p, int index) noexcept
{
	FILE *fp = w.fp;
	fprintf(fp, "  <ReserveParam architecture=\"%s\" width=\"%ld\" "
	            "depth=\"%ld\" nppn=\"%ld\"",
	        name_of(node_arch_names, p->arch), static_cast<long>(p->width),
	        static_cast<long>(p->depth), static_cast<long>(p->nppn));
	// An empty but non-null nodes string passes this test and is then skipped below, which gives
	// an element with separate start and end tags and no children.
	if (!p->memory && !p->labels && !p->nodes) {
		fputs("/>\n", fp);
		return;
	}
	fputs(">\n", fp);
	if (p->memory)
		write_memory_params(fp, p->memory);
	if (p->labels)
		write_label_params(w, p->labels, index);
	if (p->nodes && *p->nodes) {
		fputs("   <NodeParamArray>\n    <NodeParam>", fp);
		w.text(p->nodes, {"nodes", index});
		fputs("</NodeParam>\n   </NodeParamArray>\n", fp);
	}
	fputs("  </ReserveParam>\n", fp);
}

// Ends the whole request, not just the array, so nothing may be written after it. An empty
// user_name is still sent, while an empty batch_id or account_name is left out.
void write_reserve_body(request_writer &w, const basil_reservation *rsvn) noexcept
{
	fputs(" <ReserveParamArray", w.fp);
	w.attr("user_name", rsvn->user_name);
	if (rsvn->batch_id[0])
		w.attr("batch_id", rsvn->batch_id);
	if (rsvn->account_name[0])
		w.attr("account_name", rsvn->account_name);
	fputs(">\n", w.fp);
	int index = 0;
	for (const basil_rsvn_param *p = rsvn->params; p; p = p->next)
		write_param(w, p, index++);
	fputs(" </ReserveParamArray>\n</BasilRequest>\n", w.fp);
}

void write_confirm_tail(request_writer &w, const basil_exchange *bp) noexcept
{
	const basil_reservation *r = bp->mdata.rsvn;
	if (bp->version == BV_1_0 && r->batch_id[0]) {
		fputs("job_name=\"", w.fp);
		w.text(std::string_view(r->batch_id, strnlen(r->batch_id, sizeof r->batch_id)),
		       {"batch_id"});
		fputs("\" ", w.fp);
	}
	// The same pagg_id value is sent under either attribute name; the protocol version only picks
	// the name.
	fprintf(w.fp, "reservation_id=\"%u\" %s=\"%llu\"/>\n", r->rsvn_id,
	        bp->version == BV_3_1 ? "pagg_id" : "admin_cookie",
	        static_cast<unsigned long long>(r->pagg_id));
}

// On entry the BasilRequest start tag is still open, and each case has to finish it: RESERVE with
// a body, the other two by closing the element at once.
void write_rsvn_tail(request_writer &w, const basil_exchange *bp) noexcept
{
	assert(bp->mdata.rsvn);
	switch (bp->method) {
	case BM_reserve:
		fputs(">\n", w.fp);
		write_reserve_body(w, bp->mdata.rsvn);
		break;
	case BM_confirm:
		write_confirm_tail(w, bp);
		break;
	case BM_release:
		fprintf(w.fp, "reservation_id=\"%u\"/>\n", bp->mdata.rsvn->rsvn_id);
		break;
	default:
		assert(!"not a reservation method");
	}
}

} // namespace

void write_request(FILE *fp, const basil_exchange *bp, request_fault *fault) noexcept
{
	// The tag is left open after a blank so that each method can add its own attributes. Version
	// and method index their tables directly and must be in range.
	fprintf(fp, "<?xml version=\"1.0\"?>\n"
	            "<BasilRequest protocol=\"%s\" method=\"%s\" ",
	        basil_protocol_attr[bp->version], basil_method_attr[bp->method]);
	switch (bp->method) {
	case BM_engine:
		fputs("type=\"ENGINE\"/>", fp);
		break;
	case BM_inventory:
		fputs("type=\"INVENTORY\"/>", fp);
		break;
	default: {
		request_writer w(fp, fault);
		write_rsvn_tail(w, bp);
		break;
	}
	}
}

} // namespace basil

// Without a fault, unsendable characters are still replaced but the caller is not told.
extern "C" void write_reserve_params(FILE *fp,
                                     const struct basil_reservation *rsvn)
{
	basil::request_writer w(fp, nullptr);
	basil::write_reserve_body(w, rsvn);
}
