// A BASIL client double for the exchange tests, steered by its environment:
//   FAKE_CLIENT_REQUEST_OUT  file that receives the request read from stdin
//   FAKE_CLIENT_RESPONSE     file copied to stdout as the response
//   FAKE_CLIENT_ECHO         copy stdin to stdout instead
//   FAKE_CLIENT_CLOSE_STDIN  close stdin without reading it
//   FAKE_CLIENT_EXIT         exit code (default 0)
//   FAKE_CLIENT_SIGNAL       end by this signal after answering
//   FAKE_CLIENT_ORDER        the line printed for -Q (printed as given)
//   FAKE_CLIENT_ARGS_OUT     file that receives the arguments, one a line
//   FAKE_CLIENT_STATE_OUT    file that receives the ignored and blocked
//                            signal sets (SigIgn, SigBlk) and the open
//                            descriptors ("fds 0 1 2")
//   FAKE_CLIENT_STALL_INPUT  seconds to sleep before reading the request
//   FAKE_CLIENT_STALL        seconds to sleep before answering (also -Q)
//   FAKE_CLIENT_LINGER       seconds to sleep after answering, stdout closed
//   FAKE_CLIENT_IGNORE_TERM  ignore SIGTERM
//   FAKE_CLIENT_SLOW_READ    read the request 512 bytes a millisecond
//   FAKE_CLIENT_STDERR       file copied to stderr before answering
//   FAKE_CLIENT_GROUP_OUT    file that receives "PID PGID" of the client
//   FAKE_CLIENT_GRANDCHILD_OUT  start a child that sleeps 30 seconds (as a
//                            wrapper's own child would) and write its pid
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string read_all(FILE *fp)
{
	std::string data;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
		data.append(buf, n);
	return data;
}

void write_file(const char *path, const std::string &data)
{
	if (FILE *fp = fopen(path, "wb")) {
		fwrite(data.data(), 1, data.size(), fp);
		fclose(fp);
	}
}

std::string read_file(const char *path)
{
	std::string data;
	if (FILE *fp = fopen(path, "rb")) {
		data = read_all(fp);
		fclose(fp);
	}
	return data;
}

std::string read_slowly(int fd)
{
	std::string data;
	char buf[512];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) {
		data.append(buf, size_t(n));
		usleep(1000);
	}
	return data;
}

void stall(const char *variable)
{
	if (const char *seconds = getenv(variable))
		sleep(unsigned(atoi(seconds)));
}

// The signal lines of /proc/self/status and the open descriptors.
void report_state(const char *path)
{
	std::string report;
	std::string status = read_file("/proc/self/status");
	for (const char *key : {"SigIgn:", "SigBlk:"}) {
		size_t at = status.find(key);
		if (at != std::string::npos)
			report += status.substr(at, status.find('\n', at) - at + 1);
	}
	report += "fds";
	if (DIR *dir = opendir("/proc/self/fd")) {
		while (const dirent *e = readdir(dir))
			if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(dir))
				report += std::string(" ") + e->d_name;
		closedir(dir);
	}
	write_file(path, report + "\n");
}

void start_grandchild(const char *out)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (int fd = 0; fd < 3; fd++)
			close(fd);
		sleep(30);
		_exit(0);
	}
	write_file(out, std::to_string(pid) + "\n");
}

} // namespace

int main(int argc, char **argv)
{
	if (const char *out = getenv("FAKE_CLIENT_ARGS_OUT")) {
		std::string args;
		for (int i = 0; i < argc; i++)
			args += std::string(argv[i]) + "\n";
		write_file(out, args);
	}
	if (const char *out = getenv("FAKE_CLIENT_STATE_OUT"))
		report_state(out);
	if (const char *out = getenv("FAKE_CLIENT_GROUP_OUT"))
		write_file(out, std::to_string(getpid()) + " " + std::to_string(getpgrp()) + "\n");
	if (const char *out = getenv("FAKE_CLIENT_GRANDCHILD_OUT"))
		start_grandchild(out);
	if (getenv("FAKE_CLIENT_IGNORE_TERM"))
		signal(SIGTERM, SIG_IGN);
	if (const char *err = getenv("FAKE_CLIENT_STDERR"))
		fputs(read_file(err).c_str(), stderr);
	if (argc > 1 && strcmp(argv[1], "-Q") == 0) {
		stall("FAKE_CLIENT_STALL");
		if (const char *order = getenv("FAKE_CLIENT_ORDER"))
			fputs(order, stdout);
		return 0;
	}
	std::string request;
	stall("FAKE_CLIENT_STALL_INPUT");
	if (getenv("FAKE_CLIENT_CLOSE_STDIN"))
		close(0);
	else if (getenv("FAKE_CLIENT_SLOW_READ"))
		request = read_slowly(0);
	else
		request = read_all(stdin);
	stall("FAKE_CLIENT_STALL");
	if (const char *out = getenv("FAKE_CLIENT_REQUEST_OUT"))
		write_file(out, request);

	if (getenv("FAKE_CLIENT_ECHO"))
		fwrite(request.data(), 1, request.size(), stdout);
	else if (const char *response = getenv("FAKE_CLIENT_RESPONSE"))
		fputs(read_file(response).c_str(), stdout);
	fflush(stdout);
	if (getenv("FAKE_CLIENT_LINGER")) {
		fclose(stdout);
		stall("FAKE_CLIENT_LINGER");
	}

	if (const char *sig = getenv("FAKE_CLIENT_SIGNAL")) {
		signal(atoi(sig), SIG_DFL);
		raise(atoi(sig));
	}
	const char *code = getenv("FAKE_CLIENT_EXIT");
	return code ? atoi(code) : 0;
}
