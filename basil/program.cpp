// basil's main: the dispositions and the last resort around run_program.
#include "basil.h"
#include "basil/commands.h"

#include <csignal>
#include <cstring>
#include <new>

namespace {

// Ended by a person or a service manager: the client of an exchange in
// progress (and what it started, in its process group) ends too, and the
// signal then ends basil as it would have.  A subcommand that must clean
// up on these signals installs its own handler, which calls
// basil_end_clients itself or hands on to this one.
void end_with_clients(int sig)
{
	basil_end_clients();
	signal(sig, SIG_DFL);
	raise(sig);
}

void end_clients_on_signals()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = end_with_clients;
	sigemptyset(&sa.sa_mask);
	// A signal that was ignored when basil started (nohup, a background
	// job) stays ignored.
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	}
}

} // namespace

int main(int argc, char **argv)
{
	// A closed standard output becomes a write error to report, not a
	// death by signal.  The library gives its client default dispositions.
	signal(SIGPIPE, SIG_IGN);
	end_clients_on_signals();
	try {
		return cli::run_program(argc, argv);
	} catch (const std::bad_alloc &) {
		cli::error("out of memory");
		return cli::exit_unreachable;
	}
}
