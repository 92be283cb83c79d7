// basil metrics: the machine in the Prometheus text exposition format
// (0.0.4), on standard output or replacing a file in one step, as a node
// exporter's textfile collector needs.
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/model.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

struct metrics_options {
	std::string output_file;
};

// Opens a family. The format wants all samples of one name together under these two lines, so
// callers write them before opening the next family. The help text is printed as given and must
// hold no line break.
void metric_family(out_buffer &o, const char *name, const char *help, const char *type)
{
	o.printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

namespace {

void family(out_buffer &o, const char *name, const char *help)
{
	metric_family(o, name, help);
}

void gauge(out_buffer &o, const char *name, const char *help, uint64_t value)
{
	family(o, name, help);
	o.printf("%s %llu\n", name, static_cast<unsigned long long>(value));
}

// Names and values share N, so a name table and a counter array of different lengths do not
// compile. Zero counts are written too, so a state that no node is in still has its series.
template <size_t N>
void labelled(out_buffer &o, const char *name, const char *help, const char *label,
              const char *const (&names)[N], const uint64_t (&values)[N])
{
	family(o, name, help);
	for (size_t i = 0; i < N; i++)
		o.printf("%s{%s=\"%s\"} %llu\n", name, label, names[i],
		         static_cast<unsigned long long>(values[i]));
}

// The zero initialisers matter, as add_up() only ever adds to these fields.
struct totals {
	uint64_t by_state[BNS_MAX] = {};
	uint64_t by_role[BNR_MAX] = {};
	uint64_t allocated = 0, free = 0, cores = 0, cores_allocated = 0;
	uint64_t memory_bytes = 0, memory_allocated_bytes = 0;
	uint64_t reservations = 0, applications = 0;
};

// One walk over the records; nothing is kept but the sums.
totals add_up(const basil_inventory *inv)
{
	totals t;
	for (const basil_node *n = inv->f->node_head; n; n = n->next) {
		const node_view v = view_of(n);
		// The counters are indexed as the name tables are, through state_index() and role_index(),
		// so that labelled() can pair them up by position.
		t.by_state[state_index(n->state)]++;
		t.by_role[role_index(n->role)]++;
		t.allocated += v.allocated();
		t.free += v.free_batch();
		t.cores += v.cores;
		t.cores_allocated += v.cores_allocated;
		// Kilobytes to bytes, in 64-bit sums: one node of 33554432 kB already makes 34359738368
		// bytes, more than 32 bits hold.
		t.memory_bytes += v.memory_kb * 1024;
		t.memory_allocated_bytes += v.memory_allocated_kb * 1024;
	}
	for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next) {
		t.reservations++;
		t.applications += static_cast<uint64_t>(rsvn_app_count(r));
	}
	return t;
}

} // namespace

// Needs a fetch that succeeded, as f.inv is followed at once.
void write_metrics_inventory(out_buffer &o, const fetched &f)
{
	const basil_inventory *inv = f.inv;
	const totals t = add_up(inv);
	family(o, "basil_info", "The protocol spoken and the host ALPS names (protocol 3.1).");
	// An info metric: the value is a constant 1 and the labels carry the facts. The quotes round
	// the host name are left to put_label_value(), and field_len() is given the array's size as
	// its bound.
	o.printf("basil_info{protocol=\"%s\",mpp_host=", basil_version_name[f.version]);
	put_label_value(o, inv->mpp_host, field_len(inv->mpp_host, sizeof inv->mpp_host));
	o.put("} 1\n");
	// Without a timestamp the family is left out, rather than giving 1970 as the time.
	if (inv->timestamp) {
		family(o, "basil_inventory_timestamp_seconds",
		       "Time of the inventory, seconds since the epoch.");
		o.printf("basil_inventory_timestamp_seconds %llu\n",
		         static_cast<unsigned long long>(epoch_of(inv->timestamp)));
	}
	gauge(o, "basil_nodes_available",
	      "XT batch nodes that are UP and unallocated, as ALPS counts them.",
	      inv->nodes_avail);
	gauge(o, "basil_nodes_free",
	      "Batch nodes of any architecture that are UP and unallocated (basil free).", t.free);
	gauge(o, "basil_nodes_batch", "Available nodes plus those with an allocation.",
	      inv->nodes_batch);
	gauge(o, "basil_nodes", "Nodes of the inventory.", inv->nodes_total);
	labelled(o, "basil_nodes_by_state", "Nodes by state.", "state", node_state_names,
	         t.by_state);
	labelled(o, "basil_nodes_by_role", "Nodes by role.", "role", node_role_names, t.by_role);
	gauge(o, "basil_nodes_allocated", "Nodes holding an allocation.", t.allocated);
	gauge(o, "basil_cores", "Processors of all nodes.", t.cores);
	gauge(o, "basil_cores_allocated", "Processors held by reservations.", t.cores_allocated);
	gauge(o, "basil_memory_bytes", "Memory of all nodes.", t.memory_bytes);
	gauge(o, "basil_memory_allocated_bytes", "Memory held by reservations.",
	      t.memory_allocated_bytes);
	gauge(o, "basil_reservations", "Reservations.", t.reservations);
	gauge(o, "basil_applications", "Launched applications.", t.applications);
}

void write_metrics_status(out_buffer &o, bool up, double seconds)
{
	gauge(o, "basil_up", "Whether the inventory was fetched (1) or not (0).", up);
	family(o, "basil_exchange_duration_seconds",
	       "Seconds the ENGINE and INVENTORY queries took, or waited before failing.");
	o.printf("basil_exchange_duration_seconds %.6f\n", seconds);
}

namespace {

// The status comes first and in either case, so a failed exchange still yields a document, with
// basil_up 0. The inventory's families are then absent, not zero, and f.inv is not touched.
void write_document(out_buffer &o, const fetched &f, bool up)
{
	write_metrics_status(o, up, f.seconds);
	if (up)
		write_metrics_inventory(o, f);
}

// The file replaced in one step: a temporary file of a short name in the
// target's directory, renamed over the target once written and synced, so
// that a reader sees the old file or the new one, never a part.  The
// temporary file is made before the machine is asked, so that a path that
// can not be written costs no exchange; SIGINT, SIGTERM and SIGHUP remove
// it before they take their course.
class replaced_file {
public:
	// exit_ok, or exit_unreachable after a message.
	int open(const std::string &path);
	// Call once, after open() has returned exit_ok; the result is as for open().
	int commit(const fetched &f, bool up);
	~replaced_file() { discard(); }

private:
	void discard() noexcept;
	void catch_signals();
	void restore_signals() noexcept;
	std::string path_;
	int fd_ = -1;
	// The mode of a new file; open() replaces it with that of an existing target.
	mode_t mode_ = 0644;
	// Filled by catch_signals() and meaningful only while caught_ is set. The handler reaches it
	// through previous_actions, so the object must stay where it is until the signals are
	// restored.
	struct sigaction old_[3];
	bool caught_ = false;
};

// The order is shared with old_ and previous_actions, and the loops count to 3: a signal added
// here needs all of them changed.
constexpr int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP};
// A signal handler is passed no object, so what it needs is global; hence only one replaced_file
// can be open at a time.
char temp_path[PATH_MAX];
volatile sig_atomic_t have_temp = 0;
struct sigaction *previous_actions = nullptr;

// Removes the temporary file, then lets the signal do what it did before.
void remove_temp(int sig)
{
	// Only async-signal-safe calls are made in this handler: unlink, sigaction and raise.
	if (have_temp)
		unlink(temp_path);
	have_temp = 0;
	for (size_t i = 0; i < 3; i++)
		if (cleaned_signals[i] == sig && previous_actions)
			sigaction(sig, &previous_actions[i], nullptr);
	// The signal is blocked while its handler runs, so this one stays pending until the return and
	// then meets the action just put back; by default it ends the process with the status a caller
	// expects.
	raise(sig);
}

void replaced_file::catch_signals()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = remove_temp;
	sigemptyset(&sa.sa_mask);
	// Each handler blocks all three signals, so a second one can not interrupt the removal.
	for (int sig : cleaned_signals)
		sigaddset(&sa.sa_mask, sig);
	previous_actions = old_;
	for (size_t i = 0; i < 3; i++)
		sigaction(cleaned_signals[i], &sa, &old_[i]);
	caught_ = true;
}

void replaced_file::restore_signals() noexcept
{
	// discard() comes here even when open() was never called; without this test, unfilled entries
	// of old_ would be installed.
	if (!caught_)
		return;
	for (size_t i = 0; i < 3; i++)
		sigaction(cleaned_signals[i], &old_[i], nullptr);
	previous_actions = nullptr;
	caught_ = false;
}

std::string directory_of(const std::string &path)
{
	// "/a/b.prom" gives "/a", "/b.prom" gives "/" and "b.prom" gives ".". The temporary file has
	// to share the target's directory, as rename does not cross file systems.
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

int replaced_file::open(const std::string &path)
{
	path_ = path;
	struct stat st;
	// lstat, not stat, so that a symbolic link is refused rather than replaced by a plain file. A
	// target that does not exist yet is no error.
	if (lstat(path.c_str(), &st) == 0) {
		if (!S_ISREG(st.st_mode)) {
			error("'%s' is not a regular file", path.c_str());
			return exit_unreachable;
		}
		mode_ = st.st_mode & 07777;
	}
	const std::string temp = directory_of(path) + "/.basil-XXXXXX";
	// A length equal to the buffer's is refused too, as the terminating zero needs a place.
	if (temp.size() >= sizeof temp_path) {
		error("can not create a file beside '%s': %s", path.c_str(), strerror(ENAMETOOLONG));
		return exit_unreachable;
	}
	memcpy(temp_path, temp.c_str(), temp.size() + 1);
	catch_signals();
	// Writes the chosen name over the X's in temp_path, the very buffer that the handler,
	// discard() and commit() use.
	fd_ = mkostemp(temp_path, O_CLOEXEC);
	if (fd_ < 0) {
		// Reported before the signals are restored, since those calls may change errno.
		error("can not create a file beside '%s': %s", path.c_str(), strerror(errno));
		restore_signals();
		return exit_unreachable;
	}
	have_temp = 1;
	return exit_ok;
}

// Fits any stage: fd_, have_temp and caught_ each guard their own step. After a successful
// commit() all three are clear, so the destructor does nothing.
void replaced_file::discard() noexcept
{
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
	if (have_temp)
		unlink(temp_path);
	have_temp = 0;
	restore_signals();
}

int replaced_file::commit(const fetched &f, bool up)
{
	FILE *fp = fdopen(fd_, "w");
	// mkostemp makes the file readable by its owner alone, so the mode is set before the rename
	// shows it to other readers.
	bool ok = fp != nullptr && fchmod(fd_, mode_) == 0;
	if (fp) {
		out_buffer out(fp);
		write_document(out, f, up);
		// Each call stands left of &&, so it runs even after an earlier failure and the stream is
		// closed in any case. The flush must precede fsync, which reaches only data already handed
		// to the kernel.
		ok = out.flush() && ok;
		ok = fsync(fd_) == 0 && ok;
		ok = fclose(fp) == 0 && ok;
		// fclose closed the descriptor as well; discard() must not close that number again.
		fd_ = -1;
	}
	// The rename is tried only if every step before it succeeded; otherwise the old file stays as
	// it was.
	if (!ok || rename(temp_path, path_.c_str()) < 0) {
		error("can not write '%s': %s", path_.c_str(), strerror(errno));
		discard();
		return exit_unreachable;
	}
	have_temp = 0;
	restore_signals();
	// The rename itself reaches the disk with the directory.
	const int dir = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// The result is ignored: the new file is already in place under its name.
	if (dir >= 0) {
		fsync(dir);
		close(dir);
	}
	return exit_ok;
}

} // namespace

static int cmd_metrics(const common_options &o, const metrics_options &m)
{
	replaced_file file;
	if (!m.output_file.empty() && file.open(m.output_file) != exit_ok)
		return exit_unreachable;
	fetched f;
	const int rc = fetch_inventory(o, &f);
	// A failed fetch does not end the command, since the document then reports it; its status
	// still goes before that of the writing.
	const bool up = rc == exit_ok;
	if (!m.output_file.empty()) {
		const int wrc = file.commit(f, up);
		return rc ? rc : wrc;
	}
	out_buffer out(stdout);
	write_document(out, f, up);
	const int wrc = finish_output(out);
	return rc ? rc : wrc;
}

namespace {

class metrics_command final : public command {
	metrics_options m_;
	std::string old_output_; // --output FILE, as this subcommand once named it

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--file", m_.output_file,
		               "replace FILE in one step instead of writing standard output");
		// -o/--output is the output form everywhere; the file's old name is
		// kept for one release, out of the help.
		sub.add_option("--output", old_output_)->group("");
	}
	void finish(const CLI::App &sub, const common_options &o) override
	{
		// The hidden option receives whatever follows --output here. "json" and "csv" are refused,
		// "table" is accepted and changes nothing, and any other word is taken as a file name,
		// with a warning.
		const bool form = old_output_ == "table" || old_output_ == "json" ||
		                  old_output_ == "csv";
		if (o.output != format::table || (form && old_output_ != "table"))
			throw usage_error{"metrics has one output form; -o does not apply"};
		if (old_output_.empty() || form)
			return;
		if (sub.count("--file"))
			throw usage_error{"--output FILE is the old name of --file; give one"};
		error("metrics --output FILE is deprecated; use --file FILE");
		m_.output_file = old_output_;
	}
	int run(const common_options &o) override { return cmd_metrics(o, m_); }
};

} // namespace

const command_entry metrics_entry{"metrics", "the Prometheus text format",
                                  make_command<metrics_command>};

} // namespace cli
