/*
 * Writes the rest of a reservation request once its BasilRequest start tag has been opened, and
 * separately asks the client program for a sort order. The method in the exchange decides the
 * path: a RESERVE walks the parameter list and nests memory, label and node lists under each
 * entry, while CONFIRM and RELEASE only add attributes and close the element. Text fields pass
 * through one escaping routine on their way to the caller's stream. The sort order is read through
 * a pipe into a static buffer, which the next such call overwrites.
 */
#include "basil.h"
#include "common/diag.h"
#include "exchange/client_path.h"
#include "exchange/request.h"

#include <cassert>
#include <cstring>
#include <string_view>

namespace basil {
namespace {

// Writes the text bounded by its field (or its terminator), with the four
// characters that would end an attribute value or an element replaced by
// their predefined entities.
void write_escaped(FILE *fp, std::string_view text) noexcept
{
	for (char c : text) {
		switch (c) {
		case '&': fputs("&amp;", fp); break;
		case '<': fputs("&lt;", fp); break;
		case '>': fputs("&gt;", fp); break;
		case '"': fputs("&quot;", fp); break;
		default: fputc(c, fp); break;
		}
	}
}

template <std::size_t N>
std::string_view field(const char (&text)[N]) noexcept
{
	// The field may be full and unterminated, so the search for its end stops at N.
	return std::string_view(text, strnlen(text, N));
}

template <std::size_t N>
void write_attr(FILE *fp, const char *name, const char (&text)[N]) noexcept
{
	fprintf(fp, " %s=\"", name);
	write_escaped(fp, field(text));
	fputc('"', fp);
}

template <std::size_t N>
const char *name_of(const char *const (&names)[N], uint32_t value) noexcept
{
	// An enum value outside the table would index past it, so callers must pass one below N.
	assert(value < N);
	return names[value];
}

void write_memory_params(FILE *fp, const basil_memory_param *mp) noexcept
{
	fputs("   <MemoryParamArray>\n", fp);
	// List order is kept in the output, and a size of 0 is raised to 1.
	for (; mp; mp = mp->next)
		fprintf(fp, "    <MemoryParam type=\"%s\" size_mb=\"%u\"/>\n",
		        name_of(memory_type_names, mp->type),
		        mp->size_mb ? mp->size_mb : 1);
	fputs("   </MemoryParamArray>\n", fp);
}

void write_label_params(FILE *fp, const basil_label *lp) noexcept
{
	fputs("   <LabelParamArray>\n", fp);
	for (; lp; lp = lp->next) {
		fputs("    <LabelParam", fp);
		write_attr(fp, "name", lp->name);
		fprintf(fp, " type=\"%s\" disposition=\"%s\"/>\n",
		        name_of(label_type_names, lp->type),
		        name_of(label_disposition_names, lp->disposition));
	}
	fputs("   </LabelParamArray>\n", fp);
}

void write_param(FILE *fp, const basil_rsvn_param *p) noexcept
{
	fprintf(fp, "  <ReserveParam architecture=\"%s\" width=\"%ld\" "
	            "depth=\"%ld\" nppn=\"%ld\"",
	        name_of(node_arch_names, p->arch), static_cast<long>(p->width),
	        static_cast<long>(p->depth), static_cast<long>(p->nppn));
	// Without any list the element closes itself. The test looks at pointers only, so an empty
	// nodes string still opens the element, and the later check then leaves out the node list.
	if (!p->memory && !p->labels && !p->nodes) {
		fputs("/>\n", fp);
		return;
	}
	fputs(">\n", fp);
	if (p->memory)
		write_memory_params(fp, p->memory);
	if (p->labels)
		write_label_params(fp, p->labels);
	if (p->nodes && *p->nodes) {
		fputs("   <NodeParamArray>\n    <NodeParam>", fp);
		write_escaped(fp, p->nodes);
		fputs("</NodeParam>\n   </NodeParamArray>\n", fp);
	}
	fputs("  </ReserveParam>\n", fp);
}

void write_confirm_tail(FILE *fp, const basil_exchange *bp) noexcept
{
	const basil_reservation *r = bp->mdata.rsvn;
	// Only protocol 1.0 sends the batch id with a CONFIRM, as job_name, and only when it is not
	// empty.
	if (bp->version == BV_1_0 && r->batch_id[0]) {
		fputs("job_name=\"", fp);
		write_escaped(fp, field(r->batch_id));
		fputs("\" ", fp);
	}
	fprintf(fp, "reservation_id=\"%u\" %s=\"%llu\"/>\n", r->rsvn_id,
	        bp->version == BV_3_1 ? "pagg_id" : "admin_cookie",
	        static_cast<unsigned long long>(r->pagg_id));
}

} // namespace

// Expects the stream to stand inside the open start tag, after a blank, since CONFIRM and RELEASE
// begin with an attribute name.
void write_rsvn_tail(FILE *fp, const basil_exchange *bp) noexcept
{
	assert(bp->mdata.rsvn);
	switch (bp->method) {
	case BM_reserve:
		fputs(">\n", fp);
		write_reserve_params(fp, bp->mdata.rsvn);
		break;
	case BM_confirm:
		write_confirm_tail(fp, bp);
		break;
	case BM_release:
		fprintf(fp, "reservation_id=\"%u\"/>\n", bp->mdata.rsvn->rsvn_id);
		break;
	default:
		assert(!"not a reservation method");
	}
}

} // namespace basil

// Writes the closing BasilRequest tag as well, so the caller must have opened that element and
// must add nothing afterwards.
extern "C" void write_reserve_params(FILE *fp,
                                     const struct basil_reservation *rsvn)
{
	using namespace basil;
	fputs(" <ReserveParamArray", fp);
	write_attr(fp, "user_name", rsvn->user_name);
	if (rsvn->batch_id[0])
		write_attr(fp, "batch_id", rsvn->batch_id);
	if (rsvn->account_name[0])
		write_attr(fp, "account_name", rsvn->account_name);
	fputs(">\n", fp);
	for (const basil_rsvn_param *p = rsvn->params; p; p = p->next)
		write_param(fp, p);
	fputs(" </ReserveParamArray>\n</BasilRequest>\n", fp);
}

// The result is owned by this function and must not be freed. On failure it is an empty string,
// not null.
extern "C" const char *basil_order_clause(void)
{
	using namespace basil;
	static char clause[256];
	static constexpr char prefix[] = "ORDER BY ";
	// Leaves out the terminator, giving 9, so that the client's text lands directly behind the
	// blank.
	constexpr std::size_t prefix_len = sizeof prefix - 1;

	char command[order_command_size];
	snprintf(command, sizeof command, "%s -Q", client_path);

	FILE *fp = popen(command, "r");
	if (!fp) {
		warning("can not read from '%s'", command);
		clause[0] = '\0';
		return clause;
	}
	memcpy(clause, prefix, prefix_len);
	// The copied prefix has no terminator; a successful fgets supplies it after at most 246
	// characters (256 - 9 - 1), keeping a newline it reads. A command the shell cannot run also
	// ends up here, as popen itself succeeds once the shell starts.
	if (!fgets(clause + prefix_len, sizeof clause - prefix_len, fp)) {
		warning("can not read output from '%s'", command);
		clause[0] = '\0';
	}
	pclose(fp);
	return clause;
}
