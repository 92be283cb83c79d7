// The calling thread's last failure, as basil_last_failure hands it out, and
// the per-thread and process-wide options that go with it (the client's
// standard error kept, the response copy).
//
// Each public operation that basil_last_failure speaks for clears the
// record when it starts and fills it where it fails; an operation that
// calls another (a fetch calls basil_request) lets the inner one's record
// stand unless it fails itself afterwards.
#ifndef BASIL_COMMON_FAILURE_H
#define BASIL_COMMON_FAILURE_H

#include "basil.h"

#include <cstddef>
#include <cstdint>

namespace basil {

// Sets BF_none: the call that clears it has not failed (yet).
void failure_clear() noexcept;

// Records a failure: its class, the negated error word, errno of the
// failed call (0 for none) and the message (cut to fit).  The kept
// standard error of the client is cleared with it.
void failure_set(uint32_t kind, int32_t code, int sys_errno,
                 const char *text) noexcept;

// Changes the class of the failure recorded (for instance a rejected
// response from a client that ended with a non-zero status).
void failure_reclass(uint32_t kind) noexcept;

// The class recorded now.
uint32_t failure_kind() noexcept;

// Keeps the end of the client's standard error (at most the last
// sizeof client_stderr - 1 bytes of data) with the failure recorded.
void failure_set_client_stderr(const char *data, size_t size) noexcept;

// The class of a parse's failure from its error word: an error ALPS
// reported (alps true), or one the library met.
uint32_t failure_kind_of(int code, bool alps) noexcept;

// Whether the client's standard error is to be kept (process-wide).
bool keep_client_stderr() noexcept;

// The descriptor every response read by this thread's exchanges is copied
// to, or -1.
int response_copy_fd() noexcept;

} // namespace basil

#endif
