// A BASIL client double for the exchange tests, steered by its environment:
//   FAKE_CLIENT_REQUEST_OUT  file that receives the request read from stdin
//   FAKE_CLIENT_RESPONSE     file copied to stdout as the response
//   FAKE_CLIENT_ECHO         copy stdin to stdout instead
//   FAKE_CLIENT_CLOSE_STDIN  close stdin without reading it
//   FAKE_CLIENT_EXIT         exit code (default 0)
//   FAKE_CLIENT_SIGNAL       end by this signal after answering
//   FAKE_CLIENT_ORDER        the line printed for -Q (printed as given)
#include <csignal>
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

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "-Q") == 0) {
		if (const char *order = getenv("FAKE_CLIENT_ORDER"))
			fputs(order, stdout);
		return 0;
	}
	std::string request;
	if (getenv("FAKE_CLIENT_CLOSE_STDIN"))
		close(0);
	else
		request = read_all(stdin);
	if (const char *out = getenv("FAKE_CLIENT_REQUEST_OUT"))
		write_file(out, request);

	if (getenv("FAKE_CLIENT_ECHO"))
		fwrite(request.data(), 1, request.size(), stdout);
	else if (const char *response = getenv("FAKE_CLIENT_RESPONSE"))
		fputs(read_file(response).c_str(), stdout);
	fflush(stdout);

	if (const char *sig = getenv("FAKE_CLIENT_SIGNAL")) {
		signal(atoi(sig), SIG_DFL);
		raise(atoi(sig));
	}
	const char *code = getenv("FAKE_CLIENT_EXIT");
	return code ? atoi(code) : 0;
}
