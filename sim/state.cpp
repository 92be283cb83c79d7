/*
 * Keeps reservations in SQLite tables and turns them into inventory records. A caller brackets its
 * work with begin() and commit(): load() gathers the tables into one Snapshot, and the changing
 * methods run their statements inside the same transaction. Statements with values go through
 * query(), which answers false on failure, and the members turn that into a StateError by raise(),
 * which reads the connection's last error. begin() must come before load(), because it settles
 * schema_, which says whether there are tables to read. What is not committed is rolled back by
 * the destructor.
 */
#include "state.h"

#include <map>
#include <sqlite3.h>

namespace sim {

namespace {

// How long SQLite itself keeps retrying a held lock before the statement fails as busy.
constexpr int busy_timeout_ms = 15000;

// Run at the start of every writing transaction, so each statement must do nothing when its table
// exists. The primary key on reserved_node.node_id refuses a second booking of a node;
// reserved_memory has no such key, so a node may have several rows there.
const char schema[] =
	"CREATE TABLE IF NOT EXISTS reservation ("
	" id INTEGER PRIMARY KEY, user_name TEXT NOT NULL, account_name TEXT NOT NULL,"
	" batch_id TEXT NOT NULL, created INTEGER NOT NULL, apid INTEGER NOT NULL,"
	" uid INTEGER NOT NULL, gid INTEGER NOT NULL, width INTEGER NOT NULL,"
	" depth INTEGER NOT NULL, nppn INTEGER NOT NULL, memory INTEGER NOT NULL,"
	" arch TEXT NOT NULL, confirmed INTEGER NOT NULL DEFAULT 0, pagg_id TEXT,"
	" job_name TEXT);"
	"CREATE TABLE IF NOT EXISTS reserved_node ("
	" node_id INTEGER PRIMARY KEY, rsvn_id INTEGER NOT NULL);"
	"CREATE TABLE IF NOT EXISTS reserved_memory ("
	" node_id INTEGER NOT NULL, segment INTEGER NOT NULL, memory INTEGER NOT NULL,"
	" pages INTEGER NOT NULL, rsvn_id INTEGER NOT NULL);"
	"CREATE TABLE IF NOT EXISTS released (id INTEGER PRIMARY KEY);"
	"CREATE TABLE IF NOT EXISTS counter (name TEXT PRIMARY KEY, value INTEGER NOT NULL);";

struct StmtDeleter {
	void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// SQL NULL comes back as a null pointer, which std::string must not be built from; it is read as
// the empty string.
std::string column_text(sqlite3_stmt *s, int i)
{
	const unsigned char *t = sqlite3_column_text(s, i);
	return t ? reinterpret_cast<const char *>(t) : "";
}

void bind(sqlite3_stmt *s, int i, int64_t v) { sqlite3_bind_int64(s, i, v); }

// SQLITE_TRANSIENT makes SQLite take its own copy, so `t` need not outlive the call.
void bind(sqlite3_stmt *s, int i, const std::string &t)
{
	sqlite3_bind_text(s, i, t.c_str(), int(t.size()), SQLITE_TRANSIENT);
}

// Runs `sql` with the values bound in order and hands each row to `row`;
// false when the statement failed.
template <class Row, class... Values>
bool query(sqlite3 *db, const char *sql, Row row, const Values &...values)
{
	sqlite3_stmt *raw = nullptr;
	if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
		return false;
	// Owns the statement from here on, so it is finalized on every way out, also when `row`
	// throws.
	Stmt s(raw);
	// SQLite numbers parameters from 1, and the comma fold runs left to right, so the values meet
	// the question marks in order.
	int i = 1;
	(bind(s.get(), i++, values), ...);
	int rc;
	while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
		row(s.get());
	// The loop also ends on an error; only SQLITE_DONE means that all rows were seen. Rows handed
	// out before a failure are not taken back, so a caller must drop what it gathered.
	return rc == SQLITE_DONE;
}

void no_rows(sqlite3_stmt *) {}

} // namespace

ReservationRec to_record(const StateRsvn &r)
{
	ReservationRec rec;
	rec.id = r.id;
	rec.id_text = std::to_string(r.id);
	rec.user_name = r.user_name;
	rec.account_name = r.account_name;
	rec.batch_id = r.batch_id;
	rec.time_stamp = std::to_string(r.created);
	rec.mode = "EXCLUSIVE";
	rec.gpc = "NONE";
	ApplicationRec app;
	app.tag = start_tag("Application",
			    {{"application_id", std::to_string(r.apid)},
			     {"user_id", std::to_string(r.uid)},
			     {"group_id", std::to_string(r.gid)},
			     {"time_stamp", "0"}},
			    {});
	app.commands.push_back(start_tag("Command",
					 {{"width", std::to_string(r.width)},
					  {"depth", std::to_string(r.depth)},
					  {"nppn", std::to_string(r.nppn)},
					  {"memory", std::to_string(r.memory)},
					  {"architecture", r.arch},
					  {"cmd", "BASIL"}},
					 {}));
	rec.apps.push_back(std::move(app));
	// Each node starts as a range of its own and merging joins neighbours: nodes 4, 5, 6 and 9
	// become 4-6 and 9.
	std::vector<Range> ranges;
	for (uint32_t n : r.nodes)
		ranges.push_back({n, n});
	rec.nodes = merge_ranges(std::move(ranges));
	rec.mem_allocs = r.mems;
	return rec;
}

State::State(const std::string &path) : path_(path)
{
	int rc = sqlite3_open_v2(path.c_str(), &db_,
				 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	if (rc != SQLITE_OK)
		raise("can not open");
	sqlite3_busy_timeout(db_, busy_timeout_ms);
}

State::~State()
{
	rollback();
	sqlite3_close(db_);
}

void State::raise(const char *what)
{
	// SQLite leaves the handle null when it could not allocate one, and then there is no
	// connection to ask for the error.
	int rc = db_ ? sqlite3_errcode(db_) : SQLITE_CANTOPEN;
	std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
	// Tells lock contention, which may pass, from the other faults; it becomes StateError::busy.
	bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
	throw StateError(format("state database '%s': %s: %s", path_.c_str(), what, msg.c_str()),
			 busy);
}

void State::exec(const char *sql)
{
	if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
		raise("statement failed");
}

void State::begin(bool write)
{
	exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
	// Set as soon as BEGIN has succeeded, so that a failure in the schema below still gets rolled
	// back.
	open_ = true;
	if (write) {
		exec(schema);
		schema_ = true;
		return;
	}
	schema_ = false;
	// The schema creates `counter` last and within one transaction, so finding it means that the
	// other tables are there too.
	if (!query(db_, "SELECT count(*) FROM sqlite_master WHERE name='counter'",
		   [&](sqlite3_stmt *s) { schema_ = sqlite3_column_int(s, 0) > 0; }))
		raise("can not read");
}

void State::commit()
{
	// When COMMIT fails, exec() throws before open_ is cleared, and the transaction is left for
	// rollback() or the destructor to end.
	exec("COMMIT");
	open_ = false;
}

void State::rollback() noexcept
{
	// The result is ignored because this also runs from the destructor, where nothing may be
	// thrown.
	if (open_)
		sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
	open_ = false;
}

Snapshot State::load()
{
	Snapshot snap;
	// A database that was never written to reads as no reservations and counters of 0.
	if (!schema_)
		return snap;
	// Reservation id to index in snap.rsvns. Indexes stay right while the vector grows; pointers
	// would not.
	std::map<uint32_t, size_t> where;
	bool ok = query(db_,
			"SELECT id, user_name, account_name, batch_id, created, apid, uid, gid,"
			" width, depth, nppn, memory, arch, confirmed FROM reservation ORDER BY id",
			[&](sqlite3_stmt *s) {
				StateRsvn r;
				r.id = uint32_t(sqlite3_column_int64(s, 0));
				r.user_name = column_text(s, 1);
				r.account_name = column_text(s, 2);
				r.batch_id = column_text(s, 3);
				r.created = sqlite3_column_int64(s, 4);
				// add() stores the apid as int64_t; the cast back restores values above INT64_MAX.
				r.apid = uint64_t(sqlite3_column_int64(s, 5));
				r.uid = uint32_t(sqlite3_column_int64(s, 6));
				r.gid = uint32_t(sqlite3_column_int64(s, 7));
				r.width = sqlite3_column_int64(s, 8);
				r.depth = sqlite3_column_int64(s, 9);
				r.nppn = sqlite3_column_int64(s, 10);
				r.memory = sqlite3_column_int64(s, 11);
				r.arch = column_text(s, 12);
				r.confirmed = sqlite3_column_int(s, 13) != 0;
				where[r.id] = snap.rsvns.size();
				snap.rsvns.push_back(std::move(r));
			});
	// The reservation that a row's column `col` names, or null when there is none; such rows are
	// skipped. The pointer is good only because rsvns no longer grows once the first query is
	// done.
	auto owner = [&](sqlite3_stmt *s, int col) -> StateRsvn * {
		auto it = where.find(uint32_t(sqlite3_column_int64(s, col)));
		return it == where.end() ? nullptr : &snap.rsvns[it->second];
	};
	// Chained on `ok`, so that the first failure stops the later reads and its error is the one
	// raise() reports.
	ok = ok && query(db_, "SELECT node_id, rsvn_id FROM reserved_node ORDER BY node_id",
			 [&](sqlite3_stmt *s) {
				 if (StateRsvn *r = owner(s, 1))
					 r->nodes.push_back(uint32_t(sqlite3_column_int64(s, 0)));
			 });
	ok = ok && query(db_,
			 "SELECT node_id, segment, memory, pages, rsvn_id FROM reserved_memory"
			 " ORDER BY rowid",
			 [&](sqlite3_stmt *s) {
				 if (StateRsvn *r = owner(s, 4))
					 r->mems.push_back({uint32_t(sqlite3_column_int64(s, 0)),
							    uint32_t(sqlite3_column_int64(s, 1)),
							    uint32_t(sqlite3_column_int64(s, 2)),
							    uint64_t(sqlite3_column_int64(s, 3))});
			 });
	ok = ok && query(db_, "SELECT id FROM released", [&](sqlite3_stmt *s) {
		snap.hidden.insert(uint32_t(sqlite3_column_int64(s, 0)));
	});
	// Counters of other names are passed over, and one without a row keeps its 0.
	ok = ok && query(db_, "SELECT name, value FROM counter", [&](sqlite3_stmt *s) {
		std::string name = column_text(s, 0);
		if (name == "reservation")
			snap.last_rsvn = uint32_t(sqlite3_column_int64(s, 1));
		else if (name == "apid")
			snap.last_apid = uint64_t(sqlite3_column_int64(s, 1));
	});
	if (!ok)
		raise("can not read");
	return snap;
}

template <class... Values> void State::write(const char *sql, const Values &...values)
{
	if (!query(db_, sql, no_rows, values...))
		raise("can not write");
}

// Stores the reservation as unconfirmed whatever r.confirmed says, as the column is left to its
// default. A node already held makes its INSERT fail and throws, with the earlier rows still in
// the open transaction, so the caller must roll back and not commit.
void State::add(const StateRsvn &r)
{
	write("INSERT INTO reservation (id, user_name, account_name, batch_id, created, apid,"
	      " uid, gid, width, depth, nppn, memory, arch) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
	      int64_t(r.id), r.user_name, r.account_name, r.batch_id, r.created, int64_t(r.apid),
	      int64_t(r.uid), int64_t(r.gid), r.width, r.depth, r.nppn, r.memory, r.arch);
	for (uint32_t n : r.nodes)
		write("INSERT INTO reserved_node (node_id, rsvn_id) VALUES (?,?)", int64_t(n),
		      int64_t(r.id));
	for (const MemAlloc &m : r.mems)
		write("INSERT INTO reserved_memory (node_id, segment, memory, pages, rsvn_id)"
		      " VALUES (?,?,?,?,?)",
		      int64_t(m.node), int64_t(m.segment), int64_t(m.memory), int64_t(m.pages),
		      int64_t(r.id));
}

// An id without a row changes nothing and raises no error; the same holds for remove().
void State::confirm(uint32_t id, const std::string &pagg, const std::string &job_name)
{
	write("UPDATE reservation SET confirmed = 1, pagg_id = ?, job_name = ? WHERE id = ?", pagg,
	      job_name, int64_t(id));
}

void State::remove(uint32_t id)
{
	for (const char *sql : {"DELETE FROM reserved_node WHERE rsvn_id = ?",
				"DELETE FROM reserved_memory WHERE rsvn_id = ?",
				"DELETE FROM reservation WHERE id = ?"})
		write(sql, int64_t(id));
}

// Hiding an id a second time is no error, thanks to OR IGNORE.
void State::hide(uint32_t id)
{
	write("INSERT OR IGNORE INTO released (id) VALUES (?)", int64_t(id));
}

// The two names must match those that load() looks for.
void State::set_counters(uint32_t last_rsvn, uint64_t last_apid)
{
	const char *sql = "INSERT OR REPLACE INTO counter (name, value) VALUES (?, ?)";
	write(sql, std::string("reservation"), int64_t(last_rsvn));
	write(sql, std::string("apid"), int64_t(last_apid));
}

} // namespace sim
