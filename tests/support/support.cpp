/*
 * Reads files and lists open descriptors for tests, builds the pattern of a fatal exit's text, and
 * sends descriptor 2 to an unlinked temporary file until release() restores it and returns what
 * was written.
 */
#include "support.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace basil_test {

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("can not read " + path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

std::set<int> open_fds()
{
	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		throw std::runtime_error(std::string("opendir /proc/self/fd: ") + strerror(errno));
	std::set<int> fds;
	while (const dirent *e = readdir(dir))
		if (e->d_name[0] != '.')
			fds.insert(atoi(e->d_name));
	fds.erase(dirfd(dir));
	closedir(dir);
	return fds;
}

std::string exit_message(const std::string &message)
{
	std::string re = "^";
	for (const char c : std::string(program_invocation_short_name) + ": " + message) {
		if (strchr("\\^$.|?*+()[]{}", c))
			re += '\\';
		re += c;
	}
	return re + "\n$";
}

stderr_capture::stderr_capture()
{
	char name[] = "/tmp/basil-stderr-XXXXXX";
	file_ = mkstemp(name);
	if (file_ < 0)
		throw std::runtime_error(std::string("mkstemp: ") + strerror(errno));
	unlink(name);
	// Text buffered before the capture must go out before descriptor 2 changes.
	fflush(stderr);
	saved_ = dup(2);
	if (saved_ < 0 || dup2(file_, 2) != 2) {
		const int error = errno;
		if (saved_ >= 0)
			close(saved_);
		close(file_);
		throw std::runtime_error(std::string("dup2: ") + strerror(error));
	}
}

stderr_capture::~stderr_capture()
{
	release();
}

std::string stderr_capture::release()
{
	// A later call, such as the destructor's after an explicit release(), finds saved_ at -1 and
	// returns the kept text.
	if (saved_ < 0)
		return text_;
	fflush(stderr);
	dup2(saved_, 2);
	close(saved_);
	saved_ = -1;
	char buf[4096];
	ssize_t n;
	off_t at = 0;
	// The offset shared with descriptor 2 stands after the last write, so a plain read would miss
	// the text; pread starts at 0.
	while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
		text_.append(buf, static_cast<size_t>(n));
		at += n;
	}
	close(file_);
	file_ = -1;
	return text_;
}

} // namespace basil_test
