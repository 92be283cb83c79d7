// The corpus runner: the fuzz target of one family run over files instead
// of fuzzer-made inputs, in every build.
//
//   NAME [--seeds] [--mutants] [--generated] [--optional] PATH...
//
// Every file under each PATH (directories recursively, in name order) is
// run at every protocol version, once in reads of up to 64 KiB and once in
// reads of each of 1 to 5 bytes (the harness caps the reads of the memfd it
// feeds the parser).  Each run must end in a legal outcome (see
// harness.h), and the outcome must not depend on the reads it came in.
//
//   --seeds      files are valid responses named VERSION_...: v10_, v11_,
//                v12_ or v31_; at that version each must parse with result
//                0, or with an ALPS error when its name holds "failure".
//   --mutants    run the truncations and byte flips of each file instead
//                of the file itself.
//   --generated  also run the runner's own large documents.
//   --optional   a PATH that does not exist is skipped (exit status 77 when
//                no input is left) instead of failing.
//   --every-family
//                run each input through every family in turn, not only
//                the one this runner was built for, so that one run reads
//                and makes its inputs once for all of them.
//
// A file X may have a companion X.expect of lines
//   [FAMILY] [VERSION] OUTCOME
// where OUTCOME is "ok", "ok TEXT" (the reply text is TEXT), "error",
// "error RC", "error RC TEXT" (the result is RC and the reply text TEXT),
// "parse-error" or "fatal PREFIX" (the fatal message starts with PREFIX).
// A line without FAMILY
// holds for every family, one without VERSION for every version; the most
// specific line applies.  README files, dot files and .expect files are not
// inputs.
#include "fuzz/harness.h"
#include "fuzz/inputs.h"

#include "basil.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>


namespace fs = std::filesystem;
using namespace basil_fuzz;

namespace {

constexpr size_t kPieces[] = {0, 1, 2, 3, 4, 5};
constexpr int kSkipped = 77;
// A hang guard, not a measure: an input that takes this long is reported.
constexpr unsigned kInputSeconds = 600;

// For the fatal-signal report, which may only use async-signal-safe calls.
char current_input[512];

void on_fatal_signal(int sig)
{
	const char *what = sig == SIGALRM ? "input took too long: " : "signal while running: ";
	ssize_t ignored = write(2, what, strlen(what));
	ignored = write(2, current_input, strnlen(current_input, sizeof current_input));
	ignored = write(2, "\n", 1);
	(void)ignored;
	signal(sig == SIGALRM ? SIGABRT : sig, SIG_DFL);
	raise(sig == SIGALRM ? SIGABRT : sig);
}

void install_guards()
{
	for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM})
		signal(sig, on_fatal_signal);
}

// The family the inputs run through: the runner's own, or each in turn.
family current_family = target_family();

void set_current(const std::string &name)
{
	set_input_name(name);
	snprintf(current_input, sizeof current_input, "%s", name.c_str());
	alarm(kInputSeconds);
}

// One expectation, and the lines of an expectation file keyed by what they
// restrict: a family (or all of them) and a version (or all of them).
struct expectation {
	std::string outcome;
	std::string detail;
};
constexpr uint32_t kAll = BV_MAX;
using expectations = std::map<std::pair<bool, uint32_t>, expectation>;

uint32_t version_named(const std::string &name)
{
	for (uint32_t v = BV_1_0; v < BV_MAX; v++)
		if (name == basil_version_name[v])
			return v;
	return kAll;
}

expectation parse_expectation(const std::string &line)
{
	expectation e;
	const size_t space = line.find(' ');
	e.outcome = line.substr(0, space);
	if (space != std::string::npos)
		e.detail = line.substr(space + 1);
	if (e.outcome != "ok" && e.outcome != "error" && e.outcome != "parse-error" &&
	    e.outcome != "fatal") {
		fprintf(stderr, "bad expectation '%s'\n", line.c_str());
		exit(2);
	}
	return e;
}

// Takes the first word of rest when pred accepts it.
template <class Pred> bool take_word(std::string &rest, Pred pred)
{
	const size_t space = rest.find(' ');
	if (space == std::string::npos || !pred(rest.substr(0, space)))
		return false;
	rest = rest.substr(space + 1);
	return true;
}

// "[FAMILY] [VERSION] OUTCOME [DETAIL]"; lines for other families are
// dropped.
void add_expectation(expectations &ex, const std::string &line)
{
	if (line.empty() || line[0] == '#')
		return;
	std::string rest = line;
	bool other_family = false;
	const bool mine = take_word(rest, [&](const std::string &w) {
		for (int f = 0; f <= static_cast<int>(family::release); f++)
			if (w == family_name(static_cast<family>(f))) {
				other_family = static_cast<family>(f) != current_family;
				return true;
			}
		return false;
	});
	if (other_family)
		return;
	uint32_t version = kAll;
	take_word(rest, [&](const std::string &w) {
		version = version_named(w);
		return version != kAll;
	});
	ex[{mine, version}] = parse_expectation(rest);
}

// The most specific line for the version: family and version, family,
// version, neither.
const expectation *expected_at(const expectations &ex, uint32_t v)
{
	for (const auto &key : {std::make_pair(true, v), std::make_pair(true, kAll),
	                        std::make_pair(false, v), std::make_pair(false, kAll)}) {
		const auto e = ex.find(key);
		if (e != ex.end())
			return &e->second;
	}
	return nullptr;
}

bool meets(const outcome &o, const expectation &e)
{
	if (e.outcome == "ok")
		return o.how == kind::ok && (e.detail.empty() || o.message == e.detail);
	if (e.outcome == "fatal")
		return o.how == kind::fatal && o.message.compare(0, e.detail.size(), e.detail) == 0;
	if (e.outcome == "parse-error")
		return o.how == kind::parse_error;
	if (o.how != kind::error)
		return false;
	const size_t space = e.detail.find(' ');
	return e.detail.empty() || (space == std::string::npos
		? std::to_string(o.rc) == e.detail
		: std::to_string(o.rc) == e.detail.substr(0, space) &&
		  o.message == e.detail.substr(space + 1));
}

std::string describe(const outcome &o)
{
	static const char *const names[] = {"ok", "error", "parse-error", "fatal"};
	const char *how = names[static_cast<int>(o.how)];
	return std::string(how) + " " + std::to_string(o.rc) + " '" + o.message.substr(0, 300) +
	       "' (" + o.records + ")";
}

void check_expectations(const std::vector<outcome> &got, const expectations &ex)
{
	for (uint32_t v = BV_1_0; v < BV_MAX; v++) {
		const expectation *e = expected_at(ex, v);
		if (e && !meets(got[v], *e))
			fault("at %s expected %s %s, got %s", basil_version_name[v],
			      e->outcome.c_str(), e->detail.c_str(), describe(got[v]).c_str());
	}
}

bool same(const outcome &a, const outcome &b)
{
	return a.how == b.how && a.rc == b.rc && a.message == b.message &&
	       a.records == b.records;
}

// The input at every version and in every kind of read.
void run_input(const std::string &name, const std::string &text, const expectations &ex,
               bool whole_only = false)
{
	set_current(name);
	const auto *data = reinterpret_cast<const uint8_t *>(text.data());
	std::vector<outcome> whole;
	for (size_t piece : kPieces) {
		if (whole_only && piece)
			break;
		set_piece(piece);
		const std::vector<outcome> &got = run_all_versions(current_family, data, text.size());
		if (piece == 0) {
			whole = got;
			check_expectations(whole, ex);
			continue;
		}
		for (uint32_t v = BV_1_0; v < BV_MAX; v++)
			if (!same(got[v], whole[v]))
				fault("at %s reads of %zu bytes give %s, one read gives %s",
				      basil_version_name[v], piece, describe(got[v]).c_str(),
				      describe(whole[v]).c_str());
	}
	alarm(0);
}

bool is_input(const fs::path &p)
{
	const std::string name = p.filename().string();
	return !name.empty() && name[0] != '.' && name.rfind("README", 0) != 0 &&
	       p.extension() != ".expect";
}

std::vector<fs::path> collect(const std::vector<std::string> &paths, bool optional)
{
	std::vector<fs::path> files;
	for (const std::string &path : paths) {
		std::error_code ec;
		if (!fs::exists(path, ec)) {
			if (optional) {
				printf("skipping %s: not there\n", path.c_str());
				continue;
			}
			fprintf(stderr, "no such input: %s\n", path.c_str());
			exit(2);
		}
		if (!fs::is_directory(path)) {
			files.emplace_back(path);
			continue;
		}
		for (const auto &entry : fs::recursive_directory_iterator(path))
			if (entry.is_regular_file() && is_input(entry.path()))
				files.push_back(entry.path());
	}
	std::sort(files.begin(), files.end());
	return files;
}

std::string read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	if (!in) {
		fprintf(stderr, "can not read %s\n", p.c_str());
		exit(2);
	}
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

expectations file_expectations(const fs::path &p)
{
	expectations ex;
	std::ifstream in(p.string() + ".expect");
	for (std::string line; std::getline(in, line);)
		add_expectation(ex, line);
	return ex;
}

// A seed VERSION_name must parse at its version.
expectations seed_expectations(const fs::path &p)
{
	const std::string name = p.filename().string();
	static const char *const prefixes[BV_MAX] = {"v10_", "v11_", "v12_", "v31_"};
	for (uint32_t v = BV_1_0; v < BV_MAX; v++)
		if (name.rfind(prefixes[v], 0) == 0) {
			expectations ex;
			ex[{true, v}] = {name.find("failure") != std::string::npos ? "error" : "ok", ""};
			return ex;
		}
	fprintf(stderr, "seed %s is not named v10_, v11_, v12_ or v31_...\n", p.c_str());
	exit(2);
}

struct options {
	bool seeds = false, mutants = false, generated = false, optional = false;
	bool every_family = false;
	std::vector<std::string> paths;
};

options parse_options(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		if (a == "--seeds")
			o.seeds = true;
		else if (a == "--mutants")
			o.mutants = true;
		else if (a == "--generated")
			o.generated = true;
		else if (a == "--optional")
			o.optional = true;
		else if (a == "--every-family")
			o.every_family = true;
		else if (a.rfind("--", 0) == 0) {
			fprintf(stderr, "usage: %s [--seeds] [--mutants] [--generated] "
			                "[--optional] [--every-family] PATH...\n", argv[0]);
			exit(2);
		} else
			o.paths.push_back(a);
	}
	return o;
}

} // namespace

namespace {

// Runs every input of the options through the current family; returns the
// number of inputs.
unsigned long run_inputs(const options &opt, const std::vector<fs::path> &files,
                         const std::vector<named_input> &made)
{
	unsigned long inputs = 0;
	for (const fs::path &p : files) {
		const std::string text = read_file(p);
		if (opt.mutants) {
			for (const named_input &m : mutants(p.string(), text)) {
				run_input(m.name, m.text, {});
				inputs++;
			}
			continue;
		}
		expectations ex = opt.seeds ? seed_expectations(p) : file_expectations(p);
		run_input(p.string(), text, ex);
		inputs++;
	}
	for (const named_input &g : made) {
		expectations ex;
		add_expectation(ex, g.expect);
		run_input(g.name, g.text, ex, g.whole_only);
		inputs++;
	}
	return inputs;
}

} // namespace

int main(int argc, char **argv)
{
	const options opt = parse_options(argc, argv);
	install_guards();

	const std::vector<fs::path> files = collect(opt.paths, opt.optional);
	const std::vector<named_input> made =
		opt.generated ? generated_inputs() : std::vector<named_input>();
	unsigned long inputs = 0;
	std::string families;
	for (int f = 0; f <= static_cast<int>(family::release); f++) {
		if (opt.every_family)
			current_family = static_cast<family>(f);
		else if (static_cast<family>(f) != target_family())
			continue;
		inputs += run_inputs(opt, files, made);
		families += std::string(families.empty() ? "" : ",") + family_name(current_family);
	}

	if (inputs == 0 && opt.optional) {
		printf("no inputs: skipped\n");
		return kSkipped;
	}
	const tally &t = outcomes();
	printf("%s: %lu inputs, %lu runs: %lu ok, %lu errors (%lu parse errors), "
	       "%lu fatal\n",
	       families.c_str(), inputs, t.runs, t.ok,
	       t.error + t.parse_error, t.parse_error, t.fatal);
	return 0;
}
