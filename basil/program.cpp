// basil's main: the dispositions and the last resort around run_program.
#include "basil/commands.h"

#include <csignal>
#include <new>

int main(int argc, char **argv)
{
	// A closed standard output becomes a write error to report, not a
	// death by signal.  The library gives its client default dispositions.
	signal(SIGPIPE, SIG_IGN);
	try {
		return cli::run_program(argc, argv);
	} catch (const std::bad_alloc &) {
		cli::error("out of memory");
		return cli::exit_unreachable;
	}
}
