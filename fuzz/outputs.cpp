// The program-outputs fuzz target: one response document through every
// basil subcommand and output form, in process.  An INVENTORY document is
// read with --from; the ENGINE, RESERVE, CONFIRM and RELEASE subcommands get
// it as their client's answer (basil_request is wrapped at link time to
// parse it from memory, at each protocol).  Whenever a subcommand ends with
// status 0 (the document parsed):
//   - its JSON parses as JSON and satisfies its schema (basil/schemas/);
//   - every CSV row has as many fields as the header;
//   - table, CSV and metrics output is well-formed UTF-8 with no control
//     character (but the line feed), C1 control, bidirectional override
//     or isolate.
// diff's status 1 (changes found) is such an end too, its 2 the failure.
// Any other status is a fault.  A fault prints the command line
// and the output and aborts, which the fuzzer records as a crash.
// Standard error is discarded while a subcommand runs; set
// BASIL_FUZZ_STDERR=1 to see its messages (and a sanitizer's report).
#include "basil.h"
#include "basil/commands.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// The document of the current input, which the wrapped exchange answers.
const uint8_t *doc_data;
size_t doc_size;

[[noreturn]] void fault(const std::vector<std::string> &args, const std::string &what,
                        const std::string &output)
{
	fprintf(stderr, "outputs: basil");
	for (const std::string &a : args)
		fprintf(stderr, " %s", a.c_str());
	fprintf(stderr, ": %s\n--- output (%zu bytes) ---\n%s\n---\n", what.c_str(), output.size(),
	        output.c_str());
	abort();
}

// A memory file holding data, read from its start.
int memory_file(const uint8_t *data, size_t size)
{
	const int fd = memfd_create("basil-outputs", MFD_CLOEXEC);
	if (fd < 0)
		abort();
	for (size_t done = 0; done < size;) {
		const ssize_t n = write(fd, data + done, size - done);
		if (n <= 0)
			abort();
		done += size_t(n);
	}
	lseek(fd, 0, SEEK_SET);
	return fd;
}

// --- the schemas -------------------------------------------------------------

// The patterns the schemas use, checked by hand: std::regex recurses per
// repetition and would overflow the stack on a long node list.
bool digits(const std::string &s, size_t *i)
{
	const size_t from = *i;
	while (*i < s.size() && isdigit(static_cast<unsigned char>(s[*i])))
		++*i;
	return *i > from;
}

bool range_list(const std::string &s)
{
	size_t i = 0;
	if (s.empty())
		return true;
	for (;;) {
		if (!digits(s, &i))
			return false;
		if (i < s.size() && s[i] == '-' && (++i, !digits(s, &i)))
			return false;
		if (i == s.size())
			return true;
		if (s[i++] != ',')
			return false;
	}
}

bool nid_list(const std::string &s)
{
	size_t i = 3;
	if (s.empty())
		return true;
	if (s.compare(0, 3, "nid") != 0)
		return false;
	digits(s, &i);
	return i == s.size() || (s[i] == '[' && s.back() == ']');
}

bool iso_time(const std::string &s)
{
	static const char form[] = "dddd-dd-ddTdd:dd:ddZ";
	if (s.size() != sizeof form - 1)
		return false;
	for (size_t i = 0; i < s.size(); i++)
		if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i])
			return false;
	return true;
}

// Every character among those of a class.
bool all_of(const std::string &s, const char *allowed)
{
	return s.find_first_not_of(allowed) == std::string::npos;
}

bool matches(const std::string &pattern, const std::string &s)
{
	if (pattern == "^[-:A-Za-z&@=#!~?%^. ]*$")
		return all_of(s, "-:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz&@=#!~?%^. ");
	if (pattern == "^([0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*)?$")
		return range_list(s);
	if (pattern == "^(nid[0-9]*(\\[.*\\])?)?$")
		return nid_list(s);
	if (pattern == "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")
		return iso_time(s);
	fprintf(stderr, "outputs: a schema pattern this target can not check: %s\n", pattern.c_str());
	abort();
}

bool of_type(const std::string &type, const json &v)
{
	if (type == "object")
		return v.is_object();
	if (type == "array")
		return v.is_array();
	if (type == "string")
		return v.is_string();
	if (type == "integer")
		return v.is_number_integer();
	if (type == "number")
		return v.is_number();
	if (type == "boolean")
		return v.is_boolean();
	return type == "null" && v.is_null();
}

bool valid(const json &schema, const json &v, const std::string &at, std::string *why);

bool valid_type(const json &schema, const json &v)
{
	if (!schema.contains("type"))
		return true;
	const json &t = schema["type"];
	if (t.is_string())
		return of_type(t.get<std::string>(), v);
	for (const json &one : t)
		if (of_type(one.get<std::string>(), v))
			return true;
	return false;
}

bool valid_bounds(const json &schema, const json &v)
{
	if (!v.is_number())
		return true;
	const double x = v.get<double>();
	return !(schema.contains("minimum") && x < schema["minimum"].get<double>()) &&
	       !(schema.contains("maximum") && x > schema["maximum"].get<double>());
}

bool valid_enum(const json &schema, const json &v)
{
	if (!schema.contains("enum"))
		return true;
	for (const json &e : schema["enum"])
		if (e == v)
			return true;
	return false;
}

bool valid_object(const json &schema, const json &v, const std::string &at, std::string *why)
{
	if (!v.is_object())
		return true;
	for (const json &name : schema.value("required", json::array()))
		if (!v.contains(name.get<std::string>()))
			return *why = at + ": no field " + name.get<std::string>(), false;
	const json props = schema.value("properties", json::object());
	for (const auto &[key, value] : v.items()) {
		if (props.contains(key)) {
			if (!valid(props[key], value, at + "/" + key, why))
				return false;
		} else if (schema.value("additionalProperties", json(true)) == json(false)) {
			return *why = at + ": field " + key + " is not in the schema", false;
		}
	}
	return true;
}

bool valid_array(const json &schema, const json &v, const std::string &at, std::string *why)
{
	if (!v.is_array() || !schema.contains("items"))
		return true;
	for (size_t i = 0; i < v.size(); i++)
		if (!valid(schema["items"], v[i], at + "/" + std::to_string(i), why))
			return false;
	return true;
}

// The keywords the schemas use: type, enum, minimum, maximum, pattern,
// anyOf, required, properties, additionalProperties and items ($ref is
// inlined when a schema is loaded).
bool valid(const json &schema, const json &v, const std::string &at, std::string *why)
{
	if (schema.contains("anyOf")) {
		bool any = false;
		std::string ignored;
		for (const json &alt : schema["anyOf"])
			any = any || valid(alt, v, at, &ignored);
		if (!any)
			return *why = at + ": matches no alternative: " + v.dump(), false;
	}
	if (!valid_type(schema, v) || !valid_enum(schema, v) || !valid_bounds(schema, v))
		return *why = at + ": " + v.dump() + " is not of its type, values or bounds", false;
	if (v.is_string() && schema.contains("pattern") &&
	    !matches(schema["pattern"].get<std::string>(), v.get<std::string>()))
		return *why = at + ": " + v.dump() + " does not match its pattern", false;
	return valid_object(schema, v, at, why) && valid_array(schema, v, at, why);
}

// The schema with every "$ref": "#/..." replaced by what it points at.
void inline_refs(json &node, const json &root)
{
	if (node.is_object() && node.contains("$ref")) {
		const std::string ref = node["$ref"].get<std::string>();
		if (ref.compare(0, 2, "#/") != 0)
			abort();
		node = root.at(json::json_pointer(ref.substr(1)));
		return inline_refs(node, root);
	}
	if (node.is_object() || node.is_array())
		for (json &child : node)
			inline_refs(child, root);
}

const json &schema(const std::string &name)
{
	static std::map<std::string, json> loaded;
	auto it = loaded.find(name);
	if (it == loaded.end()) {
		std::ifstream in(std::string(BASIL_SCHEMA_DIR) + "/" + name + ".schema.json");
		const json root = json::parse(in);
		json whole = root;
		inline_refs(whole, root);
		it = loaded.emplace(name, whole).first;
	}
	return it->second;
}

// --- the text checks -----------------------------------------------------------

// The code point of the well-formed UTF-8 sequence at s[i] and its length
// in *n; -1 for a byte that does not start one.
long decode(const std::string &s, size_t i, size_t *n)
{
	const unsigned char c = static_cast<unsigned char>(s[i]);
	*n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
	if (*n == 0 || i + *n > s.size())
		return -1;
	long cp = *n == 1 ? c : c & (0x7f >> *n);
	for (size_t k = 1; k < *n; k++) {
		const unsigned char d = static_cast<unsigned char>(s[i + k]);
		if ((d & 0xc0) != 0x80)
			return -1;
		cp = cp << 6 | (d & 0x3f);
	}
	static const long least[] = {0, 0, 0x80, 0x800, 0x10000};
	const bool bad = cp < least[*n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff);
	return bad ? -1 : cp;
}

// "" when the text is well-formed UTF-8 holding no control character but
// the line feed, no C1 control and no bidirectional override or isolate;
// else what is wrong.
std::string unsafe_text(const std::string &s)
{
	for (size_t i = 0, n; i < s.size(); i += n) {
		const long cp = decode(s, i, &n);
		char what[64];
		if (cp < 0)
			snprintf(what, sizeof what, "a byte that is not UTF-8 at %zu", i);
		else if ((cp < 0x20 && cp != '\n') || (cp >= 0x7f && cp <= 0x9f) ||
		         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069))
			snprintf(what, sizeof what, "the raw character U+%04lX at %zu", cp, i);
		else
			continue;
		return what;
	}
	return "";
}

// The rows of a CSV text (RFC 4180: quoted fields may hold commas, quotes
// doubled and line breaks), as their field counts; empty on a broken quote.
std::vector<size_t> csv_rows(const std::string &s, bool *broken)
{
	std::vector<size_t> rows;
	size_t fields = 1;
	bool quoted = false;
	*broken = false;
	for (size_t i = 0; i < s.size(); i++) {
		const char c = s[i];
		if (quoted) {
			if (c == '"' && i + 1 < s.size() && s[i + 1] == '"')
				i++;
			else if (c == '"')
				quoted = false;
		} else if (c == '"') {
			quoted = true;
		} else if (c == ',') {
			fields++;
		} else if (c == '\n') {
			rows.push_back(fields);
			fields = 1;
		}
	}
	*broken = quoted || (!s.empty() && s.back() != '\n');
	return rows;
}

void check_csv(const std::vector<std::string> &args, const std::string &out)
{
	bool broken;
	const std::vector<size_t> rows = csv_rows(out, &broken);
	if (broken)
		fault(args, "a CSV text with an open quote or no final line feed", out);
	for (size_t r = 1; r < rows.size(); r++)
		if (rows[r] != rows[0])
			fault(args, "CSV row " + std::to_string(r) + " has " + std::to_string(rows[r]) +
			                    " fields, the header " + std::to_string(rows[0]),
			      out);
}

void check_json(const std::vector<std::string> &args, const std::string &name,
                const std::string &out)
{
	json doc;
	try {
		doc = json::parse(out);
	} catch (const json::exception &e) {
		fault(args, std::string("not JSON: ") + e.what(), out);
	}
	std::string why;
	if (!valid(schema(name), doc, "", &why))
		fault(args, "against " + name + ".schema.json: " + why, out);
}

// --- running the program ---------------------------------------------------------

// One subcommand line: its words after "basil", the form and the schema
// of its JSON.
struct line {
	std::vector<std::string> args;
	std::string form; // "table", "json", "csv" or "metrics"
	std::string schema;
	bool differences = false; // diff's statuses: 0 same, 1 changes, 2 trouble
};

// Runs basil with args, standard output caught; its exit status.
int run_basil(const std::vector<std::string> &args, std::string *out)
{
	static const int caught = memfd_create("basil-stdout", MFD_CLOEXEC);
	static const bool show_stderr = getenv("BASIL_FUZZ_STDERR") != nullptr;
	std::vector<std::string> words{"basil"};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(&w[0]);
	argv.push_back(nullptr);
	fflush(stdout);
	fflush(stderr);
	const int saved_out = dup(1), saved_err = dup(2);
	ftruncate(caught, 0);
	lseek(caught, 0, SEEK_SET);
	dup2(caught, 1);
	if (!show_stderr) {
		const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		dup2(null, 2);
		close(null);
	}
	int rc;
	try {
		rc = cli::run_program(int(words.size()), argv.data());
	} catch (const std::bad_alloc &) {
		rc = 1;
	}
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	const off_t size = lseek(caught, 0, SEEK_END);
	out->assign(size_t(size), '\0');
	if (size > 0 && pread(caught, &(*out)[0], size_t(size), 0) != size)
		abort();
	return rc;
}

void check(const line &l)
{
	std::string out;
	const int rc = run_basil(l.args, &out);
	const int failed = l.differences ? 2 : 1;
	if (rc < 0 || rc > failed)
		fault(l.args, "exit status " + std::to_string(rc), out);
	if (rc == failed)
		return;
	if (l.form == "json")
		return check_json(l.args, l.schema, out);
	const std::string unsafe = unsafe_text(out);
	if (!unsafe.empty())
		fault(l.args, unsafe, out);
	if (l.form == "csv")
		check_csv(l.args, out);
}

void add_forms(std::vector<line> *lines, std::vector<std::string> args, const std::string &schema)
{
	for (const char *form : {"table", "json", "csv"}) {
		std::vector<std::string> a{"-o", form};
		a.insert(a.end(), args.begin(), args.end());
		lines->push_back({a, form, schema});
	}
}

// Every subcommand and form that reads an INVENTORY, from the file from;
// diff compares it with a fixed one.
std::vector<line> inventory_lines(const std::string &from)
{
	std::vector<line> lines;
	const std::vector<std::string> f{"--from", from};
	auto with = [&f](std::vector<std::string> a) {
		a.insert(a.begin(), f.begin(), f.end());
		return a;
	};
	add_forms(&lines, with({"summary"}), "summary");
	add_forms(&lines, with({"nodes"}), "nodes");
	add_forms(&lines, with({"nodes", "--nid"}), "nodes");
	add_forms(&lines, with({"nodes", "-l"}), "nodes-long");
	add_forms(&lines, with({"reservations"}), "reservations");
	add_forms(&lines, with({"reservations", "--nid"}), "reservations");
	add_forms(&lines, with({"free"}), "free");
	lines.push_back({with({"free", "--nid"}), "table", ""});
	lines.push_back({with({"free", "--count"}), "table", ""});
	lines.push_back({with({"metrics"}), "metrics", ""});
	lines.push_back({with({"map"}), "table", ""});
	lines.push_back({{"-o", "json", "--from", from, "map"}, "json", "map"});
	// diff of the document against a fixed inventory, either way round.
	for (const std::vector<std::string> &files :
	     {std::vector<std::string>{from, BASIL_DIFF_FIXTURE}, {BASIL_DIFF_FIXTURE, from}}) {
		const size_t first = lines.size();
		add_forms(&lines, {"diff", files[0], files[1]}, "diff");
		for (size_t i = first; i < lines.size(); i++)
			lines[i].differences = true;
	}
	return lines;
}

// The subcommands whose client answers with the document: version, and
// reserve, confirm and release at each protocol.  Keyed by the method
// that the lines' responses name.
std::map<std::string, std::vector<line>> exchange_lines()
{
	std::map<std::string, std::vector<line>> lines;
	const std::vector<std::string> client{"--client", "/bin/sh"};
	auto with = [&client](std::vector<std::string> a) {
		a.insert(a.begin(), client.begin(), client.end());
		return a;
	};
	add_forms(&lines["QUERY"], with({"version"}), "version");
	for (const char *v : {"1.0", "1.1", "1.2", "3.1"}) {
		add_forms(&lines["RESERVE"], with({"--protocol", v, "reserve", "--width", "4"}),
		          "reservation-result");
		add_forms(&lines["CONFIRM"],
		          with({"--protocol", v, "confirm", "--id", "7", "--pagg", "9"}),
		          "reservation-result");
		add_forms(&lines["RELEASE"], with({"--protocol", v, "release", "--id", "7"}),
		          "reservation-result");
	}
	return lines;
}

// The method the document's ResponseData names, "" when none can be read.
// A subcommand whose response names another method fails at once in the
// parser, so only the lines that can succeed are run, and all of them when
// the name is mangled.
std::string named_method(const uint8_t *data, size_t size)
{
	const std::string doc(reinterpret_cast<const char *>(data), size);
	const size_t at = doc.find("method=\"");
	if (at == std::string::npos)
		return "";
	const size_t end = doc.find('"', at + 8);
	return end == std::string::npos ? "" : doc.substr(at + 8, end - at - 8);
}

} // namespace

// The client's exchange, answered from the document: the request is not
// written, the response parsed from memory.
extern "C" int __wrap_basil_request(struct basil_exchange *bp)
{
	return parse_basil(bp, memory_file(doc_data, doc_size));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::map<std::string, std::vector<line>> exchanges = exchange_lines();
	doc_data = data;
	doc_size = size;
	const std::string method = named_method(data, size);
	if (method.empty() || method == "QUERY") {
		const int fd = memory_file(data, size);
		for (const line &l : inventory_lines("/proc/self/fd/" + std::to_string(fd)))
			check(l);
		close(fd);
	}
	for (const auto &[name, lines] : exchanges)
		if (method.empty() || method == name)
			for (const line &l : lines)
				check(l);
	return 0;
}
