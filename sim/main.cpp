// basil-sim: a stand-in for the BASIL command-line client.  It answers one
// request document on standard input from a machine description, and offers
// test hooks through the environment and a faults file; see its manual page and --help.
#include "generate.h"
#include "serve.h"
#include "machine.h"
#include "text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Printed by --help, directly followed by `help`. The rules told here are enforced by run() and
// generate(), so a new mode has to be added to the text and to the code.
const char usage[] =
	"usage: basil-sim [--strict]         answer one BASIL request read from standard input\n"
	"       basil-sim [--strict] -Q      print the node ordering line\n"
	"       basil-sim [--strict] --render-inventory VERSION\n"
	"                                    print the INVENTORY response at VERSION\n"
	"                                    (1.0, 1.1, 1.2 or 3.1) without reading a request\n"
	"       basil-sim --generate N [--engine V] [--physical]\n"
	"                                    print a synthetic N-node machine description\n"
	"                                    (engine version V, default 3.1.0)\n"
	"       basil-sim --help | --version\n"
	"\n"
	"--strict refuses, in the machine description, enumeration texts ALPS never\n"
	"gives (which are otherwise passed on as they stand), keys given twice in one\n"
	"object and reservation ids given twice.  See basil-sim(1).\n";

// Opens with an empty line because `usage` ends right after its last sentence. Both are printed
// through "%s", so a percent sign in them comes out as it stands.
const char help[] =
	"\n"
	"Requests: QUERY of type ENGINE or INVENTORY, RESERVE, CONFIRM and RELEASE,\n"
	"at protocol 1.0 or 1.1.  A 1.0 request is answered in the 1.0 form; a 1.1\n"
	"request in the newest form the engine speaks (3.1.0 and 1.3.0: 3.1, 1.2.0: 1.2,\n"
	"1.1.x: 1.1).  A request that can not be read gets a failure response\n"
	"(error_source PARSER or SYNTAX, class PERMANENT).\n"
	"\n"
	"Environment:\n"
	"  BASIL_SIM_MACHINE=FILE   JSON machine description (default: built-in demo)\n"
	"  BASIL_SIM_STRICT=1       check the description as --strict does\n"
	"  BASIL_SIM_STATE=FILE     SQLite database keeping reservations across runs\n"
	"  BASIL_SIM_ORDER=TEXT     the line printed by -Q (default: the description's\n"
	"                           \"order\", else \"node_id\")\n"
	"  BASIL_SIM_RESPONSE_ENGINE, _INVENTORY, _RESERVE, _CONFIRM, _RELEASE=FILE\n"
	"                           answer that method with FILE, verbatim\n"
	"  BASIL_SIM_FAIL=SOURCE:CLASS:message\n"
	"                           answer with an ALPS failure of that error_source,\n"
	"                           error_class and Message text\n"
	"  BASIL_SIM_FAIL_METHOD=M  only for method M (ENGINE, INVENTORY, RESERVE,\n"
	"                           CONFIRM or RELEASE)\n"
	"  BASIL_SIM_EXIT=N         exit with status N after answering\n"
	"  BASIL_SIM_SIGNAL=N       end by signal N after answering\n"
	"  BASIL_SIM_CLOSE_STDIN=1  close standard input unread, then answer (from a\n"
	"                           BASIL_SIM_RESPONSE_* file if one is given, else\n"
	"                           with the ENGINE response at protocol 1.0)\n"
	"  BASIL_SIM_SILENT=1       write nothing\n"
	"  BASIL_SIM_TRUNCATE=N     write only the first N bytes of the response\n"
	"  BASIL_SIM_TRICKLE=USEC   write one byte at a time, USEC microseconds apart\n"
	"  BASIL_SIM_READ_CHUNK=N   read the request N bytes at a time (default 65536)\n"
	"  BASIL_SIM_HANG=1         never answer: read the request, write nothing and\n"
	"                           wait until killed (SIGTERM ends it)\n"
	"  BASIL_SIM_HANG=SECONDS   the same, but end after SECONDS (2 or more)\n"
	"  BASIL_SIM_FAULTS_FILE=FILE\n"
	"                           read at every run: lines NAME=VALUE that set any of\n"
	"                           the variables above in place of the environment's\n"
	"                           (an empty VALUE turns a hook off); no FILE: none\n"
	"\n"
	"The output hooks (SILENT, TRUNCATE, TRICKLE, EXIT, SIGNAL, HANG) apply to\n"
	"-Q and --render-inventory too.  A fault of the configuration is printed on\n"
	"standard error and, when a request is answered, also sent as a failure\n"
	"response with error_source SYSTEM; the exit status is then 1.\n";

// Expects argv[1] to be --generate itself, argv[2] the node count and the rest options in free
// order. The shape of the command line is checked before the count, so a wrong option is reported
// ahead of a bad number.
int generate(int argc, char **argv)
{
	uint64_t n;
	std::string engine = "3.1.0";
	bool physical = false;
	// Without a count there is no argv[2] to parse, so `ok` has to be false from the start.
	bool ok = argc >= 3;
	// The first argument that does not fit clears `ok` and ends the loop. An --engine without a
	// value does so too: in `--generate 8 --engine`, i is 3 and i + 1 is 4, which is not below
	// argc. Of repeated --engine options the last one counts.
	for (int i = 3; ok && i < argc; i++) {
		if (strcmp(argv[i], "--physical") == 0)
			physical = true;
		else if (strcmp(argv[i], "--engine") == 0 && i + 1 < argc)
			engine = argv[++i];
		else
			ok = false;
	}
	if (!ok)
		sim::fail("usage: basil-sim --generate N [--engine V] [--physical]");
	// The message spells out the value of max_nodes, so the two have to change together. The range
	// check also keeps the cast to uint32_t below from losing digits.
	if (!sim::parse_u64(argv[2], n) || n < 1 || n > sim::max_nodes)
		sim::fail("--generate: invalid node count '%s' (1 to 1000000)", argv[2]);
	std::string text = sim::generate_machine(uint32_t(n), engine, physical);
	fwrite(text.data(), 1, text.size(), stdout);
	// The text may sit in the stdio buffer until here; a flush that fails gives exit status 1.
	return fflush(stdout) == 0 ? 0 : 1;
}

// Picks the mode and returns the exit status. Modes with a fixed number of arguments test argc as
// well, so a surplus argument falls through to the failure at the end instead of being ignored.
int run(int argc, char **argv)
{
	// Recognised in first place only. Dropping it moves the mode back to argv[1], so the tests
	// below work with and without it: `--strict -Q` goes on with argc 2 and argv[1] "-Q".
	bool strict = argc > 1 && strcmp(argv[1], "--strict") == 0;
	if (strict) {
		argv++;
		argc--;
	}
	if (argc == 1)
		return sim::serve_request(strict);
	std::string a = argv[1];
	if (a == "-Q" && argc == 2)
		return sim::order_query(strict);
	// Help and version have no machine description to check, so with --strict in front they end as
	// unknown arguments.
	if ((a == "--help" || a == "-h") && argc == 2 && !strict) {
		printf("%s%s", usage, help);
		return 0;
	}
	if (a == "--version" && argc == 2 && !strict) {
		printf("basil-sim %s\n", BASIL_SIM_VERSION);
		return 0;
	}
	// A forgotten version gets a message of its own; surplus arguments end in the general one.
	if (a == "--render-inventory" && argc == 2)
		sim::fail("--render-inventory needs a BASIL version (1.0, 1.1, 1.2 or 3.1)");
	if (a == "--render-inventory" && argc == 3)
		return sim::render_inventory_mode(argv[2], strict);
	if (a == "--generate" && !strict)
		return generate(argc, argv);
	// Has to leave by an exception, since no value is returned after it.
	sim::fail("unknown arguments (try --help)");
}

} // namespace

int main(int argc, char **argv)
{
	try {
		// What run() throws becomes one line on standard error and status 1.
		return run(argc, argv);
	} catch (const std::exception &e) {
		fprintf(stderr, "basil-sim: %s\n", e.what());
		return 1;
	}
}
