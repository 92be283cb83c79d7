// Handlers of the inventory elements that every protocol version shares.
#include "parser/conversions.h"
#include "parser/parser.h"

#include "common/diag.h"

namespace basil {

namespace {

// Links the record in front of its list, so the head is the element read last. Handlers of nested
// elements rely on this to find their parent, and a finished list runs backwards: nodes read as 4,
// 5, 6 are listed as 6, 5, 4.
template <class T> void push(T **head, T *record) noexcept
{
	record->next = *head;
	*head = record;
}

// The current parents of an element: the first record of each enclosing
// list.  The depth check alone cannot tell which element encloses another,
// so a malformed response may lack them; it is rejected, never followed.
basil_node *current_node(const basil_parse_context *ud, const char *element)
{
	// Neither inv nor f is tested here, so callers come this way only after full_inventory(ud) has
	// returned true.
	basil_node *node = ud->bp->mdata.inv->f->node_head;
	if (!node)
		fatal("%s without a current node", element);
	return node;
}

// Looks only in the newest node. If that node has no segment yet the response is rejected, rather
// than the child being hung on a segment of an earlier node.
basil_segment *current_segment(const basil_parse_context *ud,
                               const char *element)
{
	basil_segment *seg = current_node(ud, element)->seg_head;
	if (!seg)
		fatal("%s without a current segment", element);
	return seg;
}

// The head is the reservation read last, which is the one that encloses the applications and
// commands now arriving.
basil_rsvn *current_rsvn(const basil_parse_context *ud, const char *element)
{
	basil_rsvn *rsvn = ud->bp->mdata.inv->f->rsvn_head;
	if (!rsvn)
		fatal("%s without a current reservation", element);
	return rsvn;
}

} // namespace

void eh_node(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"node_id", "name", "architecture", "role", "state"};
	// Each name in v is replaced by the value of that attribute, so from here on v[0] is the text
	// of node_id and no longer its name. An attribute that is missing or given twice is fatal.
	extract_attributes(ud, attrs, v, 5);

	// Converted ahead of the full_inventory test, so an illegal node_id is fatal even when no node
	// record is kept.
	const uint32_t node_id = u32_or_fail(v[0], "illegal node_id = %s");
	const uint32_t arch = name_lookup(node_arch_names, BNA_x2, BNA_unknown, v[2]);
	const uint32_t role = name_lookup(node_role_names, BNR_interactive, BNR_unknown, v[3]);
	const uint32_t state = name_lookup(node_state_names, BNS_up, BNS_unknown, v[4]);
	// Both flags describe the node being read and are set whether or not records are kept. An XT
	// batch node that is up counts as available; the same node with the interactive role does not.
	// node_allocated starts false for each node and turns true at a processor or memory allocation
	// inside it.
	ud->node_available = arch == BNA_xt && role == BNR_batch && state == BNS_up;
	ud->node_allocated = false;

	if (full_inventory(ud)) {
		auto *node = alloc_record<basil_node>();
		node->node_id = node_id;
		copy_text(node->name, sizeof node->name, v[1]);
		node->arch = arch;
		node->role = role;
		node->state = state;
		push(&ud->bp->mdata.inv->f->node_head, node);
	}
	// The count belongs to the node just opened, so what earlier nodes held must not carry over.
	ud->counter[BT_segment_array] = 0;
	// For protocol 1.0 the node's segment is opened here, without attributes. This has to follow
	// the push above: otherwise the segment would land on the previous node, or fail for want of
	// one on the first.
	if (ud->bp->version == BV_1_0)
		eh_segment(ud, nullptr);
}

void eh_segment(basil_parse_context *ud, const XML_Char **attrs)
{
	// Stays 0 when eh_node opens the segment itself and passes no attributes.
	uint32_t ordinal = 0;
	if (attrs) {
		const char *v[] = {"ordinal"};
		extract_attributes(ud, attrs, v, 1);
		// The field is 8 bits wide: a larger ordinal is rejected rather
		// than stored as its low byte.
		ordinal = u32_or_fail(v[0], "illegal segment ordinal = %s", 0, UINT8_MAX);
	}
	if (full_inventory(ud)) {
		// The parent is looked up before the record is allocated. When a fatal condition is thrown
		// back to the caller, the reverse order would leave a block that no list holds.
		basil_node *node = current_node(ud, "Segment");
		auto *seg = alloc_record<basil_segment>();
		seg->ordinal = static_cast<uint8_t>(ordinal);
		push(&node->seg_head, seg);
	}
	// Processors, memories and labels are counted per segment, so all three start again here.
	ud->counter[BT_processor_array] = 0;
	ud->counter[BT_memory_array] = 0;
	ud->counter[BT_label_array] = 0;
}

void eh_proc(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"ordinal", "architecture", "clock_mhz"};
	extract_attributes(ud, attrs, v, 3);
	const uint32_t ordinal = u32_or_fail(v[0], "illegal ordinal = %s");
	const uint32_t clock = u32_or_fail(v[2], "illegal clock_mhz = %s");

	if (full_inventory(ud)) {
		basil_segment *seg = current_segment(ud, "Processor");
		auto *proc = alloc_record<basil_processor>();
		proc->ordinal = ordinal;
		proc->arch = name_lookup(proc_arch_names, BPA_x86_64, BPA_unknown, v[1]);
		proc->clock_mhz = clock;
		push(&seg->proc_head, proc);
	}
}

void eh_proc_alloc(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"reservation_id"};
	extract_attributes(ud, attrs, v, 1);
	const uint32_t rsvn_id = u32_or_fail(v[0], "illegal reservation_id = %s");
	// Set before the full_inventory test, so the node is marked as allocated even when no
	// allocation record is kept.
	ud->node_allocated = true;

	if (full_inventory(ud)) {
		basil_processor *proc = current_segment(ud, "ProcessorAllocation")->proc_head;
		if (!proc)
			fatal("ProcessorAllocation without a current processor");
		// A processor has one allocation pointer, not a list, so storing a second record would
		// lose the first. Memory allocations are pushed onto a list and have no such limit.
		if (proc->allocation)
			fatal("second ProcessorAllocation in one Processor");
		proc->allocation = alloc_record<basil_proc_alloc>();
		proc->allocation->rsvn_id = rsvn_id;
	}
}

void eh_mem(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"type", "page_size_kb", "page_count"};
	extract_attributes(ud, attrs, v, 3);
	// The lower bound of 1 makes a page size of 0 fatal, and likewise a page count of 0 on the
	// next line.
	const uint32_t page_size = u32_or_fail(v[1], "illegal page_size_kb = %s", 1);
	const uint32_t page_count = u32_or_fail(v[2], "illegal page_count = %s", 1);

	if (full_inventory(ud)) {
		basil_segment *seg = current_segment(ud, "Memory");
		auto *mem = alloc_record<basil_memory>();
		mem->type = name_lookup(memory_type_names, BMT_os, BMT_unknown, v[0]);
		mem->page_size_kb = page_size;
		mem->page_count = page_count;
		push(&seg->mem_head, mem);
	}
}

void eh_mem_alloc(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"reservation_id", "page_count"};
	extract_attributes(ud, attrs, v, 2);
	const uint32_t rsvn_id = u32_or_fail(v[0], "illegal reservation_id = %s");
	const uint32_t page_count = u32_or_fail(v[1], "illegal page_count = %s");
	ud->node_allocated = true;

	if (full_inventory(ud)) {
		// The allocation belongs to the memory read last in the newest segment.
		basil_memory *mem = current_segment(ud, "MemoryAllocation")->mem_head;
		if (!mem)
			fatal("MemoryAllocation without a current memory");
		auto *alloc = alloc_record<basil_mem_alloc>();
		alloc->rsvn_id = rsvn_id;
		alloc->page_count = page_count;
		push(&mem->alloc_head, alloc);
	}
}

void eh_label(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"name", "type", "disposition"};
	extract_attributes(ud, attrs, v, 3);
	// No attribute of a label has to convert to a number, so without a full inventory nothing is
	// left to check.
	if (!full_inventory(ud))
		return;
	basil_segment *seg = current_segment(ud, "Label");
	auto *label = alloc_record<basil_label>();
	copy_text(label->name, sizeof label->name, v[0]);
	label->type = name_lookup(label_type_names, BLT_hard, BLT_unknown, v[1]);
	label->disposition =
		name_lookup(label_disposition_names, BLD_attract, BLD_unknown, v[2]);
	push(&seg->lbl_head, label);
}

void eh_reservation(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"reservation_id", "user_name", "account_name"};
	extract_attributes(ud, attrs, v, 3);
	const uint32_t rsvn_id = u32_or_fail(v[0], "illegal reservation_id '%s'");

	if (full_inventory(ud)) {
		auto *rsvn = alloc_record<basil_rsvn>();
		rsvn->rsvn_id = rsvn_id;
		copy_text(rsvn->user_name, sizeof rsvn->user_name, v[1]);
		copy_text(rsvn->account_name, sizeof rsvn->account_name, v[2]);
		// Once linked, this record is the head that eh_reservation_v11 and eh_reservation_v31 go
		// on to fill, and that eh_application uses as its parent.
		push(&ud->bp->mdata.inv->f->rsvn_head, rsvn);
	}
	ud->counter[BT_application_array] = 0;
}

void eh_application(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"application_id", "user_id", "group_id", "time_stamp"};
	extract_attributes(ud, attrs, v, 4);

	if (full_inventory(ud)) {
		// Unlike the reservation_id above, these are converted only when a record is wanted;
		// otherwise the attributes need only be present. Converting before the allocation means a
		// bad number leaves no unlinked record.
		const uint64_t apid = u64_or_fail(v[0], "invalid application_id '%s'");
		const uint32_t user_id = u32_or_fail(v[1], "invalid user_id '%s'");
		const uint32_t group_id = u32_or_fail(v[2], "invalid group_id '%s'");
		const time_t stamp = time_or_fail(v[3], "invalid time_stamp '%s'");

		basil_rsvn *rsvn = current_rsvn(ud, "Application");
		auto *app = alloc_record<basil_application>();
		app->apid = apid;
		app->user_id = user_id;
		app->group_id = group_id;
		app->timestamp = stamp;
		push(&rsvn->app_head, app);
	}
	ud->counter[BT_command_array] = 0;
}

void eh_command(basil_parse_context *ud, const XML_Char **attrs)
{
	const char *v[] = {"width", "depth", "nppn", "memory", "architecture", "cmd"};
	extract_attributes(ud, attrs, v, 6);
	if (!full_inventory(ud))
		return;

	const uint32_t width = u32_or_fail(v[0], "invalid width '%s'");
	const uint32_t depth = u32_or_fail(v[1], "invalid depth '%s'");
	const uint32_t nppn = u32_or_fail(v[2], "invalid nppn '%s'");
	const uint32_t memory = u32_or_fail(v[3], "invalid memory '%s'");
	// Two steps down: the newest reservation, then its newest application. A missing reservation
	// is reported by current_rsvn, a missing application here.
	basil_application *app = current_rsvn(ud, "Command")->app_head;
	if (!app)
		fatal("Command without a current application");

	auto *cmd = alloc_record<basil_command>();
	cmd->width = width;
	cmd->depth = depth;
	cmd->nppn = nppn;
	cmd->memory = memory;
	cmd->arch = name_lookup(node_arch_names, BNA_x2, BNA_unknown, v[4]);
	copy_text(cmd->cmd, sizeof cmd->cmd, v[5]);
	push(&app->cmd_head, cmd);
}

} // namespace basil
