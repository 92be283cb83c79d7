// Lookups in an inventory: reservations by id (through an index kept
// beside a long list), by owner, placeholder applications, and reservation
// id lists.
#include "basil.h"

#include "common/diag.h"
#include "common/record.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// ---------------------------------------------------------------------------
// The reservation index
//
// Lookups by id in a long reservation list go through an index per
// inventory, kept beside it (the records' layout is public and has no room
// for it) in a registry keyed by the inventory's address.  It is built at
// the first lookup that walks past the first few records, and checked at
// every lookup against the inventory's full part, its list head and the
// last record it indexed: records pushed at the head since (what the
// parser does) or appended at the tail are added, another full part or a
// head it cannot reach its old head from rebuilds it.  free_inventory drops it, and so does
// new_inventory for the address it hands out.  basil_inventory_changed
// (basil.h) is the way to tell it about other edits.  One lock guards the
// registry: lookups in different threads, in different inventories or in
// the same one, are safe.

namespace {

// Lists this short are walked; the index would cost more.
constexpr unsigned kWalkedRecords = 16;

struct rsvn_index {
	const basil_full_inventory *f;
	const basil_rsvn *head;
	basil_rsvn *tail; // the last record indexed
	std::unordered_map<uint32_t, basil_rsvn *> by_id; // the first record per id
};

struct index_registry {
	std::mutex lock;
	std::unordered_map<const basil_inventory *, rsvn_index> indexes;
	std::atomic<size_t> count{0}; // indexes.size(), read without the lock
};

// Made at the first lookup that needs an index and never destroyed, so
// that a lookup in an exit handler still finds it.  Without memory for it
// lookups walk the list, and a later one tries again; nothing that only
// drops an index (new_inventory, free_inventory) makes it.
std::atomic<index_registry *> the_registry{nullptr};

index_registry *registry(bool make) noexcept
{
	index_registry *r = the_registry.load(std::memory_order_acquire);
	if (r || !make)
		return r;
	auto *made = new (std::nothrow) index_registry;
	if (!made)
		return nullptr;
	if (the_registry.compare_exchange_strong(r, made, std::memory_order_acq_rel))
		return made;
	delete made; // another thread's came first
	return r;
}

// Records after `from` (all of them when from is NULL), behind those
// indexed: an id already held keeps its record.
void index_from(rsvn_index &idx, basil_rsvn *r)
{
	for (; r; r = r->next) {
		idx.by_id.emplace(r->rsvn_id, r);
		idx.tail = r;
	}
}

void index_records(rsvn_index &idx, basil_rsvn *head)
{
	idx.by_id.clear();
	idx.head = head;
	idx.tail = nullptr;
	index_from(idx, head);
}

// Adds the records pushed in front of the indexed head, if that is what
// happened; false when the indexed head is no longer in the list.
bool index_pushed(rsvn_index &idx, basil_rsvn *head)
{
	std::vector<basil_rsvn *> pushed;
	basil_rsvn *r = head;
	for (; r && r != idx.head; r = r->next)
		pushed.push_back(r);
	if (r != idx.head)
		return false;
	for (auto it = pushed.rbegin(); it != pushed.rend(); ++it)
		idx.by_id[(*it)->rsvn_id] = *it;
	idx.head = head;
	return true;
}

// The index of inv, brought up to date.  Throws std::bad_alloc (and
// std::system_error from the lock) for the caller to fall back on a walk.
basil_rsvn *indexed_find(const basil_inventory *inv, uint32_t rsvn_id)
{
	index_registry *made = registry(true);
	if (!made)
		throw std::bad_alloc();
	index_registry &reg = *made;
	std::lock_guard<std::mutex> hold(reg.lock);
	auto found = reg.indexes.find(inv);
	if (found == reg.indexes.end()) {
		found = reg.indexes.emplace(inv, rsvn_index{}).first;
		reg.count = reg.indexes.size();
	}
	rsvn_index &idx = found->second;
	basil_rsvn *head = inv->f->rsvn_head;
	try {
		if (idx.f != inv->f) {
			idx.f = inv->f;
			index_records(idx, head);
		} else if (idx.head != head && !index_pushed(idx, head)) {
			index_records(idx, head);
		}
		if (idx.tail && idx.tail->next)
			index_from(idx, idx.tail->next);
	} catch (...) {
		reg.indexes.erase(found);
		reg.count = reg.indexes.size();
		throw;
	}
	auto hit = idx.by_id.find(rsvn_id);
	return hit == idx.by_id.end() ? nullptr : hit->second;
}

void drop_index(const basil_inventory *inv) noexcept
{
	index_registry *reg = registry(false);
	if (!reg || reg->count == 0)
		return;
	try {
		std::lock_guard<std::mutex> hold(reg->lock);
		reg->indexes.erase(inv);
		reg->count = reg->indexes.size();
	} catch (...) {
		// Only the lock can throw, and only when the system is broken.
		abort();
	}
}

} // namespace

extern "C" void basil_inventory_changed(const struct basil_inventory *inv)
{
	if (inv)
		drop_index(inv);
}

// ---------------------------------------------------------------------------
// Lookups

extern "C" struct basil_rsvn *basil_rsvn_find(struct basil_rsvn *head,
                                              uint32_t rsvn_id)
{
	for (basil_rsvn *r = head; r; r = r->next)
		if (r->rsvn_id == rsvn_id)
			return r;
	return nullptr;
}

extern "C" struct basil_rsvn *basil_rsvn_by_id(const struct basil_inventory *inv,
                                               uint32_t rsvn_id)
{
	assert(inv && inv->f);
	basil_rsvn *r = inv->f->rsvn_head;
	for (unsigned i = 0; r && i < kWalkedRecords; ++i, r = r->next)
		if (r->rsvn_id == rsvn_id)
			return r;
	if (!r)
		return nullptr;
	try {
		return indexed_find(inv, rsvn_id);
	} catch (...) {
		return basil_rsvn_find(r, rsvn_id);
	}
}

extern "C" struct basil_application *rsvn_basil_app(const struct basil_rsvn *rsvn)
{
	if (!rsvn)
		return nullptr;
	for (basil_application *app = rsvn->app_head; app; app = app->next) {
		const basil_command *cmd = app->cmd_head;
		if (app->timestamp == 0 && cmd && !cmd->next &&
		    strncmp(cmd->cmd, "BASIL", sizeof cmd->cmd) == 0)
			return app;
	}
	return nullptr;
}

extern "C" struct basil_application *
basil_get_rsvn_app(const struct basil_inventory *inv, uint32_t rsvn_id)
{
	const basil_rsvn *rsvn = basil_rsvn_by_id(inv, rsvn_id);
	return rsvn ? rsvn_basil_app(rsvn) : nullptr;
}

extern "C" uint64_t basil_get_rsvn_apid(const struct basil_inventory *inv,
                                        uint32_t rsvn_id)
{
	const basil_application *app = basil_get_rsvn_app(inv, rsvn_id);
	return app ? app->apid : 0;
}

namespace {

// Whether a text field holds exactly the key, compared with the whole field;
// NULL matches every field.
bool field_is(const char *field, size_t size, const char *key)
{
	if (!key)
		return true;
	const size_t len = strnlen(key, size + 1); // size + 1: longer than the field
	return strnlen(field, size) == len && memcmp(field, key, len) == 0;
}

bool rsvn_matches(const basil_rsvn *r, const char *user_name, const char *batch_id)
{
	return field_is(r->user_name, sizeof r->user_name, user_name) &&
	       field_is(r->batch_id, sizeof r->batch_id, batch_id);
}

// The ids as a list, ascending: pushed from the largest down.
basil_rsvn_list *id_list(const std::vector<uint32_t> &ascending)
{
	basil_rsvn_list *head = nullptr;
	for (auto id = ascending.rbegin(); id != ascending.rend(); ++id) {
		auto *entry = basil::new_record<basil_rsvn_list>();
		if (!entry) {
			free_rsvns(head);
			throw std::bad_alloc();
		}
		entry->rsvn_id = *id;
		entry->next = head;
		head = entry;
	}
	return head;
}

} // namespace

extern "C" int basil_rsvns_matching(const struct basil_inventory *inv,
                                    const char *user_name, const char *batch_id,
                                    basil_rsvn_list **list)
{
	assert(inv && inv->f && list);
	*list = nullptr;
	try {
		std::vector<uint32_t> ids;
		for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next)
			if (rsvn_matches(r, user_name, batch_id))
				ids.push_back(r->rsvn_id);
		std::sort(ids.begin(), ids.end());
		ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
		*list = id_list(ids);
		return static_cast<int>(ids.size());
	} catch (const std::bad_alloc &) {
		return -1;
	}
}

// ---------------------------------------------------------------------------
// Reservation id lists

namespace {

void push_new_id(basil_rsvn_list **head, uint32_t rsvn_id)
{
	auto *entry = basil::new_record<basil_rsvn_list>();
	if (!entry)
		basil::fatal_as(BE_internal, "can not allocate basil_rsvn_list");
	entry->rsvn_id = rsvn_id;
	entry->next = *head;
	*head = entry;
}

// The list node_rsvn_list builds: ids pushed at the head once each, as
// basil_rsvn_list_push does, with a set of the ids seen once the list is
// too long to search.  Releases the list unless it is taken.
class rsvn_list_builder {
public:
	rsvn_list_builder() = default;
	rsvn_list_builder(const rsvn_list_builder &) = delete;
	rsvn_list_builder &operator=(const rsvn_list_builder &) = delete;
	~rsvn_list_builder() { free_rsvns(head_); }

	void push(uint32_t rsvn_id)
	{
		if (!is_new(rsvn_id))
			return;
		push_new_id(&head_, rsvn_id);
		++count_;
	}
	basil_rsvn_list *take()
	{
		basil_rsvn_list *head = head_;
		head_ = nullptr;
		return head;
	}

private:
	bool is_new(uint32_t rsvn_id)
	{
		if (count_ < kWalkedRecords)
			return !basil_rsvn_find(head_, rsvn_id);
		try {
			if (seen_.empty())
				for (const basil_rsvn_list *r = head_; r; r = r->next)
					seen_.insert(r->rsvn_id);
			return seen_.insert(rsvn_id).second;
		} catch (const std::bad_alloc &) {
			basil::fatal_as(BE_internal, "can not allocate basil_rsvn_list");
		}
	}

	basil_rsvn_list *head_ = nullptr;
	unsigned count_ = 0;
	std::unordered_set<uint32_t> seen_;
};

} // namespace

extern "C" void basil_rsvn_list_push(basil_rsvn_list **head, uint32_t rsvn_id)
{
	assert(head != NULL);
	basil::fatal_guard(0, [&] {
		if (!basil_rsvn_find(*head, rsvn_id))
			push_new_id(head, rsvn_id);
		return 0;
	});
}

// In the returning mode a list that cannot grow is released whole (the
// builder releases what it holds as the fatal condition unwinds).
extern "C" basil_rsvn_list *node_rsvn_list(const struct basil_node *node)
{
	if (!node)
		return nullptr;
	return basil::fatal_guard<basil_rsvn_list *>(nullptr, [&] {
		rsvn_list_builder list;
		for (const basil_segment *seg = node->seg_head; seg; seg = seg->next) {
			for (const basil_processor *p = seg->proc_head; p; p = p->next)
				if (p->allocation)
					list.push(p->allocation->rsvn_id);
			for (const basil_memory *m = seg->mem_head; m; m = m->next)
				for (const basil_mem_alloc *a = m->alloc_head; a; a = a->next)
					list.push(a->rsvn_id);
		}
		return list.take();
	});
}
