// What several test programs need alike: files read whole, fixed text
// fields set, records made zeroed and released by their owner, the open
// descriptors, the text of a fatal exit, and warnings or standard error
// caught for a span of a test.
//
// Everything here is for one test at a time: a capture or a record belongs
// to the test that made it, and nothing is kept between tests.
#ifndef BASIL_TESTS_SUPPORT_H
#define BASIL_TESTS_SUPPORT_H

#include "basil.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace basil_test {

// The whole content of the file at path; throws std::runtime_error when it
// cannot be opened.
std::string read_file(const std::string &path);

// Sets a fixed text field of N characters: text as far as it fits, the
// rest zero (so a text of N characters fills it without a terminator).
template <size_t N> void set_text(char (&field)[N], const std::string &text)
{
	memset(field, 0, N);
	memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

// A new record of type T, every byte zero, for a list that the library's
// release functions free.  Aborts when memory runs out.
template <class T> T *zeroed()
{
	void *rec = calloc(1, sizeof(T));
	if (!rec)
		abort();
	return static_cast<T *>(rec);
}

struct inventory_free {
	void operator()(basil_inventory *inv) const { free_inventory(inv); }
};
// An inventory released with free_inventory.
using inventory_ptr = std::unique_ptr<basil_inventory, inventory_free>;

// The descriptors open in this process, from /proc/self/fd (without the
// one that reads it); throws std::runtime_error when it cannot be read.
std::set<int> open_fds();

// The regular expression for the whole standard error of a process that
// ended through basil::fatal or basil::warning with that message.
std::string exit_message(const std::string &message);

// Standard error (descriptor 2 and the stderr stream) goes to a temporary
// file while a capture lives; a file cannot fill up and block a writer as a
// pipe can, and a child process that inherits descriptor 2 writes there
// too.  Throws std::runtime_error when the file cannot be made.
class stderr_capture {
public:
	stderr_capture();
	~stderr_capture();
	stderr_capture(const stderr_capture &) = delete;
	stderr_capture &operator=(const stderr_capture &) = delete;

	// Puts standard error back, the first time; returns everything
	// written to it since the capture began.
	std::string release();

private:
	int saved_ = -1; // the descriptor 2 of before, while capturing
	int file_ = -1;
	std::string text_;
};

// Collects every warning's text while it lives, instead of standard error.
class warning_capture {
public:
	warning_capture() { basil_set_warning_handler(&warning_capture::take, this); }
	~warning_capture() { basil_set_warning_handler(nullptr, nullptr); }
	warning_capture(const warning_capture &) = delete;
	warning_capture &operator=(const warning_capture &) = delete;

	const std::vector<std::string> &texts() const { return texts_; }
	void clear() { texts_.clear(); }

private:
	static void take(void *arg, const char *text)
	{
		static_cast<warning_capture *>(arg)->texts_.push_back(text);
	}
	std::vector<std::string> texts_;
};

// What run() writes to standard error.
template <class Run> std::string standard_error_of(Run run)
{
	stderr_capture capture;
	run();
	return capture.release();
}

} // namespace basil_test

#endif
