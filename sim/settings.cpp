/*
 * Looks up settings by name, taking them from an optional faults file first and from the
 * environment otherwise. The file is read on the first lookup and kept for the rest of the run, so
 * later lookups see the same contents and the strings handed out from it stay in place. A
 * malformed line or unknown name fails the lookup that reads the file.
 */
#include "settings.h"

#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace sim {

namespace {

// Read from the environment alone; the file can not name another file.
const char faults_variable[] = "BASIL_SIM_FAULTS_FILE";

// Every variable basil-sim reads, but the one that names the file.
bool known_setting(const std::string &name)
{
	static const char *const names[] = {
		"BASIL_SIM_MACHINE", "BASIL_SIM_STATE", "BASIL_SIM_STRICT",
		"BASIL_SIM_ORDER", "BASIL_SIM_RESPONSE_ENGINE", "BASIL_SIM_RESPONSE_INVENTORY",
		"BASIL_SIM_RESPONSE_RESERVE", "BASIL_SIM_RESPONSE_CONFIRM",
		"BASIL_SIM_RESPONSE_RELEASE", "BASIL_SIM_FAIL", "BASIL_SIM_FAIL_METHOD",
		"BASIL_SIM_EXIT", "BASIL_SIM_SIGNAL", "BASIL_SIM_CLOSE_STDIN",
		"BASIL_SIM_SILENT", "BASIL_SIM_TRUNCATE", "BASIL_SIM_TRICKLE",
		"BASIL_SIM_HANG", "BASIL_SIM_READ_CHUNK"};
	for (const char *n : names)
		if (name == n)
			return true;
	return false;
}

using Lines = std::map<std::string, std::string>;

void add_line(Lines &lines, const std::string &line, const char *path, unsigned number)
{
	if (line.empty() || line[0] == '#')
		return;
	// Splits at the first '=', so a value may contain more; a repeated name keeps its last value.
	size_t eq = line.find('=');
	if (eq == std::string::npos || eq == 0)
		fail("%s:%u: expected NAME=VALUE, not '%s'", path, number,
		     printable(line).c_str());
	std::string name = line.substr(0, eq);
	if (!known_setting(name))
		fail("%s:%u: unknown setting '%s'", path, number, printable(name).c_str());
	lines[name] = line.substr(eq + 1);
}

// The file's settings; none from a file that does not exist, so that a
// test turns its faults off by removing it.
Lines read_faults_file(const char *path)
{
	Lines lines;
	struct stat st = {};
	if (stat(path, &st) != 0 && errno == ENOENT)
		return lines;
	// A directory can be opened for reading and fail only later, so it is refused by name here.
	if (S_ISDIR(st.st_mode))
		fail("can not read faults file '%s': is a directory", path);
	std::ifstream in(path, std::ios::binary);
	if (!in)
		fail("can not open faults file '%s': %s", path, strerror(errno));
	std::string line;
	for (unsigned number = 1; std::getline(in, line); number++)
		add_line(lines, line, path, number);
	if (in.bad())
		fail("can not read faults file '%s': %s", path, strerror(errno));
	return lines;
}

const Lines &faults()
{
	static std::optional<Lines> lines;
	if (!lines) {
		const char *path = getenv(faults_variable);
		lines = path && *path ? read_faults_file(path) : Lines();
	}
	return *lines;
}

} // namespace

const char *setting(const char *name)
{
	const Lines &lines = faults();
	auto it = lines.find(name);
	// A name in the file wins even with an empty value, which env in serve.cpp then treats as
	// unset.
	return it != lines.end() ? it->second.c_str() : getenv(name);
}

} // namespace sim
