// What changed between two inventories: nodes whose state, role or
// allocation changed (or that came or went), reservations created and
// released, applications launched and ended.  Each inventory is first
// reduced to a snapshot that owns its texts, so that a watch can keep the
// last one after its inventory is freed.
#ifndef BASIL_CLI_DIFF_H
#define BASIL_CLI_DIFF_H

#include "basil.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace cli {

class out_buffer;
class json_writer;

struct node_snap {
	uint32_t id;
	std::string name;
	uint32_t state, role;          // enumeration values, folded as counts fold them
	std::vector<uint32_t> rsvns;   // reservations it holds an allocation of, ascending
};

struct rsvn_snap {
	uint32_t id;
	std::string user, batch_id;
	std::string nodes; // range text of its nodes
};

struct app_snap {
	uint64_t apid;
	uint32_t rsvn_id;
	std::string commands; // the commands' names, comma-separated
};

struct snapshot {
	time_t timestamp = 0;          // the inventory's, else when it was read
	std::vector<node_snap> nodes;  // by id
	std::vector<rsvn_snap> rsvns;  // by id
	std::vector<app_snap> apps;    // launched applications, by apid
};

// The snapshot of a full inventory; `read_at` stands for an inventory
// without a time of its own.
snapshot snapshot_of(const basil_inventory *inv, time_t read_at);

enum class event_kind : uint8_t {
	node_added, node_removed, node_state, node_role, node_allocation,
	reservation_released, reservation_created, application_ended, application_launched
};

// One change.  Fields that do not apply are empty (ids: has_* false).
struct diff_event {
	event_kind kind = event_kind::node_state;
	bool has_node = false, has_rsvn = false, has_apid = false;
	uint32_t node_id = 0, rsvn_id = 0;
	uint64_t apid = 0;
	std::string name, user, batch_id;
	std::string before, after; // the value that changed; "" for none
};

// The events from `old` to `now`: node events by node id, then the
// reservations released and created and the applications ended and
// launched, each by id.
std::vector<diff_event> diff_snapshots(const snapshot &old, const snapshot &now);

// The name of a kind, as the table and the JSON document give it.
const char *event_name(event_kind k) noexcept;

// The events as a table or CSV (with their JSON field names as CSV header).
void write_events_table(out_buffer &o, const std::vector<diff_event> &events, bool csv,
                        bool header);
// One event as a JSON object, with `at`, the time of the newer snapshot.
void write_event_json(json_writer &j, const diff_event &e, time_t at);
// The document of a diff: both snapshots' times and the events.
void write_diff_json(out_buffer &o, const snapshot &old, const snapshot &now,
                     const std::vector<diff_event> &events);

} // namespace cli

#endif
