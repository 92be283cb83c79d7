// The documents of the subcommands, written from an inventory already
// fetched, and the options that select what they show.  The subcommands
// write them to standard output; the service renders them from its
// snapshot.
#ifndef BASIL_CLI_DOCUMENTS_H
#define BASIL_CLI_DOCUMENTS_H

#include "basil/columns.h"
#include "basil/model.h"
#include "basil/out.h"
#include "basil/session.h"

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
	nodespec *nodes = nullptr; // nullptr: every node
	bool have_rsvn = false;
	uint32_t rsvn_id = 0;
	column_pick pick; // of nodes -l
};

struct reservations_options {
	std::string user, batch_id;
	bool have_user = false, have_batch_id = false;
	bool have_id = false;
	uint32_t id = 0;
	nodespec *nodes = nullptr; // nullptr: any nodes
	bool nid = false;
	std::vector<uint32_t> owned; // of the user and batch id, ascending (made by
	                             // write_reservations)
	column_pick pick; // of the table and CSV
};

struct free_options {
	bool nid = false;
	bool count = false;
};

// In the form o.output names.  write_free gives false, with the library's
// warning, when the free nodes could not be listed; nothing is written then.
void write_summary(out_buffer &out, const common_options &o, const fetched &f);
void write_nodes(out_buffer &out, const common_options &o, const nodes_options &n,
                 const fetched &f);
void write_reservations(out_buffer &out, const common_options &o,
                        reservations_options r, const fetched &f, const machine_view &mv);
bool write_free(out_buffer &out, const common_options &o, const free_options &fo,
                const fetched &f);

// The Prometheus text format (0.0.4) of `basil metrics`: a family's HELP
// and TYPE lines, the fetch's result and duration, and the families of an
// inventory.
void metric_family(out_buffer &o, const char *name, const char *help,
                   const char *type = "gauge");
void write_metrics_status(out_buffer &o, bool up, double seconds);
void write_metrics_inventory(out_buffer &o, const fetched &f);

} // namespace cli

#endif
