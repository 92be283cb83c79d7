// The simulated machine: nodes and reservations as the JSON machine
// description gives them, held in the form the renderer needs.  The format
// itself is described in the manual page, man/basil-sim.1.in.
#ifndef BASIL_SIM_MACHINE_H
#define BASIL_SIM_MACHINE_H

#include "text.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// The response forms: 1.1 and 1.2 look alike, 3.1 adds attributes.
enum class Form { v10, v11, v12, v31 };
const char *form_name(Form f);
// The protocol attribute of a response in this form.
const char *form_protocol(Form f);
// The newest form an engine version speaks; none when it speaks only 1.0.
std::optional<Form> newest_form(std::string_view engine);

using AttrList = std::vector<std::pair<std::string, std::string>>;
// "attributes" of a description entry: a value replaces or adds, none
// removes.
using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// "<Name a=\"v\" ..." with the overrides applied and the values escaped;
// the caller closes it with ">" or "/>".
std::string start_tag(std::string_view name, AttrList attrs, const Overrides &ov);

// Text that may depend on the node id ("nid{id:05}", "{cname:4}").
struct Piece {
	enum Kind { text, id, router, cname } kind;
	std::string value;
	unsigned width = 0; // digits of an id; cabinets in a row of a cname
};

// Nodes per cabinet in the physical naming: three chassis of eight slots of
// four nodes.
constexpr uint32_t cname_chassis = 3, cname_slots = 8, cname_nodes = 4;
constexpr uint32_t cname_per_cabinet = cname_chassis * cname_slots * cname_nodes;

// The physical name of node `id` ("c1-0c2s7n3") on a machine of `columns`
// cabinets per row, node ids counted cabinet by cabinet, row by row.
std::string cname_of(uint32_t id, unsigned columns);
using Pattern = std::vector<Piece>;
void append_pattern(std::string &out, const Pattern &p, uint32_t id);

struct MemoryRec {
	std::string tag;
	std::string type;
	uint64_t page_size_kb = 0;
	uint64_t page_count = 0;
};

struct SegmentRec {
	std::string tag;
	std::vector<std::string> procs;
	std::vector<MemoryRec> mems;
	std::vector<std::string> labels;
	std::vector<std::string> label_names;
};

// One "nodes" entry: every node of its id list shares everything but the
// attributes derived from the id.
struct NodeGroup {
	std::vector<Range> ids;
	Pattern tag_v10;
	Pattern tag_v31;
	std::string arch, role, state;
	std::vector<SegmentRec> segments;
	uint32_t processors = 0;
	// Pre-rendered children of an unallocated node, per form family.
	mutable std::string body[2];
};

struct MemAlloc {
	uint32_t node, segment, memory;
	uint64_t pages;
};

struct ApplicationRec {
	std::string tag;
	std::vector<std::string> commands;
};

struct ReservationRec {
	std::string id_text;
	std::optional<uint32_t> id;
	std::string user_name, account_name, batch_id, time_stamp, mode, gpc;
	Overrides overrides;
	std::vector<ApplicationRec> apps;
	std::vector<Range> nodes; // merged
	bool processors = true;
	// Description reservations: pages held in the first memory of every
	// segment of their nodes.
	std::optional<std::string> page_count;
	// State reservations: memory held node by node.
	std::vector<MemAlloc> mem_allocs;
};

struct Machine {
	std::string engine, basil_support, mpp_host, timestamp, order;
	Overrides inventory_overrides;
	std::vector<NodeGroup> groups;
	std::vector<ReservationRec> reservations;
	struct Span {
		uint32_t first, last, group;
	};
	std::vector<Span> index; // sorted by first
	uint64_t node_count = 0;
	uint32_t max_rsvn_id = 0;
	uint64_t max_apid = 0;

	const NodeGroup *group_of(uint32_t id) const;
};

constexpr uint64_t max_nodes = 1000000;

// Throws Error, the message prefixed with `source`.  Enumeration texts are
// taken as they stand, so that a description can hand the client names it
// does not know; `strict` refuses those, keys given twice in one object and
// reservation ids given twice.
Machine load_machine(std::string_view json, const std::string &source, time_t now,
		     bool strict = false);
// BASIL_SIM_MACHINE names the description; without it, the demo machine.
Machine load_configured_machine(time_t now, bool strict = false);

// "now", "now-3600", "today+08:05", "day-2+23:59:59" or epoch seconds;
// none when malformed.
std::optional<int64_t> parse_time(std::string_view text, time_t now);

extern const char demo_machine_json[];

} // namespace sim

#endif
