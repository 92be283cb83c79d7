// The subcommands.  Each fetches what it needs, writes its document to
// standard output and returns the exit status.
#ifndef BASIL_CLI_COMMANDS_H
#define BASIL_CLI_COMMANDS_H

#include "basil/session.h"
#include "basil/model.h"
#include "basil/out.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct nodes_options {
	bool long_view = false;
	bool nid = false;
	bool free_only = false;
	std::vector<uint32_t> states; // enum values; empty: every state
	std::vector<uint32_t> roles;
	nodespec *nodes = nullptr; // owned by the caller; nullptr: every node
	bool have_rsvn = false;
	uint32_t rsvn_id = 0;
};

struct reservations_options {
	std::string user;
	bool have_id = false;
	uint32_t id = 0;
	bool nid = false;
};

struct free_options {
	bool nid = false;
	bool count = false;
};

struct metrics_options {
	std::string output_file;
};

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

struct serve_options {
	unsigned interval = 30; // seconds between fetches
	std::string listen = "127.0.0.1:9451";
	std::string snapshot_file;
	bool access_log = false;
	unsigned max_connections = 512;
	unsigned max_per_client = 128;
	unsigned request_timeout = 10; // seconds a connection may stay idle
};

int cmd_summary(const common_options &o);
int cmd_nodes(const common_options &o, const nodes_options &n);
int cmd_reservations(const common_options &o, const reservations_options &r);
int cmd_free(const common_options &o, const free_options &f);
int cmd_version(const common_options &o);
int cmd_metrics(const common_options &o, const metrics_options &m);
int cmd_reserve(const common_options &o, const reserve_options &r);
int cmd_confirm(const common_options &o, const reserve_options &r);
int cmd_release(const common_options &o, const reserve_options &r);
int cmd_serve(const common_options &o, const serve_options &s);

// The documents of the subcommands, written from an inventory already
// fetched (the service renders them from its snapshot).  mv is built with
// the reservations' node lists for write_reservations.  write_free gives
// false when memory ran out before anything was written.
void write_summary(out_buffer &out, const common_options &o, const fetched &f);
void write_nodes(out_buffer &out, const common_options &o, const nodes_options &n,
                 const fetched &f, const machine_view &mv);
void write_reservations(out_buffer &out, const common_options &o,
                        const reservations_options &r, const fetched &f,
                        const machine_view &mv);
bool write_free(out_buffer &out, const common_options &o, const free_options &fo,
                const fetched &f);

// The Prometheus text format (0.0.4) of `basil metrics`: a family's HELP
// and TYPE lines, a gauge without labels, the fetch's result and duration,
// and the families of an inventory.
void metric_family(out_buffer &o, const char *name, const char *help,
                   const char *type = "gauge");
void metric_gauge(out_buffer &o, const char *name, const char *help, uint64_t value);
void write_metrics_status(out_buffer &o, bool up, double seconds);
void write_metrics_inventory(out_buffer &o, const fetched &f);

// Ends a document: flushes standard output; a failed write is reported and
// gives exit_unreachable (the data did not reach its reader).
int finish_output(class out_buffer &out);

} // namespace cli

#endif
