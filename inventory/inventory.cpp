// Inventory fetch, and the figures the library derives from an inventory.
#include "basil.h"
#include "common/diag.h"
#include "common/failure.h"
#include "common/settings.h"
#include "nodespec/builder.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Fetches inventories and answers questions about them by walking their linked lists: an
// inventory's full part heads the node and reservation lists, a node holds segments, and a segment
// holds processors and memory records. Node questions mostly go through two walkers that hand each
// record to a lambda, while reservation questions start from a lookup by id. Results that need
// memory, such as the free node list, the reservation ids and the Apid array, are separate blocks
// that the caller releases apart from the inventory.
bool is_launched(const basil_application *app)
{
	return app->timestamp != 0;
}

bool memory_has_allocation(const basil_memory *mem)
{
	// Takes a list head, so the answer covers this record and those linked after it.
	for (; mem; mem = mem->next)
		if (mem->alloc_head)
			return true;
	return false;
}

// Memory counts as well as processors: an idle node with only memory reserved is not free.
bool is_free_batch_node(const basil_node *node)
{
	return node->state == BNS_up && node->role == BNR_batch &&
	       !node_has_allocation(node);
}

// Walks every memory record of the node, in list order.
template <typename Visit> void for_each_memory(const basil_node *node, Visit visit)
{
	// A null node is an empty walk, which is why the totals built on this return 0 for it.
	for (const basil_segment *seg = node ? node->seg_head : nullptr; seg;
	     seg = seg->next)
		for (const basil_memory *mem = seg->mem_head; mem; mem = mem->next)
			visit(mem);
}

template <typename Visit> void for_each_proc(const basil_node *node, Visit visit)
{
	for (const basil_segment *seg = node ? node->seg_head : nullptr; seg;
	     seg = seg->next)
		for (const basil_processor *proc = seg->proc_head; proc; proc = proc->next)
			visit(proc);
}

// The reservation ids met in a walk over a node: a run of one id (one
// reservation's memory allocations, one after another) is kept once, so
// that sorting works on what differs.
class node_ids {
public:
	void add(uint32_t id)
	{
		// Only the last id is compared, so 7, 7, 9, 7 is kept as 7, 9, 7; give() sorts and reduces
		// that to 7, 9.
		if (ids_.empty() || ids_.back() != id)
			ids_.push_back(id);
	}
	// Sorted, each once, into a block of the figures' own; 0, or -1 when
	// that block can not be allocated.
	int give(basil_node_figures *out)
	{
		std::sort(ids_.begin(), ids_.end());
		ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
		// With no ids the block stays null and the count 0, as the caller's reset left them.
		if (ids_.empty())
			return 0;
		// From calloc because basil_release_node_figures hands the block to free().
		out->rsvn_ids = static_cast<uint32_t *>(calloc(ids_.size(), sizeof(uint32_t)));
		if (!out->rsvn_ids) {
			*out = basil_node_figures{};
			return -1;
		}
		std::copy(ids_.begin(), ids_.end(), out->rsvn_ids);
		out->rsvn_count = static_cast<uint32_t>(ids_.size());
		return 0;
	}

private:
	std::vector<uint32_t> ids_;
};

// Adds to what is already in out, so the caller must zero it first.
void figures_of(const basil_node *node, basil_node_figures *out, node_ids &ids)
{
	for_each_proc(node, [&](const basil_processor *proc) {
		out->cores++;
		if (proc->allocation) {
			out->cores_allocated++;
			ids.add(proc->allocation->rsvn_id);
		}
	});
	for_each_memory(node, [&](const basil_memory *mem) {
		// Widened before multiplying: 4 KB pages times 1073741824 pages is 4294967296 KB, which
		// would wrap to 0 in 32 bits.
		out->memory_kb += uint64_t{mem->page_size_kb} * mem->page_count;
		// The last memory record decides the page size when records differ.
		out->page_size_kb = mem->page_size_kb;
		for (const basil_mem_alloc *a = mem->alloc_head; a; a = a->next) {
			out->memory_allocated_kb += uint64_t{mem->page_size_kb} * a->page_count;
			ids.add(a->rsvn_id);
		}
	});
}

// Nodes come in list order, which is the reverse of the response's; the
// builder takes either direction in O(1) per node, any other order in
// O(n log n).
int free_batch_node_list(const basil_inventory *inv, nodespec **list) noexcept
{
	using namespace basil;
	*list = nullptr;
	ns_builder b{};
	ns_build_begin(&b, list);
	for (const basil_node *node = inv->f->node_head; node; node = node->next) {
		if (!is_free_batch_node(node))
			continue;
		// A single node is added as a range whose two ends are the same id.
		if (ns_build_add(&b, node->node_id, node->node_id) != 0) {
			warning("Can not perform node inventory");
			failure_set(BF_memory, -BE_internal, ENOMEM, "Can not perform node inventory");
			// Drops the part built so far, so a caller that gets -1 sees a null list and has
			// nothing to release.
			free_nodespec(*list);
			*list = nullptr;
			return -1;
		}
	}
	ns_build_finish(&b);
	return ns_count(*list); // a repeated node id is one id of the list
}

} // namespace

extern "C" {

// In the returning mode a fatal condition that the exchange lets through
// ends here, with the inventory released.
basil_inventory *basil_fetch_inventory(enum basil_version version, bool full)
{
	basil_exchange exchange{};
	exchange.version = version;
	exchange.method = BM_inventory;
	// Only a full inventory gets the part that holds nodes and reservations; a brief one leaves f
	// null.
	exchange.mdata.inv = new_inventory(full);
	if (!exchange.mdata.inv) {
		basil::failure_set(BF_memory, -BE_internal, ENOMEM, "can not allocate an inventory");
		// basil-status and the default mode say only that the fetch failed.
		if (basil::fatal_returns())
			basil::warning("can not allocate an inventory");
		return nullptr;
	}
	// A fatal condition caught here becomes a negative rc, so it shares the release below with an
	// ordinary failed request.
	const int rc = basil::fatal_guard(-BE_internal, [&] { return basil_request(&exchange); });
	if (rc < 0) {
		free_inventory(exchange.mdata.inv);
		return nullptr;
	}
	return exchange.mdata.inv;
}

basil_inventory *basil_fetch_brief_inventory(enum basil_version version)
{
	return basil_fetch_inventory(version, false);
}

basil_inventory *basil_fetch_full_inventory(enum basil_version version)
{
	return basil_fetch_inventory(version, true);
}

bool segment_has_allocation(const basil_segment *seg)
{
	if (!seg)
		return false;
	for (const basil_processor *proc = seg->proc_head; proc; proc = proc->next)
		if (proc->allocation)
			return true;
	return memory_has_allocation(seg->mem_head);
}

bool node_has_allocation(const basil_node *node)
{
	for (const basil_segment *seg = node ? node->seg_head : nullptr; seg;
	     seg = seg->next)
		if (segment_has_allocation(seg))
			return true;
	return false;
}

// A null result does not tell a failed fetch from a list that could not be built;
// basil_inventory_free_nodes reports the latter as -1.
nodespec *basil_free_batch_nodes(enum basil_version version)
{
	basil_inventory *inv = basil_fetch_full_inventory(version);
	if (!inv)
		return nullptr;
	// Needs no initial value: free_batch_node_list clears it before anything can fail.
	nodespec *free_nodes;
	free_batch_node_list(inv, &free_nodes);
	free_inventory(inv);
	return free_nodes;
}

int basil_inventory_free_nodes(const basil_inventory *inv, nodespec **list)
{
	// Needs a full inventory, since the node list hangs off f.
	assert(inv && inv->f && list);
	return free_batch_node_list(inv, list);
}

uint32_t basil_node_count(const basil_inventory *inv)
{
	uint32_t count = 0;
	// A brief inventory counts as having no nodes.
	if (inv && inv->f)
		for (const basil_node *node = inv->f->node_head; node; node = node->next)
			++count;
	return count;
}

uint16_t node_proc_count(const basil_node *node)
{
	uint16_t count = 0;
	for_each_proc(node, [&](const basil_processor *) { ++count; });
	return count;
}

uint16_t node_proc_allocated(const basil_node *node)
{
	uint16_t count = 0;
	for_each_proc(node, [&](const basil_processor *proc) {
		if (proc->allocation)
			++count;
	});
	return count;
}

uint32_t node_page_size(const basil_node *node)
{
	uint32_t size = 0;
	for_each_memory(node, [&](const basil_memory *mem) {
		// Zero means no size seen yet. Sizes 4, 4, 2048 warn once and return 2048, the last one.
		if (size != 0 && size != mem->page_size_kb)
			basil::warning("inhomogeneous node memory page size");
		size = mem->page_size_kb;
	});
	return size;
}

uint32_t node_page_count(const basil_node *node)
{
	uint32_t pages = 0;
	// Adds page counts whatever their page size; node_memory_kb weighs each record by its own
	// size.
	for_each_memory(node, [&](const basil_memory *mem) { pages += mem->page_count; });
	return pages;
}

uint64_t node_memory_kb(const basil_node *node)
{
	uint64_t kb = 0;
	for_each_memory(node, [&](const basil_memory *mem) {
		kb += uint64_t{mem->page_size_kb} * mem->page_count;
	});
	return kb;
}

uint32_t node_pages_allocated(const basil_node *node)
{
	uint32_t pages = 0;
	for_each_memory(node, [&](const basil_memory *mem) {
		for (const basil_mem_alloc *a = mem->alloc_head; a; a = a->next)
			pages += a->page_count;
	});
	return pages;
}

int basil_get_node_figures(const basil_node *node, basil_node_figures *out)
{
	assert(node && out);
	*out = basil_node_figures{};
	// Collecting ids can throw std::bad_alloc, which is turned into -1 here with the half-filled
	// figures cleared.
	try {
		node_ids ids;
		figures_of(node, out, ids);
		return ids.give(out);
	} catch (const std::bad_alloc &) {
		*out = basil_node_figures{};
		return -1;
	}
}

void basil_release_node_figures(basil_node_figures *figures)
{
	if (!figures)
		return;
	// The id block is all the figures own. The reset after it nulls the pointer, so a second
	// release frees nothing.
	free(figures->rsvn_ids);
	*figures = basil_node_figures{};
}

// Applications with a zero timestamp are left out, among them the placeholder that rsvn_basil_app
// looks for.
int32_t rsvn_app_count(const basil_rsvn *rsvn)
{
	int32_t count = 0;
	for (const basil_application *app = rsvn ? rsvn->app_head : nullptr; app;
	     app = app->next)
		if (is_launched(app))
			++count;
	return count;
}

// An unknown id gives 0, the same as a reservation with nothing launched.
int32_t basil_rsvn_app_count(const basil_inventory *inv, uint32_t rsvn_id)
{
	return rsvn_app_count(basil_rsvn_by_id(inv, rsvn_id));
}

// The array ends with a 0 entry and is the caller's to free(): Apids 41 and 57 come back as 41,
// 57, 0. Null means an unknown reservation, nothing launched, or, in the returning mode, a failed
// allocation.
uint64_t *basil_rsvn_apids(const basil_inventory *inv, uint32_t rsvn_id)
{
	const basil_rsvn *rsvn = basil_rsvn_by_id(inv, rsvn_id);
	if (!rsvn)
		return nullptr;
	const int32_t launched = rsvn_app_count(rsvn);
	if (launched <= 0)
		return nullptr;
	return basil::fatal_guard<uint64_t *>(nullptr, [&] {
		auto *apids = static_cast<uint64_t *>(
			calloc(static_cast<size_t>(launched) + 1, sizeof(uint64_t)));
		if (!apids)
			basil::fatal_as(BE_internal, "failed to allocate Apid entry");
		size_t at = 0;
		// Uses the same test as rsvn_app_count, so the entries written match the number allocated
		// and the terminator lands in the extra slot.
		for (const basil_application *app = rsvn->app_head; app; app = app->next)
			if (is_launched(app))
				apids[at++] = app->apid;
		apids[at] = 0;
		return apids;
	});
}

} // extern "C"
