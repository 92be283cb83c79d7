#include "generate.h"

#include "machine.h"
#include "text.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <vector>

namespace sim {

namespace {

using json = nlohmann::ordered_json;

// A fixed-seed generator, so that a size gives the same machine every time.
struct Lcg {
	uint64_t s = 0x2545F4914F6CDD1DULL;
	uint32_t next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return uint32_t(s >> 33);
	}
	uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

constexpr uint64_t pages_per_segment = 4194304; // 16 GiB of 4 KiB pages
constexpr int procs_per_segment = 16;

json segments(bool gpu)
{
	json labels = json::array({{{"name", "compute"}, {"type", "SOFT"}}});
	if (gpu)
		labels.push_back({{"name", "gpu"}, {"type", "HARD"}});
	json out = json::array();
	for (int s = 0; s < 2; s++) {
		std::string ords = std::to_string(s * procs_per_segment) + "-" +
				   std::to_string((s + 1) * procs_per_segment - 1);
		json seg = {{"processors", json::array({{{"ordinal", ords}, {"clock_mhz", 2300}}})},
			    {"memory", json::array({{{"page_count", pages_per_segment}}})}};
		if (s == 0)
			seg["labels"] = labels;
		out.push_back(seg);
	}
	return out;
}

struct NodeKind {
	std::string role, state;
	bool gpu;
	bool operator==(const NodeKind &o) const
	{
		return role == o.role && state == o.state && gpu == o.gpu;
	}
};

// Where the service nodes are.  Without physical names, the first n/64
// ids; with them, the first slot of every third cabinet, whose blade
// carries two nodes (n0 and n1): a gap in the naming where n2 and n3 would
// be.
struct Layout {
	uint32_t service = 0; // the ids below are service nodes
	bool physical = false;
	bool service_slot(uint32_t id) const
	{
		return physical && id / cname_per_cabinet % 3 == 0 && id % cname_per_cabinet < 4;
	}
	bool absent(uint32_t id) const { return service_slot(id) && id % 4 >= 2; }
	bool is_service(uint32_t id) const { return physical ? service_slot(id) : id < service; }
};

NodeKind kind_of(uint32_t id, const Layout &layout, Lcg &rng)
{
	NodeKind k{"BATCH", "UP", (id / 1024) % 4 == 3};
	if (layout.is_service(id))
		k.role = "INTERACTIVE";
	uint32_t r = rng.below(1000);
	if (r < 10)
		k.state = "DOWN";
	else if (r < 12)
		k.state = "ADMIN";
	else if (r < 13)
		k.state = "SUSPECT";
	else if (r < 14)
		k.state = "UNAVAILABLE";
	return k;
}

json node_entry(uint32_t first, uint32_t last, const NodeKind &k)
{
	json e = {{"id", first == last ? std::to_string(first)
				       : std::to_string(first) + "-" + std::to_string(last)}};
	if (k.role != "BATCH")
		e["role"] = k.role;
	if (k.state != "UP")
		e["state"] = k.state;
	if (k.gpu)
		e["segments"] = segments(true);
	return e;
}

// Node entries, one per run of alike nodes with consecutive ids, for n
// nodes (their ids skip the layout's gaps); the free batch nodes are
// returned in `batch`.
json node_entries(uint32_t n, const Layout &layout, Lcg &rng, std::vector<uint32_t> &batch)
{
	json out = json::array();
	uint32_t first = 0, last = 0;
	NodeKind run = kind_of(0, layout, rng);
	for (uint32_t id = 0, made = 0; made < n; id++) {
		if (layout.absent(id))
			continue;
		NodeKind k = made == 0 ? run : kind_of(id, layout, rng);
		if (made > 0 && (!(k == run) || id != last + 1)) {
			out.push_back(node_entry(first, last, run));
			first = id;
			run = k;
		}
		last = id;
		made++;
		if (k.role == "BATCH" && k.state == "UP")
			batch.push_back(id);
	}
	out.push_back(node_entry(first, last, run));
	return out;
}

// Cabinets per row for about twice as many columns as rows, as machine
// rooms are laid out.
unsigned cabinet_columns(uint32_t nodes)
{
	const double cabinets = std::ceil(double(nodes) / cname_per_cabinet);
	return std::max(1u, unsigned(std::lround(std::sqrt(2 * cabinets))));
}

std::string id_list(const std::vector<uint32_t> &ids)
{
	std::string s;
	for (size_t i = 0; i < ids.size();) {
		size_t j = i;
		while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1)
			j++;
		if (!s.empty())
			s += ',';
		s += std::to_string(ids[i]);
		if (j > i)
			s += "-" + std::to_string(ids[j]);
		i = j + 1;
	}
	return s;
}

json command(uint64_t width, const char *cmd)
{
	return {{"width", width}, {"depth", 1}, {"nppn", 2 * procs_per_segment},
		{"memory", 1024}, {"cmd", cmd}};
}

json reservation(uint32_t i, const std::vector<uint32_t> &nodes, Lcg &rng)
{
	static const char *const programs[] = {"a.out", "namd2", "wrf.exe", "vasp_std",
					       "lmp_xe6", "cp2k.popt", "milc_su3", "gromacs"};
	uint32_t user = rng.below(60);
	uint64_t width = uint64_t(nodes.size()) * 2 * procs_per_segment;
	uint64_t apid = 3000000 + uint64_t(i) * 2;
	char name[16];
	snprintf(name, sizeof name, "user%03u", user);
	json placeholder = {{"apid", apid}, {"user_id", 20000 + user}, {"group_id", 5000},
			    {"time", 0}, {"commands", json::array({command(width, "BASIL")})}};
	json launched = {{"apid", apid + 1}, {"user_id", 20000 + user}, {"group_id", 5000},
			 {"time", "now-" + std::to_string(60 + rng.below(40000))},
			 {"commands", json::array({command(width, programs[rng.below(8)])})}};
	return {{"id", 10000 + i},
		{"user_name", name},
		{"account_name", "prj" + std::to_string(user % 12)},
		{"batch_id", std::to_string(800000 + i) + ".sdb"},
		{"time", "now-" + std::to_string(120 + rng.below(80000))},
		{"nodes", id_list(nodes)},
		{"page_count", 786432},
		{"applications", json::array({placeholder, launched})}};
}

// About a third of the batch nodes, in runs of 1 to 61 nodes with gaps
// between them.
json reservations(uint32_t n, const std::vector<uint32_t> &batch, Lcg &rng)
{
	json out = json::array();
	uint32_t count = std::max<uint32_t>(1, n / 90);
	size_t at = 0;
	for (uint32_t i = 0; i < count; i++) {
		at += rng.below(100);
		size_t size = 1 + rng.below(61);
		if (at >= batch.size())
			break;
		size = std::min(size, batch.size() - at);
		std::vector<uint32_t> nodes(batch.begin() + long(at), batch.begin() + long(at + size));
		at += size;
		out.push_back(reservation(i, nodes, rng));
	}
	return out;
}

} // namespace

std::string generate_machine(uint32_t n, const std::string &engine, bool physical)
{
	Lcg rng;
	std::vector<uint32_t> batch;
	Layout layout{std::max<uint32_t>(1, n / 64), physical};
	json nodes = node_entries(n, layout, rng, batch);
	json defaults = {{"segments", segments(false)}};
	if (physical)
		defaults["name"] = "{cname:" + std::to_string(cabinet_columns(n)) + "}";
	json doc = {{"engine", engine},
		    {"mpp_host", "synth" + std::to_string(n)},
		    {"timestamp", "now"},
		    {"node_defaults", defaults},
		    {"nodes", nodes},
		    {"reservations", reservations(n, batch, rng)}};
	return doc.dump(1) + "\n";
}

} // namespace sim
