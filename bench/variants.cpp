// The measured variants, the element count, the memory figures, the
// counting allocators and the fixed hash salt.
#include "bench/bench.h"

#include "common/diag.h"
#include "parser/parser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expat.h>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <type_traits>
#include <unistd.h>

// The linker sends the static library's calls to malloc, calloc and
// XML_ParserCreate, and this program's own, here (--wrap).
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__wrap_calloc(size_t count, size_t size);
extern "C" XML_Parser __real_XML_ParserCreate(const XML_Char *encoding);
extern "C" XML_Parser __wrap_XML_ParserCreate(const XML_Char *encoding);

namespace basil {
namespace bench {

namespace {

struct record_counters {
	bool on; // off in timed runs, which should not pay for the count
	uint64_t bytes;
	uint64_t blocks;
	uint64_t block_bytes;
};
record_counters counters;

} // namespace

void reset_record_counters() noexcept
{
	counters = record_counters{};
	counters.on = true;
}

void read_record_counters(uint64_t *bytes, uint64_t *blocks,
                          uint64_t *block_bytes) noexcept
{
	*bytes = counters.bytes;
	*blocks = counters.blocks;
	*block_bytes = counters.block_bytes;
}

namespace {

void *counted(void *block, size_t bytes) noexcept
{
	if (block) {
		counters.bytes += bytes;
		counters.blocks++;
		// What the allocator holds: the usable size and its size word.
		counters.block_bytes += malloc_usable_size(block) + sizeof(size_t);
	}
	return block;
}

} // namespace

} // namespace bench
} // namespace basil

// Uncounted runs (the measured ones) pass straight through.
extern "C" void *__wrap_malloc(size_t size)
{
	if (!basil::bench::counters.on)
		return __real_malloc(size);
	return basil::bench::counted(__real_malloc(size), size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	if (!basil::bench::counters.on)
		return __real_calloc(count, size);
	return basil::bench::counted(__real_calloc(count, size), count * size);
}

// Expat salts its hash tables with a random value, which makes the work of
// a parse differ a little from run to run; a fixed salt lets callgrind's
// counts repeat exactly.
extern "C" XML_Parser __wrap_XML_ParserCreate(const XML_Char *encoding)
{
	XML_Parser parser = __real_XML_ParserCreate(encoding);
	if (parser)
		XML_SetHashSalt(parser, 0x5eed);
	return parser;
}

namespace basil {
namespace bench {

const char *variant_name(variant v) noexcept
{
	switch (v) {
	case variant::expat:
		return "expat";
	case variant::brief:
		return "brief";
	case variant::full:
		return "full";
	}
	return "?";
}

bool variant_from_name(const char *name, variant *v) noexcept
{
	for (variant each : {variant::expat, variant::brief, variant::full}) {
		if (strcmp(name, variant_name(each)) == 0) {
			*v = each;
			return true;
		}
	}
	return false;
}

basil_version version_from_name(const char *name) noexcept
{
	for (int v = BV_1_0; v < BV_MAX; v++)
		if (strcmp(name, basil_version_name[v]) == 0)
			return static_cast<basil_version>(v);
	return BV_MAX;
}

namespace {

double clock_seconds(clockid_t clock) noexcept
{
	timespec ts;
	clock_gettime(clock, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

double now_seconds() noexcept
{
	return clock_seconds(CLOCK_MONOTONIC);
}

double cpu_seconds() noexcept
{
	return clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
}

namespace {

struct parser_free {
	void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};
using parser_handle =
	std::unique_ptr<std::remove_pointer_t<XML_Parser>, parser_free>;

int open_document(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fatal("can not open '%s': %s", path.c_str(), strerror(errno));
	return fd;
}

// Feeds the descriptor to the parser as parse_basil does: PARSE_BUFSIZE
// reads, the last call flagged final when read returns 0.  Closes fd.
void feed(XML_Parser parser, int fd, const std::string &path)
{
	static char buf[PARSE_BUFSIZE + 1];
	ssize_t len;
	do {
		len = read(fd, buf, PARSE_BUFSIZE);
		if (len < 0)
			fatal("read error on '%s': %s", path.c_str(), strerror(errno));
		if (XML_Parse(parser, buf, static_cast<int>(len), len == 0) !=
		    XML_STATUS_OK)
			fatal("'%s' does not parse: %s at line %lu", path.c_str(),
			      XML_ErrorString(XML_GetErrorCode(parser)),
			      static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
	} while (len > 0);
	close(fd);
}

parser_handle new_parser()
{
	parser_handle parser(XML_ParserCreate(nullptr));
	if (!parser)
		fatal("can not allocate memory for parser");
	return parser;
}

// Kept out of line so that callgrind's --toggle-collect can name it.
__attribute__((noinline)) void measured_expat(const std::string &path)
{
	parser_handle parser = new_parser();
	feed(parser.get(), open_document(path), path);
}

basil_inventory *parse_inventory(const std::string &path, basil_version version,
                                 bool full, long expect_nodes)
{
	basil_exchange exchange{};
	exchange.version = version;
	exchange.method = BM_inventory;
	exchange.mdata.inv = new_inventory(full);
	if (!exchange.mdata.inv)
		fatal("can not allocate an inventory");
	const int rc = parse_basil(&exchange, open_document(path));
	if (rc < 0)
		fatal("parse of '%s' failed (%d): %s", path.c_str(), rc,
		      exchange.reply_text);
	if (expect_nodes >= 0 &&
	    exchange.mdata.inv->nodes_total != static_cast<uint64_t>(expect_nodes))
		fatal("parse of '%s' counted %u nodes instead of %ld", path.c_str(),
		      exchange.mdata.inv->nodes_total, expect_nodes);
	return exchange.mdata.inv;
}

__attribute__((noinline)) timing measured_inventory(const std::string &path,
                                                    basil_version version,
                                                    bool full, long expect_nodes)
{
	const double start = now_seconds(), cpu_start = cpu_seconds();
	basil_inventory *inv = parse_inventory(path, version, full, expect_nodes);
	const double parsed = now_seconds();
	free_inventory(inv);
	const double released = now_seconds();
	return {released - start, cpu_seconds() - cpu_start, released - parsed};
}

} // namespace

timing run_variant(variant v, const std::string &path, basil_version version,
                   long expect_nodes)
{
	if (v != variant::expat)
		return measured_inventory(path, version, v == variant::full, expect_nodes);
	const double start = now_seconds(), cpu_start = cpu_seconds();
	measured_expat(path);
	return {now_seconds() - start, cpu_seconds() - cpu_start, 0.0};
}

namespace {

void count_start(void *user_data, const XML_Char *name, const XML_Char **) noexcept
{
	auto *shape = static_cast<document_shape *>(user_data);
	shape->elements++;
	if (strcmp(name, "Node") == 0)
		shape->nodes++;
}

} // namespace

document_shape count_elements(const std::string &path)
{
	document_shape shape{};
	parser_handle parser = new_parser();
	XML_SetUserData(parser.get(), &shape);
	XML_SetStartElementHandler(parser.get(), count_start);
	feed(parser.get(), open_document(path), path);
	return shape;
}

namespace {

// A "Name:   123 kB" line of /proc/self/status, in KiB.
long status_kib(const char *name)
{
	std::unique_ptr<FILE, int (*)(FILE *)> status(fopen("/proc/self/status", "r"),
	                                              fclose);
	if (!status)
		fatal("can not open /proc/self/status: %s", strerror(errno));
	char line[256];
	const size_t len = strlen(name);
	while (fgets(line, sizeof line, status.get()))
		if (strncmp(line, name, len) == 0 && line[len] == ':')
			return strtol(line + len + 1, nullptr, 10);
	fatal("no %s in /proc/self/status", name);
}

} // namespace

memory_use measure_full_parse(const std::string &path, basil_version version)
{
	memory_use use{};
	const long before = status_kib("VmRSS");
	reset_record_counters();
	basil_inventory *inv = parse_inventory(path, version, true, -1);
	use.rss_growth_kib = status_kib("VmHWM") - before;
	read_record_counters(&use.record_bytes, &use.record_blocks, &use.block_bytes);
	free_inventory(inv);
	return use;
}

} // namespace bench
} // namespace basil
