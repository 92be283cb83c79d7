// The tag tables of the protocol versions and the lookup of an element's
// row.
#include "parser/parser.h"

namespace basil {

namespace {
constexpr uint8_t ANY_DEPTH = 255; // Message: never compared
} // namespace

constexpr tag_rule tags_v10[BT_segment_array + 1] = {
	{"Message", ANY_DEPTH, false, eh_msg},
	{"BasilResponse", 0, true, eh_basil_response},
	{"ResponseData", 1, true, eh_response_data},
	{"Reserved", 2, true, eh_reserved},
	{"Confirmed", 2, true, nullptr},
	{"Released", 2, true, nullptr},
	{"Engine", 2, true, eh_engine},
	{"Inventory", 2, true, nullptr},
	{"NodeArray", 3, true, nullptr},
	{"Node", 4, false, eh_node},
	{"ProcessorArray", 5, true, nullptr},
	{"Processor", 6, false, eh_proc},
	{"ProcessorAllocation", 7, false, eh_proc_alloc},
	{"MemoryArray", 5, true, nullptr},
	{"Memory", 6, false, eh_mem},
	{"MemoryAllocation", 7, false, eh_mem_alloc},
	{"LabelArray", 5, true, nullptr},
	{"Label", 6, false, eh_label},
	{"ReservationArray", 3, true, nullptr},
	{"Reservation", 4, false, eh_reservation},
	{nullptr, 0, false, nullptr},
};

constexpr tag_rule tags_v11[BT_reserved_node_array + 1] = {
	{"Message", ANY_DEPTH, false, eh_msg},
	{"BasilResponse", 0, true, eh_basil_response},
	{"ResponseData", 1, true, eh_response_data},
	{"Reserved", 2, true, eh_reserved},
	{"Confirmed", 2, true, nullptr},
	{"Released", 2, true, nullptr},
	{"Engine", 2, true, eh_engine},
	{"Inventory", 2, true, nullptr},
	{"NodeArray", 3, true, nullptr},
	{"Node", 4, false, eh_node},
	{"ProcessorArray", 7, true, nullptr},
	{"Processor", 8, false, eh_proc},
	{"ProcessorAllocation", 9, false, eh_proc_alloc},
	{"MemoryArray", 7, true, nullptr},
	{"Memory", 8, false, eh_mem},
	{"MemoryAllocation", 9, false, eh_mem_alloc},
	{"LabelArray", 7, true, nullptr},
	{"Label", 8, false, eh_label},
	{"ReservationArray", 3, true, nullptr},
	{"Reservation", 4, false, eh_reservation_v11},
	{"SegmentArray", 5, true, nullptr},
	{"Segment", 6, false, eh_segment},
	{"ApplicationArray", 5, true, nullptr},
	{"Application", 6, false, eh_application},
	{"CommandArray", 7, true, nullptr},
	{"Command", 8, false, eh_command},
	{nullptr, 0, false, nullptr},
};

constexpr tag_rule tags_v31[BT_MAX + 1] = {
	{"Message", ANY_DEPTH, false, eh_msg},
	{"BasilResponse", 0, true, eh_basil_response},
	{"ResponseData", 1, true, eh_response_data},
	{"Reserved", 2, true, eh_reserved},
	{"Confirmed", 2, true, eh_confirmed},
	{"Released", 2, true, eh_released},
	{"Engine", 2, true, eh_engine_v31},
	{"Inventory", 2, true, eh_inventory_v31},
	{"NodeArray", 3, true, nullptr},
	{"Node", 4, false, eh_node_v31},
	{"ProcessorArray", 7, true, nullptr},
	{"Processor", 8, false, eh_proc},
	{"ProcessorAllocation", 9, false, eh_proc_alloc},
	{"MemoryArray", 7, true, nullptr},
	{"Memory", 8, false, eh_mem},
	{"MemoryAllocation", 9, false, eh_mem_alloc},
	{"LabelArray", 7, true, nullptr},
	{"Label", 8, false, eh_label},
	{"ReservationArray", 3, true, nullptr},
	{"Reservation", 4, false, eh_reservation_v31},
	{"SegmentArray", 5, true, nullptr},
	{"Segment", 6, false, eh_segment},
	{"ApplicationArray", 5, true, nullptr},
	{"Application", 6, false, eh_application},
	{"CommandArray", 7, true, nullptr},
	{"Command", 8, false, eh_command},
	{"ReservedNodeArray", 3, true, nullptr},
	{"ReservedNode", 4, false, eh_reserved_node_v31},
	{nullptr, 0, false, nullptr},
};

const tag_rule *const tag_tables[BV_MAX] = {tags_v10, tags_v11, tags_v11,
                                            tags_v31};

// Every table lists its elements in the same order, each is a prefix of
// tags_v31, and no table holds a name twice: so an element has one index
// in every table that holds it (method_classes relies on that), and the
// cache of starting_tag finds the row that a first-match scan finds.
namespace {

constexpr bool const_same_text(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// The tables must agree on every row they share: same name, same unique
// flag, same depth (but for what protocol 1.0 puts directly into a Node);
// and no name may occur twice.
constexpr bool tables_agree()
{
	for (uint32_t t = 0; t < BT_MAX; t++) {
		const tag_rule &r = tags_v31[t];
		const bool in_v10_node = t >= BT_processor_array && t <= BT_label;
		const tag_rule *other[] = {t < BT_segment_array ? &tags_v10[t] : nullptr,
		                           t < BT_reserved_node_array ? &tags_v11[t] : nullptr};
		for (const tag_rule *o : other)
			if (o && (!const_same_text(o->name, r.name) || o->unique != r.unique ||
			          (o->depth != r.depth && !(o == &tags_v10[t] && in_v10_node))))
				return false;
		for (uint32_t u = 0; u < t; u++)
			if (const_same_text(tags_v31[u].name, r.name))
				return false;
	}
	return tags_v10[BT_segment_array].name == nullptr &&
	       tags_v11[BT_reserved_node_array].name == nullptr &&
	       tags_v31[BT_MAX].name == nullptr;
}
static_assert(tables_agree(), "tag tables must list distinct rows alike");

} // namespace

int tag_lookup(uint32_t version, const char *name) noexcept
{
	if (version >= BV_MAX)
		return -1;
	const tag_rule *table = tag_tables[version];
	for (int tag = 0; table[tag].name; tag++)
		if (same_text(table[tag].name, name))
			return tag;
	return -1;
}

} // namespace basil
