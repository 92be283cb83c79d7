// Figures derived from an inventory: allocations, processor and memory
// counts, launched applications, and the free batch nodes of a machine.
#include "basil.h"
#include "fatal_cases.h"
#include "parse_feed.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using basil_test::inventory_ptr;
using basil_test::zeroed;

// A new zero-filled record at the tail of the list, so that a table reads in
// walk order.
template <typename T> T *append(T **head)
{
	T *rec = zeroed<T>();
	while (*head)
		head = &(*head)->next;
	*head = rec;
	return rec;
}

basil_node *add_node(basil_inventory *inv, uint32_t id,
                     uint32_t state = BNS_up, uint32_t role = BNR_batch)
{
	basil_node *node = append(&inv->f->node_head);
	node->node_id = id;
	node->state = state;
	node->role = role;
	return node;
}

// Processors go in at the head: their order matters to no figure, and
// appending tens of thousands one by one would be quadratic.
basil_processor *add_proc(basil_segment *seg, uint32_t rsvn_id = 0)
{
	auto *proc = zeroed<basil_processor>();
	proc->next = seg->proc_head;
	seg->proc_head = proc;
	if (rsvn_id) {
		proc->allocation = zeroed<basil_proc_alloc>();
		proc->allocation->rsvn_id = rsvn_id;
	}
	return proc;
}

struct MemSpec {
	uint32_t page_size_kb, page_count;
	std::vector<uint32_t> allocated; // pages of each allocation
};

basil_memory *add_memory(basil_segment *seg, const MemSpec &entry)
{
	basil_memory *mem = append(&seg->mem_head);
	mem->type = BMT_os;
	mem->page_size_kb = entry.page_size_kb;
	mem->page_count = entry.page_count;
	for (uint32_t pages : entry.allocated) {
		basil_mem_alloc *a = append(&mem->alloc_head);
		a->rsvn_id = 1;
		a->page_count = pages;
	}
	return mem;
}

struct AppSpec {
	uint64_t apid;
	time_t timestamp;
};

basil_rsvn *add_rsvn(basil_inventory *inv, uint32_t id, const std::vector<AppSpec> &apps)
{
	basil_rsvn *rsvn = append(&inv->f->rsvn_head);
	rsvn->rsvn_id = id;
	for (const AppSpec &entry : apps) {
		basil_application *app = append(&rsvn->app_head);
		app->apid = entry.apid;
		app->timestamp = entry.timestamp;
		basil_command *cmd = append(&app->cmd_head);
		strcpy(cmd->cmd, entry.timestamp ? "a.out" : "BASIL");
	}
	return rsvn;
}

class InventoryTest : public ::testing::Test {
protected:
	inventory_ptr inv{new_inventory(true)};

	void SetUp() override { ASSERT_TRUE(inv && inv->f); }

	// A node whose segments hold the given memory records, one segment per
	// inner list.
	basil_node *node_with_memory(const std::vector<std::vector<MemSpec>> &segments)
	{
		basil_node *node = add_node(inv.get(), basil_node_count(inv.get()));
		for (const auto &mems : segments) {
			basil_segment *seg = append(&node->seg_head);
			for (const MemSpec &m : mems)
				add_memory(seg, m);
		}
		return node;
	}
};

TEST_F(InventoryTest, AllocationFlagsOfSegmentsAndNodes)
{
	enum Piece { idle_proc, busy_proc, idle_mem, busy_mem, next_segment };
	struct Case {
		const char *name;
		std::vector<Piece> pieces;
		bool first_segment, node;
	} cases[] = {
		{"empty", {}, false, false},
		{"idle processor", {idle_proc}, false, false},
		{"allocated processor", {idle_proc, busy_proc}, true, true},
		{"idle memory", {idle_mem}, false, false},
		{"allocated memory", {idle_mem, busy_mem}, true, true},
		{"idle everything", {idle_proc, idle_mem}, false, false},
		{"second segment allocated", {idle_proc, next_segment, busy_mem}, false, true},
		{"third segment allocated",
		 {idle_mem, next_segment, idle_proc, next_segment, busy_proc}, false, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		basil_node *node = add_node(inv.get(), 1);
		basil_segment *seg = append(&node->seg_head);
		for (Piece part : c.pieces) {
			if (part == next_segment)
				seg = append(&node->seg_head);
			else if (part == idle_proc || part == busy_proc)
				add_proc(seg, part == busy_proc ? 7 : 0);
			else
				add_memory(seg, {4, 100, part == busy_mem ? std::vector<uint32_t>{10}
				                                           : std::vector<uint32_t>{}});
		}
		EXPECT_EQ(segment_has_allocation(node->seg_head), c.first_segment);
		EXPECT_EQ(node_has_allocation(node), c.node);
	}
	EXPECT_FALSE(segment_has_allocation(nullptr));
	EXPECT_FALSE(node_has_allocation(nullptr));
}

TEST_F(InventoryTest, NodeCountOfFullBriefAndMissingInventory)
{
	EXPECT_EQ(basil_node_count(inv.get()), 0u);
	for (uint32_t id : {3u, 1u, 2u})
		add_node(inv.get(), id);
	EXPECT_EQ(basil_node_count(inv.get()), 3u);
	EXPECT_EQ(basil_node_count(nullptr), 0u);
	inventory_ptr brief(new_inventory(false));
	ASSERT_NE(brief, nullptr);
	EXPECT_EQ(basil_node_count(brief.get()), 0u);
}

// The counters are 16 bits wide: 65536 processors count as 0.
TEST_F(InventoryTest, ProcessorCountsWrapAt16Bits)
{
	struct Case {
		std::vector<uint32_t> per_segment; // processors per segment
		uint32_t allocated_every;          // every nth processor allocated; 0: none
		uint16_t count, allocated;
	} cases[] = {
		{{}, 0, 0, 0},
		{{4}, 0, 4, 0},
		{{4, 4}, 2, 8, 4},
		{{3, 0, 2}, 1, 5, 5},
		{{65536}, 0, 0, 0},
		{{65535, 2}, 0, 1, 0},
		{{65537}, 1, 1, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.count);
		basil_node *node = add_node(inv.get(), 1);
		uint32_t n = 0;
		for (uint32_t procs : c.per_segment) {
			basil_segment *seg = append(&node->seg_head);
			for (uint32_t i = 0; i < procs; ++i, ++n) {
				bool busy = c.allocated_every && n % c.allocated_every == 0;
				add_proc(seg, busy ? 9 : 0);
			}
		}
		EXPECT_EQ(node_proc_count(node), c.count);
		EXPECT_EQ(node_proc_allocated(node), c.allocated);
	}
	EXPECT_EQ(node_proc_count(nullptr), 0);
}

TEST_F(InventoryTest, PageSizeWarnsForEachChange)
{
	struct Case {
		std::vector<std::vector<uint32_t>> sizes; // page sizes per segment
		uint32_t expected;
		int warnings;
	} cases[] = {
		{{}, 0, 0},
		{{{}}, 0, 0},
		{{{4}}, 4, 0},
		{{{4, 4, 2048}}, 2048, 1},
		{{{4, 2048, 4}}, 4, 2},
		{{{4}, {4}}, 4, 0},
		{{{4}, {2048, 2048}, {4}}, 4, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		std::vector<std::vector<MemSpec>> segments;
		for (const auto &sizes : c.sizes) {
			segments.emplace_back();
			for (uint32_t size : sizes)
				segments.back().push_back({size, 1, {}});
		}
		basil_node *node = node_with_memory(segments);
		basil_test::warning_capture warnings;
		EXPECT_EQ(node_page_size(node), c.expected);
		EXPECT_EQ(warnings.texts(),
		          std::vector<std::string>(c.warnings, "inhomogeneous node memory page size"));
	}
}

TEST_F(InventoryTest, MemoryFigures)
{
	struct Case {
		const char *name;
		std::vector<std::vector<MemSpec>> segments;
		uint32_t pages;
		uint64_t kb;
		uint32_t allocated;
	} cases[] = {
		{"no memory", {}, 0, 0, 0},
		{"two records", {{{4, 1000, {}}, {2048, 10, {}}}}, 1010, 24480, 0},
		{"allocations", {{{4, 1000, {100, 20}}}, {{2048, 10, {3}}}}, 1010, 24480, 123},
		// 1 GiB pages: 8 TiB in one record overflows a 32-bit product.
		{"8 TiB record", {{{1048576, 8192, {}}}}, 8192, 8589934592ull, 0},
		{"largest record", {{{UINT32_MAX, UINT32_MAX, {}}}}, UINT32_MAX,
		 18446744065119617025ull, 0},
		{"records above 4 TiB in two segments",
		 {{{2048, 4194304, {}}}, {{4, 1, {}}}}, 4194305, 8589934596ull, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		basil_node *node = node_with_memory(c.segments);
		EXPECT_EQ(node_page_count(node), c.pages);
		EXPECT_EQ(node_memory_kb(node), c.kb);
		EXPECT_EQ(node_pages_allocated(node), c.allocated);
	}
	EXPECT_EQ(node_memory_kb(nullptr), 0u);
}

TEST_F(InventoryTest, LaunchedApplicationsOfReservation)
{
	struct Case {
		const char *name;
		std::vector<AppSpec> apps; // in list order
		std::vector<uint64_t> apids; // empty: no array
	} cases[] = {
		{"two launched and placeholder", {{102, 1700}, {101, 1600}, {100, 0}}, {102, 101}},
		{"placeholder between", {{7, 5}, {6, 0}, {8, 9}}, {7, 8}},
		{"placeholder only", {{100, 0}}, {}},
		{"no applications", {}, {}},
		{"one launched", {{4294967296ull, 1}}, {4294967296ull}},
	};
	uint32_t id = 10;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		basil_rsvn *rsvn = add_rsvn(inv.get(), ++id, c.apps);
		EXPECT_EQ(rsvn_app_count(rsvn), static_cast<int32_t>(c.apids.size()));
		EXPECT_EQ(basil_rsvn_app_count(inv.get(), id), static_cast<int32_t>(c.apids.size()));
		std::unique_ptr<uint64_t, decltype(&free)> apids(basil_rsvn_apids(inv.get(), id), free);
		if (c.apids.empty()) {
			EXPECT_EQ(apids, nullptr);
			continue;
		}
		ASSERT_NE(apids, nullptr);
		std::vector<uint64_t> got(apids.get(), apids.get() + c.apids.size() + 1);
		std::vector<uint64_t> want = c.apids;
		want.push_back(0);
		EXPECT_EQ(got, want);
	}
	EXPECT_EQ(basil_rsvn_app_count(inv.get(), 999), 0);
	EXPECT_EQ(basil_rsvn_apids(inv.get(), 999), nullptr);
	EXPECT_EQ(rsvn_app_count(nullptr), 0);
}

// --- lookups by reservation id in long lists --------------------------------

// The first reservation with the id in list order, found by a walk here.
const basil_rsvn *walk_find(const basil_inventory *inv, uint32_t id)
{
	for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next)
		if (r->rsvn_id == id)
			return r;
	return nullptr;
}

// Every id from 0 to max_id: the lookups give what a walk gives.
void expect_lookups_walk(const basil_inventory *inv, uint32_t max_id)
{
	for (uint32_t id = 0; id <= max_id; ++id) {
		SCOPED_TRACE(id);
		const basil_rsvn *want = walk_find(inv, id);
		EXPECT_EQ(basil_rsvn_by_id(inv, id), want);
		const basil_application *app = want ? rsvn_basil_app(want) : nullptr;
		EXPECT_EQ(basil_get_rsvn_app(inv, id), app);
		EXPECT_EQ(basil_get_rsvn_apid(inv, id), app ? app->apid : 0);
		EXPECT_EQ(basil_rsvn_app_count(inv, id), want ? rsvn_app_count(want) : 0);
	}
}

basil_rsvn *push_rsvn(basil_inventory *inv, uint32_t id, uint64_t apid)
{
	auto *rsvn = static_cast<basil_rsvn *>(calloc(1, sizeof(basil_rsvn)));
	if (!rsvn)
		abort();
	rsvn->rsvn_id = id;
	rsvn->next = inv->f->rsvn_head;
	inv->f->rsvn_head = rsvn;
	basil_application *app = append(&rsvn->app_head);
	app->apid = apid;
	strcpy(append(&app->cmd_head)->cmd, "BASIL");
	return rsvn;
}

// Ids 1 to 60 with every tenth twice: the first in list order wins.
TEST_F(InventoryTest, LookupsInLongListFindFirstRecordOfEachId)
{
	for (uint32_t id = 1; id <= 60; ++id) {
		add_rsvn(inv.get(), id, {{1000 + id, 0}, {2000 + id, 5}});
		if (id % 10 == 0)
			add_rsvn(inv.get(), id, {{3000 + id, 0}});
	}
	expect_lookups_walk(inv.get(), 70);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 50), 1050u);
	std::unique_ptr<uint64_t, decltype(&free)> apids(basil_rsvn_apids(inv.get(), 60), free);
	ASSERT_NE(apids, nullptr);
	EXPECT_EQ(apids.get()[0], 2060u);
	EXPECT_EQ(apids.get()[1], 0u);
}

// Records pushed at the head or appended at the tail after lookups are
// found; other edits are announced with basil_inventory_changed.
TEST_F(InventoryTest, LookupsFollowEditsOfTheList)
{
	for (uint32_t id = 1; id <= 40; ++id)
		add_rsvn(inv.get(), id, {{1000 + id, 0}});
	expect_lookups_walk(inv.get(), 45);

	push_rsvn(inv.get(), 41, 5041);
	push_rsvn(inv.get(), 3, 5003); // now first with id 3
	add_rsvn(inv.get(), 42, {{1042, 0}});
	add_rsvn(inv.get(), 40, {{9040, 0}}); // behind the first 40
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 3), 5003u);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 40), 1040u);
	expect_lookups_walk(inv.get(), 45);

	// Unlink and free the record of id 20, in the middle of the list.
	basil_rsvn **link = &inv->f->rsvn_head;
	while ((*link)->rsvn_id != 20)
		link = &(*link)->next;
	basil_rsvn *gone = *link;
	*link = gone->next;
	gone->next = nullptr;
	free_rsvns(gone);
	basil_inventory_changed(inv.get());
	EXPECT_EQ(basil_rsvn_by_id(inv.get(), 20), nullptr);
	expect_lookups_walk(inv.get(), 45);

	// Another list altogether.
	basil_rsvn *old = inv->f->rsvn_head;
	inv->f->rsvn_head = nullptr;
	free_rsvns(old);
	basil_inventory_changed(inv.get());
	for (uint32_t id = 100; id < 130; ++id)
		push_rsvn(inv.get(), id, id);
	expect_lookups_walk(inv.get(), 130);
	basil_inventory_changed(nullptr);
}

// A record pushed with an id the index holds, then pushed past the first
// 16 records (where lookups stop walking) by others: it is the first with
// its id, and the lookup gives it, not the older record.
TEST_F(InventoryTest, LookupAfterADuplicateIdIsPushedPastTheWalkGivesThePushedRecord)
{
	for (uint32_t id = 1; id <= 20; ++id)
		add_rsvn(inv.get(), id, {{1000 + id, 0}});
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 20), 1020u); // builds the index
	push_rsvn(inv.get(), 5, 5005);
	for (uint32_t id = 100; id < 116; ++id)
		push_rsvn(inv.get(), id, id);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 5), 5005u);
	expect_lookups_walk(inv.get(), 120);
}

// An inventory released after its lookups leaves nothing behind for the
// next one, wherever the allocator puts it.
TEST(ReservationIndex, ReleasedWithTheInventory)
{
	for (uint32_t round = 0; round < 20; ++round) {
		SCOPED_TRACE(round);
		inventory_ptr inv(new_inventory(true));
		ASSERT_TRUE(inv && inv->f);
		for (uint32_t id = 0; id < 30; ++id)
			push_rsvn(inv.get(), id * (round + 1), id);
		EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 0), 0u);
		EXPECT_EQ(basil_get_rsvn_apid(inv.get(), round + 1), 1u);
		EXPECT_EQ(basil_rsvn_by_id(inv.get(), 29 * (round + 1) + 1), nullptr);
	}
}

// Lookups in different inventories, and in one shared inventory, from
// several threads at once.
TEST(ReservationIndex, LookupsFromSeveralThreads)
{
	constexpr int kThreads = 4;
	inventory_ptr shared(new_inventory(true));
	ASSERT_TRUE(shared && shared->f);
	for (uint32_t id = 0; id < 500; ++id)
		push_rsvn(shared.get(), id, id + 1);
	std::vector<inventory_ptr> own;
	for (int t = 0; t < kThreads; ++t) {
		own.emplace_back(new_inventory(true));
		ASSERT_TRUE(own.back() && own.back()->f);
		for (uint32_t id = 0; id < 500; ++id)
			push_rsvn(own.back().get(), id, id + 10000 * (t + 1));
	}
	std::vector<int> wrong(kThreads, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([&, t] {
			for (int pass = 0; pass < 20; ++pass)
				for (uint32_t id = 0; id < 500; ++id) {
					wrong[t] += basil_get_rsvn_apid(shared.get(), id) != id + 1;
					wrong[t] += basil_get_rsvn_apid(own[t].get(), id) !=
					            id + 10000u * (t + 1);
				}
		});
	for (std::thread &th : threads)
		th.join();
	for (int t = 0; t < kThreads; ++t)
		EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// A node holding many reservations lists each once, in the order pushing
// them one by one gives.
TEST_F(InventoryTest, NodeReservationListOfManyReservations)
{
	basil_node *node = add_node(inv.get(), 1);
	basil_segment *seg = append(&node->seg_head);
	basil_rsvn_list *expected = nullptr;
	std::vector<uint32_t> proc_ids, mem_ids;
	for (uint32_t i = 0; i < 200; ++i) {
		proc_ids.push_back((i * 37) % 61 + 1);
		mem_ids.push_back((i * 11) % 83 + 40);
	}
	// Processors are pushed at the head: walked in reverse of proc_ids.
	for (uint32_t id : proc_ids)
		add_proc(seg, id);
	add_proc(seg); // one without allocation
	basil_memory *mem = add_memory(seg, {4, 1024, {}});
	for (uint32_t id : mem_ids)
		append(&mem->alloc_head)->rsvn_id = id;
	for (auto it = proc_ids.rbegin(); it != proc_ids.rend(); ++it)
		basil_rsvn_list_push(&expected, *it);
	for (uint32_t id : mem_ids)
		basil_rsvn_list_push(&expected, id);
	basil_rsvn_list *got = node_rsvn_list(node);
	std::vector<uint32_t> want_ids, got_ids;
	for (const basil_rsvn_list *r = expected; r; r = r->next)
		want_ids.push_back(r->rsvn_id);
	for (const basil_rsvn_list *r = got; r; r = r->next)
		got_ids.push_back(r->rsvn_id);
	EXPECT_EQ(got_ids, want_ids);
	EXPECT_EQ(got_ids.size(), 122u); // 1-61 and 40-122
	free_rsvns(expected);
	free_rsvns(got);
}

// --- the figures and lists of an inventory at hand --------------------------

// A small deterministic generator, so that a failing seed can be replayed.
class rng {
public:
	explicit rng(uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ull + 1) {}
	uint32_t below(uint32_t n)
	{
		s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
		return static_cast<uint32_t>((s_ >> 33) % n);
	}

private:
	uint64_t s_;
};

std::set<uint32_t> ids_of(const nodespec *list)
{
	std::set<uint32_t> ids;
	for (const nodespec *r = list; r; r = r->next)
		for (uint64_t id = r->start; id <= r->end; ++id)
			ids.insert(static_cast<uint32_t>(id));
	return ids;
}

std::vector<uint32_t> ids_of(const basil_rsvn_list *list)
{
	std::vector<uint32_t> ids;
	for (; list; list = list->next)
		ids.push_back(list->rsvn_id);
	return ids;
}

// A random inventory of up to 300 nodes, each UP or not, BATCH or not, with
// or without a processor or memory allocation, some ids repeated; the ids
// ascending, descending or in any order.  Returns the model: the set of
// the free batch nodes' ids.
std::set<uint32_t> random_machine(basil_inventory *inv, rng &r, uint32_t order)
{
	std::set<uint32_t> model;
	const uint32_t nodes = r.below(300), step = 1 + r.below(3), span = 1 + r.below(2000);
	uint32_t id = order == 1 ? nodes * step + 1 : 0;
	for (uint32_t i = 0; i < nodes; ++i) {
		if (order == 2)
			id = r.below(span);
		else if (r.below(8)) // else the same id again
			id = order == 0 ? id + step : id - step;
		basil_node *node = add_node(inv, id, r.below(4) ? BNS_up : BNS_down,
		                            r.below(5) ? BNR_batch : BNR_interactive);
		basil_segment *seg = append(&node->seg_head);
		const uint32_t held = r.below(6); // 1: processor, 2: memory
		add_proc(seg, held == 1 ? 7 : 0);
		add_memory(seg, {4, 256, held == 2 ? std::vector<uint32_t>{8} : std::vector<uint32_t>{}});
		if (node->state == BNS_up && node->role == BNR_batch && held != 1 && held != 2)
			model.insert(id);
	}
	return model;
}

void expect_free_nodes_as_model(uint32_t order)
{
	for (uint64_t seed = 0; seed < 400; ++seed) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		rng r(seed);
		inventory_ptr inv(new_inventory(true));
		ASSERT_TRUE(inv && inv->f);
		const std::set<uint32_t> model = random_machine(inv.get(), r, order);
		nodespec *list = reinterpret_cast<nodespec *>(1);
		const int count = basil_inventory_free_nodes(inv.get(), &list);
		EXPECT_EQ(ids_of(list), model);
		EXPECT_EQ(count, static_cast<int>(model.size()));
		EXPECT_EQ(list == nullptr, model.empty());
		free_nodespec(list);
	}
}

// The free nodes of the inventory at hand are the model's set of ids, in
// the orders a response lists its nodes (ascending; the list holds them
// descending).
TEST(InventoryFreeNodes, AgreeWithASetInEitherDirection)
{
	expect_free_nodes_as_model(0);
	expect_free_nodes_as_model(1);
}

// The same for ids in any order, which the list builder sets aside and
// merges at its end.
TEST(InventoryFreeNodes, AgreeWithASetInAnyOrder)
{
	expect_free_nodes_as_model(2);
}

// What a walk with a set and a sum gives, for the random test below.
struct figures_model {
	uint32_t cores = 0, cores_allocated = 0, page_size_kb = 0;
	uint64_t memory_kb = 0, memory_allocated_kb = 0;
	std::set<uint32_t> rsvns;
};

figures_model model_of(const basil_node *node)
{
	figures_model m;
	for (const basil_segment *s = node->seg_head; s; s = s->next) {
		for (const basil_processor *p = s->proc_head; p; p = p->next) {
			m.cores++;
			if (p->allocation) {
				m.cores_allocated++;
				m.rsvns.insert(p->allocation->rsvn_id);
			}
		}
		for (const basil_memory *mem = s->mem_head; mem; mem = mem->next) {
			m.memory_kb += uint64_t{mem->page_size_kb} * mem->page_count;
			m.page_size_kb = mem->page_size_kb;
			for (const basil_mem_alloc *a = mem->alloc_head; a; a = a->next) {
				m.memory_allocated_kb += uint64_t{mem->page_size_kb} * a->page_count;
				m.rsvns.insert(a->rsvn_id);
			}
		}
	}
	return m;
}

void expect_figures(const basil_node *node, const figures_model &want)
{
	basil_node_figures got;
	ASSERT_EQ(basil_get_node_figures(node, &got), 0);
	EXPECT_EQ(got.cores, want.cores);
	EXPECT_EQ(got.cores_allocated, want.cores_allocated);
	EXPECT_EQ(got.memory_kb, want.memory_kb);
	EXPECT_EQ(got.memory_allocated_kb, want.memory_allocated_kb);
	EXPECT_EQ(got.page_size_kb, want.page_size_kb);
	const std::vector<uint32_t> ids(got.rsvn_ids, got.rsvn_ids + got.rsvn_count);
	EXPECT_EQ(ids, std::vector<uint32_t>(want.rsvns.begin(), want.rsvns.end()));
	EXPECT_EQ(got.rsvn_ids == nullptr, want.rsvns.empty());
	basil_release_node_figures(&got);
	EXPECT_EQ(got.rsvn_ids, nullptr);
	EXPECT_EQ(got.rsvn_count, 0u);
}

// Segments of random processors and memory records, allocations in runs
// and interleaved, repeated ids: the figures are what the model's walk
// gives, the reservation ids sorted and each once.
TEST_F(InventoryTest, NodeFiguresAgreeWithAModelOverRandomNodes)
{
	for (uint64_t seed = 0; seed < 500; ++seed) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		rng r(seed);
		basil_node *node = add_node(inv.get(), static_cast<uint32_t>(seed));
		for (uint32_t s = r.below(4); s > 0; --s) {
			basil_segment *seg = append(&node->seg_head);
			for (uint32_t p = r.below(40); p > 0; --p)
				add_proc(seg, r.below(3) ? 0 : 1 + r.below(12));
			for (uint32_t m = r.below(4); m > 0; --m) {
				basil_memory *mem = add_memory(seg, {4u << r.below(10), 1 + r.below(100000), {}});
				uint32_t id = 1 + r.below(12);
				for (uint32_t a = r.below(30); a > 0; --a) {
					if (r.below(4) == 0)
						id = 1 + r.below(12);
					basil_mem_alloc *alloc = append(&mem->alloc_head);
					alloc->rsvn_id = id;
					alloc->page_count = r.below(5000);
				}
			}
		}
		expect_figures(node, model_of(node));
	}
}

// Processors held by one reservation and memory by another, the ids of a
// node with neither, and counts past 16 bits.
TEST_F(InventoryTest, NodeFiguresOfSplitAndLargeNodes)
{
	basil_node *split = add_node(inv.get(), 1);
	basil_segment *seg = append(&split->seg_head);
	add_proc(seg, 9);
	add_proc(seg, 9);
	add_proc(seg);
	basil_memory *mem = add_memory(seg, {4, 1000, {}});
	append(&mem->alloc_head)->rsvn_id = 3;
	mem->alloc_head->page_count = 250;
	figures_model want;
	want.cores = 3;
	want.cores_allocated = 2;
	want.memory_kb = 4000;
	want.memory_allocated_kb = 1000;
	want.page_size_kb = 4;
	want.rsvns = {3, 9};
	expect_figures(split, want);

	basil_node *bare = add_node(inv.get(), 2);
	expect_figures(bare, figures_model{});

	basil_node *large = add_node(inv.get(), 3);
	seg = append(&large->seg_head);
	for (int i = 0; i < 70000; ++i)
		add_proc(seg, i % 2 ? 5 : 0);
	want = figures_model{};
	want.cores = 70000;
	want.cores_allocated = 35000;
	want.rsvns = {5};
	expect_figures(large, want);
}

// The reservations of a user and of a batch id: whole-field matches, each
// id once and ascending, whatever the order and repeats of the list.
TEST_F(InventoryTest, ReservationsMatchingUserAndBatchId)
{
	const std::string full_user(32, 'u'), full_batch(64, 'b');
	struct owner {
		uint32_t id;
		std::string user, batch;
	};
	const owner owners[] = {
		{30, "alice", "job.1"}, {12, "alice", "job.2"}, {7, "ali", "job.1"},
		{44, "bob", ""},        {12, "alice", "job.2"}, {5, full_user, full_batch},
		{18, "alice", "job.1"}};
	for (const owner &o : owners) {
		basil_rsvn *rsvn = add_rsvn(inv.get(), o.id, {});
		memcpy(rsvn->user_name, o.user.data(), o.user.size());
		memcpy(rsvn->batch_id, o.batch.data(), o.batch.size());
	}
	struct match_case {
		const char *user, *batch;
		std::vector<uint32_t> ids;
	};
	const std::string longer_user = full_user + "u";
	const match_case cases[] = {
		{"alice", nullptr, {12, 18, 30}},
		{"ali", nullptr, {7}},
		{"al", nullptr, {}},
		{"alicex", nullptr, {}},
		{nullptr, "job.1", {7, 18, 30}},
		{"alice", "job.1", {18, 30}},
		{"bob", "", {44}},
		{"bob", "job.1", {}},
		{full_user.c_str(), full_batch.c_str(), {5}},
		{longer_user.c_str(), nullptr, {}},
		{"", nullptr, {}},
		{nullptr, nullptr, {5, 7, 12, 18, 30, 44}},
	};
	for (const match_case &c : cases) {
		SCOPED_TRACE(std::string(c.user ? c.user : "(any)") + " / " +
		             (c.batch ? c.batch : "(any)"));
		basil_rsvn_list *list = reinterpret_cast<basil_rsvn_list *>(1);
		EXPECT_EQ(basil_rsvns_matching(inv.get(), c.user, c.batch, &list),
		          static_cast<int>(c.ids.size()));
		EXPECT_EQ(ids_of(list), c.ids);
		free_rsvns(list);
	}
}

// --- against the simulated client ------------------------------------------

// Sets an environment variable for the scope of one test.
class ScopedEnv {
public:
	ScopedEnv(const char *name, const std::string &value) : name_(name)
	{
		setenv(name, value.c_str(), 1);
	}
	~ScopedEnv() { unsetenv(name_); }
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
	const char *name_;
};

// A machine description in a temporary file, named to the simulator.
class Machine {
public:
	explicit Machine(const std::string &json)
	{
		char path[] = "/tmp/basil-machine-XXXXXX";
		int fd = mkstemp(path);
		if (fd < 0 || write(fd, json.data(), json.size()) != ssize_t(json.size()))
			abort();
		close(fd);
		path_ = path;
		env_ = std::make_unique<ScopedEnv>("BASIL_SIM_MACHINE", path_);
	}
	~Machine() { unlink(path_.c_str()); }

private:
	std::string path_;
	std::unique_ptr<ScopedEnv> env_;
};

// Node 8 is down, 10 interactive, 12 holds memory and 13 processors of a
// reservation; 11 is X2, which does not matter to the free batch nodes.
std::string batch_machine(const char *engine)
{
	return std::string(R"({"engine": ")") + engine + R"(", "mpp_host": "sim",
 "node_defaults": {"segments": [{"processors": [{"ordinal": "0-1"}],
   "memory": [{"type": "OS", "page_size_kb": 4, "page_count": 1024}]}]},
 "nodes": [{"id": "5-7"}, {"id": "8", "state": "DOWN"}, {"id": "9"},
           {"id": "10", "role": "INTERACTIVE"}, {"id": "11", "architecture": "X2"},
           {"id": "12-13"}, {"id": "14"}, {"id": "100000"}],
 "reservations": [
   {"id": 20, "user_name": "u", "nodes": "12", "processors": false, "page_count": 16},
   {"id": 21, "user_name": "u", "nodes": "13"}]})";
}

std::string describe(const nodespec *head)
{
	std::string out;
	for (const nodespec *r = head; r; r = r->next) {
		out += out.empty() ? "" : ",";
		out += std::to_string(r->start);
		if (r->end != r->start)
			out += '-' + std::to_string(r->end);
	}
	return out;
}

struct FetchCase {
	basil_version version;
	const char *engine;
};
const FetchCase fetch_cases[] = {
	{BV_1_0, "1.0.0"}, {BV_1_1, "1.1.0"}, {BV_1_2, "1.2.0"}, {BV_3_1, "3.1.0"}};

TEST(FreeBatchNodes, ListsUpBatchNodesWithoutAllocation)
{
	for (const FetchCase &c : fetch_cases) {
		SCOPED_TRACE(c.engine);
		Machine machine(batch_machine(c.engine));
		basil_test::stderr_capture capture;
		nodespec *nodes = basil_free_batch_nodes(c.version);
		std::string err = capture.release();
		EXPECT_EQ(describe(nodes), "5-7,9,11,14,100000");
		EXPECT_EQ(err, "");
		free_nodespec(nodes);
	}
}

TEST(FreeBatchNodes, NoneWithoutQualifyingNodeOrInventory)
{
	Machine machine(R"({"engine": "3.1.0", "nodes": [{"id": "1", "state": "DOWN"},
	  {"id": "2", "role": "INTERACTIVE"}, {"id": "3", "state": "ADMIN"}]})");
	basil_test::stderr_capture quiet;
	EXPECT_EQ(basil_free_batch_nodes(BV_3_1), nullptr);
	EXPECT_EQ(quiet.release(), "");

	// The ALPS error alone, not a second message of the failed inventory.
	ScopedEnv fail("BASIL_SIM_FAIL", "BACKEND:PERMANENT:inventory unavailable");
	basil_test::stderr_capture failed;
	EXPECT_EQ(basil_free_batch_nodes(BV_3_1), nullptr);
	EXPECT_EQ(failed.release(), std::string(program_invocation_short_name) + ": PERMANENT ALPS BACKEND error: inventory unavailable\n");
}

TEST(FetchInventory, BriefHoldsCountsAndFullHoldsLists)
{
	Machine machine(batch_machine("3.1.0"));
	inventory_ptr brief(basil_fetch_brief_inventory(BV_3_1));
	inventory_ptr full(basil_fetch_full_inventory(BV_3_1));
	ASSERT_NE(brief, nullptr);
	ASSERT_NE(full, nullptr);
	EXPECT_EQ(brief->f, nullptr);
	ASSERT_NE(full->f, nullptr);
	for (const basil_inventory *inv : {brief.get(), full.get()}) {
		EXPECT_EQ(inv->nodes_total, 11u);
		EXPECT_EQ(std::string(inv->mpp_host, strnlen(inv->mpp_host, 16)), "sim");
	}
	EXPECT_EQ(basil_node_count(full.get()), 11u);
	EXPECT_NE(basil_rsvn_by_id(full.get(), 21), nullptr);
}

TEST(FetchInventory, FailedExchangeGivesNone)
{
	Machine machine(batch_machine("3.1.0"));
	ScopedEnv fail("BASIL_SIM_FAIL", "SYSTEM:TRANSIENT:try later");
	basil_test::stderr_capture capture;
	EXPECT_EQ(basil_fetch_inventory(BV_3_1, true), nullptr);
	EXPECT_EQ(basil_fetch_inventory(BV_3_1, false), nullptr);
	const std::string line = std::string(program_invocation_short_name) + ": TRANSIENT ALPS SYSTEM error: try later\n";
	EXPECT_EQ(capture.release(), line + line);
}

// --- records, reservation lookups and id lists ------------------------------
// (the trees here come from parsed documents where the order of the lists
// matters, built by hand otherwise)

using namespace basil_test;

// Records: creation and release

// Every release accepts none and does nothing with it: no warning, nothing
// on standard error, errno as it was (a caller may release on its error
// path before it reads errno).
TEST(Records, ReleasingNothingDoesNothing)
{
	const std::pair<const char *, void (*)()> releases[] = {
		{"free_inventory", [] { free_inventory(nullptr); }},
		{"free_reservation", [] { free_reservation(nullptr); }},
		{"free_nodes", [] { free_nodes(nullptr); }},
		{"free_segments", [] { free_segments(nullptr); }},
		{"free_procs", [] { free_procs(nullptr); }},
		{"free_mems", [] { free_mems(nullptr); }},
		{"free_mem_allocs", [] { free_mem_allocs(nullptr); }},
		{"free_labels", [] { free_labels(nullptr); }},
		{"free_rsvns", [] { free_rsvns(nullptr); }},
		{"free_apps", [] { free_apps(nullptr); }},
		{"free_cmds", [] { free_cmds(nullptr); }},
		{"free_rsvn_params", [] { free_rsvn_params(nullptr); }},
		{"free_mem_params", [] { free_mem_params(nullptr); }},
		{"free_nodespec", [] { free_nodespec(nullptr); }},
	};
	for (const auto &[name, release] : releases) {
		SCOPED_TRACE(name);
		basil_test::warning_capture warnings;
		basil_test::stderr_capture err;
		errno = EDOM;
		release();
		const int left = errno;
		EXPECT_EQ(err.release(), "");
		EXPECT_EQ(left, EDOM);
		EXPECT_TRUE(warnings.texts().empty());
	}
}

TEST(Records, NewRecordsAreEmpty)
{
	inventory_ptr brief(new_inventory(false));
	ASSERT_NE(brief, nullptr);
	EXPECT_EQ(brief->f, nullptr);
	EXPECT_EQ(std::string(brief->mpp_host, sizeof brief->mpp_host),
	          std::string(sizeof brief->mpp_host, '\0'));
	EXPECT_EQ(brief->timestamp, 0);
	EXPECT_EQ(brief->xe_system, 0);
	EXPECT_EQ(brief->nodes_avail, 0u);
	EXPECT_EQ(brief->nodes_batch, 0u);
	EXPECT_EQ(brief->nodes_total, 0u);

	inventory_ptr full(new_inventory(true));
	ASSERT_NE(full, nullptr);
	ASSERT_NE(full->f, nullptr);
	EXPECT_EQ(full->f->node_head, nullptr);
	EXPECT_EQ(full->f->rsvn_head, nullptr);

	basil_reservation *r = new_reservation(4242);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->rsvn_id, 4242u);
	EXPECT_EQ(r->pagg_id, 0u);
	EXPECT_EQ(r->rsvd_nodes, nullptr);
	EXPECT_EQ(r->params, nullptr);
	EXPECT_EQ(r->user_name[0], '\0');
	free_reservation(r);
}

// Released completely: a leak checker (valgrind, ASan) sees no block left.
TEST(Records, ReservationRequestReleasedWhole)
{
	basil_reservation *r = new_reservation(1);
	for (int i = 0; i < 2; i++) {
		auto *p = zeroed<basil_rsvn_param>();
		p->nodes = strdup("12-15,20");
		for (int l = 0; l < 2; l++) {
			auto *label = zeroed<basil_label>();
			label->next = p->labels;
			p->labels = label;
		}
		p->memory = zeroed<basil_memory_param>();
		p->next = r->params;
		r->params = p;
	}
	ASSERT_EQ(ns_add_range(&r->rsvd_nodes, 1, 2), 0);
	ASSERT_EQ(ns_add_range(&r->rsvd_nodes, 7, 7), 0);
	free_reservation(r);
}

TEST(Records, ReleasingALongListDoesNotRecurse)
{
	// Deep enough that a release recursing along `next` would overflow
	// any usual stack.
	basil_mem_alloc *head = nullptr;
	for (int i = 0; i < 1000000; i++) {
		auto *a = zeroed<basil_mem_alloc>();
		a->next = head;
		head = a;
	}
	free_mem_allocs(head);
}

// ---------------------------------------------------------------------------
// Reservation lookups

TEST(Lookups, InTheFixtureInventory)
{
	inventory_ptr inv =
		parse_inventory(BV_3_1, true, read_fixture("v31_inventory_small.xml"), 0);
	const basil_rsvn *r7 = basil_rsvn_by_id(inv.get(), 7);
	ASSERT_NE(r7, nullptr);
	EXPECT_EQ(r7->rsvn_id, 7u);
	EXPECT_EQ(basil_rsvn_by_id(inv.get(), 8), nullptr);
	EXPECT_EQ(basil_rsvn_find(inv->f->rsvn_head, 9), inv->f->rsvn_head);
	EXPECT_EQ(basil_rsvn_find(nullptr, 9), nullptr);

	const basil_application *app = basil_get_rsvn_app(inv.get(), 7);
	ASSERT_NE(app, nullptr);
	EXPECT_EQ(app->apid, 8901u);
	EXPECT_EQ(rsvn_basil_app(r7), app);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 7), 8901u);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 9), 0u); // no application
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 99), 0u); // no reservation
	EXPECT_EQ(basil_get_rsvn_app(inv.get(), 99), nullptr);
}

TEST(Lookups, WithoutReservations)
{
	inventory_ptr inv = parse_inventory(BV_3_1, true, inventory(BV_3_1, ""), 0);
	EXPECT_EQ(basil_rsvn_by_id(inv.get(), 0), nullptr);
	EXPECT_EQ(basil_get_rsvn_apid(inv.get(), 0), 0u);
}

TEST(Lookups, TheLaterOfTwoEqualIdsIsFound)
{
	const std::string doc = inventory(
		BV_1_0, "",
		"<Reservation reservation_id=\"5\" user_name=\"first\" account_name=\"a\"/>"
		"<Reservation reservation_id=\"5\" user_name=\"second\" account_name=\"a\"/>");
	inventory_ptr inv = parse_inventory(BV_1_0, true, doc, 0);
	const basil_rsvn *r = basil_rsvn_by_id(inv.get(), 5);
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(r->user_name, "second");
}

struct app_shape {
	uint64_t apid;
	time_t timestamp;
	std::vector<std::string> cmds; // in list order
};

// A reservation whose app_head list holds these applications in this order.
basil_rsvn *rsvn_with(const std::vector<app_shape> &apps)
{
	auto *r = zeroed<basil_rsvn>();
	for (auto a = apps.rbegin(); a != apps.rend(); ++a) {
		auto *app = zeroed<basil_application>();
		app->apid = a->apid;
		app->timestamp = a->timestamp;
		for (auto c = a->cmds.rbegin(); c != a->cmds.rend(); ++c) {
			auto *cmd = zeroed<basil_command>();
			memcpy(cmd->cmd, c->data(), std::min(c->size(), sizeof cmd->cmd));
			cmd->next = app->cmd_head;
			app->cmd_head = cmd;
		}
		app->next = r->app_head;
		r->app_head = app;
	}
	return r;
}

TEST(Lookups, PlaceholderApplication)
{
	const std::string basil32 = "BASIL" + std::string(27, 'X');
	const struct {
		const char *what;
		std::vector<app_shape> apps;
		uint64_t apid; // 0: none qualifies
	} rows[] = {
		{"the placeholder", {{11, 0, {"BASIL"}}}, 11},
		{"two commands", {{11, 0, {"BASIL", "BASIL"}}}, 0},
		{"another name", {{11, 0, {"basil"}}}, 0},
		{"a longer name", {{11, 0, {"BASILS"}}}, 0},
		{"a full field beginning with BASIL", {{11, 0, {basil32}}}, 0},
		{"launched", {{11, 5, {"BASIL"}}}, 0},
		{"no command", {{11, 0, {}}}, 0},
		{"no application", {}, 0},
		{"the first qualifying one in list order",
		 {{10, 3, {"BASIL"}}, {11, 0, {"BASIL", "x"}}, {12, 0, {"BASIL"}}, {13, 0, {"BASIL"}}},
		 12},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		basil_rsvn *r = rsvn_with(row.apps);
		const basil_application *app = rsvn_basil_app(r);
		EXPECT_EQ(app ? app->apid : 0, row.apid);
		free_rsvns(r);
	}
	EXPECT_EQ(rsvn_basil_app(nullptr), nullptr);
}

TEST(LookupsDeathTest, ById)
{
	inventory_ptr brief(new_inventory(false));
	EXPECT_DEATH(basil_rsvn_by_id(nullptr, 1), "Assertion `inv && inv->f' failed");
	EXPECT_DEATH(basil_rsvn_by_id(brief.get(), 1), "Assertion `inv && inv->f' failed");
	EXPECT_DEATH(basil_get_rsvn_apid(brief.get(), 1), "Assertion `inv && inv->f' failed");
}

// ---------------------------------------------------------------------------
// Reservation id lists

std::vector<uint32_t> ids(const basil_rsvn_list *list)
{
	std::vector<uint32_t> out;
	for (; list; list = list->next)
		out.push_back(list->rsvn_id);
	return out;
}

TEST(RsvnList, PushKeepsEachIdOnce)
{
	basil_rsvn_list *list = nullptr;
	for (uint32_t id : {3u, 5u, 3u, 0u, 5u})
		basil_rsvn_list_push(&list, id);
	EXPECT_EQ(ids(list), (std::vector<uint32_t>{0, 5, 3}));
	free_rsvns(list);
}

TEST(RsvnList, ReservationsHoldingANode)
{
	const std::string doc = inventory(
		BV_3_1,
		node(BV_3_1, node_attrs("1"),
		     "<ProcessorArray>" + proc("<ProcessorAllocation reservation_id=\"7\"/>") +
		         proc("<ProcessorAllocation reservation_id=\"8\"/>") + proc() +
		         "</ProcessorArray><MemoryArray>" + kMemory +
		         "<MemoryAllocation reservation_id=\"8\" page_count=\"1\"/>"
		         "<MemoryAllocation reservation_id=\"9\" page_count=\"1\"/></Memory>"
		         "</MemoryArray>"));
	inventory_ptr inv = parse_inventory(BV_3_1, true, doc, 0);
	basil_rsvn_list *list = node_rsvn_list(inv->f->node_head);
	// Processors in list order (8, 7), then memory allocations (9, 8).
	EXPECT_EQ(ids(list), (std::vector<uint32_t>{9, 7, 8}));
	free_rsvns(list);

	inventory_ptr bare = parse_inventory(BV_3_1, true, inventory(BV_3_1, node(BV_3_1, node_attrs("2"))), 0);
	EXPECT_EQ(node_rsvn_list(bare->f->node_head), nullptr);
}

TEST(RsvnListDeathTest, PushNeedsAHead)
{
	EXPECT_DEATH(basil_rsvn_list_push(nullptr, 1), "Assertion `head != NULL' failed");
}

} // namespace
