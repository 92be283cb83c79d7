/*
 * Places a RESERVE request on whole free nodes. place_request first checks all parameters, then
 * serves them in order, each from a list of nodes ranked by soft labels and then by id. Nodes
 * given to one parameter go into a set, so a later parameter can not get them again. The helpers
 * after check_param rely on its checks, as they divide by its numbers and dereference its parsed
 * node lists. A shortage ends the request and drops what earlier parameters had been given.
 */
#include "reserve.h"

#include <algorithm>
#include <set>

namespace sim {

namespace {

// With both factors at most 1000000000, nppn * depth in capacity stays at or below 10^18 and fits
// in 64 bits.
constexpr int64_t max_count = 1000000000;

bool one_of(const std::string &v, std::initializer_list<const char *> names)
{
	for (const char *n : names)
		if (v == n)
			return true;
	return false;
}

// A fault of the request itself; empty when the parameter is sound.
std::string check_param(const ReserveParam &p, size_t i)
{
	if (!one_of(p.arch, {"XT", "X2"}))
		return format("ReserveParam %zu: invalid architecture '%s'", i,
			      printable(p.arch).c_str());
	if (p.width < 1 || p.width > max_count)
		return format("ReserveParam %zu: invalid width %lld", i, (long long)p.width);
	if (p.depth < 1 || p.depth > max_count)
		return format("ReserveParam %zu: invalid depth %lld", i, (long long)p.depth);
	if (p.nppn < 0 || p.nppn > max_count)
		return format("ReserveParam %zu: invalid nppn %lld", i, (long long)p.nppn);
	for (const MemoryParam &mp : p.memory)
		if (!one_of(mp.type, {"OS", "HUGEPAGE", "VIRTUAL"}) || mp.size_mb == 0)
			return format("ReserveParam %zu: invalid memory request %s:%llu", i,
				      printable(mp.type).c_str(), (unsigned long long)mp.size_mb);
	for (const LabelParam &l : p.labels)
		if (!one_of(l.type, {"HARD", "SOFT"}) ||
		    !one_of(l.disposition, {"ATTRACT", "REPEL"}))
			return format("ReserveParam %zu: invalid label '%s' (type '%s', disposition '%s')",
				      i, printable(l.name).c_str(), printable(l.type).c_str(),
				      printable(l.disposition).c_str());
	for (const std::string &n : p.nodes)
		if (!parse_id_list(n))
			return format("ReserveParam %zu: invalid node list '%s'", i,
				      printable(n).c_str());
	return "";
}

// One segment with the label is enough to label the whole node.
bool has_label(const NodeGroup &g, const std::string &name)
{
	for (const SegmentRec &s : g.segments)
		if (std::find(s.label_names.begin(), s.label_names.end(), name) != s.label_names.end())
			return true;
	return false;
}

uint64_t memory_mb(const NodeGroup &g, const std::string &type)
{
	uint64_t kb = 0;
	for (const SegmentRec &s : g.segments)
		for (const MemoryRec &m : s.mems)
			if (m.type == type)
				kb += m.page_size_kb * m.page_count;
	// Divides only the total, so records of 512 KB and 1536 KB count as 2 MB, not 1.
	return kb / 1024;
}

// How many PEs of the parameter one node of the group can host.
uint64_t capacity(const NodeGroup &g, const ReserveParam &p)
{
	if (g.arch != p.arch || g.role != "BATCH" || g.state != "UP")
		return 0;
	// A HARD label must be present for ATTRACT and absent for REPEL; one mismatch rules the group
	// out.
	for (const LabelParam &l : p.labels)
		if (l.type == "HARD" && has_label(g, l.name) != (l.disposition == "ATTRACT"))
			return 0;
	uint64_t depth = uint64_t(p.depth), nppn = uint64_t(p.nppn);
	if (nppn > 0 && nppn * depth > g.processors)
		return 0;
	// With nppn 0 the processors set the limit: 32 at depth 4 give 8 PEs, and memory for only 5
	// lowers that to 5. With nppn 8 the same memory gives 0, as a node that can not hold all nppn
	// PEs is not used.
	uint64_t pes = nppn > 0 ? nppn : g.processors / depth;
	for (const MemoryParam &mp : p.memory) {
		uint64_t fit = memory_mb(g, mp.type) / mp.size_mb;
		if (nppn > 0 && fit < nppn)
			return 0;
		pes = std::min(pes, fit);
	}
	return pes;
}

int soft_score(const NodeGroup &g, const ReserveParam &p)
{
	int score = 0;
	for (const LabelParam &l : p.labels)
		if (l.type == "SOFT" && has_label(g, l.name) == (l.disposition == "ATTRACT"))
			score++;
	return score;
}

struct Candidate {
	uint32_t id;
	const NodeGroup *group;
	uint64_t pes;
	int score;
};

// The nodes that could ever host the parameter, best first.
std::vector<Candidate> candidates(const Machine &m, const ReserveParam &p)
{
	std::vector<Range> wanted;
	for (const std::string &n : p.nodes) {
		auto list = parse_id_list(n);
		wanted.insert(wanted.end(), list->begin(), list->end());
	}
	wanted = merge_ranges(std::move(wanted));
	std::vector<Candidate> out;
	for (const NodeGroup &g : m.groups) {
		uint64_t pes = capacity(g, p);
		if (pes == 0)
			continue;
		int score = soft_score(g, p);
		for (const Range &r : g.ids)
			for (uint64_t id = r.first; id <= r.last; id++)
				if (p.nodes.empty() || contains_id(wanted, uint32_t(id)))
					out.push_back({uint32_t(id), &g, pes, score});
	}
	// Equal scores fall back to the lower id, so the same scene gives the same placement.
	std::sort(out.begin(), out.end(), [](const Candidate &a, const Candidate &b) {
		return a.score != b.score ? a.score > b.score : a.id < b.id;
	});
	return out;
}

// Spreads the memory of `pes` PEs over the node's memory records.
void take_memory(const Candidate &c, const ReserveParam &p, uint64_t pes,
		 std::vector<MemAlloc> &out)
{
	for (const MemoryParam &mp : p.memory) {
		uint64_t need_kb = pes * mp.size_mb * 1024;
		const auto &segs = c.group->segments;
		for (size_t s = 0; s < segs.size() && need_kb > 0; s++)
			for (size_t i = 0; i < segs[s].mems.size() && need_kb > 0; i++) {
				const MemoryRec &rec = segs[s].mems[i];
				if (rec.type != mp.type || rec.page_size_kb == 0)
					continue;
				// Rounds up to whole pages: 3072 KB in 2048 KB pages takes 2 pages, and the min
				// below then stops need_kb at 0 instead of letting it wrap.
				uint64_t pages = std::min(rec.page_count,
							  (need_kb + rec.page_size_kb - 1) / rec.page_size_kb);
				if (pages == 0)
					continue;
				out.push_back({c.id, uint32_t(s), uint32_t(i), pages});
				need_kb -= std::min(need_kb, pages * rec.page_size_kb);
			}
	}
}

Placement shortage(size_t i, uint64_t free_pes, uint64_t total_pes, int64_t width)
{
	Placement pl;
	pl.source = "BACKEND";
	// total_pes also counts nodes in use, so PERMANENT means that waiting would not help, and
	// TRANSIENT that it may.
	if (total_pes < uint64_t(width)) {
		pl.cls = "PERMANENT";
		pl.message = format("insufficient resources: ReserveParam %zu asks for %lld PEs,"
				    " the machine has room for %llu",
				    i, (long long)width, (unsigned long long)total_pes);
	} else {
		pl.cls = "TRANSIENT";
		pl.message = format("insufficient resources: ReserveParam %zu asks for %lld PEs,"
				    " %llu are free",
				    i, (long long)width, (unsigned long long)free_pes);
	}
	return pl;
}

} // namespace

Placement place_request(const Machine &m, const Scene &s, const Request &r)
{
	Placement pl;
	// Every parameter is checked before any is placed, so a bad later one is a SYNTAX failure even
	// when an earlier one would run short.
	for (size_t i = 0; i < r.params.size(); i++) {
		std::string fault = check_param(r.params[i], i + 1);
		if (!fault.empty())
			return {"SYNTAX", "PERMANENT", fault, {}, {}};
	}
	std::set<uint32_t> taken;
	for (size_t i = 0; i < r.params.size(); i++) {
		const ReserveParam &p = r.params[i];
		uint64_t left = uint64_t(p.width), total = 0, free_pes = 0;
		std::vector<Candidate> chosen;
		for (const Candidate &c : candidates(m, p)) {
			total += c.pes;
			if (s.allocs.count(c.id) || taken.count(c.id))
				continue;
			free_pes += c.pes;
			if (left > 0) {
				chosen.push_back(c);
				left -= std::min(left, c.pes);
			}
		}
		if (left > 0)
			return shortage(i + 1, free_pes, total, p.width);
		// Width 10 on nodes of 4 PEs takes three nodes with 4, 4 and 2 PEs, and memory is taken
		// for just those PEs.
		left = uint64_t(p.width);
		for (const Candidate &c : chosen) {
			uint64_t pes = std::min(left, c.pes);
			left -= pes;
			taken.insert(c.id);
			take_memory(c, p, pes, pl.mems);
		}
	}
	// The set iterates in order, which keeps nodes ascending.
	pl.nodes.assign(taken.begin(), taken.end());
	return pl;
}

} // namespace sim
