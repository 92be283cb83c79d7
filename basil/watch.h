// --watch SECONDS: a subcommand's picture again and again.
//
// On a terminal each snapshot is drawn in place on the alternate screen
// under a header line that says when the inventory was taken and when the
// next refresh comes; lines that changed since the last draw are marked
// '*' in the margin (the map marks its own cells as well); a snapshot whose
// fetch failed keeps the last good picture, marked stale, with the message.
// Elsewhere each snapshot is written in full, snapshots separated by a line
// holding a form feed alone, and with -o json each document is one line
// (JSON Lines).  SIGINT, SIGTERM and SIGHUP end the client of a fetch in
// progress (basil_end_clients) and the watch, with the terminal restored.
#ifndef BASIL_CLI_WATCH_H
#define BASIL_CLI_WATCH_H

#include "basil/session.h"

#include <functional>
#include <string>

namespace cli {

struct watch_options {
	double seconds = 0; // 0: no watch
	unsigned count = 0;   // snapshots to take; 0: until stopped
};

// The descriptor of the terminal the program draws on: standard output,
// or where it was while a watch catches a snapshot's output.
int output_fd() noexcept;

// A snapshot's output, caught: the subcommand's exit status, what it wrote
// on standard output and on standard error.
struct caught {
	int status = 0;
	std::string out, err;
};

// Runs `fn` with standard output and standard error going to temporary
// files, and gives what it wrote.  The status is exit_unreachable when the
// descriptors could not be moved.
caught catch_output(const std::function<int()> &fn);

// SIGINT, SIGTERM and SIGHUP, while one lives: each ends the running
// clients and is remembered; the old dispositions come back after.
class watch_signals {
public:
	watch_signals();
	~watch_signals();
	watch_signals(const watch_signals &) = delete;
	watch_signals &operator=(const watch_signals &) = delete;
	// The signal that came, or 0.
	int stopped() const noexcept;
	// Sleeps until the monotonic time `until` or a signal; false on a signal.
	bool sleep_until(double until) const noexcept;
};

// The text with each JSON document of it on one line: the line feeds and
// indentation between tokens dropped (a JSON string holds no raw line feed).
std::string one_line_json(const std::string &doc);

// Watches `snapshot` as above: `title` names it in the header; with
// mark_lines the changed lines are marked.  Once a snapshot has fetched an
// inventory, o.protocol names its protocol, so that each refresh is one
// exchange.  Returns the last snapshot's status, or 128 + the signal that
// ended the watch.
int run_watch(common_options &o, const watch_options &w, const std::string &title,
              bool mark_lines, const std::function<int()> &snapshot);

} // namespace cli

#endif
