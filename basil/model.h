// What the subcommands show of an inventory: per-node figures, the nodes of
// each reservation, and the filters of `basil nodes`, computed once from the
// library's records.
#ifndef BASIL_CLI_MODEL_H
#define BASIL_CLI_MODEL_H

#include "basil.h"
#include "basil/out.h"

#include <cstdint>
#include <vector>

namespace cli {

struct node_view {
	const basil_node *node;
	uint32_t cores;           // processor records
	uint32_t cores_allocated; // those holding an allocation
	uint64_t memory_kb;
	uint64_t memory_allocated_kb;
	uint32_t page_size_kb; // of the node's first memory record, 0 without
	std::vector<uint32_t> rsvn_ids; // ascending, each once
	bool allocated() const noexcept { return !rsvn_ids.empty() || cores_allocated; }
	// UP, BATCH and without allocation: basil_free_batch_nodes's test.
	bool free_batch() const noexcept;
};

struct rsvn_view {
	const basil_rsvn *rsvn;
	const basil_application *placeholder; // or nullptr
	std::vector<const basil_application *> launched; // by apid
	nodespec_holder nodes; // nodes holding an allocation of it
	uint32_t node_count = 0;
};

struct machine_view {
	std::vector<rsvn_view> rsvns; // by reservation id
	uint32_t launched_apps = 0;
};

// The figures of one node.
node_view view_of(const basil_node *node);

// The nodes of a full inventory by id (document order among equal ids).
std::vector<const basil_node *> nodes_by_id(const basil_inventory *inv);

// Builds the views of the reservations of a full inventory, with their
// nodes.
void build_views(const basil_inventory *inv, machine_view *mv);

// Whether two range lists (each sorted, as the library keeps them) share an
// id; O(a + b) in their ranges.
bool lists_overlap(const nodespec *a, const nodespec *b) noexcept;

// Whether any node of a full inventory is in the list; O(n log n + l).
bool any_node_in(const basil_inventory *inv, const nodespec *list);

// The node's label names over all its segments, in document order, each
// once.
std::vector<const basil_label *> node_labels(const basil_node *node);

// The commands of an application in document order.
std::vector<const basil_command *> app_commands(const basil_application *app);

// Enumeration names; a value that matched no name shows as "UNKNOWN".
const char *state_name(uint32_t v) noexcept;
const char *role_name(uint32_t v) noexcept;
const char *arch_name(uint32_t v) noexcept;
const char *rsvn_mode_name(uint32_t v) noexcept;
const char *gpc_mode_name(uint32_t v) noexcept;

// A value's index for counting: the count folds into the UNKNOWN value.
uint32_t state_index(uint32_t v) noexcept;
uint32_t role_index(uint32_t v) noexcept;

} // namespace cli

#endif
