// basil reserve, confirm and release: the reservation path by hand.  The
// RESERVE request is made with the library's builders, one parameter at a
// time in the order of the command line.
#include "basil/commands.h"
#include "basil/json.h"
#include "basil/nodelist.h"
#include "basil/options.h"
#include "basil/table.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <pwd.h>
#include <unistd.h>

namespace cli {

namespace {

struct reservation_deleter {
	void operator()(basil_reservation *r) const noexcept { free_reservation(r); }
};
using reservation_ptr = std::unique_ptr<basil_reservation, reservation_deleter>;

// What the confirm and release lines give.
struct id_options {
	std::string batch_id;
	uint32_t rsvn_id = 0;
	uint64_t pagg_id = 0;
};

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

// A name of the table other than UNDEFINED (0) and UNKNOWN (N - 1).
template <size_t N>
uint32_t named(const char *const (&names)[N], const std::string &text, const char *what,
               const char *known)
{
	uint32_t v;
	if (!name_value(names, text, &v) || v == 0 || v == N - 1)
		throw usage_error{std::string("bad ") + what + " '" + text + "' (" + known + ")"};
	return v;
}

std::string login_name()
{
	const passwd *pw = getpwuid(getuid());
	return pw ? pw->pw_name : std::to_string(getuid());
}

// A text for a record's field of N characters.
void check_length(const std::string &text, size_t size, const char *what)
{
	if (text.size() > size)
		throw usage_error{std::string(what) + " '" + text + "' is longer than " +
		                  std::to_string(size) + " characters"};
}

// A record from a builder, or the end of the program for want of memory.
template <class T> T *made(T *record)
{
	if (!record)
		throw std::bad_alloc();
	return record;
}

// One ReserveParam as the line gives it, before it is built.
struct param_text {
	uint32_t arch = BNA_xt;
	int64_t width = 1, depth = 1, nppn = 0;
	std::string nodes; // range text, "" for any node
	std::string memory_type; // for the amounts that name none
	std::vector<std::pair<uint32_t, std::string>> memory; // MB, type ("": memory_type)
	std::vector<std::string> labels; // NAME[:TYPE[:DISPOSITION]]
	std::map<std::string, bool> given; // the options met in this parameter
};

// NAME[:HARD|SOFT[:ATTRACT|REPEL]] as a new label.
basil_label *label_of(const std::string &text)
{
	const size_t c1 = text.find(':');
	const size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
	const std::string name = text.substr(0, c1);
	const std::string type = c1 == std::string::npos ? "HARD" : text.substr(c1 + 1, c2 - c1 - 1);
	const std::string disp = c2 == std::string::npos ? "ATTRACT" : text.substr(c2 + 1);
	uint32_t t, d;
	if (name.empty() || !name_value(label_type_names, type, &t) || t == BLT_undefined ||
	    t == BLT_unknown || !name_value(label_disposition_names, disp, &d) ||
	    d == BLD_undefined || d == BLD_unknown)
		throw usage_error{"bad label '" + text + "' (NAME[:HARD|SOFT[:ATTRACT|REPEL]])"};
	check_length(name, sizeof basil_label{}.name, "label");
	return made(new_label(name.c_str(), t, d));
}

// MB[:TYPE] as an amount and its type ("" when it names none).
std::pair<uint32_t, std::string> memory_of(const std::string &text)
{
	const size_t colon = text.find(':');
	std::string number = text.substr(0, colon);
	const std::string wrong = whole_number(0, UINT32_MAX)(number);
	if (!wrong.empty())
		throw usage_error{"--memory: " + wrong};
	return {static_cast<uint32_t>(std::stoul(number)),
	        colon == std::string::npos ? "" : text.substr(colon + 1)};
}

// The parameter built and added to the request, in the order given.
void add_param(basil_reservation *r, const param_text &p)
{
	if (p.given.count("--memory-type") && p.memory.empty())
		throw usage_error{"--memory-type needs --memory MB"};
	basil_rsvn_param *param =
		made(new_rsvn_param(p.arch, p.width, p.depth, p.nppn, p.nodes.c_str()));
	basil_rsvn_add_param(r, param);
	for (const auto &[mb, type] : p.memory) {
		const std::string name = type.empty() ? p.memory_type : type;
		const uint32_t t = named(memory_type_names, name.empty() ? "OS" : name,
		                         "memory type", "OS, HUGEPAGE or VIRTUAL");
		basil_rsvn_param_add_memory(param, made(new_memory_param(t, mb)));
	}
	for (const std::string &label : p.labels)
		basil_rsvn_param_add_label(param, label_of(label));
}

int64_t number_of(const std::string &text)
{
	return static_cast<int64_t>(std::stoull(text)); // checked by whole_number
}

// One value of an option of a parameter; a second --width begins the next
// parameter, any other option given twice in one is refused.
void take(std::vector<param_text> &params, const std::string &option, const std::string &value)
{
	if (params.empty() || (option == "--width" && params.back().given.count(option)))
		params.emplace_back();
	param_text &p = params.back();
	const bool repeatable = option == "--memory" || option == "--label";
	if (!repeatable && !p.given.emplace(option, true).second)
		throw usage_error{option + " given twice for one parameter (--width begins the next)"};
	if (option == "--width")
		p.width = number_of(value);
	else if (option == "--depth")
		p.depth = number_of(value);
	else if (option == "--nppn")
		p.nppn = number_of(value);
	else if (option == "--arch")
		p.arch = named(node_arch_names, value, "architecture", "XT or X2");
	else if (option == "--memory-type")
		p.memory_type = value;
	else if (option == "--memory")
		p.memory.push_back(memory_of(value));
	else if (option == "--label")
		p.labels.push_back(value);
	else if (option == "--nodes")
		p.nodes = value;
}

// A node list given as either text form, sent as range text.
std::string node_text(const std::string &given)
{
	nodespec_holder list(parse_node_list(given.c_str()));
	if (!list.head)
		throw usage_error{"bad node list '" + given + "'"};
	return range_text(list.head);
}

// Whether a failed RESERVE may have made its reservation all the same:
// the client was started and the request sent, but no answer of ALPS came
// back (the time ran out, the response broke off or did not parse, its
// reading failed).  Not when ALPS refused, the client could not be
// started or the request could not be written.
bool response_lost(const basil_failure &f)
{
	switch (f.kind) {
	case BF_timeout:
	case BF_parser:
	case BF_memory: return true;
	case BF_client: return f.sys_errno == 0;
	case BF_system: return f.code != -BE_internal;
	default: return false;
	}
}

// A word as a shell reads it back: quoted when it holds anything else than
// letters, digits and . _ - @ +.
std::string shell_word(const std::string &word)
{
	if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU"
	                                            "VWXYZ0123456789._-@+") == std::string::npos)
		return word;
	std::string quoted = "'";
	for (char c : word)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

// How to find a reservation again that a lost response may have made.
void say_may_exist(const basil_reservation *r)
{
	const std::string user(r->user_name, field_len(r->user_name, sizeof r->user_name));
	const std::string batch(r->batch_id, field_len(r->batch_id, sizeof r->batch_id));
	std::string find = "basil reservations --user " + shell_word(user);
	if (!batch.empty())
		find += " --batch-id " + shell_word(batch);
	error("the RESERVE response was lost: the reservation may have been made all the same; "
	      "look for it with '%s' and release what is not wanted", find.c_str());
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
	if (basil_request(&ex) >= 0)
		return exit_ok;
	basil_failure failure;
	basil_last_failure(&failure);
	const std::string what = std::string(basil_method_attr[method]) + " request";
	if (!report_timeout(o, what.c_str())) {
		explain_protocol(o);
		if (method == BM_reserve)
			error("the RESERVE request failed");
		else
			error("%s of reservation %u failed", basil_method_attr[method], r->rsvn_id);
	}
	report_client_stderr(failure);
	if (method == BM_reserve && response_lost(failure))
		say_may_exist(r);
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

namespace {

// The reservation path: none of the three reads an INVENTORY.
class reservation_command : public command {
protected:
	void finish(const CLI::App &, const common_options &o) override
	{
		refuse_from(o, "--from reads an INVENTORY; it does not apply here");
	}
};

// The options of a parameter, read in the order given.
const char *const param_options[] = {"--width", "--depth", "--nppn",  "--arch",
                                     "--memory", "--memory-type", "--label", "--nodes"};

class reserve_command final : public reservation_command {
	std::string user_, account_, batch_id_;
	reservation_ptr request_;

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--user", user_, "the user to reserve for (default: you)");
		sub.add_option("--account", account_, "the account");
		sub.add_option("--batch-id", batch_id_, "the batch job id");
		sub.add_option("--width", "processing elements; a second --width begins the next "
		                          "parameter (default 1)")
			->check(whole_number(1, uint64_t{1} << 31))->take_all();
		sub.add_option("--depth", "processors per processing element (default 1)")
			->check(whole_number(1, uint64_t{1} << 31))->take_all();
		sub.add_option("--nppn", "processing elements per node (default 0: as many as fit)")
			->check(whole_number(0, uint64_t{1} << 31))->take_all();
		sub.add_option("--memory", "MB[:TYPE] per processing element, repeatable")->take_all();
		sub.add_option("--memory-type", "OS, HUGEPAGE or VIRTUAL: the type of the "
		                                "parameter's --memory that name none (default OS)")
			->take_all();
		sub.add_option("--arch", "node architecture, XT or X2 (default XT)")->take_all();
		sub.add_option("--label", "NAME[:HARD|SOFT[:ATTRACT|REPEL]], repeatable")->take_all();
		sub.add_option("--nodes", "only these nodes")->take_all();
	}

	// The parameters in the order of the line: each option's values are
	// taken one by one as parse_order meets the option.
	std::vector<param_text> params_of(const CLI::App &sub) const
	{
		std::map<const CLI::Option *, size_t> next;
		std::vector<param_text> params;
		for (const CLI::Option *opt : sub.parse_order()) {
			const std::string name = "--" + opt->get_single_name();
			if (std::find(std::begin(param_options), std::end(param_options), name) ==
			    std::end(param_options))
				continue;
			std::string value = opt->results().at(next[opt]++);
			take(params, name, name == "--nodes" ? node_text(value) : value);
		}
		if (params.empty())
			params.emplace_back();
		return params;
	}

	void finish(const CLI::App &sub, const common_options &o) override
	{
		reservation_command::finish(sub, o);
		const std::string user = user_.empty() ? login_name() : user_;
		check_length(user, sizeof basil_reservation{}.user_name, "user name");
		check_length(account_, sizeof basil_reservation{}.account_name, "account");
		check_length(batch_id_, sizeof basil_reservation{}.batch_id, "batch id");
		request_.reset(made(new_reservation(0)));
		basil_rsvn_set_owner(request_.get(), user.c_str(), batch_id_.c_str(), account_.c_str());
		for (const param_text &p : params_of(sub))
			add_param(request_.get(), p);
	}

	int run(const common_options &o) override
	{
		if (int rc = exchange(o, BM_reserve, request_.get()))
			return rc;
		return print_result(o, request_.get(), "reserved");
	}
};

// CONFIRM or RELEASE of the reservation with the given id.
int ask_about(const common_options &o, basil_method method, const id_options &ids,
              const char *done)
{
	reservation_ptr r(made(new_reservation(ids.rsvn_id)));
	r->pagg_id = ids.pagg_id;
	basil_rsvn_set_owner(r.get(), nullptr, ids.batch_id.c_str(), nullptr);
	if (int rc = exchange(o, method, r.get()))
		return rc;
	return print_result(o, r.get(), done);
}

class confirm_command final : public reservation_command {
	id_options ids_;

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--id", ids_.rsvn_id, "the reservation")->required()
			->check(whole_number(0, UINT32_MAX));
		sub.add_option("--pagg", ids_.pagg_id, "the process aggregate id")->required()
			->check(whole_number(0, UINT64_MAX));
		sub.add_option("--batch-id", ids_.batch_id, "the batch job (protocol 1.0)");
	}
	void finish(const CLI::App &sub, const common_options &o) override
	{
		reservation_command::finish(sub, o);
		check_length(ids_.batch_id, sizeof basil_reservation{}.batch_id, "batch id");
	}
	int run(const common_options &o) override
	{
		return ask_about(o, BM_confirm, ids_, "confirmed");
	}
};

class release_command final : public reservation_command {
	id_options ids_;

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--id", ids_.rsvn_id, "the reservation")->required()
			->check(whole_number(0, UINT32_MAX));
	}
	int run(const common_options &o) override
	{
		return ask_about(o, BM_release, ids_, "released");
	}
};

} // namespace

const command_entry reserve_entry{"reserve", "make a reservation",
                                  make_command<reserve_command>};
const command_entry confirm_entry{"confirm", "confirm a reservation",
                                  make_command<confirm_command>};
const command_entry release_entry{"release", "release a reservation",
                                  make_command<release_command>};

} // namespace cli
