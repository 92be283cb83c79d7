// new_inventory and the reservation lookups when there is no memory for
// the lookup index's registry.  A program of its own: the registry is made
// once per process, and only allocations through operator new can be made
// to fail here (replaced below, for this program alone).
#include "basil.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
bool fail_new = false;
}

void *operator new(std::size_t size)
{
	if (fail_new)
		throw std::bad_alloc();
	if (void *p = malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
	free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
	free(p);
}

namespace {

void push_rsvns(basil_inventory *inv, uint32_t count)
{
	for (uint32_t id = 1; id <= count; ++id) {
		auto *r = static_cast<basil_rsvn *>(calloc(1, sizeof(basil_rsvn)));
		ASSERT_NE(r, nullptr);
		r->rsvn_id = id;
		r->next = inv->f->rsvn_head;
		inv->f->rsvn_head = r;
	}
}

// The first inventory of the process is made while operator new fails: it
// is made all the same (it needs no index), its lookups walk the list, and
// once memory is back the index is made at the next long lookup.
TEST(IndexWithoutMemory, InventoriesAndLookupsGoOn)
{
	fail_new = true;
	basil_test::inventory_ptr inv(new_inventory(true));
	ASSERT_TRUE(inv && inv->f);
	push_rsvns(inv.get(), 40);
	for (uint32_t id = 1; id <= 41; ++id) {
		const basil_rsvn *r = basil_rsvn_by_id(inv.get(), id);
		EXPECT_EQ(r ? r->rsvn_id : 0, id <= 40 ? id : 0);
	}
	basil_test::inventory_ptr second(new_inventory(true));
	EXPECT_TRUE(second && second->f);
	fail_new = false;

	for (uint32_t id = 1; id <= 41; ++id) {
		const basil_rsvn *r = basil_rsvn_by_id(inv.get(), id);
		EXPECT_EQ(r ? r->rsvn_id : 0, id <= 40 ? id : 0);
	}
}

} // namespace
