// parser.h - the response parser's internals: the parse context, the tag
// tables that validate every element of a response, the Expat callbacks and
// the element handlers.  Included by the parser modules, the tests and the
// fuzzers; the library's users see only parse_basil in basil.h.
//
// How a response is read:
//
// - The push parser (response_parser.h) feeds the document to Expat chunk
//   by chunk as its caller hands it over; parse_basil is a loop over it
//   that reads a descriptor.  For each start tag basil_start_element finds
//   the element's row in the tag table of the exchange's version
//   (tag_tables), checks it against the method class, the expected depth,
//   uniqueness and the presence of attributes, records it, and calls the
//   row's handler.  basil_end_element pops it and, for a Node,
//   tallies the inventory's node counters.  basil_char_data collects the text
//   of Message elements into reply_text.
//
// - Every structural fault goes through basil::fatal: it ends the process,
//   or in the returning mode throws a fatal_error, which the callback that
//   met it catches and keeps in the context (`failure`) before it stops
//   Expat; the push parser's finish() then reports it as its result.  So the handlers and
//   the services below may throw, and only the callbacks are noexcept.  A
//   document Expat rejects and a response in which ALPS reports a failure
//   come back from parse_basil as a negative error word in either mode.
//
// - Handlers run after their element has been validated, recorded in `stack`
//   and counted, and before `depth` is raised: during a handler, `depth` is
//   the element's own depth.  A handler is called only for an element that
//   carries attributes; it reaches the exchange through `bp`.
//
// - Records are pushed at the head of their parent's list as their element
//   starts, so the "current" parent of an element is the first record of the
//   enclosing list.  A handler that finds no such parent (a response the
//   depth check alone cannot reject) is fatal rather than follow it.  A
//   handler links each record it creates before anything else can fail, so
//   that a fatal_error never leaves a record that nothing holds.
#ifndef BASIL_PARSER_PARSER_H
#define BASIL_PARSER_PARSER_H

#include "basil.h"
#include "common/diag.h"
#include "common/names.h"
#include "nodespec/builder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expat.h>
#include <optional>

namespace basil {

// Bytes parse_basil reads from the client per chunk.
constexpr size_t PARSE_BUFSIZE = 65536;
// Open elements at most; only nested Message elements can get this deep.
constexpr unsigned MAX_TAG_DEPTH = 12;
// Attribute positions whose names the parse context remembers.
constexpr int MAX_KNOWN_ATTRS = 8;

// Tag index: the position of an element's row in every tag table.
enum basil_tag : uint32_t {
	BT_message,
	BT_basil_response,
	BT_response_data,
	BT_reserved,
	BT_confirmed,
	BT_released,
	BT_engine,
	BT_inventory,
	BT_node_array,
	BT_node,
	BT_processor_array,
	BT_processor,
	BT_processor_allocation,
	BT_memory_array,
	BT_memory,
	BT_memory_allocation,
	BT_label_array,
	BT_label,
	BT_reservation_array,
	BT_reservation,
	BT_segment_array,
	BT_segment,
	BT_application_array,
	BT_application,
	BT_command_array,
	BT_command,
	BT_reserved_node_array,
	BT_reserved_node,
	BT_MAX
};

// The parser's user data; zero-filled at the start of each parse.
struct basil_parse_context {
	uint8_t depth;                   // elements open; 0 before the root
	uint32_t stack[MAX_TAG_DEPTH];   // tag index of the open element per depth
	uint8_t counter[BT_MAX];         // starts per tag (wraps), see resets
	uint32_t error;                  // basil_error, | BE_transient
	bool rejected;                   // error is the XML parser's, not ALPS's
	bool node_available;             // current Node is XT, BATCH and UP
	bool node_allocated;             // current Node holds an allocation
	basil_exchange *bp;              // the exchange being answered

	// Message text is trimmed at the start of each run of text that Expat
	// delimits itself (element text start, line end, reference, markup), so
	// that the text does not depend on how the input arrives.
	bool text_fresh;
	// The Expat parser feeding this context; NULL when the callbacks are
	// driven by hand, in which case no piece is recognised as a reference.
	XML_Parser parser;
	// Whether the parser reports text: only inside a Message.
	bool text_on;
	// The name text each open element was started with.
	const XML_Char *open_name[MAX_TAG_DEPTH];
	// The tag that last started inside an element of each tag (the root
	// element: at BT_MAX).
	uint8_t last_child[BT_MAX + 1];
	// Per attribute position, a name asked for there and the name text
	// Expat handed over for it, last time they were found equal.  Expat
	// hands over every attribute name as the same text of its own name
	// table throughout a parse, so a repeated element's names are
	// recognised by their pointers (see extract_attributes).
	const char *asked_name[MAX_KNOWN_ATTRS];
	const XML_Char *given_name[MAX_KNOWN_ATTRS];
	// The fatal condition that ended the parse in the returning mode; once
	// set, the callbacks ignore every further event.
	std::optional<fatal_error> failure;
	// The reserved nodes of a RESERVE response, built in O(n log n) for
	// any order of ReservedNode elements; parse_basil finishes the list
	// however the parse ends.
	ns_builder rsvd_nodes;
};

// An element handler: the context and Expat's attribute list (names and
// values alternating, ended by a null name).  The callbacks always pass a
// list; eh_segment alone is also run with NULL (protocol 1.0's implicit
// segment).
using tag_handler = void (*)(basil_parse_context *ud, const XML_Char **attrs);

// One row of a tag table; a row with a null name ends the table.
struct tag_rule {
	const char *name;
	uint8_t depth;  // depth at which the element must start; 255: any
	bool unique;    // may start only once (as counted in `counter`)
	tag_handler handler; // NULL: the element must carry no attributes
};

// The tables for BV_1_0 (rows up to Reservation), BV_1_1 and BV_1_2 (up to
// Command) and BV_3_1 (all rows), each ended by a null row; tag_tables is
// indexed by basil_version.
extern const tag_rule tags_v10[BT_segment_array + 1];
extern const tag_rule tags_v11[BT_reserved_node_array + 1];
extern const tag_rule tags_v31[BT_MAX + 1];
extern const tag_rule *const tag_tables[BV_MAX];

// The basil_method whose response may hold each tag: BM_none (0) for the
// envelope.
inline constexpr uint8_t method_classes[BT_MAX] = {
	BM_none,      BM_none,      BM_none,      BM_reserve,   BM_confirm,
	BM_release,   BM_engine,    BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_inventory, BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_inventory, BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_inventory, BM_inventory, BM_inventory, BM_inventory,
	BM_inventory, BM_reserve,   BM_reserve,
};
// The method class of an index outside the table.
constexpr uint32_t TAG_UNSUPPORTED = 7;

// The basil_method whose response may hold the tag: BM_none (0) for the
// envelope, TAG_UNSUPPORTED for an index outside the table.
inline uint32_t tag_method_class(uint32_t tag) noexcept
{
	return tag < BT_MAX ? method_classes[tag] : TAG_UNSUPPORTED;
}

// The tag index of the element called name in the version's table (a
// first-match scan), or -1 when the table has no such row.
int tag_lookup(uint32_t version, const char *name) noexcept;

// Expat callbacks; user data is a basil_parse_context.  They never throw:
// a fatal_error met inside one is kept in the context's `failure`, and the
// parser the context records is stopped.  Driven by hand, they leave it
// there for the caller to find.
void basil_start_element(void *user_data, const XML_Char *name,
                         const XML_Char **attrs) noexcept;
void basil_end_element(void *user_data, const XML_Char *name) noexcept;
void basil_char_data(void *user_data, const XML_Char *text, int len) noexcept;

// Makes ud the user data of parser, registers the callbacks and records the
// parser in ud.  The push parser's own; the benchmark also drives a parser
// with it.
void basil_register_callbacks(XML_Parser parser, basil_parse_context *ud) noexcept;

// Replaces each of the count names in names by the value of the attribute
// of that name.  Fatal "unspecified '%s' attribute" or "multiple '%s'
// occurrences" for the last name of the array (in its order) that is
// missing or repeated.  Attributes not asked for are ignored.  The names
// are distinct.
void extract_attributes(const XML_Char **attrs, const char **names, int count);
// The same for an element of the parse that ud follows: the names are
// compared by pointer first when the callbacks are driven by Expat (names
// given as literals).
void extract_attributes(basil_parse_context *ud, const XML_Char **attrs,
                        const char **names, int count);

// A block of size bytes from malloc, released with free; fatal "can not
// allocate %d" (source BE_internal) when memory runs out.
void *alloc_block(size_t size);

// A zero-filled record of the parsed tree, released with free; fatal when
// memory runs out.  Filled in line: malloc and a fill of known size cost
// fewer instructions than calloc, which also clears what it does not know
// is fresh.
template <class T> T *alloc_record()
{
	T *record = static_cast<T *>(alloc_block(sizeof(T)));
	*record = T{};
	return record;
}

// Envelope and engine.
void eh_msg(basil_parse_context *ud, const XML_Char **attrs);
void eh_basil_response(basil_parse_context *ud, const XML_Char **attrs);
void eh_response_data(basil_parse_context *ud, const XML_Char **attrs);
void eh_engine(basil_parse_context *ud, const XML_Char **attrs);
void eh_engine_v31(basil_parse_context *ud, const XML_Char **attrs);

// Inventory.
void eh_inventory_v31(basil_parse_context *ud, const XML_Char **attrs);
void eh_node(basil_parse_context *ud, const XML_Char **attrs);
void eh_node_v31(basil_parse_context *ud, const XML_Char **attrs);
void eh_segment(basil_parse_context *ud, const XML_Char **attrs);
void eh_proc(basil_parse_context *ud, const XML_Char **attrs);
void eh_proc_alloc(basil_parse_context *ud, const XML_Char **attrs);
void eh_mem(basil_parse_context *ud, const XML_Char **attrs);
void eh_mem_alloc(basil_parse_context *ud, const XML_Char **attrs);
void eh_label(basil_parse_context *ud, const XML_Char **attrs);
void eh_reservation(basil_parse_context *ud, const XML_Char **attrs);
void eh_reservation_v11(basil_parse_context *ud,
                        const XML_Char **attrs);
void eh_reservation_v31(basil_parse_context *ud,
                        const XML_Char **attrs);
void eh_application(basil_parse_context *ud, const XML_Char **attrs);
void eh_command(basil_parse_context *ud, const XML_Char **attrs);

// Reservation responses.
void eh_reserved(basil_parse_context *ud, const XML_Char **attrs);
void eh_reserved_node_v31(basil_parse_context *ud,
                          const XML_Char **attrs);
void eh_confirmed(basil_parse_context *ud, const XML_Char **attrs);
void eh_released(basil_parse_context *ud, const XML_Char **attrs);

// Whether two terminated texts are equal: the first characters compared in
// line, which tells most unequal names apart without a call.
inline bool same_text(const char *a, const char *b) noexcept
{
	return a[0] == b[0] && (a[0] == '\0' || strcmp(a + 1, b + 1) == 0);
}

// The first entry from first to last of a name table that equals text, or
// last + 1 when none does.
inline uint32_t name_lookup(const char *const *names, uint32_t first,
                            uint32_t last, const char *text) noexcept
{
	for (uint32_t i = first; i <= last; i++)
		if (same_text(names[i], text))
			return i;
	return last + 1;
}

// Copies text into a field of size bytes: terminated when shorter, cut
// without terminator when it does not fit.
void copy_text(char *field, size_t size, const char *text) noexcept;

// Whether the exchange's inventory has its full part (records are built).
inline bool full_inventory(const basil_parse_context *ud) noexcept
{
	return ud->bp->mdata.inv->f != nullptr;
}

} // namespace basil

#endif
