// Node range lists: the sorted, merged invariant, parsing and both text forms.
#include "basil.h"
#include "nodespec_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A List owns a whole chain through its head, so a test that leaves early on a failed ASSERT still
// releases it. The deleter is not run for a null head, which is also how an empty list is held.
struct ListFree {
	void operator()(nodespec *head) const { free_nodespec(head); }
};
using List = std::unique_ptr<nodespec, ListFree>;

// The texts that ns_to_text and ns_argv_to_text return are released with free, not delete, so the
// default deleter of unique_ptr would not match them.
struct TextFree {
	void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

using Range = std::pair<uint32_t, uint32_t>;
// The highest id there is. One more wraps to 0 in 32 bits, which is why many cases put ranges
// right at this end.
constexpr uint32_t kMax = UINT32_MAX;

// The list as "a-b,c", formed here rather than by the code under test.
std::string describe(const nodespec *head)
{
	std::string out;
	// A null head gives an empty string, so a failed parse and an empty list look the same here.
	// Tests that depend on the difference check the pointer as well.
	for (const nodespec *r = head; r; r = r->next) {
		if (!out.empty())
			out += ',';
		out += std::to_string(r->start);
		if (r->end != r->start)
			out += '-' + std::to_string(r->end);
	}
	return out;
}

// Every range is well formed, and consecutive ranges are sorted with a gap.
::testing::AssertionResult well_formed(const nodespec *head)
{
	for (const nodespec *r = head; r; r = r->next) {
		if (r->start > r->end)
			return ::testing::AssertionFailure() << "reversed range in " << describe(head);
		// The sum is made in 64 bits because an end of kMax would wrap to 0 and let a following
		// range pass. Touching counts as a failure: after 1-3, a start of 4 fails since 4 >= 4,
		// while a start of 5 passes.
		if (r->next && uint64_t{r->end} + 1 >= r->next->start)
			return ::testing::AssertionFailure()
			       << "ranges out of order or touching in " << describe(head);
	}
	return ::testing::AssertionSuccess();
}

// Checks the invariant after each insertion, so a break shows at the range that caused it and not
// just in the final text. These are EXPECT checks because a gtest ASSERT cannot be used in a
// function that returns a value.
List build(const std::vector<Range> &ranges)
{
	nodespec *head = nullptr;
	for (const Range &r : ranges) {
		// The head goes in by address because a range that sorts before the others, or the first
		// one of all, changes it.
		EXPECT_EQ(ns_add_range(&head, r.first, r.second), 0);
		EXPECT_TRUE(well_formed(head));
	}
	return List(head);
}

// The ranges linked in this order as they stand, as a caller might by hand.
nodespec *linked(const std::vector<Range> &ranges)
{
	// link is the address of the pointer to fill next, first head and then the next field of the
	// last range, so the first range needs no case of its own. The last next field is not written
	// here; the list ends because ns_alloc_range leaves it null.
	nodespec *head = nullptr, **link = &head;
	for (const Range &r : ranges) {
		*link = ns_alloc_range(r.first, r.second);
		// This has to come before link moves on, since that step reads through the new pointer. It
		// aborts because ASSERT is not available in a function that returns a pointer.
		if (!*link)
			abort();
		link = &(*link)->next;
	}
	return head;
}

// A null List means that ns_parse gave no list, so callers compare the result with nullptr before
// they rely on it.
List parsed(const char *text)
{
	return List(ns_parse(text));
}

std::string nid_form(const nodespec *head)
{
	return nodespec_model::nid_text(head);
}

TEST(NsAddRange, KeepsListSortedAndMerged)
{
	// Insertions are made in the order written, and that order is part of the case. In {1,3} {5,5}
	// {4,4} the last id touches both neighbours, so three ranges become 1-5. In {kMax-1,kMax}
	// {kMax-3,kMax-3} the id 4294967293 is still missing between them, so they stay apart.
	struct Case {
		std::vector<Range> insertions;
		const char *expected;
	} cases[] = {
		{{{1, 3}, {4, 6}}, "1-6"},
		{{{1, 3}, {5, 5}}, "1-3,5"},
		{{{1, 3}, {5, 5}, {4, 4}}, "1-5"},
		{{{1, 3}, {5, 5}, {8, 9}, {30, 30}, {2, 20}}, "1-20,30"},
		{{{1, 3}, {0, 0}}, "0-3"},
		{{{1, 3}, {5, 7}}, "1-3,5-7"},
		{{{1, 3}, {2, 2}}, "1-3"},
		{{{1, 3}, {1, 3}}, "1-3"},
		{{{10, 10}, {5, 5}}, "5,10"},
		{{{10, 10}, {9, 9}}, "9-10"},
		{{{10, 10}, {11, 11}}, "10-11"},
		{{{10, 20}, {5, 15}}, "5-20"},
		{{{1, 1}, {3, 3}, {5, 5}, {7, 7}, {2, 6}}, "1-7"},
		{{{1, 1}, {3, 3}, {5, 5}, {7, 7}, {20, 20}, {0, 25}}, "0-25"},
		{{{1, 1}, {5, 5}, {9, 9}, {4, 6}}, "1,4-6,9"},
		{{{1, 1}, {5, 5}, {9, 9}, {6, 8}}, "1,5-9"},
		{{{1, 1}, {5, 5}, {9, 12}, {3, 10}}, "1,3-12"},
		{{{0, 0}, {kMax, kMax}}, "0,4294967295"},
		{{{kMax, kMax}, {0, 0}}, "0,4294967295"},
		{{{kMax, kMax}, {kMax, kMax}}, "4294967295"},
		{{{kMax - 1, kMax}, {kMax - 3, kMax - 3}}, "4294967292,4294967294-4294967295"},
		{{{kMax, kMax}, {kMax - 1, kMax - 1}}, "4294967294-4294967295"},
		{{{5, 5}, {10, kMax}}, "5,10-4294967295"},
		{{{5, 5}, {6, kMax}}, "5-4294967295"},
		{{{0, kMax}, {7, 7}}, "0-4294967295"},
		{{{1, 1}, {3, 3}, {0, kMax}}, "0-4294967295"},
		{{{1, 1}, {10, kMax}, {2, 9}}, "1-4294967295"},
		{{{3, 3}, {kMax, kMax}, {kMax - 2, kMax - 2}}, "3,4294967293,4294967295"},
	};
	for (const Case &c : cases) {
		// The trace also covers the checks inside build, which would otherwise not say which case
		// was running.
		SCOPED_TRACE(c.expected);
		List list = build(c.insertions);
		EXPECT_EQ(describe(list.get()), c.expected);
	}
}

// Many overlapping insertions against a plain bitmap of the same ids, near
// both ends of the id space.
TEST(NsAddRange, AgreesWithBitmapModel)
{
	// The second window starts at kMax - 199, so its last id, base + 199, is exactly kMax.
	for (uint32_t base : {uint32_t{0}, kMax - 199}) {
		SCOPED_TRACE(base);
		std::vector<bool> model(200, false);
		nodespec *raw = nullptr;
		// A fixed seed makes each run insert the same ranges, so a failure can be repeated. The
		// unsigned arithmetic below wraps by definition.
		uint32_t seed = 12345;
		for (int i = 0; i < 400; ++i) {
			seed = seed * 1103515245 + 12345;
			// The position and length come from higher bits because the lowest bits of a generator
			// of this kind repeat after very few steps.
			uint32_t lo = (seed >> 8) % 200;
			// One insertion in three spans up to 12 ids and the others up to 3, which mixes small
			// additions with ranges that swallow several neighbours.
			uint32_t len = (seed >> 20) % (i % 3 == 0 ? 12 : 3);
			// Cut off at the end of the window: lo 195 with len 11 gives 199, not 206. Without
			// this the upper window would run past kMax and wrap.
			uint32_t hi = lo + len < 200 ? lo + len : 199;
			ASSERT_EQ(ns_add_range(&raw, base + lo, base + hi), 0);
			for (uint32_t id = lo; id <= hi; ++id)
				model[id] = true;
			ASSERT_TRUE(well_formed(raw));
		}
		// Ownership moves to the List after the last insertion, since ns_add_range needs the
		// address of a plain head pointer until then.
		List list(raw);
		int expected = 0;
		for (uint32_t id = 0; id < 200; ++id) {
			EXPECT_EQ(ns_contains(list.get(), base + id), model[id]) << id;
			// Counts the bits set and not the insertions, so ids covered several times add one.
			expected += model[id];
		}
		EXPECT_EQ(ns_count(list.get()), expected);
	}
}

// The ids and ranges of a text in ascending, descending and shuffled order,
// with overlaps, repeats and ranges written backwards, against a bitmap.
TEST(NsParse, AgreesWithBitmapModelInAnyOrder)
{
	for (uint32_t base : {uint32_t{0}, kMax - 299}) {
		for (int order = 0; order < 3; ++order) {
			SCOPED_TRACE(std::to_string(base) + ", order " + std::to_string(order));
			std::vector<Range> items;
			uint32_t seed = 777 + order;
			// The step is 1 plus the top four bits of the seed just updated in the body, so 1 to
			// 16. Starts rise strictly here, but a range can still reach into the next one, as
			// with a length of 8 and a step of 1.
			for (uint32_t lo = 0; lo < 300; lo += 1 + (seed >> 28)) {
				seed = seed * 1103515245 + 12345;
				const uint32_t len = (seed >> 20) % (lo % 7 == 0 ? 9 : 2);
				items.push_back({lo, lo + len < 300 ? lo + len : 299});
			}
			if (order == 1)
				std::reverse(items.begin(), items.end());
			// Order 0 stays ascending. The shuffle walks down from the last index and swaps with
			// some index from 0 to i; items holds at least the range at 0, so size() - 1 does not
			// wrap.
			if (order == 2)
				for (size_t i = items.size() - 1; i > 0; --i) {
					seed = seed * 1103515245 + 12345;
					std::swap(items[i], items[(seed >> 8) % (i + 1)]);
				}
			std::vector<bool> model(300, false);
			std::string text;
			for (size_t i = 0; i < items.size(); ++i) {
				const Range &r = items[i];
				for (uint32_t id = r.first; id <= r.second; ++id)
					model[id] = true;
				// Every fifth item is written high end first, as in "9-3" for 3-9, and must read
				// as the same range. The model is filled from the pair itself, which keeps its low
				// end first.
				const bool backwards = i % 5 == 0;
				text += std::to_string(base + (backwards ? r.second : r.first)) + "-" +
				        std::to_string(base + (backwards ? r.first : r.second)) + ",";
			}
			List list = parsed(text.c_str());
			ASSERT_NE(list, nullptr);
			EXPECT_TRUE(well_formed(list.get()));
			for (uint32_t id = 0; id < 300; ++id)
				EXPECT_EQ(ns_contains(list.get(), base + id), model[id]) << id;
			// A second reference, built with ns_add_range from the same items in the same order.
			// Comparing the texts also checks where the ranges begin and end, not just which ids
			// are present.
			nodespec *one_by_one = nullptr;
			for (const Range &r : items)
				ASSERT_EQ(ns_add_range(&one_by_one, base + r.first, base + r.second), 0);
			List expected(one_by_one);
			EXPECT_EQ(describe(list.get()), describe(expected.get()));
		}
	}
}

// Enough ranges out of order that they are sorted as an array, with ids
// that differ in every byte.
TEST(NsParse, SortsManyShuffledIds)
{
	std::vector<uint32_t> ids;
	// Odd i gives odd ids going down from kMax in steps of 4, beginning with 4294967293. Even i
	// gives even ids scattered by a product that wraps at 32 bits; the remainder is at most
	// 0x7ffffffe, so doubling it still fits.
	for (uint32_t i = 0; i < 2000; ++i)
		ids.push_back(i % 2 ? kMax - 2 * i : 2 * i * 2654435761u % 0x7fffffffu * 2);
	// Copied before the shuffle and rid of repeats, while ids keeps any it has. unique drops equal
	// neighbours only, so the sort has to come first.
	std::vector<uint32_t> sorted = ids;
	std::sort(sorted.begin(), sorted.end());
	sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
	uint32_t seed = 99;
	for (size_t i = ids.size() - 1; i > 0; --i) {
		seed = seed * 1103515245 + 12345;
		std::swap(ids[i], ids[(seed >> 8) % (i + 1)]);
	}
	std::string text;
	for (uint32_t id : ids)
		text += std::to_string(id) + ",";
	// The expected list is built in ascending order through ns_add_node, so it does not depend on
	// how the parser sorts.
	nodespec *one_by_one = nullptr;
	for (uint32_t id : sorted)
		ASSERT_EQ(ns_add_node(&one_by_one, id), 0);
	List want(one_by_one);
	List list = parsed(text.c_str());
	EXPECT_TRUE(well_formed(list.get()));
	EXPECT_EQ(describe(list.get()), describe(want.get()));
}

TEST(NsAddNode, AddsSingleId)
{
	nodespec *raw = nullptr;
	// 6 closes the gap between 5 and 7, and the second 7 is already in the list, which counts as
	// success and changes nothing.
	for (uint32_t id : {7u, 5u, 6u, 9u, 7u})
		ASSERT_EQ(ns_add_node(&raw, id), 0);
	List list(raw);
	EXPECT_EQ(describe(list.get()), "5-7,9");
}

TEST(NsContains, FindsIdsInsideRangesOnly)
{
	List list = build({{1, 3}, {5, 5}, {kMax, kMax}});
	// Probes both ends of 1-3, the gap at 4, and the ids just before and after a range, where an
	// off-by-one comparison would show.
	struct Case {
		uint32_t id;
		bool expected;
	} cases[] = {{0, false}, {1, true},  {3, true},  {4, false},
	             {5, true},  {6, false}, {kMax - 1, false}, {kMax, true}};
	for (const Case &c : cases)
		EXPECT_EQ(ns_contains(list.get(), c.id), c.expected) << c.id;
	EXPECT_FALSE(ns_contains(nullptr, 0));
}

TEST(NsMergelists, AddsEveryRangeOfSecondList)
{
	struct Case {
		std::vector<Range> first, second;
		const char *expected;
	} cases[] = {
		{{{1, 3}}, {{4, 4}, {8, 9}}, "1-4,8-9"},
		{{}, {{2, 2}, {0, 0}}, "0,2"},
		{{{1, 3}}, {}, "1-3"},
		{{{1, 1}, {5, 5}}, {{0, 10}}, "0-10"},
		{{}, {}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		// Both lists are released from their owners. The merge may replace head, so that is
		// wrapped again afterwards; the second list belongs to the call, and freeing it here too
		// would be a double free.
		nodespec *head = build(c.first).release();
		EXPECT_EQ(ns_mergelists(&head, build(c.second).release()), 0);
		List merged(head);
		EXPECT_TRUE(well_formed(merged.get()));
		EXPECT_EQ(describe(merged.get()), c.expected);
	}
}

// Interleaved lists, and second lists that are not sorted (built by hand):
// the merge gives what adding the ranges one by one gives.
TEST(NsMergelists, MergesInterleavedAndUnsortedLists)
{
	// In the third case 21-29 touches both 20 and 30, so 10-20, 21-29 and 30 join into 10-30
	// although 30 was linked first.
	struct Case {
		std::vector<Range> first, second; // second: linked in this order
		const char *expected;
	} cases[] = {
		{{{0, 0}, {4, 4}, {8, 8}}, {{2, 2}, {6, 6}, {10, 10}}, "0,2,4,6,8,10"},
		{{{0, 0}, {2, 2}, {4, 4}}, {{1, 1}, {3, 3}, {5, 5}}, "0-5"},
		{{{10, 20}}, {{30, 30}, {0, 5}, {21, 29}}, "0-5,10-30"},
		{{{10, 20}}, {{15, 16}, {12, 30}, {1, 1}, {1, 1}}, "1,10-30"},
		{{}, {{9, 9}, {3, 4}, {5, 5}, {kMax, kMax}}, "3-5,9,4294967295"},
		{{{0, 0}, {kMax, kMax}}, {{kMax - 1, kMax - 1}, {1, kMax - 2}}, "0-4294967295"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		nodespec *head = build(c.first).release();
		EXPECT_EQ(ns_mergelists(&head, linked(c.second)), 0);
		List merged(head);
		EXPECT_TRUE(well_formed(merged.get()));
		EXPECT_EQ(describe(merged.get()), c.expected);
	}
	// Both lists linked by hand out of order, with overlaps.
	nodespec *head = linked({{40, 41}, {3, 3}, {10, 12}, {2, 2}});
	// Here the first list is out of order too. 3 and 2 join to 2-3, 10-12 and 11-20 to 10-20, and
	// 39 with 40-41 to 39-41.
	EXPECT_EQ(ns_mergelists(&head, linked({{11, 20}, {0, 0}, {39, 39}})), 0);
	List merged(head);
	EXPECT_TRUE(well_formed(merged.get()));
	EXPECT_EQ(describe(merged.get()), "0,2-3,10-20,39-41");
}

TEST(FreeNodespec, ReleasesLongListWithoutRecursion)
{
	nodespec *head = nullptr;
	for (uint32_t i = 0; i < 1000000; ++i) {
		// Each range goes in front, so values are made from 2000000 down to 2 and the finished
		// list ascends. Steps of 2 leave a gap, which well_formed requires.
		nodespec *range = ns_alloc_range(2 * (1000000 - i), 2 * (1000000 - i));
		ASSERT_NE(range, nullptr);
		range->next = head;
		head = range;
	}
	EXPECT_TRUE(well_formed(head));
	// One call frame per range would mean a million nested frames here, enough to exhaust a usual
	// stack.
	free_nodespec(head);
	free_nodespec(nullptr);
}

TEST(NsParse, AcceptsAndRejectsTexts)
{
	// Empty items are skipped and blanks may surround an item but not split it. One bad item
	// rejects the whole text, even after good ones, as in "1,,-2". The last number is 2 to the
	// power 64 plus 1, which would read as 1 if a 64-bit total were allowed to wrap.
	struct Case {
		const char *text;
		const char *expected; // nullptr: no list
	} cases[] = {
		{"nid00012-nid00015, 20,,22", "12-15,20,22"},
		{"15-12", "12-15"},
		{"1,2,3", "1-3"},
		{"3-5,6", "3-6"},
		{"12", "12"},
		{"00012", "12"},
		{"nid12-13", "12-13"},
		{"1-nid3", "1-3"},
		{",5,", "5"},
		{" 7 , 8", "7-8"},
		{"1-3\t,\n5\n", "1-3,5"},
		{"1-3,2-2,1-3", "1-3"},
		{"12,nid", "12"},
		{"0", "0"},
		{"4294967295", "4294967295"},
		{"0-4294967295", "0-4294967295"},
		{"4294967295,0", "0,4294967295"},
		{"", nullptr},
		{", ,", nullptr},
		{"abc", nullptr},
		{"1 2", nullptr},
		{"1 -2", nullptr},
		{"1- 2", nullptr},
		{"12x", nullptr},
		{"[12]", nullptr},
		{"1-2-3", nullptr},
		{"-5", nullptr},
		{"nid 12", nullptr},
		{"1,,-2", nullptr},
		{"1;2", nullptr},
		// An unfinished range at the end of the text.
		{"12-", nullptr},
		{"12-nid", nullptr},
		{"1,12-nid", nullptr},
		// Numbers beyond 32 bits.
		{"4294967296", nullptr},
		{"4294967295-4294967296", nullptr},
		{"1,99999999999999999999999", nullptr},
		{"18446744073709551617", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		List list = parsed(c.text);
		if (!c.expected) {
			// The list is described in the failure message, so a text wrongly accepted shows what
			// it was read as.
			EXPECT_EQ(list, nullptr) << describe(list.get());
			continue;
		}
		ASSERT_NE(list, nullptr);
		EXPECT_TRUE(well_formed(list.get()));
		EXPECT_EQ(describe(list.get()), c.expected);
	}
	EXPECT_EQ(ns_parse(nullptr), nullptr);
}

// An id or range inside the first of several ranges, or overlapping its
// start, once cut that range's start up to its own.
TEST(NsParse, LaterIdInsideEarlierRangeKeepsItsStart)
{
	// In "5-10,20-30,3-7" the last range overlaps the start of the first, so the start moves down
	// to 3 and the end stays 10. In "1-10,20-30,5" nothing may move.
	struct Case {
		const char *text;
		const char *expected;
	} cases[] = {
		{"1-10,20-30,5", "1-10,20-30"},
		{"100-200,300,150,50", "50,100-200,300"},
		{"1-10,20-30,1", "1-10,20-30"},
		{"1-10,20-30,10", "1-10,20-30"},
		{"1-10,20-30,3-8", "1-10,20-30"},
		{"5-10,20-30,3-7", "3-10,20-30"},
		{"5-10,20-30,4", "4-10,20-30"},
		// A range that covers the only range on both sides.
		{"5,3-7", "3-7"},
		{"5-6,3-7", "3-7"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		List list = parsed(c.text);
		ASSERT_NE(list, nullptr);
		EXPECT_EQ(describe(list.get()), c.expected);
		// The same text as a single argument must give the same list, so both entry points are
		// held to one table.
		char *argv[] = {const_cast<char *>(c.text)};
		List from_argv(ns_parse_argv(1, argv));
		EXPECT_EQ(describe(from_argv.get()), c.expected);
	}
}

TEST(NsParseArgv, MergesEveryTextOrFails)
{
	// Ranges merge across texts: "1,4" and "2-3" give 1-4. Each text must yield a list by itself,
	// so an empty or null entry fails the whole call, whereas an empty item within a text is
	// merely skipped.
	struct Case {
		std::vector<const char *> texts;
		const char *expected; // nullptr: no list
	} cases[] = {
		{{"1-3", "4"}, "1-4"},
		{{"5", "1-2", "nid00003"}, "1-3,5"},
		{{"9-7"}, "7-9"},
		{{"1,4", "2-3"}, "1-4"},
		{{"1-3", ""}, nullptr},
		{{"1", "x"}, nullptr},
		{{"", "1"}, nullptr},
		{{"1", "12-"}, nullptr},
		{{"1", nullptr}, nullptr},
		{{}, nullptr},
	};
	for (const Case &c : cases) {
		// expected may be null here, so the trace needs a fixed label for those cases.
		SCOPED_TRACE(c.expected ? c.expected : "(none)");
		std::vector<char *> argv;
		for (const char *t : c.texts)
			argv.push_back(const_cast<char *>(t));
		int count = static_cast<int>(argv.size());
		// Both functions get the same array and must agree on failure. The texts are string
		// literals, so neither may write to them.
		List list(ns_parse_argv(count, argv.data()));
		Text text(ns_argv_to_text(count, argv.data()));
		if (!c.expected) {
			EXPECT_EQ(list, nullptr);
			EXPECT_EQ(text, nullptr);
			continue;
		}
		EXPECT_EQ(describe(list.get()), c.expected);
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text.get(), c.expected);
	}
	// A negative count must give no list without the array being read, as it is null here.
	EXPECT_EQ(ns_parse_argv(-1, nullptr), nullptr);
}

TEST(NsDigits, CountsDecimalDigits)
{
	// Zero still takes one digit. The other values sit on either side of a power of ten, where the
	// count changes.
	struct Case {
		uint32_t n;
		int digits;
	} cases[] = {{0, 1},      {9, 1},       {10, 2},         {99999, 5},
	             {100000, 6}, {999999, 6},  {1000000000, 10}, {kMax, 10}};
	for (const Case &c : cases)
		EXPECT_EQ(ns_digits(c.n), c.digits) << c.n;
}

TEST(NsCount, SumsIdsAndDigitFigures)
{
	// The pad width is what the longest id lacks of five digits, but not below 0: 12 and 100 give
	// 5 - 3 = 2, and an empty list gives 5. The range 0 to 2147483646 holds exactly INT_MAX ids,
	// the largest count that is still exact.
	struct Case {
		std::vector<Range> ranges;
		int count, max_digits, pad_width;
	} cases[] = {
		{{{1, 3}, {5, 5}}, 4, 1, 4},
		{{}, 0, 0, 5},
		{{{12, 12}, {100, 100}}, 2, 3, 2},
		{{{99990, 99999}}, 10, 5, 0},
		{{{123456, 123456}}, 1, 6, 0},
		{{{0, 2147483646}}, INT_MAX, 10, 0},
		// More ids than an int holds: the count saturates.
		{{{0, kMax}}, INT_MAX, 10, 0},
	};
	for (const Case &c : cases) {
		List list = build(c.ranges);
		SCOPED_TRACE(describe(list.get()));
		EXPECT_EQ(ns_count(list.get()), c.count);
		EXPECT_EQ(ns_max_digits(list.get()), c.max_digits);
		EXPECT_EQ(ns_pad_width(list.get()), c.pad_width);
	}
}

TEST(NsPrintNids, WritesCompactNidForm)
{
	// Zeros shared by all ids stand before the bracket and the rest inside it: 12 and 100 give two
	// outside, then 012 and 100. With a six-digit id none remain outside, yet shorter ids are
	// still padded to five digits. A single id gets no brackets.
	struct Case {
		std::vector<Range> ranges;
		const char *expected;
	} cases[] = {
		{{{12, 12}}, "nid00012"},
		{{{12, 15}}, "nid000[12-15]"},
		{{{12, 15}, {20, 20}}, "nid000[12-15,20]"},
		{{{12, 12}, {100, 100}}, "nid00[012,100]"},
		{{{1, 3}, {5, 5}}, "nid0000[1-3,5]"},
		{{{0, 0}}, "nid00000"},
		{{{54321, 54321}}, "nid54321"},
		{{{12, 12}, {123456, 123456}}, "nid[00012,123456]"},
		{{{7, 123456}}, "nid[00007-123456]"},
		{{{kMax, kMax}}, "nid4294967295"},
		{{}, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		List list = build(c.ranges);
		EXPECT_EQ(nid_form(list.get()), c.expected);
	}
}

// Every list ns_print_nids writes reads back to the same list.
TEST(NsParseNids, ReadsBackWhatPrintNidsWrites)
{
	const std::vector<Range> lists[] = {
		{{12, 12}},
		{{12, 15}},
		{{12, 15}, {20, 20}},
		{{12, 12}, {100, 100}},
		{{1, 3}, {5, 5}},
		{{0, 0}},
		{{0, 1}},
		{{54321, 54321}},
		{{99999, 99999}},
		{{99998, 99999}},
		{{12, 12}, {123456, 123456}},
		{{7, 123456}},
		{{100000, 100002}},
		{{100000, 100000}},
		{{0, 0}, {2, 9}, {11, 11}, {99999, 100001}, {kMax - 5, kMax}},
		{{kMax, kMax}},
		{{0, kMax}},
	};
	for (const std::vector<Range> &ranges : lists) {
		List list = build(ranges);
		const std::string text = nid_form(list.get());
		SCOPED_TRACE(text);
		List again(ns_parse_nids(text.c_str()));
		// None of the lists above is empty. An empty one would be written as an empty text, which
		// ns_parse_nids answers with null.
		ASSERT_NE(again, nullptr);
		EXPECT_TRUE(well_formed(again.get()));
		EXPECT_EQ(describe(again.get()), describe(list.get()));
	}
}

TEST(NsParseNids, AcceptsNodelistTextsAndRejectsMalformedOnes)
{
	// The digits before the bracket may only be zeros, in whatever number, so "nid0[00012]" is
	// read and "nid1[2-3]" is not. Inside brackets a further nid is refused, though ns_parse takes
	// it, and after the closing bracket only blank space may follow.
	struct Case {
		const char *text;
		const char *expected; // nullptr: no list
	} cases[] = {
		{"nid000[12-15,20]", "12-15,20"},
		{"nid[100000-100002]", "100000-100002"},
		{"nid[00012,123456]", "12,123456"},
		{"nid00012", "12"},
		{"nid000[12]", "12"},
		{"nid0[00012]", "12"},
		{" nid000[12-15]\n", "12-15"},
		{"nid000[15-12,13]", "12-15"},
		{"nid000[12-15, 20]", "12-15,20"},
		// What ns_parse reads.
		{"12-15,20", "12-15,20"},
		{"nid00012-nid00015, 20,,22", "12-15,20,22"},
		{"nid00012,nid00020", "12,20"},
		// Malformed.
		{"", nullptr},
		{"nid", nullptr},
		{"nid[]", nullptr},
		{"nid000[", nullptr},
		{"nid000[12", nullptr},
		{"nid000]12[", nullptr},
		{"nid00012]", nullptr},
		{"[12-15]", nullptr},
		{"000[12]", nullptr},
		{"nid1[2-3]", nullptr},
		{"nid000[12]x", nullptr},
		{"nid000[12],nid00020", nullptr},
		{"nid000[12][13]", nullptr},
		{"nid000[[12]]", nullptr},
		{"nid000[nid12]", nullptr},
		{"nid000[12-nid15]", nullptr},
		{"nid 000[12]", nullptr},
		{"nid000 [12]", nullptr},
		{"nid000[12-]", nullptr},
		{"nid000[,]", nullptr},
		{"nid[4294967296]", nullptr},
		{"nid000[12;13]", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		List list(ns_parse_nids(c.text));
		if (!c.expected) {
			EXPECT_EQ(list, nullptr) << describe(list.get());
			continue;
		}
		ASSERT_NE(list, nullptr);
		EXPECT_TRUE(well_formed(list.get()));
		EXPECT_EQ(describe(list.get()), c.expected);
	}
	EXPECT_EQ(ns_parse_nids(nullptr), nullptr);
}

TEST(NsWriteText, ReportsBufferTooSmall)
{
	// The result is the length without the terminator, so the size must be at least one more:
	// "1-3,5" needs 6. With 5 the call gives -1 and leaves the first four characters, terminated.
	// An empty list gives 0 and leaves the buffer alone.
	struct Case {
		std::vector<Range> ranges;
		size_t size;
		int64_t rc;
		const char *buffer; // what the buffer holds afterwards
	} cases[] = {
		{{{1, 3}, {5, 5}}, 6, 5, "1-3,5"},
		{{{1, 3}, {5, 5}}, 64, 5, "1-3,5"},
		{{{1, 3}, {5, 5}}, 5, -1, "1-3,"},
		{{{1, 3}, {5, 5}}, 4, -1, "1-3"},
		{{{1, 3}, {5, 5}}, 3, -1, "1-"},
		{{{1, 3}, {5, 5}}, 1, -1, ""},
		{{{7, 7}}, 2, 1, "7"},
		{{{7, 7}}, 1, -1, ""},
		{{{0, kMax}}, 22, 12, "0-4294967295"},
		{{{0, kMax}}, 13, 12, "0-4294967295"},
		{{{0, kMax}}, 12, -1, "0-429496729"},
		{{}, 8, 0, "untouched"},
		{{}, 1, 0, "untouched"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.buffer) + " in " + std::to_string(c.size));
		List list = build(c.ranges);
		char buf[64];
		// Ten bytes are the nine letters and the terminator. The known content tells a buffer left
		// alone from one set to an empty string.
		memcpy(buf, "untouched", 10);
		EXPECT_EQ(ns_write_text(list.get(), buf, c.size), c.rc);
		EXPECT_STREQ(buf, c.buffer);
	}
	List list = build({{1, 3}});
	// With a list to write, a null buffer is an error whatever size is claimed for it.
	EXPECT_EQ(ns_write_text(list.get(), nullptr, 0), -1);
	EXPECT_EQ(ns_write_text(list.get(), nullptr, 8), -1);
}

TEST(NsToText, SizesTextForAnyIds)
{
	struct Case {
		std::vector<Range> ranges;
		const char *expected;
	} cases[] = {
		{{{1, 3}, {5, 5}}, "1-3,5"},
		{{{123456, 123456}}, "123456"},
		{{{123456, 123457}}, "123456-123457"},
		{{{1000000000, 1000000000}, {kMax, kMax}}, "1000000000,4294967295"},
		{{{0, kMax}}, "0-4294967295"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		List list = build(c.ranges);
		Text text(ns_to_text(list.get()));
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text.get(), c.expected);
	}
	// An empty list gives null and not an empty text, so callers have to check before using the
	// result as a string.
	EXPECT_EQ(ns_to_text(nullptr), nullptr);
}

// Six bytes per id held only while no id had more than five digits.
TEST(NsToText, ManySixDigitIdsAreNotFatal)
{
	nodespec *raw = nullptr;
	std::string expected;
	// Steps of 2 keep the ids from merging, so there are 100 separate ranges. Their text takes 600
	// digits, 99 commas and a terminator, 700 bytes in all, where six per id would give 600.
	for (uint32_t id = 100000; id < 100200; id += 2) {
		ASSERT_EQ(ns_add_node(&raw, id), 0);
		expected += (expected.empty() ? "" : ",") + std::to_string(id);
	}
	List list(raw);
	Text text(ns_to_text(list.get()));
	ASSERT_NE(text, nullptr);
	EXPECT_EQ(std::string(text.get()), expected);
}

TEST(NsText, ParseReadsBackWhatToTextWrites)
{
	List list = build({{0, 0}, {2, 9}, {11, 11}, {99999, 100001}, {kMax - 5, kMax}});
	Text text(ns_to_text(list.get()));
	ASSERT_NE(text, nullptr);
	List again = parsed(text.get());
	EXPECT_EQ(describe(again.get()), describe(list.get()));
	std::string nids = nid_form(list.get());
	// This list has ids of more than five digits, so no zeros come between "nid" and the bracket,
	// and the contents start at index 4. Both checks must pass before the text is cut.
	ASSERT_EQ(nids.substr(0, 4), "nid[");
	ASSERT_EQ(nids.back(), ']');
	// Taking 5 off the length drops the four leading characters and the closing bracket. The
	// padded ids left over, such as 00002, are plain decimal to ns_parse. The temporary string
	// lives until the call has returned.
	List from_nids = parsed(nids.substr(4, nids.size() - 5).c_str());
	EXPECT_EQ(describe(from_nids.get()), describe(list.get()));
}

} // namespace
