// builder.h - building a node range list from many ranges, for the parser
// and the library's own modules; the library's users have ns_add_range.
//
// ns_add_range walks the list from its head, so adding n ids one by one
// costs O(n^2) when they come ascending.  A builder keeps the list's last
// range at hand instead:
//
// - a range after the last one (or touching it from inside) is appended or
//   merged there, one before the first range is put in front, each in O(1);
//   ascending and descending input therefore costs O(n) in all;
// - any other range is set aside, unsorted, and ns_build_finish sorts what
//   was set aside and merges it in one pass: O(n log n) for any order.
//
// What was set aside stays linked into the list, behind its last sorted
// range, so that free_nodespec of the head releases everything at every
// moment, also when building stops half way.  The list holds the invariant
// (sorted, no two ranges overlapping or touching) again once
// ns_build_finish has run; until then only the builder may change it.
#ifndef BASIL_NODESPEC_BUILDER_H
#define BASIL_NODESPEC_BUILDER_H

#include "basil.h"

#include <cstdint>

namespace basil {

// Zero-filled: not started.  Holds no memory of its own.
struct ns_builder {
	nodespec **head; // the list being built
	nodespec *tail;  // its last sorted range; what was set aside follows it
};

// Starts building onto the list at *head, which must hold the invariant
// (the empty list does).  Walks it once to find its last range.
void ns_build_begin(ns_builder *b, nodespec **head) noexcept;

// Whether ns_build_begin has run on this builder.
inline bool ns_build_started(const ns_builder *b) noexcept
{
	return b->head != nullptr;
}

// Adds start-end.  0, or -1 when memory for a new range runs out (the list
// is left as it was, and still complete).  Precondition (asserted):
// start <= end.
int ns_build_add(ns_builder *b, uint32_t start, uint32_t end) noexcept;

// Merges what was set aside into the list, which then holds the invariant.
// Never allocates.  Building may go on afterwards; a builder not started
// is left alone.
void ns_build_finish(ns_builder *b) noexcept;

} // namespace basil

#endif
