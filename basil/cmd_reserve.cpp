// basil reserve, confirm and release: the reservation path by hand.
#include "basil/commands.h"
#include "basil/json.h"
#include "basil/nodelist.h"
#include "basil/options.h"
#include "basil/table.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <pwd.h>
#include <unistd.h>

namespace cli {

struct reserve_options {
	std::string user, account, batch_id;
	int64_t width = 1, depth = 1, nppn = 0;
	uint32_t memory_mb = 0;
	std::string memory_type = "OS";
	std::string arch = "XT";
	std::vector<std::string> labels; // NAME[:TYPE[:DISPOSITION]]
	std::string nodes;
	uint32_t rsvn_id = 0;
	uint64_t pagg_id = 0;
};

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
		const std::vector<column> columns = {{nullptr, "reservation_id", true},
		                                     {nullptr, "result", false},
		                                     {nullptr, "node_count", true},
		                                     {nullptr, "nodelist", false},
		                                     {nullptr, "nid_list", false}};
		write_rows(out, columns, false, !o.no_header, [&](row_sink &row) {
			row.number(r->rsvn_id);
			row.text(done);
			row.number(static_cast<uint64_t>(ns_count(r->rsvd_nodes)));
			row.text(text);
			row.text(nid_text(r->rsvd_nodes));
			row.end_row();
		});
	} else {
		out.printf("reservation %u %s", r->rsvn_id, done);
		if (r->rsvd_nodes)
			out.printf(", nodes %s", text.c_str());
		out.put('\n');
	}
	return finish_output(out);
}

} // namespace

static int cmd_reserve(const common_options &o, const reserve_options &ro)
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

static int cmd_confirm(const common_options &o, const reserve_options &ro)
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

static int cmd_release(const common_options &o, const reserve_options &ro)
{
	reservation_holder h{new_reservation(ro.rsvn_id)};
	if (!h.r)
		return exit_unreachable;
	if (int rc = exchange(o, BM_release, h.r))
		return rc;
	return print_result(o, h.r, "released");
}

namespace {

// The reservation path: none of the three reads an INVENTORY.
class reservation_command : public command {
protected:
	reserve_options r_;

	void finish(const CLI::App &, const common_options &o) override
	{
		refuse_from(o, "--from reads an INVENTORY; it does not apply here");
	}
};

class reserve_command final : public reservation_command {
	void add_options(CLI::App &sub) override
	{
		sub.add_option("--user", r_.user, "the user to reserve for (default: you)");
		sub.add_option("--account", r_.account, "the account");
		sub.add_option("--batch-id", r_.batch_id, "the batch job id");
		sub.add_option("--width", r_.width, "processing elements")->capture_default_str()
			->check(whole_number(1, uint64_t{1} << 31));
		sub.add_option("--depth", r_.depth, "processors per processing element")
			->capture_default_str()->check(whole_number(1, uint64_t{1} << 31));
		sub.add_option("--nppn", r_.nppn, "processing elements per node (0: as many as fit)")
			->capture_default_str()->check(whole_number(0, uint64_t{1} << 31));
		sub.add_option("--memory", r_.memory_mb, "memory per processing element, MB")
			->check(whole_number(0, UINT32_MAX));
		sub.add_option("--memory-type", r_.memory_type, "OS, HUGEPAGE or VIRTUAL")
			->capture_default_str();
		sub.add_option("--arch", r_.arch, "node architecture, XT or X2")->capture_default_str();
		sub.add_option("--label", r_.labels, "NAME[:HARD|SOFT[:ATTRACT|REPEL]], repeatable");
		sub.add_option("--nodes", r_.nodes, "only these nodes");
	}
	void finish(const CLI::App &sub, const common_options &o) override
	{
		reservation_command::finish(sub, o);
		// The type is of the memory asked; without an amount none is sent.
		if (sub.count("--memory-type") && r_.memory_mb == 0)
			throw usage_error{"--memory-type needs --memory MB"};
	}
	int run(const common_options &o) override { return cmd_reserve(o, r_); }
};

class confirm_command final : public reservation_command {
	void add_options(CLI::App &sub) override
	{
		sub.add_option("--id", r_.rsvn_id, "the reservation")->required()
			->check(whole_number(0, UINT32_MAX));
		sub.add_option("--pagg", r_.pagg_id, "the process aggregate id")->required()
			->check(whole_number(0, UINT64_MAX));
		sub.add_option("--batch-id", r_.batch_id, "the batch job (protocol 1.0)");
	}
	int run(const common_options &o) override { return cmd_confirm(o, r_); }
};

class release_command final : public reservation_command {
	void add_options(CLI::App &sub) override
	{
		sub.add_option("--id", r_.rsvn_id, "the reservation")->required()
			->check(whole_number(0, UINT32_MAX));
	}
	int run(const common_options &o) override { return cmd_release(o, r_); }
};

} // namespace

const command_entry reserve_entry{"reserve", "make a reservation",
                                  make_command<reserve_command>};
const command_entry confirm_entry{"confirm", "confirm a reservation",
                                  make_command<confirm_command>};
const command_entry release_entry{"release", "release a reservation",
                                  make_command<release_command>};

} // namespace cli
