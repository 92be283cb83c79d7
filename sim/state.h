// Reservations kept across runs in a SQLite database (BASIL_SIM_STATE).
// Every request is one transaction; writers take the lock at BEGIN
// IMMEDIATE, so that concurrent clients never book a node twice.
#ifndef BASIL_SIM_STATE_H
#define BASIL_SIM_STATE_H

#include "machine.h"
#include "text.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace sim {

// A state fault; `busy` when the lock could not be had in time.
class StateError : public Error {
public:
	StateError(const std::string &what, bool busy) : Error(what), busy(busy) {}
	bool busy;
};

struct StateRsvn {
	uint32_t id = 0;
	std::string user_name, account_name, batch_id, arch;
	int64_t created = 0;
	uint64_t apid = 0;
	uint32_t uid = 0, gid = 0;
	int64_t width = 0, depth = 0, nppn = 0, memory = 0;
	bool confirmed = false;
	std::vector<uint32_t> nodes;
	std::vector<MemAlloc> mems;
};

struct Snapshot {
	std::vector<StateRsvn> rsvns;
	std::set<uint32_t> hidden; // released reservations of the description
	uint32_t last_rsvn = 0;
	uint64_t last_apid = 0;
};

// The inventory records of a state reservation: its placeholder
// application and its allocations.
ReservationRec to_record(const StateRsvn &r);

class State {
public:
	explicit State(const std::string &path);
	~State();
	State(const State &) = delete;
	State &operator=(const State &) = delete;

	// A reading transaction leaves a missing schema alone; a writing one
	// creates it and holds the write lock until commit or rollback.
	void begin(bool write);
	void commit();
	void rollback() noexcept;

	Snapshot load();
	void add(const StateRsvn &r);
	void confirm(uint32_t id, const std::string &pagg, const std::string &job_name);
	void remove(uint32_t id);
	void hide(uint32_t id);
	void set_counters(uint32_t last_rsvn, uint64_t last_apid);

private:
	void exec(const char *sql);
	// Runs a statement that returns no rows, with the values bound.
	template <class... Values> void write(const char *sql, const Values &...values);
	[[noreturn]] void raise(const char *what);

	std::string path_;
	sqlite3 *db_ = nullptr;
	bool open_ = false;
	bool schema_ = false;
};

} // namespace sim

#endif
