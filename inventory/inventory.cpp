// Inventory fetch, and the figures the library derives from an inventory.
#include "basil.h"
#include "common/diag.h"
#include "common/failure.h"
#include "inventory/stats.h"
#include "nodespec/builder.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

bool is_launched(const basil_application *app)
{
	return app->timestamp != 0;
}

bool memory_has_allocation(const basil_memory *mem)
{
	for (; mem; mem = mem->next)
		if (mem->alloc_head)
			return true;
	return false;
}

bool is_free_batch_node(const basil_node *node)
{
	return node->state == BNS_up && node->role == BNR_batch &&
	       !node_has_allocation(node);
}

// Walks every memory record of the node, in list order.
template <typename Visit> void for_each_memory(const basil_node *node, Visit visit)
{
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

} // namespace

namespace basil {

// Nodes come in list order, which is the reverse of the response's; the
// builder takes either direction in O(1) per node, any other order in
// O(n log n).
nodespec *free_batch_node_list(const basil_inventory *inv) noexcept
{
	nodespec *free_nodes = nullptr;
	ns_builder b{};
	ns_build_begin(&b, &free_nodes);
	for (const basil_node *node = inv->f->node_head; node; node = node->next) {
		if (!is_free_batch_node(node))
			continue;
		if (ns_build_add(&b, node->node_id, node->node_id) != 0) {
			warning("Can not perform node inventory");
			failure_set(BF_memory, -BE_internal, ENOMEM, "Can not perform node inventory");
			free_nodespec(free_nodes);
			return nullptr;
		}
	}
	ns_build_finish(&b);
	return free_nodes;
}

} // namespace basil

extern "C" {

// In the returning mode a fatal condition that the exchange lets through
// ends here, with the inventory released.
basil_inventory *basil_fetch_inventory(enum basil_version version, bool full)
{
	basil_exchange exchange{};
	exchange.version = version;
	exchange.method = BM_inventory;
	exchange.mdata.inv = new_inventory(full);
	if (!exchange.mdata.inv) {
		basil::failure_set(BF_memory, -BE_internal, ENOMEM, "can not allocate an inventory");
		return nullptr;
	}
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

nodespec *basil_free_batch_nodes(enum basil_version version)
{
	basil_inventory *inv = basil_fetch_full_inventory(version);
	if (!inv)
		return nullptr;
	nodespec *free_nodes = basil::free_batch_node_list(inv);
	free_inventory(inv);
	return free_nodes;
}

uint32_t basil_node_count(const basil_inventory *inv)
{
	uint32_t count = 0;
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
		if (size != 0 && size != mem->page_size_kb)
			basil::warning("inhomogeneous node memory page size");
		size = mem->page_size_kb;
	});
	return size;
}

uint32_t node_page_count(const basil_node *node)
{
	uint32_t pages = 0;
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

int32_t rsvn_app_count(const basil_rsvn *rsvn)
{
	int32_t count = 0;
	for (const basil_application *app = rsvn ? rsvn->app_head : nullptr; app;
	     app = app->next)
		if (is_launched(app))
			++count;
	return count;
}

int32_t basil_rsvn_app_count(const basil_inventory *inv, uint32_t rsvn_id)
{
	return rsvn_app_count(basil_rsvn_by_id(inv, rsvn_id));
}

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
		for (const basil_application *app = rsvn->app_head; app; app = app->next)
			if (is_launched(app))
				apids[at++] = app->apid;
		apids[at] = 0;
		return apids;
	});
}

} // extern "C"
