// basil: the machine's nodes, reservations and free nodes for people,
// scripts and monitoring, on the public library alone.  The line read and
// the subcommand run; program.cpp holds main.
#include "basil.h"
#include "basil/commands.h"
#include "basil/options.h"
#include "basil/out.h"
#include "basil/watch.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// Every subcommand, in the order --help lists them.
const command_entry *const commands[] = {
	&summary_entry,
	&nodes_entry,
	&reservations_entry,
	&free_entry,
	&version_entry,
	&metrics_entry,
	&reserve_entry,
	&confirm_entry,
	&release_entry,
	&map_entry,
	&diff_entry,
	&serve_entry,
};

struct main_options {
	common_options common;
	std::string output = "table";
	watch_options watch;
};

// The subcommands that can be watched.
bool watchable(const std::string &name)
{
	return name == "summary" || name == "nodes" || name == "reservations" || name == "map";
}

// The subcommands that fetch an INVENTORY, which --save can keep.
bool fetches(const std::string &name)
{
	return watchable(name) || name == "free" || name == "metrics" || name == "diff";
}

void add_watch(CLI::App &sub, watch_options &w)
{
	sub.add_option("--watch", w.seconds, "take a snapshot again every SECONDS (0.01 to 86400)")
		->check(CLI::Range(0.01, 86400.0));
	sub.add_option("--count", w.count, "with --watch, end after N snapshots")
		->check(CLI::Range(1u, 1000000000u));
}

void add_common(CLI::App &app, main_options &m)
{
	common_options &c = m.common;
	app.add_option("-o,--output", m.output, "output form: table, json or csv")
		->check(CLI::IsMember({"table", "json", "csv"}));
	app.add_flag("--no-header", c.no_header, "leave out the header line of table and csv");
	app.add_option("--protocol", c.protocol, "speak this BASIL version (1.0, 1.1, 1.2, 3.1) "
	                                         "instead of asking the engine")
		->check(CLI::IsMember({"1.0", "1.1", "1.2", "3.1"}));
	app.add_option("--from", c.from, "read a saved INVENTORY response from FILE ('-': "
	                                 "standard input) instead of running the client");
	app.add_option("--timeout", c.timeout, "end a client that has not answered within "
	                                       "SECONDS (0: wait for ever)")
		->capture_default_str()->check(whole_number(0, UINT32_MAX));
	app.add_option("--client", c.client, "run this BASIL client instead of the built-in one "
	                                     "(default: $BASIL_CLIENT); a name without a slash "
	                                     "is looked up in PATH");
	app.add_option("--save", c.save, "keep the INVENTORY response, exactly as read, in FILE "
	                                 "(for --from, basil diff, a reproducer)");
}

// The first word that is not an option must name a subcommand; CLI11 would
// call it an unexpected argument.
std::string unknown_subcommand(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		if (arg.empty() || arg[0] == '-') {
			// the options of the main program that take a value
			if (arg == "-o" || arg == "--output" || arg == "--protocol" || arg == "--from" ||
			    arg == "--timeout" || arg == "--client" || arg == "--save")
				i++;
			continue;
		}
		for (const command_entry *e : commands)
			if (arg == e->name)
				return "";
		return arg;
	}
	return "";
}

// A subcommand made and its options added to the line.
struct registered {
	CLI::App *sub;
	std::unique_ptr<command> cmd;
};

std::vector<registered> register_all(CLI::App &app, main_options &m)
{
	std::vector<registered> all;
	for (const command_entry *e : commands) {
		registered r{app.add_subcommand(e->name, e->help), e->make()};
		r.cmd->add_options(*r.sub);
		if (watchable(e->name))
			add_watch(*r.sub, m.watch);
		all.push_back(std::move(r));
	}
	return all;
}

// The subcommand the line named; its own options are checked here, once
// CLI11 has read the whole line.
const registered &chosen(const std::vector<registered> &all, main_options &m)
{
	common_options &c = m.common;
	c.output = m.output == "json" ? format::json : m.output == "csv" ? format::csv
	                                                                   : format::table;
	for (const registered &r : all)
		if (r.sub->parsed()) {
			r.cmd->finish(*r.sub, c);
			if (!c.save.empty() && !fetches(r.sub->get_name()))
				throw usage_error{"--save keeps an INVENTORY; " + r.sub->get_name() +
				                  " does not fetch one"};
			if (!c.save.empty() && !c.from.empty())
				throw usage_error{"--save keeps what the client answers; with --from "
				                  "nothing is fetched"};
			if (watchable(r.sub->get_name()) && r.sub->count("--count") && !m.watch.seconds)
				throw usage_error{"--count goes with --watch"};
			return r;
		}
	throw usage_error{"A subcommand is required"}; // require_subcommand sees to it
}

} // namespace

int run_program(int argc, char **argv)
{
	main_options m;
	CLI::App app{"basil: the nodes, reservations and free nodes of an ALPS machine", "basil"};
	app.set_version_flag("--version", std::string("basil ") + basil_library_version());
	app.require_subcommand(1);
	app.fallthrough();
	add_common(app, m);
	const std::vector<registered> all = register_all(app, m);

	const std::string unknown = unknown_subcommand(argc, argv);
	if (!unknown.empty())
		return usage("unknown subcommand '" + unknown + "'");
	const registered *cmd;
	try {
		app.parse(argc, argv);
		cmd = &chosen(all, m);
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
	if (int rc = apply_settings(m.common))
		return rc;
	if (!m.watch.seconds)
		return cmd->cmd->run(m.common);
	const std::string name = cmd->sub->get_name();
	// The map marks its changed cells itself.
	return run_watch(m.common, m.watch, "basil " + name, name != "map",
	                 [&] { return cmd->cmd->run(m.common); });
}

} // namespace cli
