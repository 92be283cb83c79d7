// A move-only holder of a file descriptor, closed when the holder goes out
// of scope, so that every return path releases what it opened.
#ifndef BASIL_COMMON_DESCRIPTOR_H
#define BASIL_COMMON_DESCRIPTOR_H

#include <unistd.h>

namespace basil {

class descriptor {
public:
	descriptor() noexcept = default;
	explicit descriptor(int fd) noexcept : fd_(fd) {}
	descriptor(descriptor &&other) noexcept : fd_(other.release()) {}
	descriptor &operator=(descriptor &&other) noexcept;
	descriptor(const descriptor &) = delete;
	descriptor &operator=(const descriptor &) = delete;
	~descriptor() { reset(); }
	int get() const noexcept { return fd_; }
	int release() noexcept;
	// Closes it; 0, or -1 with errno from close(2).
	int reset() noexcept;

private:
	int fd_ = -1;
};

inline descriptor &descriptor::operator=(descriptor &&other) noexcept
{
	if (this != &other) {
		reset();
		fd_ = other.release();
	}
	return *this;
}

inline int descriptor::release() noexcept
{
	int fd = fd_;
	fd_ = -1;
	return fd;
}

inline int descriptor::reset() noexcept
{
	if (fd_ < 0)
		return 0;
	return close(release());
}

} // namespace basil

#endif
