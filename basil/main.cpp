// basil: the machine's nodes, reservations and free nodes for people,
// scripts and monitoring, on the public library alone.
#include "basil.h"
#include "basil/commands.h"
#include "basil/nodelist.h"
#include "basil/out.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>

namespace cli {

namespace {

// A usage error: one line, and the way to help.
int usage(const std::string &what)
{
	std::string line = what;
	std::replace(line.begin(), line.end(), '\n', ' ');
	error("%s; see 'basil --help'", line.c_str());
	return exit_usage;
}

struct usage_error {
	std::string what;
};

// Comma-separated enumeration names (any case) as their values.
template <size_t N>
std::vector<uint32_t> names_to_values(const std::vector<std::string> &given,
                                      const char *const (&names)[N], const char *option)
{
	std::vector<uint32_t> values;
	for (std::string name : given) {
		for (char &c : name)
			c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
		const auto *hit = std::find_if(std::begin(names), std::end(names),
		                               [&](const char *n) { return name == n; });
		if (hit == std::end(names)) {
			std::string known;
			for (const char *n : names)
				known += (known.empty() ? "" : ", ") + std::string(n);
			throw usage_error{std::string(option) + ": unknown name '" + name +
			                  "' (one of " + known + ")"};
		}
		values.push_back(static_cast<uint32_t>(hit - std::begin(names)));
	}
	return values;
}

struct all_options {
	common_options common;
	std::string output = "table";
	nodes_options nodes;
	std::vector<std::string> states, roles;
	std::string nodelist;
	reservations_options rsvns;
	free_options free;
	metrics_options metrics;
	reserve_options reserve;
	serve_options serve;
};

void add_common(CLI::App &app, all_options &a)
{
	common_options &c = a.common;
	app.add_option("-o,--output", a.output, "output form: table, json or csv")
		->check(CLI::IsMember({"table", "json", "csv"}));
	app.add_flag("--no-header", c.no_header, "leave out the header line of table and csv");
	app.add_option("--protocol", c.protocol, "speak this BASIL version (1.0, 1.1, 1.2, 3.1) "
	                                         "instead of asking the engine")
		->check(CLI::IsMember({"1.0", "1.1", "1.2", "3.1"}));
	app.add_option("--from", c.from, "read a saved INVENTORY response from FILE ('-': "
	                                 "standard input) instead of running the client");
	app.add_option("--timeout", c.timeout, "end a client that has not answered within "
	                                       "SECONDS (0: wait for ever)")
		->capture_default_str();
	app.add_option("--client", c.client, "run this BASIL client instead of the built-in one");
}

CLI::App *add_nodes(CLI::App &app, all_options &a)
{
	CLI::App *sub = app.add_subcommand("nodes", "the nodes, grouped by kind or one a line");
	nodes_options &n = a.nodes;
	sub->add_flag("-l,--long", n.long_view, "one line per node");
	sub->add_flag("--nid", n.nid, "node lists in the nid form (nid000[12-15])");
	sub->add_option("--state", a.states, "only nodes in these states (comma-separated)")
		->delimiter(',');
	sub->add_option("--role", a.roles, "only nodes of these roles (comma-separated)")
		->delimiter(',');
	sub->add_flag("--free", n.free_only, "only UP BATCH nodes without allocation");
	sub->add_option("--nodes", a.nodelist, "only these nodes (12-15,20 or nid000[12-15,20])");
	sub->add_option("--reservation", n.rsvn_id, "only nodes held by this reservation");
	return sub;
}

CLI::App *add_reservations(CLI::App &app, all_options &a)
{
	CLI::App *sub = app.add_subcommand("reservations",
	                                   "the reservations and their launched applications");
	sub->add_option("--user", a.rsvns.user, "only reservations of this user");
	sub->add_option("--id", a.rsvns.id, "only the reservation with this id");
	sub->add_flag("--nid", a.rsvns.nid, "node lists in the nid form");
	return sub;
}

void add_reserve_options(CLI::App *sub, reserve_options &r)
{
	sub->add_option("--user", r.user, "the user to reserve for (default: you)");
	sub->add_option("--account", r.account, "the account");
	sub->add_option("--batch-id", r.batch_id, "the batch job id");
	sub->add_option("--width", r.width, "processing elements")->capture_default_str()
		->check(CLI::Range(int64_t{1}, int64_t{1} << 31));
	sub->add_option("--depth", r.depth, "processors per processing element")
		->capture_default_str()->check(CLI::Range(int64_t{1}, int64_t{1} << 31));
	sub->add_option("--nppn", r.nppn, "processing elements per node (0: as many as fit)")
		->capture_default_str()->check(CLI::Range(int64_t{0}, int64_t{1} << 31));
	sub->add_option("--memory", r.memory_mb, "memory per processing element, MB");
	sub->add_option("--memory-type", r.memory_type, "OS, HUGEPAGE or VIRTUAL")
		->capture_default_str();
	sub->add_option("--arch", r.arch, "node architecture, XT or X2")->capture_default_str();
	sub->add_option("--label", r.labels, "NAME[:HARD|SOFT[:ATTRACT|REPEL]], repeatable");
	sub->add_option("--nodes", r.nodes, "only these nodes");
}

void add_serve(CLI::App &app, serve_options &s)
{
	CLI::App *sub = app.add_subcommand("serve", "the machine's status over HTTP: metrics, "
	                                            "JSON documents and a page");
	sub->add_option("--interval", s.interval, "fetch the inventory every SECONDS")
		->capture_default_str()->check(CLI::Range(1u, 86400u));
	sub->add_option("--listen", s.listen, "listen on ADDR:PORT ([ADDR]:PORT for IPv6)")
		->capture_default_str();
	sub->add_option("--snapshot-file", s.snapshot_file,
	                "keep the last good response in FILE and serve it at start");
	sub->add_flag("--access-log", s.access_log, "log one line per request");
	sub->add_option("--max-connections", s.max_connections, "connections at once")
		->capture_default_str()->check(CLI::Range(1u, 65536u));
	sub->add_option("--max-per-client", s.max_per_client,
	                "connections at once from one address")
		->capture_default_str()->check(CLI::Range(1u, 65536u));
	sub->add_option("--request-timeout", s.request_timeout,
	                "close a connection idle for SECONDS")
		->capture_default_str()->check(CLI::Range(1u, 3600u));
}

// Every option that names a list or an id is checked here, once CLI11 has
// read the line; a wrong one is a usage error.
void finish_options(all_options &a, CLI::App &app)
{
	common_options &c = a.common;
	c.output = a.output == "json" ? format::json : a.output == "csv" ? format::csv
	                                                                   : format::table;
	CLI::App *nodes = app.get_subcommand("nodes");
	a.nodes.states = names_to_values(a.states, node_state_names, "--state");
	a.nodes.roles = names_to_values(a.roles, node_role_names, "--role");
	a.nodes.have_rsvn = nodes->count("--reservation") > 0;
	a.rsvns.have_id = app.get_subcommand("reservations")->count("--id") > 0;
	if (nodes->count("--nodes")) {
		a.nodes.nodes = parse_node_list(a.nodelist.c_str());
		if (!a.nodes.nodes)
			throw usage_error{"--nodes: bad node list '" + a.nodelist + "'"};
	}
	if (app.get_subcommand("metrics")->parsed() && c.output != format::table)
		throw usage_error{"metrics has one output form; -o does not apply"};
	if (app.get_subcommand("serve")->parsed() && (c.output != format::table || !c.from.empty()))
		throw usage_error{"serve fetches from the client and answers in every form; "
		                  "-o and --from do not apply"};
	if (!c.from.empty() && !app.get_subcommand("version")->parsed() &&
	    (app.get_subcommand("reserve")->parsed() || app.get_subcommand("confirm")->parsed() ||
	     app.get_subcommand("release")->parsed()))
		throw usage_error{"--from reads an INVENTORY; it does not apply here"};
	if (!c.from.empty() && app.get_subcommand("version")->parsed())
		throw usage_error{"version asks the engine; --from does not apply"};
}

const char *const subcommand_names[] = {"summary", "nodes", "reservations", "free",
                                        "version", "metrics", "reserve", "confirm",
                                        "release", "serve"};

// The first word that is not an option must name a subcommand; CLI11 would
// call it an unexpected argument.
std::string unknown_subcommand(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		if (arg.empty() || arg[0] == '-') {
			// the options of the main program that take a value
			if (arg == "-o" || arg == "--output" || arg == "--protocol" || arg == "--from" ||
			    arg == "--timeout" || arg == "--client")
				i++;
			continue;
		}
		for (const char *name : subcommand_names)
			if (arg == name)
				return "";
		return arg;
	}
	return "";
}

int dispatch(CLI::App &app, all_options &a)
{
	const common_options &c = a.common;
	const auto parsed = [&](const char *name) { return app.get_subcommand(name)->parsed(); };
	if (int rc = apply_settings(c))
		return rc;
	if (parsed("summary"))
		return cmd_summary(c);
	if (parsed("nodes"))
		return cmd_nodes(c, a.nodes);
	if (parsed("reservations"))
		return cmd_reservations(c, a.rsvns);
	if (parsed("free"))
		return cmd_free(c, a.free);
	if (parsed("version"))
		return cmd_version(c);
	if (parsed("metrics"))
		return cmd_metrics(c, a.metrics);
	if (parsed("serve"))
		return cmd_serve(c, a.serve);
	if (parsed("reserve"))
		return cmd_reserve(c, a.reserve);
	if (parsed("confirm"))
		return cmd_confirm(c, a.reserve);
	return cmd_release(c, a.reserve);
}

int run(int argc, char **argv)
{
	all_options a;
	CLI::App app{"basil: the nodes, reservations and free nodes of an ALPS machine", "basil"};
	app.set_version_flag("--version", std::string("basil ") + basil_library_version());
	app.require_subcommand(1);
	app.fallthrough();
	add_common(app, a);
	app.add_subcommand("summary", "the status line and the counts by state and role");
	add_nodes(app, a);
	add_reservations(app, a);
	CLI::App *free = app.add_subcommand("free", "the free batch nodes as one line");
	free->add_flag("--nid", a.free.nid, "in the nid form");
	free->add_flag("--count", a.free.count, "only their number");
	app.add_subcommand("version", "the engine's version and the protocol spoken");
	CLI::App *metrics = app.add_subcommand("metrics", "the Prometheus text format");
	metrics->add_option("--output", a.metrics.output_file,
	                    "replace FILE in one step instead of writing standard output");
	CLI::App *reserve = app.add_subcommand("reserve", "make a reservation");
	add_reserve_options(reserve, a.reserve);
	CLI::App *confirm = app.add_subcommand("confirm", "confirm a reservation");
	confirm->add_option("--id", a.reserve.rsvn_id, "the reservation")->required();
	confirm->add_option("--pagg", a.reserve.pagg_id, "the process aggregate id")->required();
	confirm->add_option("--batch-id", a.reserve.batch_id, "the batch job (protocol 1.0)");
	CLI::App *release = app.add_subcommand("release", "release a reservation");
	release->add_option("--id", a.reserve.rsvn_id, "the reservation")->required();

	add_serve(app, a.serve);

	const std::string unknown = unknown_subcommand(argc, argv);
	if (!unknown.empty())
		return usage("unknown subcommand '" + unknown + "'");
	try {
		app.parse(argc, argv);
		finish_options(a, app);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForVersion &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		return usage(e.what());
	} catch (const usage_error &e) {
		return usage(e.what);
	}
	const int rc = dispatch(app, a);
	free_nodespec(a.nodes.nodes);
	return rc;
}

} // namespace
} // namespace cli

int main(int argc, char **argv)
{
	// A closed standard output becomes a write error to report, not a
	// death by signal.  The library gives its client default dispositions.
	signal(SIGPIPE, SIG_IGN);
	try {
		return cli::run(argc, argv);
	} catch (const std::bad_alloc &) {
		cli::error("out of memory");
		return cli::exit_unreachable;
	}
}
