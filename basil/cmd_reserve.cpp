// basil reserve, confirm and release: the reservation path by hand.
#include "basil/commands.h"
#include "basil/json.h"
#include "basil/nodelist.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace cli {

namespace {

struct reservation_holder {
	basil_reservation *r;
	~reservation_holder() { free_reservation(r); }
};

// Copies text into a record's field; false when it does not fit.
template <size_t N>
bool set_field(char (&field)[N], const std::string &text, const char *what)
{
	if (text.size() > N) {
		error("%s '%s' is longer than %zu characters; see 'basil --help'", what,
		      text.c_str(), N);
		return false;
	}
	memset(field, 0, N);
	memcpy(field, text.data(), text.size());
	return true;
}

template <size_t N>
bool name_value(const char *const (&names)[N], std::string text, uint32_t *out)
{
	for (char &c : text)
		c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
	for (size_t i = 0; i < N; i++)
		if (text == names[i]) {
			*out = static_cast<uint32_t>(i);
			return true;
		}
	return false;
}

std::string login_name()
{
	const passwd *pw = getpwuid(getuid());
	return pw ? pw->pw_name : std::to_string(getuid());
}

// NAME[:TYPE[:DISPOSITION]] pushed onto the parameter's labels.
bool add_label(basil_rsvn_param *p, const std::string &text)
{
	const size_t c1 = text.find(':');
	const size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
	const std::string name = text.substr(0, c1);
	const std::string type = c1 == std::string::npos ? "HARD" : text.substr(c1 + 1, c2 - c1 - 1);
	const std::string disp = c2 == std::string::npos ? "ATTRACT" : text.substr(c2 + 1);
	auto *l = static_cast<basil_label *>(calloc(1, sizeof(basil_label)));
	if (!l)
		return false;
	l->next = p->labels;
	p->labels = l;
	if (name.empty() || !name_value(label_type_names, type, &l->type) ||
	    l->type == BLT_undefined || l->type == BLT_unknown ||
	    !name_value(label_disposition_names, disp, &l->disposition) ||
	    l->disposition == BLD_undefined || l->disposition == BLD_unknown) {
		error("bad label '%s' (NAME[:HARD|SOFT[:ATTRACT|REPEL]]); see 'basil --help'",
		      text.c_str());
		return false;
	}
	return set_field(l->name, name, "label");
}

// The one ReserveParam of the request; exit_usage after a message.
int fill_param(const reserve_options &ro, basil_reservation *r)
{
	auto *p = static_cast<basil_rsvn_param *>(calloc(1, sizeof(basil_rsvn_param)));
	if (!p)
		return exit_unreachable;
	r->params = p;
	if (!name_value(node_arch_names, ro.arch, &p->arch) || p->arch == BNA_undefined ||
	    p->arch == BNA_unknown) {
		error("bad architecture '%s' (XT or X2); see 'basil --help'", ro.arch.c_str());
		return exit_usage;
	}
	p->width = ro.width;
	p->depth = ro.depth;
	p->nppn = ro.nppn;
	if (ro.memory_mb) {
		auto *m = static_cast<basil_memory_param *>(calloc(1, sizeof(basil_memory_param)));
		if (!m)
			return exit_unreachable;
		p->memory = m;
		m->size_mb = ro.memory_mb;
		if (!name_value(memory_type_names, ro.memory_type, &m->type) ||
		    m->type == BMT_undefined || m->type == BMT_unknown) {
			error("bad memory type '%s' (OS, HUGEPAGE or VIRTUAL); see 'basil --help'",
			      ro.memory_type.c_str());
			return exit_usage;
		}
	}
	for (const std::string &label : ro.labels)
		if (!add_label(p, label))
			return exit_usage;
	if (!ro.nodes.empty()) {
		nodespec_holder list(parse_node_list(ro.nodes.c_str()));
		const std::string text = range_text(list.head);
		if (!list.head) {
			error("bad node list '%s'; see 'basil --help'", ro.nodes.c_str());
			return exit_usage;
		}
		p->nodes = strdup(text.c_str());
		if (!p->nodes)
			return exit_unreachable;
	}
	return exit_ok;
}

int exchange(const common_options &o, basil_method method, basil_reservation *r)
{
	basil_version version;
	if (int rc = settle_version(o, &version))
		return rc;
	basil_exchange ex;
	memset(&ex, 0, sizeof ex);
	ex.version = version;
	ex.method = method;
	ex.mdata.rsvn = r;
	const double start = now_seconds();
	if (basil_request(&ex) >= 0)
		return exit_ok;
	const std::string what = std::string(basil_method_attr[method]) + " request";
	if (report_timeout(o, now_seconds() - start, what.c_str()))
		return exit_unreachable;
	if (method == BM_reserve)
		error("the RESERVE request failed");
	else
		error("%s of reservation %u failed", basil_method_attr[method], r->rsvn_id);
	return exit_unreachable;
}

int print_result(const common_options &o, const basil_reservation *r, const char *done)
{
	out_buffer out(stdout);
	const std::string text = range_text(r->rsvd_nodes);
	if (o.output == format::json) {
		json_writer j(out);
		j.begin_object();
		j.member("reservation_id", r->rsvn_id);
		j.member("result", done);
		j.member("node_count", ns_count(r->rsvd_nodes));
		j.nodelist_members("nodes", r->rsvd_nodes, "nodelist", "nid_list");
		j.end_object();
		j.finish();
	} else if (o.output == format::csv) {
		if (!o.no_header)
			out.put("reservation_id,result,node_count,nodelist\n");
		out.printf("%u,%s,%d,%s\n", r->rsvn_id, done, ns_count(r->rsvd_nodes), text.c_str());
	} else {
		out.printf("reservation %u %s", r->rsvn_id, done);
		if (r->rsvd_nodes)
			out.printf(", nodes %s", text.c_str());
		out.put('\n');
	}
	return finish_output(out);
}

} // namespace

int cmd_reserve(const common_options &o, const reserve_options &ro)
{
	reservation_holder h{new_reservation(0)};
	if (!h.r)
		return exit_unreachable;
	if (!set_field(h.r->user_name, ro.user.empty() ? login_name() : ro.user, "user name") ||
	    !set_field(h.r->account_name, ro.account, "account") ||
	    !set_field(h.r->batch_id, ro.batch_id, "batch id"))
		return exit_usage;
	if (int rc = fill_param(ro, h.r))
		return rc;
	if (int rc = exchange(o, BM_reserve, h.r))
		return rc;
	return print_result(o, h.r, "reserved");
}

int cmd_confirm(const common_options &o, const reserve_options &ro)
{
	reservation_holder h{new_reservation(ro.rsvn_id)};
	if (!h.r)
		return exit_unreachable;
	h.r->pagg_id = ro.pagg_id;
	if (!set_field(h.r->batch_id, ro.batch_id, "batch id"))
		return exit_usage;
	if (int rc = exchange(o, BM_confirm, h.r))
		return rc;
	return print_result(o, h.r, "confirmed");
}

int cmd_release(const common_options &o, const reserve_options &ro)
{
	reservation_holder h{new_reservation(ro.rsvn_id)};
	if (!h.r)
		return exit_unreachable;
	if (int rc = exchange(o, BM_release, h.r))
		return rc;
	return print_result(o, h.r, "released");
}

} // namespace cli
