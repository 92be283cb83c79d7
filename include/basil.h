/*
 * basil.h - a client library for the BASIL protocol of the ALPS resource
 * manager, and the records in which it hands back what ALPS reports.
 *
 * Conventions that hold for every operation declared here:
 *
 * - Exchanges.  Every request to ALPS is one basil_exchange, owned by the
 *   caller (normally on its stack), filled with zeros, then given a version,
 *   a method and, for every method but BM_engine, the method's record in
 *   mdata.  The exchange never owns what mdata points to.
 *
 * - Record trees.  Records are allocated zero-filled and linked into singly
 *   linked lists through `next`.  New records are pushed at the head of their
 *   list, so a list built from a response holds its records in the reverse
 *   of document order.  A record owns every list and record it points to;
 *   releasing the top record (free_inventory, free_reservation) releases the
 *   whole tree.  Every release operation accepts NULL and then does nothing.
 *   Lookups return records that stay owned by their inventory.
 *
 * - Text fields.  A text field is a fixed array of N characters.  A text
 *   shorter than N is followed by a NUL; a text of N characters or more is
 *   stored as its first N characters WITHOUT a terminator.  Always bound a
 *   read of a text field by its size (for instance "%.*s" with N).
 *
 * - Enumeration fields are unsigned 32-bit.  A field may hold any value from
 *   0 up to and including its enumeration's count (..._MAX); the count marks
 *   a response text that matched no name and has no entry in the name table.
 *
 * - Results.  0 or a positive count is success; -1 is a failed conversion,
 *   a range list that cannot grow or (where an operation says so) memory
 *   that ran out; NULL is a lookup that found nothing or a
 *   fetch that failed; a negated basil_error word (see parse_basil) is a
 *   failed exchange, with its explanation in the exchange's reply_text.
 *
 * - Fatal errors.  A structurally wrong response, a malformed attribute
 *   value, a client that cannot be started and memory exhaustion while
 *   parsing end the process with a message on standard error (prefixed with
 *   the program name) and exit status 1.  A program that has chosen
 *   basil_set_fatal_mode(BASIL_FATAL_RETURN) keeps running instead: the
 *   call that met the condition releases what it made, passes the message
 *   once to the warning handler (standard error without one) and returns
 *   its failure result.  For a parse that is a negated error word with the
 *   message in reply_text: -BE_parser for a rejected response, -BE_internal
 *   for exhausted memory, -BE_system for a read; records already linked
 *   under mdata stay for the caller, as after every failed parse.  A fetch
 *   returns NULL; each operation below says what it returns.  Broken
 *   preconditions, which only a programming error can cause, are asserted
 *   and abort the process in both modes.
 *
 * - Threads.  Exchanges may run in several threads at once, each with its
 *   own basil_exchange and records: basil_request, parse_basil, the
 *   inventory fetches, basil_free_batch_nodes, basil_query_engine_version,
 *   basil_probe_version and basil_order_clause (whose text is per thread).
 *   So may every operation on records and range lists that no other thread
 *   uses at the same time.  The settings (basil_set_*) are process-wide:
 *   make them before exchanges start, never while one runs.  A warning
 *   handler may be called from any thread that runs an exchange.  In the
 *   default fatal mode a fatal condition in one thread ends the whole
 *   process; a program with threads normally sets BASIL_FATAL_RETURN.
 *
 * - Child processes.  Every exchange and the ordering query run the client
 *   as a child, and reap it before they return.  The child starts with
 *   every signal at its default and an empty signal mask, and inherits no
 *   pipe of another exchange.  While an exchange runs, SIGCHLD is blocked
 *   in the calling thread, so a SIGCHLD handler with waitpid(-1, ...)
 *   cannot take the client's status there (it runs after the call and
 *   finds the child gone); a handler in another thread, or SIGCHLD set to
 *   SIG_IGN (which makes the kernel discard every child's status), leaves
 *   the status unknown: no warning is then given for it.  The client is
 *   started with posix_spawn, so that a caller holding much memory pays
 *   nothing for its size; in the returning mode it leads a process group
 *   of its own (see basil_end_clients).
 */
#ifndef BASIL_H
#define BASIL_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Library version and process-wide settings
 *
 * Every setting is process-wide and meant to be made once, before the first
 * exchange starts; none is needed for the behaviour described elsewhere in
 * this header, which is what a program gets that sets nothing.
 * ------------------------------------------------------------------------ */

#define BASIL_VERSION_MAJOR 0
#define BASIL_VERSION_MINOR 2
#define BASIL_VERSION_PATCH 0

/* The version of the library linked in, "MAJOR.MINOR.PATCH"; a constant
 * text.  Compare it with the BASIL_VERSION_* macros of the header a
 * program was built with. */
const char *basil_library_version(void);

/* What a fatal condition inside a library call does. */
enum basil_fatal_mode {
	BASIL_FATAL_EXIT,  /* print the message and end the process (default) */
	BASIL_FATAL_RETURN /* end the call with its failure result instead */
};

/*
 * basil_set_fatal_mode - choose what fatal conditions do.  In
 * BASIL_FATAL_RETURN a call that reaches one releases what it made and
 * returns its failure result (see each operation), and the message that
 * would have ended the process goes once through the warning handler.
 */
void basil_set_fatal_mode(enum basil_fatal_mode mode);

/*
 * basil_set_client_path - run this client instead of the one the library
 * was built with, for every exchange and the ordering query: it is the
 * file run, the argument zero and the path named in messages.  path must be
 * an absolute path to an executable file; it is copied.  NULL restores the
 * built-in client.  Returns 0, or -1 with errno set (EINVAL for a relative
 * or overlong path, else what access(2) reports); the setting is then
 * unchanged.
 */
int basil_set_client_path(const char *path);

/* The client the next exchange runs: the one set, else the built-in one. */
const char *basil_client_path(void);

/*
 * basil_set_timeout - the time a client has to answer, in seconds from the
 * start of each exchange and ordering query; 0, the default, waits for ever.
 *
 * It bounds the writing of the request, the reading of the response and
 * the wait for the client's end.  A client that has not answered in time
 * gets SIGTERM, then SIGKILL one second later, and is reaped; the exchange
 * returns -BE_system with "PATH child process for BASIL METHOD method did
 * not answer within N seconds" in reply_text (also warned).  Records made
 * from the part of the response that arrived stay under mdata for the
 * caller to release.  A client that answered in full but does not end in
 * time is ended the same way; the result of the answer stands, with the
 * warning "... did not exit within N seconds".  The ordering query gives ""
 * with the warning "'PATH -Q' did not answer within N seconds".
 */
void basil_set_timeout(unsigned seconds);

/*
 * basil_set_warning_handler - send every warning's text (without the
 * program name and the line feed) to fn, with arg, instead of standard
 * error.  NULL restores standard error.
 */
typedef void basil_warning_fn(void *arg, const char *text);
void basil_set_warning_handler(basil_warning_fn *fn, void *arg);

/* ------------------------------------------------------------------------
 * Protocol versions and methods
 * ------------------------------------------------------------------------ */

/* The BASIL protocol version an exchange speaks. */
enum basil_version {
	BV_1_0,
	BV_1_1,
	BV_1_2,
	BV_3_1,
	BV_MAX
};

/* The request an exchange makes. */
enum basil_method {
	BM_none,      /* never sent */
	BM_reserve,   /* create a reservation */
	BM_confirm,   /* confirm a reservation */
	BM_release,   /* release a reservation */
	BM_engine,    /* QUERY of type ENGINE: engine name and version */
	BM_inventory, /* QUERY of type INVENTORY: nodes and reservations */
	BM_MAX
};

/*
 * Name tables, one entry per value below the count.
 * basil_protocol_attr: the request's protocol attribute, and what the
 *   response's BasilResponse must carry: "1.0" for BV_1_0, "1.1" for all
 *   later versions.
 * basil_version_name: the display name ("1.0", "1.1", "1.2", "3.1").
 * basil_method_attr: the request's method attribute ("NONE", "RESERVE",
 *   "CONFIRM", "RELEASE", "QUERY", "QUERY").
 */
extern const char *const basil_protocol_attr[BV_MAX];
extern const char *const basil_version_name[BV_MAX];
extern const char *const basil_method_attr[BM_MAX];

/* ------------------------------------------------------------------------
 * Attribute-value enumerations and their name tables
 * ------------------------------------------------------------------------ */

enum basil_node_arch { BNA_undefined, BNA_x2, BNA_xt, BNA_unknown, BNA_MAX };
enum basil_node_role {
	BNR_undefined, BNR_interactive, BNR_batch, BNR_unknown, BNR_MAX
};
enum basil_node_state {
	BNS_undefined, BNS_up, BNS_down, BNS_unavailable, BNS_routing,
	BNS_suspect, BNS_admin, BNS_unknown, BNS_MAX
};
enum basil_proc_arch {
	BPA_undefined, BPA_cray_x2, BPA_x86_64, BPA_unknown, BPA_MAX
};
enum basil_memory_type {
	BMT_undefined, BMT_os, BMT_hugepage, BMT_virtual, BMT_unknown, BMT_MAX
};
enum basil_label_type { BLT_undefined, BLT_hard, BLT_soft, BLT_unknown, BLT_MAX };
enum basil_label_disposition {
	BLD_undefined, BLD_attract, BLD_repel, BLD_unknown, BLD_MAX
};
enum basil_rsvn_mode {
	BRM_undefined, BRM_exclusive, BRM_shared, BRM_unknown, BRM_MAX
};
enum basil_gpc_mode {
	BGM_none, BGM_processor, BGM_local, BGM_global, BGM_unknown, BGM_MAX
};

extern const char *const node_arch_names[BNA_MAX];
extern const char *const node_role_names[BNR_MAX];
extern const char *const node_state_names[BNS_MAX];
extern const char *const proc_arch_names[BPA_MAX];
extern const char *const memory_type_names[BMT_MAX];
extern const char *const label_type_names[BLT_MAX];
extern const char *const label_disposition_names[BLD_MAX];
extern const char *const rsvn_mode_names[BRM_MAX];
extern const char *const gpc_mode_names[BGM_MAX];

/* ------------------------------------------------------------------------
 * Node range lists
 * ------------------------------------------------------------------------ */

/*
 * One inclusive range of node ids in a list sorted ascending, in which no
 * two ranges overlap or touch ("3-5,6" is held as the single range 3-6).
 * The empty list is NULL.  The holder of the head owns the list and
 * releases it with free_nodespec.
 */
typedef struct nodespec {
	uint32_t start;
	uint32_t end; /* inclusive, never below start */
	struct nodespec *next;
} nodespec;

/* ------------------------------------------------------------------------
 * Inventory records
 * ------------------------------------------------------------------------ */

struct basil_proc_alloc {
	uint32_t rsvn_id; /* reservation holding the processor */
};

struct basil_processor {
	uint32_t ordinal;
	uint32_t clock_mhz;
	uint32_t arch;                       /* enum basil_proc_arch */
	struct basil_proc_alloc *allocation; /* owned, at most one, or NULL */
	struct basil_processor *next;
};

struct basil_mem_alloc {
	uint32_t rsvn_id;    /* reservation holding the pages */
	uint32_t page_count; /* pages held by it */
	struct basil_mem_alloc *next;
};

struct basil_memory {
	uint32_t type;         /* enum basil_memory_type */
	uint32_t page_size_kb; /* never 0 */
	uint32_t page_count;   /* never 0 */
	struct basil_mem_alloc *alloc_head;
	struct basil_memory *next;
};

/* A segment's label, and a label parameter of a reservation request. */
struct basil_label {
	uint32_t type;        /* enum basil_label_type */
	uint32_t disposition; /* enum basil_label_disposition */
	char name[32];
	struct basil_label *next;
};

struct basil_segment {
	uint8_t ordinal;
	struct basil_processor *proc_head;
	struct basil_memory *mem_head;
	struct basil_label *lbl_head;
	struct basil_segment *next;
};

struct basil_node {
	uint32_t node_id;
	uint32_t router_id; /* protocol 3.1 only; 0 otherwise */
	char name[16];
	uint32_t arch;  /* enum basil_node_arch */
	uint32_t role;  /* enum basil_node_role */
	uint32_t state; /* enum basil_node_state */
	struct basil_segment *seg_head; /* under 1.0: one segment, ordinal 0 */
	struct basil_node *next;
};

struct basil_command {
	uint32_t width; /* processing elements */
	uint32_t depth;
	uint32_t nppn;
	uint32_t memory; /* MB */
	uint32_t arch;   /* enum basil_node_arch */
	char cmd[32];    /* the placeholder's single command is "BASIL" */
	struct basil_command *next;
};

struct basil_application {
	uint64_t apid;
	uint32_t user_id;
	uint32_t group_id;
	time_t timestamp; /* 0 for a reservation's placeholder application */
	struct basil_command *cmd_head;
	struct basil_application *next;
};

struct basil_rsvn {
	uint32_t rsvn_id;
	time_t timestamp; /* protocol 1.1 and later; 0 under 1.0 */
	char user_name[32];
	char account_name[32];
	char batch_id[64];  /* protocol 1.1 and later; empty under 1.0 */
	uint32_t rsvn_mode; /* enum basil_rsvn_mode, protocol 3.1 only */
	uint32_t gpc_mode;  /* enum basil_gpc_mode, protocol 3.1 only */
	struct basil_application *app_head;
	struct basil_rsvn *next;
};

/* A list of basil_rsvn records of which only rsvn_id and next are set;
 * released with free_rsvns. */
typedef struct basil_rsvn basil_rsvn_list;

struct basil_full_inventory {
	struct basil_node *node_head;
	struct basil_rsvn *rsvn_head;
};

struct basil_inventory {
	char mpp_host[16]; /* protocol 3.1 only; empty otherwise */
	time_t timestamp;  /* protocol 3.1 only; 0 otherwise */
	uint8_t xe_system; /* set by any Node under protocol 3.1 */
	uint32_t nodes_avail; /* XT, BATCH and UP nodes without allocation */
	uint32_t nodes_batch; /* nodes_avail plus the nodes with allocation */
	uint32_t nodes_total; /* every node */
	struct basil_full_inventory *f; /* NULL in a brief inventory */
};

/* ------------------------------------------------------------------------
 * Reservation request records
 * ------------------------------------------------------------------------ */

struct basil_memory_param {
	uint32_t type;    /* enum basil_memory_type */
	uint32_t size_mb; /* 0 is sent as 1 */
	struct basil_memory_param *next;
};

struct basil_rsvn_param {
	uint32_t arch; /* enum basil_node_arch */
	int64_t width;
	int64_t depth;
	int64_t nppn;
	char *nodes; /* owned nodelist text (released with free()), or NULL */
	struct basil_label *labels;
	struct basil_memory_param *memory;
	struct basil_rsvn_param *next;
};

struct basil_reservation {
	uint32_t rsvn_id;    /* given for CONFIRM and RELEASE; set by RESERVE */
	uint64_t pagg_id;    /* sent with CONFIRM, checked in its response */
	nodespec *rsvd_nodes; /* nodes named by a protocol 3.1 RESERVE response */
	char user_name[32];
	char account_name[32];
	char batch_id[64];
	struct basil_rsvn_param *params;
};

/* ------------------------------------------------------------------------
 * Exchanges
 * ------------------------------------------------------------------------ */

/* Error sources; the low byte of a parse's error word. */
enum basil_error {
	BE_none,
	BE_internal,
	BE_system,
	BE_parser, /* also every document the XML parser rejects */
	BE_syntax,
	BE_backend,
	BE_unknown,
	BE_MAX
};
/* Set in the error word when ALPS called the error TRANSIENT. */
#define BE_transient 0x100

struct basil_exchange {
	uint32_t version; /* enum basil_version */
	uint32_t method;  /* enum basil_method */
	union {
		struct basil_inventory *inv;    /* BM_inventory */
		struct basil_reservation *rsvn; /* BM_reserve, _confirm, _release */
		void *raw;
	} mdata; /* not owned; NULL for BM_engine */
	char reply_text[256];
};

typedef struct basil_exchange basil_exchange;
typedef struct basil_inventory basil_inventory;
typedef struct basil_full_inventory basil_full_inventory;
typedef struct basil_node basil_node;
typedef struct basil_segment basil_segment;
typedef struct basil_processor basil_processor;
typedef struct basil_proc_alloc basil_proc_alloc;
typedef struct basil_memory basil_memory;
typedef struct basil_mem_alloc basil_mem_alloc;
typedef struct basil_label basil_label;
typedef struct basil_rsvn basil_rsvn;
typedef struct basil_application basil_application;
typedef struct basil_command basil_command;
typedef struct basil_reservation basil_reservation;
typedef struct basil_rsvn_param basil_rsvn_param;
typedef struct basil_memory_param basil_memory_param;

/*
 * basil_request - run one exchange with the BASIL client.
 *
 * The steps of an exchange:
 *
 *   1. The request document for bp->method at bp->version (for RESERVE,
 *      CONFIRM and RELEASE from bp->mdata.rsvn) is written to memory.  A
 *      text that is not UTF-8, or holds a character XML 1.0 does not allow
 *      (control characters other than tab, line feed and carriage return,
 *      U+FFFE, U+FFFF), ends the exchange here with -BE_internal and
 *      "can not send BASIL METHOD request: FIELD ..." in reply_text (also
 *      warned); no client is started.
 *   2. The client (basil_client_path) is started with two pipes.
 *   3. The request is written to its standard input, which is then closed.
 *      A client that stops reading early costs the warning
 *      "fclose(apbasil): Broken pipe", and the exchange goes on.
 *   4. The response is parsed from its standard output (parse_basil) into
 *      reply_text and the records under bp->mdata.
 *   5. The client is reaped.  A non-zero status costs the warning "PATH
 *      child process for BASIL METHOD method exited with N" (N as
 *      wait_child_status folds it: the exit code, 128 + a signal, 255 for
 *      a client that could not be run); it never changes the result.
 *
 * With basil_set_timeout, steps 3 to 5 end at the time limit.
 *
 * Returns 0 when the response parsed and ALPS reported success; otherwise
 * the negated error word of parse_basil, with the diagnostic in reply_text
 * (also printed as a warning).  Preconditions (asserted): bp->version <
 * BV_MAX, BM_none < bp->method < BM_MAX, and mdata set for every method
 * but BM_engine.  Fatal: the client cannot be started ("popen2(\"PATH\",
 * ...)"; in the returning mode -BE_system with "popen2(\"PATH\", ...):
 * REASON", the system's reason); a structurally wrong response.  In the
 * returning mode the client runs in a process group of its own, which a
 * time-out ends whole (see basil_end_clients).  basil_last_failure tells
 * the class of every failure.
 * Nothing is left behind on return: no descriptor, no child.
 */
int basil_request(struct basil_exchange *bp);

/*
 * parse_basil - parse one response document read from fd into bp.
 *
 * Reads fd to its end (or to a document error) and closes it in every case;
 * a read that a signal interrupts is made again.  The document is read in
 * its own encoding (UTF-8 without a declaration).  Returns 0 on success;
 * -3 (-BE_parser) for a document the XML parser rejects, for one that lacks
 * what its method must carry ("Basil VERSION METHOD response without
 * ELEMENT element": BasilResponse, ResponseData, or the method's Reserved,
 * Confirmed, Released, Engine or Inventory), and for one that holds a token
 * (a start tag with its attributes, a comment) longer than 16 MiB, which no
 * machine's response comes near; -1 (-BE_internal) when the XML parser runs
 * out of memory; -source for an error ALPS reports, -(source + 256) when
 * ALPS called it TRANSIENT (its response needs no payload).  An ALPS error stands when the document
 * breaks off or turns malformed after it (a client that died inside its
 * Message): reply_text then holds the Message text that arrived.  On
 * failure reply_text holds the explanation, which is also printed as a
 * warning, with every control character, bidirectional override and byte
 * that is no UTF-8 shown as '?'; any records created before the failure
 * remain under mdata for the caller to release.  Precondition: reply_text
 * is a terminated text.
 *
 * In the returning mode the fatal conditions end the parse as well, with
 * their message in reply_text, warned once: -BE_parser (-3) for a
 * structurally wrong response or a malformed attribute value, -BE_internal
 * (-1) when memory for a record or the XML parser runs out, -BE_system (-2)
 * for a read error.  The descriptor is closed and the XML parser freed;
 * nothing is left allocated but the records already linked under mdata.
 */
int parse_basil(struct basil_exchange *bp, int fd);

/* The constant description of an error code: "no ALPS error" for 0 or
 * more, else the text of the source in the code's low byte (capped at
 * BE_unknown). */
const char *basil_error_text(int rc);

/*
 * Strict number conversions of a terminated text: base 0 as strtoull takes
 * it (0x for hexadecimal, a leading 0 for octal), nothing may follow the
 * number.  Return 1 on success, -1 on failure.  text_to_u32 and text_to_time
 * leave *out untouched on failure; text_to_u64 stores what it converted in
 * either case.
 */
int text_to_u64(const char *text, uint64_t *out);
int text_to_u32(const char *text, uint32_t *out);
int text_to_time(const char *text, time_t *out);

/* ------------------------------------------------------------------------
 * The failure of the last call, the client's standard error and its end
 *
 * A failed call says how it failed through its result and reply_text; a
 * caller that must act on the kind of failure (ask again later, give up,
 * report the client's own words) reads it from basil_last_failure, which
 * every exchange of the calling thread fills: basil_request, parse_basil,
 * the inventory fetches, basil_free_batch_nodes,
 * basil_query_engine_version and basil_probe_version.
 * ------------------------------------------------------------------------ */

/* The class of a call's failure. */
enum basil_failure_kind {
	BF_none,      /* the last call succeeded */
	BF_alps,      /* ALPS reported an error; code's low byte names its source */
	BF_transient, /* ALPS reported a TRANSIENT error: the same call may succeed later */
	BF_timeout,   /* the client had not answered within basil_set_timeout's limit */
	BF_client,    /* the client could not be started (sys_errno says why), or ended
	                 without a usable response */
	BF_parser,    /* the response is not a document of the version asked, or lacks
	                 what its method must carry */
	BF_memory,    /* memory ran out */
	BF_system,    /* another system call failed (sys_errno) */
	BF_MAX
};

struct basil_failure {
	uint32_t kind;            /* enum basil_failure_kind */
	int32_t code;             /* the call's negated error word; 0 for none */
	int32_t sys_errno;        /* errno of a failed start or system call; else 0 */
	char text[512];           /* the message, terminated; "" for none */
	char client_stderr[4096]; /* the end of the client's standard error when kept, terminated */
};
/* client_stderr holds the bytes as the client wrote them (cut at a NUL it
 * wrote): clean them before they reach a terminal.  A RESERVE that failed
 * otherwise than with BF_alps or BF_transient, after its request was sent,
 * may have made a reservation: libbasil(3) tells how a daemon finds it
 * again. */

/*
 * basil_last_failure - copy the calling thread's last failure to *out (when
 * out is not NULL) and return its kind.  A call listed above that succeeds
 * sets BF_none; one that fails sets the class, its negated error word (the
 * result of basil_request; -BE_internal for a fetch that ran out of memory
 * outside the exchange), the errno of the call that failed, and the
 * message, which is the one warned and put into reply_text, here kept up
 * to 511 characters.  The record is the calling thread's own: threads do
 * not see each other's.
 *
 * The classes of basil_request's failures: ALPS's error (BF_alps, or
 * BF_transient when ALPS called it TRANSIENT); BF_timeout when the time
 * limit passed before the response was complete; BF_client when the client
 * could not be started (sys_errno) or, having ended with a non-zero
 * status, left a response the parser rejects; BF_parser for any other
 * rejected response; BF_memory when memory ran out; BF_system for a failed
 * read, pipe or memory stream (sys_errno), and for a request text that
 * cannot be sent (sys_errno EILSEQ, code -BE_internal).
 * basil_probe_version sets the failure of its ENGINE query, and BF_none
 * after a query that succeeded, even when it falls back to BV_1_0 for a
 * version it does not know.
 */
uint32_t basil_last_failure(struct basil_failure *out);

/*
 * basil_set_keep_client_stderr - with true, every exchange keeps the last
 * 4 KiB of its client's standard error and, when the exchange fails, gives
 * them in basil_last_failure's client_stderr.  Off by default: the
 * client's standard error then goes to /dev/null.  Process-wide, like the
 * other settings.
 */
void basil_set_keep_client_stderr(bool keep);

/*
 * basil_end_clients - send SIGTERM to the process group of every client
 * that an exchange of this process runs at the moment in a group of its
 * own, which is every client of the returning mode (basil_set_fatal_mode):
 * there the client leads a new process group, and a time-out ends the
 * whole group, not the client alone, so that what a wrapper script started
 * ends with it.  Async-signal-safe: meant for a program's SIGINT, SIGTERM
 * or SIGHUP handler before it exits.  The exchanges concerned then end
 * as their client does.  In the default mode the client stays in the
 * caller's group and is not reached.
 */
void basil_end_clients(void);

/*
 * basil_set_response_copy - from now on, every response that the calling
 * thread's exchanges read is also written to fd, byte for byte as read
 * (one response after another, nothing between them); -1 turns the copy
 * off.  The library never closes fd.  A write to it that fails is warned
 * once per exchange ("can not copy the response: REASON") and does not
 * change the exchange's result.  Returns 0, or -1 with errno EBADF when fd
 * is neither -1 nor a descriptor open for writing.  Per thread.
 */
int basil_set_response_copy(int fd);

/* ------------------------------------------------------------------------
 * Engine version
 * ------------------------------------------------------------------------ */

/*
 * basil_query_engine_version - ask the engine for its version text.
 * Copies at most len - 1 characters of the version into buf and terminates
 * it (the rest of buf is NUL-filled); returns buf, or NULL when the
 * exchange failed (buf is then left as it was), in the returning mode also
 * through a fatal condition.  Precondition: len > 0.
 */
char *basil_query_engine_version(char *buf, unsigned len);

/*
 * basil_probe_version - settle the protocol version to speak with this
 * engine.  Never fails: every engine version it does not recognise (and a
 * failed query, in the returning mode also one that met a fatal condition)
 * gives BV_1_0 with a warning.  basil_last_failure tells the two apart: it
 * gives the failure of a query that failed, BF_none otherwise, so that a
 * long-running caller can ask again later instead of speaking 1.0 for good.
 */
enum basil_version basil_probe_version(void);

/*
 * basil_engine_protocol - the protocol version basil_probe_version settles
 * on for an engine that reports this version text (a terminated text, as
 * basil_query_engine_version gives it): BV_3_1 for "3.1.0..." and
 * "1.3.0...", BV_1_2 for "1.2.0...", BV_1_1 for "1.1..."; BV_MAX for any
 * other text, which basil_probe_version takes as BV_1_0 with the warning
 * "falling back to BASIL 1.0".  Lets a caller that has asked for the
 * engine's version settle the protocol without asking again.
 * Precondition: engine_version is not NULL.
 */
enum basil_version basil_engine_protocol(const char *engine_version);

/* ------------------------------------------------------------------------
 * Reservation requests
 * ------------------------------------------------------------------------ */

/*
 * write_reserve_params - write the body of a RESERVE request, from the
 * ReserveParamArray to the closing BasilRequest tag, onto fp.  Texts are
 * written with & < > " as entities and tab, line feed and carriage return
 * as character references; a byte that is not UTF-8, or a character XML
 * does not allow, is written as the reference of U+FFFD (basil_request
 * refuses such a request instead).  Write errors are not reported.
 * Precondition (asserted): every enumeration value in the request is below
 * its count.
 */
void write_reserve_params(FILE *fp, const struct basil_reservation *rsvn);

/*
 * basil_order_clause - run the client with the one argument -Q (directly,
 * not through a shell) and return "ORDER BY " followed by the first line it
 * prints (with its line feed, at most 246 characters of it), or "" with a
 * warning when the client cannot be run or prints nothing ("can not read
 * from 'PATH -Q'" when no process could be started, "can not read output
 * from 'PATH -Q'" otherwise).  The client's exit status is not looked at.
 * The text lives in a buffer of the calling thread, overwritten by that
 * thread's next call.
 */
const char *basil_order_clause(void);

/* ------------------------------------------------------------------------
 * Building a reservation request
 *
 * A RESERVE request is a basil_reservation (new_reservation(0)) with its
 * owner set and one or more parameters, each asking for a number of
 * processing elements (PEs) on nodes of one architecture:
 *
 *   rsvn = new_reservation(0);
 *   basil_rsvn_set_owner(rsvn, "alice", "job.1", NULL);
 *   param = new_rsvn_param(BNA_xt, 32, 1, 16, NULL);
 *   if (basil_rsvn_add_param(rsvn, param) < 0 ||
 *       basil_rsvn_param_add_memory(param, new_memory_param(BMT_os, 1024)) < 0)
 *           ... out of memory ...
 *   ... basil_request with BM_reserve, then BM_confirm, BM_release ...
 *   free_reservation(rsvn);
 *
 * The fields of a RESERVE request and what 0 (or empty) means:
 *
 *   user_name     required: the user the reservation is for (sent even
 *                 when empty, which ALPS refuses).
 *   batch_id      optional: the batch job; empty sends none.  CONFIRM at
 *                 protocol 1.0 sends it as job_name.
 *   account_name  optional: empty sends none.
 *   params        required: at least one; a reservation without one asks
 *                 for nothing.
 *   arch          the node architecture, normally BNA_xt.
 *   width         required: the number of PEs, at least 1.
 *   depth         processors per PE, at least 1 (1 for one per PE).
 *   nppn          PEs per node; 0 leaves it to ALPS (as many as a node
 *                 holds).
 *   nodes         optional node list text ("12-15,20"); NULL or "" lets
 *                 ALPS choose among all nodes.
 *   memory        optional: per memory type, the MB each PE needs; a
 *                 size_mb of 0 is sent as 1.
 *   labels        optional: node labels, HARD (must) or SOFT (rather)
 *                 and ATTRACT (nodes with it) or REPEL (nodes without it).
 *
 * CONFIRM needs rsvn_id (set by the RESERVE response) and pagg_id, the
 * value (the job's process aggregate, or admin cookie) it is confirmed
 * with; RELEASE needs rsvn_id.
 *
 * Every record made here belongs, once added, to the record it was added
 * to, and is released with it (free_reservation).  A record not added is
 * the caller's (free_rsvn_params, free_mem_params, free_labels).
 * ------------------------------------------------------------------------ */

/*
 * new_rsvn_param - a reservation parameter of width PEs, depth processors
 * per PE and nppn PEs per node (0: no limit) on nodes of architecture arch,
 * limited to the node list text nodes when that is neither NULL nor ""
 * (copied).  NULL with errno EINVAL when arch >= BNA_MAX, width < 1,
 * depth < 1 or nppn < 0; NULL when memory runs out.
 */
struct basil_rsvn_param *new_rsvn_param(uint32_t arch, int64_t width,
                                        int64_t depth, int64_t nppn,
                                        const char *nodes);

/* A memory parameter: size_mb MB per PE (0 is sent as 1) of memory type
 * type.  NULL with errno EINVAL when type >= BMT_MAX; NULL when memory
 * runs out. */
struct basil_memory_param *new_memory_param(uint32_t type, uint32_t size_mb);

/* A label parameter: a copy of name (1 to 32 characters), with type and
 * disposition.  NULL with errno EINVAL for NULL, "" or a longer name, or a
 * type or disposition at or above its count; NULL when memory runs out. */
struct basil_label *new_label(const char *name, uint32_t type,
                              uint32_t disposition);

/*
 * Append a record (and any list that follows it) to the request's
 * parameters, or to a parameter's memory or label parameters; the holder
 * owns it from then on, and the order of adding is the order sent.
 * Returns 0, or -1 when the record is NULL (so that the result of a new_
 * call can be passed on unchecked and the failure seen here).
 * Precondition (asserted): the holder is not NULL.
 */
int basil_rsvn_add_param(struct basil_reservation *rsvn,
                         struct basil_rsvn_param *param);
int basil_rsvn_param_add_memory(struct basil_rsvn_param *param,
                                struct basil_memory_param *memory);
int basil_rsvn_param_add_label(struct basil_rsvn_param *param,
                               struct basil_label *label);

/*
 * basil_rsvn_set_owner - copy user_name, batch_id and account_name into
 * the request; NULL leaves that field as it is.  A text as long as its
 * field (32, 64, 32) is stored without a terminator.  Returns 0, or -1 with
 * errno EINVAL (nothing changed) when a text is longer than its field.
 * Precondition (asserted): rsvn is not NULL.
 */
int basil_rsvn_set_owner(struct basil_reservation *rsvn, const char *user_name,
                         const char *batch_id, const char *account_name);

/* ------------------------------------------------------------------------
 * Records: creation and release
 * ------------------------------------------------------------------------ */

/* A new empty inventory, with its full part when full is true; NULL when
 * memory runs out.  Release with free_inventory. */
struct basil_inventory *new_inventory(bool full);

/* A new reservation request with the given id and an empty rsvd_nodes;
 * NULL when memory runs out.  Release with free_reservation. */
struct basil_reservation *new_reservation(uint32_t rsvn_id);

void free_inventory(struct basil_inventory *inv);
void free_reservation(struct basil_reservation *rsvn);
void free_nodes(struct basil_node *head);
void free_segments(struct basil_segment *head);
void free_procs(struct basil_processor *head);
void free_mems(struct basil_memory *head);
void free_mem_allocs(struct basil_mem_alloc *head);
void free_labels(struct basil_label *head);
void free_rsvns(struct basil_rsvn *head);
void free_apps(struct basil_application *head);
void free_cmds(struct basil_command *head);
void free_rsvn_params(struct basil_rsvn_param *head);
void free_mem_params(struct basil_memory_param *head);
void free_nodespec(nodespec *head);

/* ------------------------------------------------------------------------
 * Inventory fetch and reservation lookups
 * ------------------------------------------------------------------------ */

/*
 * basil_fetch_inventory - one INVENTORY exchange at the given version.
 * A brief inventory (full false) holds only the top record's fields and
 * the node counts; a full one also the node and reservation lists.
 * Returns a new inventory owned by the caller (free_inventory), or NULL when
 * the exchange failed or memory ran out (in the returning mode with the
 * warning "can not allocate an inventory" when there was none for the
 * record itself); nothing is left allocated then.
 * In the returning mode an exchange that met a fatal condition is such a
 * failure too (its message warned once).
 */
struct basil_inventory *basil_fetch_inventory(enum basil_version version,
                                              bool full);
struct basil_inventory *basil_fetch_brief_inventory(enum basil_version version);
struct basil_inventory *basil_fetch_full_inventory(enum basil_version version);

/* The first reservation of the list with that id, or NULL. */
struct basil_rsvn *basil_rsvn_find(struct basil_rsvn *head, uint32_t rsvn_id);

/*
 * basil_rsvn_by_id - the reservation with that id (the first in list order
 * when several share it), or NULL.  Precondition (asserted): inv is a full
 * inventory.
 *
 * In a long reservation list the lookup goes through an index that the
 * library keeps beside the inventory, built at the first such lookup, so
 * that looking up every reservation costs O(R) in all rather than O(R^2).
 * It serves basil_get_rsvn_app, basil_get_rsvn_apid, basil_rsvn_app_count
 * and basil_rsvn_apids too, and is released by free_inventory.  Lookups
 * from several threads are safe.  A caller that builds or edits an
 * inventory by hand may, without further ado: fill it in any way before
 * its first lookup; push new reservations at the head of f->rsvn_head (as
 * the parser does) or append them at its tail; change any field of a
 * reservation but rsvn_id and next.  Any other edit after a lookup
 * (removing, freeing, moving or inserting a reservation elsewhere, changing
 * an rsvn_id, replacing f or the list) must be followed by
 * basil_inventory_changed before the next lookup; an inventory that has been looked up must be released with
 * free_inventory, or be passed to basil_inventory_changed before it is
 * freed by other means.
 */
struct basil_rsvn *basil_rsvn_by_id(const struct basil_inventory *inv,
                                    uint32_t rsvn_id);

/* Drop what the library knows of inv's reservation list (its index); the
 * next lookup reads the list afresh.  NULL does nothing. */
void basil_inventory_changed(const struct basil_inventory *inv);

/* The placeholder application of a reservation: the first one with
 * timestamp 0 and exactly one command, named "BASIL"; or NULL. */
struct basil_application *rsvn_basil_app(const struct basil_rsvn *rsvn);

/* The placeholder application of the reservation with that id, or NULL;
 * basil_get_rsvn_apid gives its apid, or 0.  Precondition: a full
 * inventory. */
struct basil_application *basil_get_rsvn_app(const struct basil_inventory *inv,
                                             uint32_t rsvn_id);
uint64_t basil_get_rsvn_apid(const struct basil_inventory *inv,
                             uint32_t rsvn_id);

/* ------------------------------------------------------------------------
 * Node and reservation statistics
 * ------------------------------------------------------------------------ */

/* Whether any processor holds an allocation or any memory record has one. */
bool segment_has_allocation(const struct basil_segment *seg);
bool node_has_allocation(const struct basil_node *node);

/*
 * basil_free_batch_nodes - fetch a full inventory and return the ids of the
 * nodes that are UP, BATCH and without allocation, as a new range list
 * owned by the caller (free_nodespec).  NULL when no node qualifies, when
 * the fetch fails (in the returning mode also through a fatal condition),
 * or (with a warning) when the list cannot grow.
 */
nodespec *basil_free_batch_nodes(enum basil_version version);

/*
 * basil_inventory_free_nodes - the nodes of a full inventory already at
 * hand that are UP, BATCH and without allocation: what
 * basil_free_batch_nodes gives for the inventory it fetches.  Stores a new
 * range list owned by the caller (free_nodespec) in *list, NULL when no
 * node qualifies, and returns the number of ids in it.  When the list
 * cannot grow, returns -1 with *list NULL and the warning "Can not perform
 * node inventory".  O(n) in the inventory's nodes when their ids run in
 * either direction (a parsed inventory's do), O(n log n) otherwise.
 * Preconditions (asserted): inv is a full inventory; list is not NULL.
 */
int basil_inventory_free_nodes(const struct basil_inventory *inv,
                               nodespec **list);

/* A node's figures, as basil_get_node_figures fills them in. */
struct basil_node_figures {
	uint32_t cores;           /* processor records */
	uint32_t cores_allocated; /* those holding an allocation */
	uint64_t memory_kb;       /* page size times pages, over all records */
	uint64_t memory_allocated_kb; /* page size times the pages allocated */
	uint32_t page_size_kb; /* of the last memory record in list order (the
	                          first in the response), 0 without one */
	uint32_t rsvn_count;   /* the reservations holding processors or memory */
	uint32_t *rsvn_ids;    /* rsvn_count ids, ascending, each once; NULL when
	                          rsvn_count is 0; released with
	                          basil_release_node_figures */
};
typedef struct basil_node_figures basil_node_figures;

/*
 * basil_get_node_figures - the figures of one node in one walk over its
 * records: O(p + m + a) for its processors, memory records and memory
 * allocations, plus sorting the reservation ids met (a run of one id, such
 * as one reservation's allocations one after another, counts once).  Unlike
 * node_proc_count and node_page_size, the counts do not wrap at 16 bits and
 * no warning is given for a node whose page sizes differ.  Returns 0, or -1
 * when memory runs out (*out then holds zeros and nothing to release).
 * Preconditions (asserted): node and out are not NULL.
 */
int basil_get_node_figures(const struct basil_node *node,
                           struct basil_node_figures *out);

/* Releases the ids of figures filled in by basil_get_node_figures and sets
 * every field to 0.  NULL does nothing. */
void basil_release_node_figures(struct basil_node_figures *figures);

/*
 * basil_rsvns_matching - the reservations of a full inventory made for
 * user_name and for batch_id, to find the reservation a RESERVE made again
 * when its response was lost.  Each text is compared with the whole field
 * (so "ali" does not match "alice", and a text longer than its field
 * matches nothing); NULL matches every reservation.  Stores a new list of
 * ids (of basil_rsvn_list records, free_rsvns) in *list, ascending and each
 * id once, NULL when none matches, and returns the number of ids.  Returns
 * -1 with *list NULL when memory runs out.  O(R log R) in the reservations.
 * Preconditions (asserted): inv is a full inventory; list is not NULL.
 *
 * Under protocol 1.0 reservations carry no batch id: a batch_id other than
 * NULL or "" matches nothing there.
 */
int basil_rsvns_matching(const struct basil_inventory *inv,
                         const char *user_name, const char *batch_id,
                         basil_rsvn_list **list);

/* The number of node records; 0 for NULL or a brief inventory. */
uint32_t basil_node_count(const struct basil_inventory *inv);

/* Processor records of a node, and those holding an allocation (modulo
 * 65536). */
uint16_t node_proc_count(const struct basil_node *node);
uint16_t node_proc_allocated(const struct basil_node *node);

/* The page size (KB) of the node's last memory record, 0 without one; warns
 * for each record whose size differs from the one before it. */
uint32_t node_page_size(const struct basil_node *node);
/* Pages over all memory records; KB over all memory records; pages held by
 * allocations. */
uint32_t node_page_count(const struct basil_node *node);
uint64_t node_memory_kb(const struct basil_node *node);
uint32_t node_pages_allocated(const struct basil_node *node);

/* Launched applications (timestamp not 0) of a reservation; 0 for an id
 * the inventory lacks.  Precondition: a full inventory. */
int32_t rsvn_app_count(const struct basil_rsvn *rsvn);
int32_t basil_rsvn_app_count(const struct basil_inventory *inv,
                             uint32_t rsvn_id);

/*
 * basil_rsvn_apids - the apids of the reservation's launched applications
 * in list order, followed by a 0 entry, in one block owned by the caller
 * (free()).  NULL when the id is unknown or nothing was launched.  Fatal
 * "failed to allocate Apid entry" when memory runs out; in the returning
 * mode NULL then, with the message warned.
 */
uint64_t *basil_rsvn_apids(const struct basil_inventory *inv,
                           uint32_t rsvn_id);

/* Push rsvn_id at the head of *head unless the list holds it already.
 * Fatal "can not allocate basil_rsvn_list" when memory runs out; in the
 * returning mode the list is then left as it was, with the message warned.
 * Precondition (asserted): head is not NULL. */
void basil_rsvn_list_push(basil_rsvn_list **head, uint32_t rsvn_id);

/* The reservations holding processors or memory of a node, each once; a
 * new list owned by the caller (free_rsvns), NULL when there is none.
 * Fatal when memory runs out; in the returning mode NULL then, with the
 * message warned. */
basil_rsvn_list *node_rsvn_list(const struct basil_node *node);

/* ------------------------------------------------------------------------
 * Node range list operations
 * ------------------------------------------------------------------------ */

/* A new range start-end with no next, or NULL when memory runs out. */
nodespec *ns_alloc_range(uint32_t start, uint32_t end);

/* Whether a range of the list holds the id; the walk stops at the first
 * range past it. */
bool ns_contains(const nodespec *head, uint32_t node_id);

/* Insert start-end into *to_head, merging what it overlaps or touches.
 * 0, or -1 (list unchanged) when memory runs out.  Precondition (asserted):
 * new_start <= new_end.  Walks from the head: to build a list of many ids,
 * ns_parse, ns_parse_argv or ns_mergelists cost O(n log n) at most where
 * one call per id costs O(n^2). */
int ns_add_range(nodespec **to_head, uint32_t new_start, uint32_t new_end);
int ns_add_node(nodespec **to_head, uint32_t node_id);

/* Add every range of `list` to *to_head; `list` is released in every case
 * (its records are reused or freed).  A two-way merge, O(n + m), that
 * allocates no range and so returns 0; a `list` not sorted ascending is
 * sorted first. */
int ns_mergelists(nodespec **to_head, nodespec *list);

/*
 * ns_parse - read a nodelist expression such as "12-15,20" or
 * "nid00012-nid00015".  Returns a new list, or NULL for NULL, a text
 * without any number, a malformed text, or memory exhaustion.
 */
nodespec *ns_parse(const char *text);
/*
 * ns_parse_nids - read a node list in the nid form that ns_print_nids
 * writes ("nid00012", "nid000[12-15,20]", "nid[00012,123456]"), or any
 * text that ns_parse reads, so that every text the library writes reads
 * back to its list.  The bracketed form is a name, any number of zeros,
 * then "[", a nodelist expression of plain numbers and "]", with white
 * space allowed only before and after the whole.  Returns a new list, or
 * NULL as ns_parse does.
 */
nodespec *ns_parse_nids(const char *text);
/* ns_parse of every text merged into one list; NULL if any text gives NULL
 * or count is 0. */
nodespec *ns_parse_argv(int count, char *const argv[]);
/* The nodelist expression of ns_parse_argv's list, as a new text (free()),
 * or NULL. */
char *ns_argv_to_text(int count, char *const argv[]);

/* The number of ids in the list. */
int ns_count(const nodespec *head);
/* Decimal digits of n (1 for 0). */
int ns_digits(uint32_t n);
/* The largest ns_digits of a range's end; 0 for the empty list. */
int ns_max_digits(const nodespec *head);
/* The count of zeros that ns_print_nids writes after "nid" to pad the ids
 * to five digits: 5 - ns_max_digits when that is at most 5, else 0. */
int ns_pad_width(const nodespec *head);

/* Write the list in nid form ("nid00012", "nid000[12-15,20]") to fp, with
 * no line end; the empty list writes nothing. */
void ns_print_nids(const nodespec *head, FILE *fp);

/* Write the nodelist expression into buf of size bytes.  Returns its length
 * without the terminator, 0 for the empty list (buf untouched), or -1 when
 * the text and its terminator do not fit (buf then holds a cut text). */
int64_t ns_write_text(const nodespec *head, char *buf, size_t size);

/* The nodelist expression as a new text (free()), or NULL for the empty
 * list.  Fatal when memory runs out; NULL then in the returning mode. */
char *ns_to_text(const nodespec *head);

#ifdef __cplusplus
}
#endif

#endif /* BASIL_H */
