// Node range lists: sets of node ids as sorted, merged inclusive ranges,
// and their two text forms.
#include "nodespec/builder.h"

#include "basil.h"
#include "common/diag.h"
#include "common/record.h"

#include <cassert>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Whether a range ending at lower_end and one starting at upper_start leave
// at least one id between them.  Formed in 64 bits so that a range reaching
// UINT32_MAX does not wrap into looking detached.
bool gap_between(uint32_t lower_end, uint32_t upper_start)
{
	return uint64_t{lower_end} + 1 < upper_start;
}

int insert_at(nodespec **link, uint32_t start, uint32_t end)
{
	nodespec *range = ns_alloc_range(start, end);
	if (!range)
		return -1;
	range->next = *link;
	*link = range;
	return 0;
}

// cur overlaps or touches start-end: widen it and swallow what follows.
void widen(nodespec *cur, uint32_t start, uint32_t end)
{
	if (start < cur->start)
		cur->start = start;
	if (cur->end >= end)
		return;
	cur->end = end;
	while (cur->next && !gap_between(end, cur->next->start)) {
		nodespec *gone = cur->next;
		if (gone->end > cur->end)
			cur->end = gone->end;
		cur->next = gone->next;
		free(gone);
	}
}

// --- sorting and merging whole lists ---------------------------------------

bool sorted_by_start(const nodespec *head)
{
	for (const nodespec *r = head; r && r->next; r = r->next)
		if (r->next->start < r->start)
			return false;
	return true;
}

// Two lists sorted by start as one, by start.
nodespec *merge_by_start(nodespec *a, nodespec *b)
{
	nodespec *head = nullptr, **link = &head;
	while (a && b) {
		nodespec **least = b->start < a->start ? &b : &a;
		*link = *least;
		link = &(*least)->next;
		*least = (*least)->next;
	}
	*link = a ? a : b;
	return head;
}

// Sorts by start in O(n log n) without recursion or allocation: bins[i]
// holds a sorted run of 2^i ranges (or none), merged upwards as ranges
// arrive, as a binary counter carries.
nodespec *merge_sort_list(nodespec *head)
{
	nodespec *bins[64] = {};
	int used = 0;
	while (head) {
		nodespec *run = head;
		head = head->next;
		run->next = nullptr;
		int i = 0;
		for (; i < used && bins[i]; ++i) {
			run = merge_by_start(bins[i], run);
			bins[i] = nullptr;
		}
		if (i == used && used < 63)
			++used;
		bins[i] = run;
	}
	nodespec *sorted = nullptr;
	for (int i = 0; i < used; ++i)
		sorted = merge_by_start(bins[i], sorted);
	return sorted;
}

// Sorts keys[0..n) by their upper 32 bits, a byte at a time from the
// lowest (each pass stable), passing them between keys and scratch (room
// for n keys); passes in which every key has the same byte are skipped.
// Returns whichever of the two holds the result.
uint64_t *radix_sort_high(uint64_t *keys, uint64_t *scratch, size_t n)
{
	for (int shift = 32; shift < 64; shift += 8) {
		size_t count[257] = {};
		for (size_t i = 0; i < n; ++i)
			++count[((keys[i] >> shift) & 0xff) + 1];
		if (count[((keys[0] >> shift) & 0xff) + 1] == n)
			continue;
		for (int b = 0; b < 256; ++b)
			count[b + 1] += count[b];
		for (size_t i = 0; i < n; ++i)
			scratch[count[(keys[i] >> shift) & 0xff]++] = keys[i];
		std::swap(keys, scratch);
	}
	return keys;
}

// Sorts by start in O(n): the ranges' bounds are gathered into an array,
// sorted there and written back into the same records in their linked
// order, which also keeps the work in cache.  Short lists, and any list
// when there is no memory for the array, are sorted as they stand.
nodespec *sort_by_start(nodespec *head)
{
	size_t n = 0;
	for (const nodespec *r = head; r; r = r->next)
		++n;
	if (n < 64)
		return merge_sort_list(head);
	auto *keys = static_cast<uint64_t *>(malloc(2 * n * sizeof(uint64_t)));
	if (!keys)
		return merge_sort_list(head);
	size_t i = 0;
	for (const nodespec *r = head; r; r = r->next)
		keys[i++] = uint64_t{r->start} << 32 | r->end;
	const uint64_t *sorted = radix_sort_high(keys, keys + n, n);
	i = 0;
	for (nodespec *r = head; r; r = r->next, ++i) {
		r->start = static_cast<uint32_t>(sorted[i] >> 32);
		r->end = static_cast<uint32_t>(sorted[i]);
	}
	free(keys);
	return head;
}

// Joins two lists, each sorted by start (their ranges may overlap), into
// one that holds the invariant; ranges that are absorbed are freed.  Sets
// *tail to the last range of the result.
nodespec *merge_ranges(nodespec *a, nodespec *b, nodespec **tail)
{
	nodespec *head = nullptr, *last = nullptr;
	while (a || b) {
		nodespec **least = !a || (b && b->start < a->start) ? &b : &a;
		nodespec *r = *least;
		*least = r->next;
		assert(r->start <= r->end);
		if (last && !gap_between(last->end, r->start)) {
			if (r->end > last->end)
				last->end = r->end;
			free(r);
			continue;
		}
		r->next = nullptr;
		(last ? last->next : head) = r;
		last = r;
	}
	*tail = last;
	return head;
}

nodespec *last_range(nodespec *head)
{
	while (head && head->next)
		head = head->next;
	return head;
}

// --- parsing -------------------------------------------------------------

bool is_letter(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

const char *skip_letters(const char *p)
{
	while (is_letter(*p))
		++p;
	return p;
}

const char *skip_space(const char *p)
{
	while (*p && std::isspace(static_cast<unsigned char>(*p)))
		++p;
	return p;
}

// Reads the run of digits at p into *out; NULL when it exceeds 32 bits.
const char *read_number(const char *p, uint32_t *out)
{
	uint64_t value = 0;
	for (; is_digit(*p); ++p) {
		value = value * 10 + static_cast<unsigned>(*p - '0');
		if (value > UINT32_MAX)
			return nullptr;
	}
	*out = static_cast<uint32_t>(value);
	return p;
}

// Reads one "a" or "a-b" item at p (a digit) and adds it to the list being
// built.  Returns the position after it, or NULL when the item is malformed
// or cannot be stored.
const char *parse_item(const char *p, basil::ns_builder *b)
{
	uint32_t first = 0, second = 0;
	p = read_number(p, &first);
	if (!p)
		return nullptr;
	second = first;
	if (*p == '-') {
		p = skip_letters(p + 1);
		// Covers both "1- 2" and an unfinished "12-" at the end.
		if (!is_digit(*p))
			return nullptr;
		p = read_number(p, &second);
		if (!p)
			return nullptr;
	}
	p = skip_space(p);
	if (*p != ',' && *p != '\0')
		return nullptr;
	bool ordered = first <= second;
	if (basil::ns_build_add(b, ordered ? first : second, ordered ? second : first))
		return nullptr;
	return p;
}

const char *skip_separators(const char *p)
{
	while (*p == ',' || std::isspace(static_cast<unsigned char>(*p)))
		++p;
	return skip_letters(p);
}

// Adds every item of a nodelist expression to the list being built.
// Returns the number of items, or -1 for a malformed text or a list that
// cannot grow.
long parse_into(basil::ns_builder *b, const char *text)
{
	long items = 0;
	const char *p = skip_separators(text);
	while (p && is_digit(*p)) {
		p = parse_item(p, b);
		if (p)
			p = skip_separators(p);
		++items;
	}
	return p && *p == '\0' ? items : -1;
}

// The bracketed nid form "nid000[12-15,20]": a name, zeros that pad every id
// inside to the same width, and a nodelist expression of plain numbers.
// Returns the list, or NULL when the text is malformed.  A name followed by
// other digits than zeros ("nid1[2-3]") would mean ids written in two
// pieces, which ns_print_nids never writes; it is rejected.
nodespec *parse_bracketed(const char *text, const char *open)
{
	const char *p = skip_space(text);
	const char *name_end = skip_letters(p);
	if (name_end == p)
		return nullptr;
	for (p = name_end; *p == '0'; ++p)
		;
	if (p != open)
		return nullptr;
	const char *close = strchr(open, ']');
	if (!close || *skip_space(close + 1) != '\0')
		return nullptr;
	for (p = open + 1; p < close; ++p)
		if (is_letter(*p) || *p == '[')
			return nullptr;
	char *inner = strndup(open + 1, static_cast<size_t>(close - open - 1));
	if (!inner)
		return nullptr;
	nodespec *list = ns_parse(inner);
	free(inner);
	return list;
}

// --- text forms ----------------------------------------------------------

// Characters of the nodelist expression of one range, without separator.
size_t range_text_length(const nodespec *range)
{
	size_t len = static_cast<size_t>(ns_digits(range->start));
	if (range->end != range->start)
		len += 1 + static_cast<size_t>(ns_digits(range->end));
	return len;
}

// Bytes ns_write_text needs for the list, terminator included.
size_t text_size(const nodespec *head)
{
	size_t size = 1;
	for (const nodespec *r = head; r; r = r->next)
		size += range_text_length(r) + (r != head ? 1 : 0);
	return size;
}

} // namespace

extern "C" {

void free_nodespec(nodespec *head)
{
	while (head) {
		nodespec *next = head->next;
		free(head);
		head = next;
	}
}

nodespec *ns_alloc_range(uint32_t start, uint32_t end)
{
	auto *range = basil::new_record<nodespec>();
	if (range) {
		range->start = start;
		range->end = end;
	}
	return range;
}

bool ns_contains(const nodespec *head, uint32_t node_id)
{
	for (const nodespec *r = head; r && r->start <= node_id; r = r->next)
		if (node_id <= r->end)
			return true;
	return false;
}

int ns_add_range(nodespec **to_head, uint32_t new_start, uint32_t new_end)
{
	assert(to_head != nullptr);
	assert(new_start <= new_end);
	nodespec *cur = *to_head;
	if (!cur || gap_between(new_end, cur->start))
		return insert_at(to_head, new_start, new_end);
	while (gap_between(cur->end, new_start)) {
		if (!cur->next || gap_between(new_end, cur->next->start))
			return insert_at(&cur->next, new_start, new_end);
		cur = cur->next;
	}
	widen(cur, new_start, new_end);
	return 0;
}

int ns_add_node(nodespec **to_head, uint32_t node_id)
{
	return ns_add_range(to_head, node_id, node_id);
}

// A two-way merge in O(n + m); a list that is not sorted (one built by
// hand) is sorted first.  No range is allocated, so nothing can fail.
int ns_mergelists(nodespec **to_head, nodespec *list)
{
	assert(to_head != nullptr);
	if (!list)
		return 0;
	nodespec *head = *to_head, *tail;
	if (!sorted_by_start(head))
		head = sort_by_start(head);
	if (!sorted_by_start(list))
		list = sort_by_start(list);
	*to_head = merge_ranges(head, list, &tail);
	return 0;
}

nodespec *ns_parse(const char *text)
{
	if (!text)
		return nullptr;
	nodespec *head = nullptr;
	basil::ns_builder b{};
	basil::ns_build_begin(&b, &head);
	const long items = parse_into(&b, text);
	basil::ns_build_finish(&b);
	if (items < 0) {
		free_nodespec(head);
		return nullptr;
	}
	return head;
}

nodespec *ns_parse_nids(const char *text)
{
	if (!text)
		return nullptr;
	const char *open = strchr(text, '[');
	return open ? parse_bracketed(text, open) : ns_parse(text);
}

// Every text goes into one builder, so that many short texts cost no more
// than one long one.
nodespec *ns_parse_argv(int count, char *const argv[])
{
	if (count <= 0 || !argv)
		return nullptr;
	nodespec *result = nullptr;
	basil::ns_builder b{};
	basil::ns_build_begin(&b, &result);
	for (int i = 0; i < count; ++i) {
		if (!argv[i] || parse_into(&b, argv[i]) <= 0) {
			free_nodespec(result);
			return nullptr;
		}
	}
	basil::ns_build_finish(&b);
	return result;
}

char *ns_argv_to_text(int count, char *const argv[])
{
	nodespec *list = ns_parse_argv(count, argv);
	if (!list)
		return nullptr;
	char *text = ns_to_text(list);
	free_nodespec(list);
	return text;
}

// Saturates at INT_MAX: a list may hold up to 2^32 ids.
int ns_count(const nodespec *head)
{
	uint64_t count = 0;
	for (const nodespec *r = head; r; r = r->next)
		count += uint64_t{r->end} - r->start + 1;
	return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

int ns_digits(uint32_t n)
{
	int digits = 1;
	for (; n >= 10; n /= 10)
		++digits;
	return digits;
}

int ns_max_digits(const nodespec *head)
{
	int most = 0;
	for (const nodespec *r = head; r; r = r->next) {
		int digits = ns_digits(r->end);
		if (digits > most)
			most = digits;
	}
	return most;
}

int ns_pad_width(const nodespec *head)
{
	int digits = ns_max_digits(head);
	return digits <= 5 ? 5 - digits : 0;
}

void ns_print_nids(const nodespec *head, FILE *fp)
{
	if (!head || !fp)
		return;
	bool ranged = head->next || head->start != head->end;
	int pad = ns_pad_width(head);
	int width = 5 - pad;
	fprintf(fp, "nid%.*s%s", pad, "00000", ranged ? "[" : "");
	for (const nodespec *r = head; r; r = r->next) {
		fprintf(fp, "%s%0*u", r != head ? "," : "", width, r->start);
		if (r->end != r->start)
			fprintf(fp, "-%0*u", width, r->end);
	}
	if (ranged)
		fputc(']', fp);
}

int64_t ns_write_text(const nodespec *head, char *buf, size_t size)
{
	if (head && !buf && size)
		return -1;
	size_t pos = 0;
	for (const nodespec *r = head; r; r = r->next) {
		const char *sep = r != head ? "," : "";
		int n = r->end != r->start
		        ? snprintf(buf + pos, size - pos, "%s%u-%u", sep, r->start, r->end)
		        : snprintf(buf + pos, size - pos, "%s%u", sep, r->start);
		if (n < 0)
			return -1;
		pos += static_cast<size_t>(n);
		if (pos >= size)
			return -1;
	}
	return static_cast<int64_t>(pos);
}

char *ns_to_text(const nodespec *head)
{
	if (!head)
		return nullptr;
	// In the returning mode a failure ends here as NULL, with its warning.
	return basil::fatal_guard<char *>(nullptr, [&] {
		size_t size = text_size(head);
		auto *text = static_cast<char *>(calloc(1, size));
		if (!text)
			basil::fatal_as(BE_internal, "can not allocate %zu", size);
		if (ns_write_text(head, text, size) < 0) {
			free(text);
			basil::fatal_as(BE_internal, "can not expand nodelist expression");
		}
		return text;
	});
}

} // extern "C"

namespace basil {

void ns_build_begin(ns_builder *b, nodespec **head) noexcept
{
	b->head = head;
	b->tail = last_range(*head);
}

int ns_build_add(ns_builder *b, uint32_t start, uint32_t end) noexcept
{
	assert(start <= end);
	nodespec *first = *b->head, *tail = b->tail;
	if (!tail) {
		if (insert_at(b->head, start, end))
			return -1;
		b->tail = *b->head;
		return 0;
	}
	if (gap_between(tail->end, start)) {
		if (insert_at(&tail->next, start, end))
			return -1;
		b->tail = tail->next;
		return 0;
	}
	if (start >= tail->start) {
		if (end > tail->end)
			tail->end = end;
		return 0;
	}
	if (gap_between(end, first->start))
		return insert_at(b->head, start, end);
	// Inside the first range, or overlapping or touching it from below:
	// it grows downwards, and upwards too when it is the only one.
	if (end <= first->end || first == tail) {
		if (start < first->start)
			first->start = start;
		if (end > first->end)
			first->end = end;
		return 0;
	}
	return insert_at(&tail->next, start, end); // set aside
}

void ns_build_finish(ns_builder *b) noexcept
{
	if (!b->tail || !b->tail->next)
		return;
	nodespec *aside = b->tail->next;
	b->tail->next = nullptr;
	*b->head = merge_ranges(*b->head, sort_by_start(aside), &b->tail);
}

} // namespace basil
