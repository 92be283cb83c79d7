// Zero-filled records for the modules that create them and hand exhausted
// memory back to their caller as none.  (The parser's element handlers
// use alloc_record, which never returns none.)
#ifndef BASIL_COMMON_RECORD_H
#define BASIL_COMMON_RECORD_H

#include <cstdlib>

namespace basil {

// A zero-filled T from calloc, released with free; none when memory runs
// out.
template <class T> T *new_record() noexcept
{
	return static_cast<T *>(calloc(1, sizeof(T)));
}

} // namespace basil

#endif
