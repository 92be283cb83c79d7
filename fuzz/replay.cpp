// The corpus runner of a fuzz target that takes plain bytes (node lists,
// the request writer): the target run over files instead of fuzzer-made
// inputs, in every build.
//
//   NAME [--mutants] [--optional] PATH...
//
// Every file under each PATH (directories recursively, in name order) is
// run through the target, which aborts on a fault.  README files, dot
// files and .expect files are not inputs.
//
//   --mutants   also run each file cut at every length (up to 512 bytes)
//               and with each of its first 512 bytes replaced in turn by
//               a few bytes that change its meaning.
//   --optional  a PATH that does not exist is skipped (exit status 77
//               when no input is left) instead of failing.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

constexpr int kSkipped = 77;
constexpr size_t kMutated = 512;
constexpr uint8_t kFlips[] = {0, ',', '-', '[', ']', ' ', '9', 'n', 0x80, 0xff};

// For the report of an input that ends the run, which may only use
// async-signal-safe calls.
char current_input[1024];

void on_fatal_signal(int sig)
{
	const char what[] = "input that ended the run: ";
	ssize_t ignored = write(2, what, sizeof what - 1);
	ignored = write(2, current_input, strnlen(current_input, sizeof current_input));
	ignored = write(2, "\n", 1);
	(void)ignored;
	signal(sig, SIG_DFL);
	raise(sig);
}

bool is_input(const fs::path &p)
{
	const std::string name = p.filename().string();
	return !name.empty() && name[0] != '.' && name.rfind("README", 0) != 0 &&
	       p.extension() != ".expect";
}

void collect(const fs::path &root, std::vector<fs::path> *out)
{
	if (!fs::is_directory(root)) {
		out->push_back(root);
		return;
	}
	for (const auto &e : fs::recursive_directory_iterator(root))
		if (e.is_regular_file() && is_input(e.path()))
			out->push_back(e.path());
}

void run(const std::string &bytes)
{
	LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void run_mutants(const std::string &bytes)
{
	const size_t reach = std::min(bytes.size(), kMutated);
	for (size_t n = 0; n < reach; ++n)
		run(bytes.substr(0, n));
	for (size_t i = 0; i < reach; ++i)
		for (uint8_t b : kFlips) {
			std::string changed = bytes;
			changed[i] = char(b);
			run(changed);
		}
}

} // namespace

int main(int argc, char **argv)
{
	for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
		signal(sig, on_fatal_signal);
	bool mutants = false, optional = false;
	std::vector<fs::path> files;
	for (int i = 1; i < argc; ++i) {
		if (!strcmp(argv[i], "--mutants"))
			mutants = true;
		else if (!strcmp(argv[i], "--optional"))
			optional = true;
		else if (fs::exists(argv[i]))
			collect(argv[i], &files);
		else if (!optional) {
			fprintf(stderr, "%s: no such file or directory: %s\n", argv[0], argv[i]);
			return 1;
		}
	}
	if (files.empty()) {
		fprintf(stderr, "%s: no input\n", argv[0]);
		return optional ? kSkipped : 1;
	}
	std::sort(files.begin(), files.end());
	for (const fs::path &p : files) {
		std::ifstream in(p, std::ios::binary);
		const std::string bytes{std::istreambuf_iterator<char>(in), {}};
		if (!in.good() && !in.eof()) {
			fprintf(stderr, "%s: can not read %s\n", argv[0], p.c_str());
			return 1;
		}
		snprintf(current_input, sizeof current_input, "%s", p.c_str());
		run(bytes);
		if (mutants)
			run_mutants(bytes);
	}
	printf("%zu inputs passed\n", files.size());
	return 0;
}
