// The subcommands, in the way of git's builtins: each basil/cmd_*.cpp
// defines a command (its options and its run function) and one
// command_entry that names it; the table in main.cpp lists the entries, in
// the order --help shows them.  Adding a subcommand is a new file, its
// entry declared below and a line in that table.
#ifndef BASIL_CLI_COMMANDS_H
#define BASIL_CLI_COMMANDS_H

#include "basil/session.h"

#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace cli {

// What a subcommand's options or the line as a whole got wrong: main
// prints it as one line with the way to help, and exits with exit_usage.
struct usage_error {
	std::string what;
};

// One subcommand's options, bound to its own state, and its run.
class command {
public:
	virtual ~command() = default;
	// Adds the subcommand's own options to sub; CLI11 keeps pointers into
	// *this, which outlives the parse.
	virtual void add_options(CLI::App &sub) = 0;
	// Once the whole line is read: what CLI11 can not check by itself, with
	// the common options already made.  Throws usage_error.
	virtual void finish(const CLI::App &sub, const common_options &o);
	// Fetches what it needs, writes its document to standard output and
	// returns the exit status.
	virtual int run(const common_options &o) = 0;
};

// What each subcommand's file registers.  Constant-initialised (texts and
// a function pointer), so the table that points at the entries is safe to
// read from main at any time: there is no order of static initialisation
// to depend on.
struct command_entry {
	const char *name;
	const char *help; // one line for --help
	std::unique_ptr<command> (*make)();
};

template <class Command>
std::unique_ptr<command> make_command()
{
	return std::make_unique<Command>();
}

extern const command_entry summary_entry;
extern const command_entry nodes_entry;
extern const command_entry reservations_entry;
extern const command_entry free_entry;
extern const command_entry version_entry;
extern const command_entry metrics_entry;
extern const command_entry reserve_entry;
extern const command_entry confirm_entry;
extern const command_entry release_entry;
extern const command_entry map_entry;
extern const command_entry diff_entry;
extern const command_entry serve_entry;

// Refuses --from for a subcommand that does not read an INVENTORY.
void refuse_from(const common_options &o, const char *why);

// Ends a document: flushes standard output; a failed write is reported and
// gives exit_unreachable (the data did not reach its reader).
int finish_output(class out_buffer &out);

// Reads the command line, runs the subcommand it names and gives the exit
// status; what main does but for the dispositions.  May throw
// std::bad_alloc.
int run_program(int argc, char **argv);

} // namespace cli

#endif
