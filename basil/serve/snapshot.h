// The service's view of the machine: the last good inventory with every
// document rendered from it once, and what the fetches since start did.
// Requests read a snapshot through a shared pointer; a new fetch replaces
// the pointer, and the old snapshot goes with its last reader.
#ifndef BASIL_SERVE_SNAPSHOT_H
#define BASIL_SERVE_SNAPSHOT_H

#include "basil/documents.h"
#include "basil/map_layout.h"
#include "basil/model.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace serve {

struct snapshot {
	cli::fetched f;       // the inventory, owned
	cli::machine_view mv; // with the reservations' node lists
	size_t node_count = 0;
	time_t taken = 0;     // wall clock when the fetch ended
	double taken_mono = 0; // the same on the monotonic clock
	// The documents of the subcommands' -o json, unfiltered.
	std::string summary_json, nodes_json, reservations_json, free_json, map_json;
	cli::map_layout map;  // nothing highlighted, rows of map_row_width
	uint32_t map_row_width = 0;
	std::string metrics; // the inventory's families
	std::string page;    // the status page's body after its banner
};

// The row width of the map's part without physical names: that of
// `basil map` writing to a file, whatever terminal the service runs on.
uint32_t service_row_width(const basil_inventory *inv) noexcept;

// The map's JSON document of s's inventory with sel highlighted.
std::string map_document(const snapshot &s, const cli::map_selection &sel);

// Renders every document of a fetched inventory into a new snapshot (which
// takes the inventory over).  nullptr when memory ran out.
std::shared_ptr<const snapshot> make_snapshot(cli::fetched *f, time_t taken,
                                              double taken_mono);

// What the last fetches did, read as one consistent copy.
struct fetch_record {
	std::shared_ptr<const snapshot> snap; // the last good one, or nullptr
	bool last_ok = false;
	bool fetching = false;
	double last_seconds = 0;   // the last fetch's duration
	double last_end_mono = 0;  // when it ended, 0 before the first
	time_t last_end = 0;
	std::string last_error;    // the last failure's text ("" after a success)
	uint64_t fetches = 0, failures = 0;
};

class service_state {
public:
	fetch_record current() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return record_;
	}
	// A snapshot saved by an earlier run, served until a fetch succeeds;
	// note says so.
	void restore(std::shared_ptr<const snapshot> snap, const std::string &note)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		record_.snap = std::move(snap);
		record_.last_error = note;
	}
	void begin_fetch()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		record_.fetching = true;
	}
	// A fetch ended: snap is its snapshot, or nullptr with the failure's
	// text.  Gives the snapshot replaced, for retire().
	std::shared_ptr<const snapshot> end_fetch(std::shared_ptr<const snapshot> snap,
	                                          double seconds, double end_mono, time_t end,
	                                          const std::string &error);

private:
	mutable std::mutex mutex_;
	fetch_record record_;
};

// Snapshots replaced but still read by requests under way.  Releasing a
// large inventory takes a while; the fetch thread does it once the last
// reader is done, so that no request thread ever pays for it.
class retired_snapshots {
public:
	void add(std::shared_ptr<const snapshot> s)
	{
		if (s)
			kept_.push_back(std::move(s));
	}
	// Releases those no request reads any more; the number left.
	size_t release_unread();

private:
	std::vector<std::shared_ptr<const snapshot>> kept_;
};

// Serialises what may call the user and group databases, which are not
// safe to call from several threads at once (the reservations' documents
// name each application's user and group).
std::mutex &database_mutex();

} // namespace serve

#endif
