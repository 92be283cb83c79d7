// A BASIL client that closes its standard input without reading a byte and
// then answers anyway: with the first file of CLOSING_CLIENT_RESPONSES
// (paths separated by ':') the first time it runs for a parent process, with
// the next file the next time, and so on.  It keeps the count for its
// parent in CLOSING_CLIENT_DIR (default /tmp) and removes it after the last
// file.  basil-sim cannot play this part for a run of two exchanges: without
// reading the request it cannot tell ENGINE from INVENTORY.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &text)
{
	std::vector<std::string> parts;
	std::stringstream in(text);
	for (std::string part; std::getline(in, part, ':');)
		parts.push_back(part);
	return parts;
}

} // namespace

int main()
{
	close(0);
	const char *list = getenv("CLOSING_CLIENT_RESPONSES");
	const char *dir = getenv("CLOSING_CLIENT_DIR");
	if (!list) {
		fprintf(stderr, "closing-client: CLOSING_CLIENT_RESPONSES is not set\n");
		return 1;
	}
	const std::vector<std::string> files = split(list);
	const std::string counter = std::string(dir ? dir : "/tmp") + "/closing-client." +
	                            std::to_string(getppid());
	unsigned run = 0;
	std::ifstream(counter) >> run;
	if (run + 1 < files.size())
		std::ofstream(counter) << run + 1;
	else
		std::remove(counter.c_str());
	if (run >= files.size())
		return 1;
	std::ifstream response(files[run], std::ios::binary);
	std::cout << response.rdbuf();
	return std::cout.flush() ? 0 : 1;
}
