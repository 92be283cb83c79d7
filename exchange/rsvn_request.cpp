// Building a reservation request: parameter, memory and label records made
// and checked here, and linked into the request in the order they are
// added, which is the order the RESERVE request lists them in.
#include "basil.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

template <class Record>
Record *alloc_record() noexcept
{
	return static_cast<Record *>(calloc(1, sizeof(Record)));
}

// Appends a record (which may head a list of its own) at the end of *head;
// -1 for none.
template <class Record>
int append(Record **head, Record *record) noexcept
{
	if (!record)
		return -1;
	while (*head)
		head = &(*head)->next;
	*head = record;
	return 0;
}

// Whether a text (NULL: none) fits a field of N characters, which holds a
// text of exactly N characters without a terminator (basil.h).
template <size_t N>
bool fits(const char *text) noexcept
{
	return text == nullptr || strnlen(text, N + 1) <= N;
}

template <size_t N>
void copy_text(char (&field)[N], const char *text) noexcept
{
	if (!text)
		return;
	size_t len = strnlen(text, N);
	memcpy(field, text, len);
	memset(field + len, 0, N - len);
}

template <class Result>
Result *invalid() noexcept
{
	errno = EINVAL;
	return nullptr;
}

} // namespace

extern "C" {

struct basil_rsvn_param *new_rsvn_param(uint32_t arch, int64_t width,
                                        int64_t depth, int64_t nppn,
                                        const char *nodes)
{
	if (arch >= BNA_MAX || width < 1 || depth < 1 || nppn < 0)
		return invalid<basil_rsvn_param>();
	auto *p = alloc_record<basil_rsvn_param>();
	if (!p)
		return nullptr;
	if (nodes && *nodes && !(p->nodes = strdup(nodes))) {
		free(p);
		return nullptr;
	}
	p->arch = arch;
	p->width = width;
	p->depth = depth;
	p->nppn = nppn;
	return p;
}

struct basil_memory_param *new_memory_param(uint32_t type, uint32_t size_mb)
{
	if (type >= BMT_MAX)
		return invalid<basil_memory_param>();
	auto *m = alloc_record<basil_memory_param>();
	if (m) {
		m->type = type;
		m->size_mb = size_mb;
	}
	return m;
}

struct basil_label *new_label(const char *name, uint32_t type,
                              uint32_t disposition)
{
	if (!name || !*name || !fits<sizeof basil_label::name>(name) ||
	    type >= BLT_MAX || disposition >= BLD_MAX)
		return invalid<basil_label>();
	auto *l = alloc_record<basil_label>();
	if (l) {
		copy_text(l->name, name);
		l->type = type;
		l->disposition = disposition;
	}
	return l;
}

int basil_rsvn_add_param(struct basil_reservation *rsvn,
                         struct basil_rsvn_param *param)
{
	assert(rsvn);
	return append(&rsvn->params, param);
}

int basil_rsvn_param_add_memory(struct basil_rsvn_param *param,
                                struct basil_memory_param *memory)
{
	assert(param);
	return append(&param->memory, memory);
}

int basil_rsvn_param_add_label(struct basil_rsvn_param *param,
                               struct basil_label *label)
{
	assert(param);
	return append(&param->labels, label);
}

int basil_rsvn_set_owner(struct basil_reservation *rsvn, const char *user_name,
                         const char *batch_id, const char *account_name)
{
	assert(rsvn);
	if (!fits<sizeof rsvn->user_name>(user_name) ||
	    !fits<sizeof rsvn->batch_id>(batch_id) ||
	    !fits<sizeof rsvn->account_name>(account_name)) {
		errno = EINVAL;
		return -1;
	}
	copy_text(rsvn->user_name, user_name);
	copy_text(rsvn->batch_id, batch_id);
	copy_text(rsvn->account_name, account_name);
	return 0;
}

} // extern "C"
