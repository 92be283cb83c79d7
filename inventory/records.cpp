// Records of an inventory and of a reservation request: creation and
// release.
#include "basil.h"

#include "common/record.h"

#include <cstdlib>

extern "C" struct basil_inventory *new_inventory(bool full)
{
	auto *inv = basil::new_record<basil_inventory>();
	if (inv)
		basil_inventory_changed(inv); // an index of a freed inventory at this address
	if (!inv || !full)
		return inv;
	inv->f = basil::new_record<basil_full_inventory>();
	if (!inv->f) {
		free(inv);
		return nullptr;
	}
	return inv;
}

extern "C" struct basil_reservation *new_reservation(uint32_t rsvn_id)
{
	auto *rsvn = basil::new_record<basil_reservation>();
	if (rsvn)
		rsvn->rsvn_id = rsvn_id;
	return rsvn;
}

namespace {

// Releases a list from its last record to its first, each record after
// what it owns: the order a release that first recurses along `next` has,
// without a recursion as deep as the list is long.  The list is reversed
// in place first.
template <class T, class Owned> void release_list(T *head, Owned release_owned)
{
	T *reversed = nullptr;
	while (head) {
		T *next = head->next;
		head->next = reversed;
		reversed = head;
		head = next;
	}
	while (reversed) {
		T *next = reversed->next;
		release_owned(reversed);
		free(reversed);
		reversed = next;
	}
}

template <class T> void release_plain(T *head)
{
	release_list(head, [](T *) {});
}

} // namespace

extern "C" void free_inventory(struct basil_inventory *inv)
{
	if (!inv)
		return;
	basil_inventory_changed(inv);
	if (inv->f) {
		free_nodes(inv->f->node_head);
		free_rsvns(inv->f->rsvn_head);
		free(inv->f);
	}
	free(inv);
}

extern "C" void free_reservation(struct basil_reservation *rsvn)
{
	if (!rsvn)
		return;
	free_rsvn_params(rsvn->params);
	free_nodespec(rsvn->rsvd_nodes);
	free(rsvn);
}

extern "C" void free_nodes(struct basil_node *head)
{
	release_list(head, [](basil_node *n) { free_segments(n->seg_head); });
}

extern "C" void free_segments(struct basil_segment *head)
{
	release_list(head, [](basil_segment *s) {
		free_procs(s->proc_head);
		free_mems(s->mem_head);
		free_labels(s->lbl_head);
	});
}

extern "C" void free_procs(struct basil_processor *head)
{
	release_list(head, [](basil_processor *p) { free(p->allocation); });
}

extern "C" void free_mems(struct basil_memory *head)
{
	release_list(head, [](basil_memory *m) { free_mem_allocs(m->alloc_head); });
}

extern "C" void free_mem_allocs(struct basil_mem_alloc *head)
{
	release_plain(head);
}

extern "C" void free_labels(struct basil_label *head)
{
	release_plain(head);
}

extern "C" void free_rsvns(struct basil_rsvn *head)
{
	release_list(head, [](basil_rsvn *r) { free_apps(r->app_head); });
}

extern "C" void free_apps(struct basil_application *head)
{
	release_list(head, [](basil_application *a) { free_cmds(a->cmd_head); });
}

extern "C" void free_cmds(struct basil_command *head)
{
	release_plain(head);
}

extern "C" void free_rsvn_params(struct basil_rsvn_param *head)
{
	release_list(head, [](basil_rsvn_param *p) {
		free_mem_params(p->memory);
		free_labels(p->labels);
		free(p->nodes);
	});
}

extern "C" void free_mem_params(struct basil_memory_param *head)
{
	release_plain(head);
}

