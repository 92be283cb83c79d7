// The options every subcommand shares, the library's settings made from
// them, and the fetch of the inventory from the client or a saved response.
#ifndef BASIL_CLI_SESSION_H
#define BASIL_CLI_SESSION_H

#include "basil.h"

#include <csignal>
#include <ctime>
#include <string>

namespace cli {

enum class format { table, json, csv };

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_unreachable = 1; // the machine could not be asked
constexpr int exit_usage = 2;

struct common_options {
	format output = format::table;
	bool no_header = false;
	std::string protocol; // "" probes the engine
	std::string from;     // saved INVENTORY response, "-" standard input
	std::string save;     // where to keep the INVENTORY response as read
	unsigned timeout = 60;
	std::string client;
};

// Prints "basil: MESSAGE" on standard error.
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The version of a display name ("1.0" ... "3.1"), BV_MAX for none.
basil_version version_of_name(const std::string &name) noexcept;

// Makes the library's settings: returning fatal mode, warnings through us,
// the timeout and the client.  exit_ok; a client that can not be used is
// said by check_client, at the first exchange.
int apply_settings(const common_options &o);

// exit_ok, or exit_unreachable after a message when the client can not be
// run.
int check_client();

// The protocol to speak: --protocol, else the engine's answer.  exit_ok,
// or exit_unreachable after a message when the client can not be run or
// the engine did not answer in time.
int settle_version(const common_options &o, basil_version *version);

// A fetched full inventory and what it took.
struct fetched {
	basil_version version = BV_1_0;
	basil_inventory *inv = nullptr; // owned
	double seconds = 0; // the exchanges (or the parse), the time waited on failure
	fetched() = default;
	fetched(const fetched &) = delete;
	fetched &operator=(const fetched &) = delete;
	~fetched() { free_inventory(inv); }
};

// The full inventory, from the client (after settle_version) or from
// --from.  exit_ok, or exit_unreachable after a message.
int fetch_inventory(const common_options &o, fetched *f);

// The time of the last inventory fetched: its own (protocol 3.1), else when
// it was read; 0 before the first.  A watch's header line shows it.
time_t last_inventory_time() noexcept;
// Its protocol, BV_MAX before the first.
basil_version last_inventory_version() noexcept;

// While *flag is set (by a signal handler), fetch_inventory starts no
// client and fails; nullptr: never.
void set_stop_flag(const volatile sig_atomic_t *flag) noexcept;

// After a failed exchange at the protocol --protocol named: asks the
// engine what it speaks and says so when that differs.
void explain_protocol(const common_options &o);

// A failed exchange whose client did not answer in time (the library's
// failure of the calling thread says BF_timeout): says so, naming the
// client, `what` was asked ("INVENTORY query") and the time limit, and
// gives true.
bool report_timeout(const common_options &o, const char *what);

// After a failed exchange whose failure (basil_last_failure) is `f`: the
// end of what the client wrote to its standard error, one message line per
// line of it, cleaned as a table shows text.  Nothing when it wrote
// nothing.
void report_client_stderr(const basil_failure &f);

// The text for messages about the client: its path.
const char *client_name() noexcept;

// Seconds on a monotonic clock.
double now_seconds() noexcept;

} // namespace cli

#endif
