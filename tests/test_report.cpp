// The status report printed from hand-built inventories, and its time and
// name texts.  Runs with TZ=UTC.
#include "basil.h"
#include "tool/report.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// The report's database questions, counted (the test is linked with
// --wrap for both).
unsigned passwd_queries, group_queries;

extern "C" struct passwd *__real_getpwuid(uid_t uid);
extern "C" struct group *__real_getgrgid(gid_t gid);

extern "C" struct passwd *__wrap_getpwuid(uid_t uid)
{
	++passwd_queries;
	return __real_getpwuid(uid);
}

extern "C" struct group *__wrap_getgrgid(gid_t gid)
{
	++group_queries;
	return __real_getgrgid(gid);
}

namespace {

using basil_test::set_text;

// Local midnight of the day the report compares against, from the very
// clock reading format_time compares with, so that a run across midnight
// cannot set the two apart.
time_t today()
{
	time_t now = basil::report_clock();
	struct tm tm;
	localtime_r(&now, &tm);
	tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
	tm.tm_isdst = -1;
	return mktime(&tm);
}

// Local midnight `days` days after today's.
time_t midnight_after(int days)
{
	time_t t = today();
	struct tm tm;
	localtime_r(&t, &tm);
	tm.tm_mday += days;
	tm.tm_isdst = -1;
	return mktime(&tm);
}

// The report's clock reading as a time of the same day.
std::string clock_text()
{
	time_t now = basil::report_clock();
	struct tm tm;
	localtime_r(&now, &tm);
	char text[64];
	strftime(text, sizeof text, "%_I:%M %P", &tm);
	return text;
}

// Sets TZ for its lifetime and restores what was there.
class TimeZone {
public:
	explicit TimeZone(const char *zone)
	{
		if (const char *old = getenv("TZ"))
			old_ = old;
		setenv("TZ", zone, 1);
		tzset();
	}
	~TimeZone()
	{
		if (old_)
			setenv("TZ", old_->c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}

private:
	std::optional<std::string> old_;
};

std::string report(basil_version version, const basil_inventory &inv)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&data, &size);
	basil::print_report(fp, version, &inv);
	fclose(fp);
	std::string text(data, size);
	free(data);
	return text;
}

// Records on the test's stack, linked by hand; never released.
struct Command : basil_command {
	Command(uint32_t w, uint32_t n, uint32_t d, uint32_t mem, const char *name)
		: basil_command{}
	{
		width = w;
		nppn = n;
		depth = d;
		memory = mem;
		set_text(cmd, name);
	}
};

struct App : basil_application {
	App(uint64_t id, uint32_t uid, uint32_t gid, time_t t, basil_command *cmds)
		: basil_application{}
	{
		apid = id;
		user_id = uid;
		group_id = gid;
		timestamp = t;
		cmd_head = cmds;
	}
};

struct Rsvn : basil_rsvn {
	Rsvn(uint32_t id, const char *user, const char *batch, time_t t,
	     basil_application *apps)
		: basil_rsvn{}
	{
		rsvn_id = id;
		set_text(user_name, user);
		set_text(batch_id, batch);
		timestamp = t;
		app_head = apps;
	}
};

struct Inventory : basil_inventory {
	basil_full_inventory full = {};
	Inventory(const char *host, time_t t, basil_rsvn *rsvns) : basil_inventory{}
	{
		set_text(mpp_host, host);
		timestamp = t;
		xe_system = host[0] != '\0';
		nodes_avail = 120;
		nodes_batch = 312;
		nodes_total = 400;
		full.rsvn_head = rsvns;
		f = &full;
	}
};

const char header[] =
	"\n ResId     ApId From          User        Group   PEs  N  d  Memory Time\n";

TEST(Report, ProtocolThreeOneWithModes)
{
	// 2024-01-01 was a Monday.
	const time_t monday_8pm = 1704139500; // Mon 2024-01-01 20:05 UTC
	Command launched_cmd(64, 16, 1, 512, "a.out");
	App launched(904, 0, 0, today() + 9 * 3600 + 30 * 60, &launched_cmd);
	Command basil_cmd(64, 16, 1, 512, "BASIL");
	App placeholder(903, 0, 0, 0, &basil_cmd);
	placeholder.next = &launched;
	Rsvn r(812, "hpcuser", "577", monday_8pm, &placeholder);
	r.rsvn_mode = BRM_exclusive;
	r.gpc_mode = BGM_none;
	Inventory inv("mpp0", today() + 9 * 3600 + 42 * 60, &r);

	EXPECT_EQ(report(BV_3_1, inv),
	          "XE host 'mpp0', BASIL 3.1,  9:42 am, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "   812      903 batch:577     hpcuser      root    64 16  1  512MB "
	          "Mon,  8:05 pm, mode EXCLUSIVE, gpc NONE\n"
	          "            904               root         root    64 16  1  512MB "
	          " 9:30 am, a.out\n");

	// Below 3.1 the reservation line ends without the modes.
	EXPECT_EQ(report(BV_1_2, inv),
	          "XE host 'mpp0', BASIL 1.2,  9:42 am, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "   812      903 batch:577     hpcuser      root    64 16  1  512MB "
	          "Mon,  8:05 pm\n"
	          "            904               root         root    64 16  1  512MB "
	          " 9:30 am, a.out\n");

	// Modes that matched no name are printed as UNKNOWN.
	r.rsvn_mode = BRM_MAX;
	r.gpc_mode = BGM_MAX;
	launched.next = nullptr;
	placeholder.next = nullptr;
	EXPECT_EQ(report(BV_3_1, inv),
	          "XE host 'mpp0', BASIL 3.1,  9:42 am, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "   812      903 batch:577     hpcuser      root    64 16  1  512MB "
	          "Mon,  8:05 pm, mode UNKNOWN, gpc UNKNOWN\n");
}

TEST(Report, WithoutReservationsOnlyTheBasilLine)
{
	Inventory inv("", 0, nullptr);
	inv.xe_system = 0;
	EXPECT_EQ(report(BV_1_0, inv),
	          "BASIL 1.0, " + clock_text() + ", avail/batch/total: 120/312/400\n");
	inv.f = nullptr; // a brief inventory has nothing to list either
	EXPECT_EQ(report(BV_1_1, inv),
	          "BASIL 1.1, " + clock_text() + ", avail/batch/total: 120/312/400\n");
}

TEST(Report, InventoryWithoutTimeShowsTheClockNotTheEpoch)
{
	// Below protocol 3.1 the inventory has no time; its reservations'
	// times of 0 still print as they are.
	Command cmd(1, 1, 1, 1, "BASIL");
	App p(1, 0, 0, 0, &cmd);
	Rsvn r(1, "alice", "", 0, &p);
	Inventory inv("", 0, &r);
	EXPECT_EQ(report(BV_1_0, inv),
	          "BASIL 1.0, " + clock_text() + ", avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "     1        1 batch:        alice        root     1  1  1  1MB "
	          "Thu, 12:00 am\n");
	// An inventory time of its own is shown as ever, even the epoch's
	// neighbour.
	inv.timestamp = 1;
	EXPECT_EQ(report(BV_1_0, inv),
	          "BASIL 1.0, Thu, 12:00 am, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "     1        1 batch:        alice        root     1  1  1  1MB "
	          "Thu, 12:00 am\n");
}

TEST(Report, ReverseOrderAndPlaceholderOnlyReservations)
{
	const time_t t = today() + 13 * 3600;
	Command c1(1, 1, 1, 10, "BASIL"), c2(2, 2, 1, 20, "BASIL");
	App p1(11, 0, 0, 0, &c1), p2(22, 0, 0, 0, &c2);
	Rsvn second(2, "bob", "b2", t, &p2);
	Rsvn first(1, "alice", "b1", t, &p1);
	first.next = &second;
	Inventory inv("", t, &first);
	EXPECT_EQ(report(BV_1_1, inv),
	          "BASIL 1.1,  1:00 pm, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "     1       11 batch:b1      alice        root     1  1  1  10MB  1:00 pm\n"
	          "     2       22 batch:b2      bob          root     2  2  1  20MB  1:00 pm\n");
}

// A name in UTF-8 keeps its columns: fields are padded by characters.
TEST(Report, NonAsciiNamesKeepTheColumns)
{
	const time_t t = today() + 13 * 3600;
	Command c1(1, 1, 1, 10, "r\xc3\xa9sum\xc3\xa9"), c2(2, 2, 1, 20, "BASIL");
	App p1(11, 0, 0, 0, &c1), p2(22, 0, 0, 0, &c2);
	Rsvn second(2, "bob", "b2", t, &p2);
	Rsvn first(1, "Jos\xc3\xa9", "\xc3\xa9t\xc3\xa9", t, &p1);
	first.next = &second;
	Inventory inv("", t, &first);
	EXPECT_EQ(report(BV_1_1, inv),
	          "BASIL 1.1,  1:00 pm, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "     1       11 batch:\xc3\xa9t\xc3\xa9     Jos\xc3\xa9         root     1  1  1  10MB  1:00 pm\n"
	          "     2       22 batch:b2      bob          root     2  2  1  20MB  1:00 pm\n");
}

// The host of a full field ending inside a character: one mark, and not a
// byte read past the field.
TEST(Report, HostCutInsideACharacter)
{
	for (const std::string cut : {"\xc3", "\xe2\x82"}) { // of é, of €
		SCOPED_TRACE(cut.size());
		Inventory inv("", today(), nullptr);
		memset(inv.mpp_host, 'h', sizeof inv.mpp_host);
		memcpy(inv.mpp_host + sizeof inv.mpp_host - cut.size(), cut.data(), cut.size());
		inv.f = nullptr;
		EXPECT_EQ(report(BV_3_1, inv),
		          "XT host '" + std::string(16 - cut.size(), 'h') + "?', BASIL 3.1, 12:00 am, "
		          "avail/batch/total: 120/312/400\n");
	}
}

TEST(Report, ResponsesThatBreakTheTableStillPrint)
{
	const time_t t = today() + 11 * 3600;
	// A launched application with two commands, one with none, and a
	// reservation without any placeholder.
	Command second_cmd(8, 4, 2, 100, "post");
	Command first_cmd(16, 8, 2, 200, "solve");
	first_cmd.next = &second_cmd;
	App multi(31, 0, 0, t, &first_cmd);
	App bare(32, 0, 0, t, nullptr);
	bare.next = &multi;
	Rsvn no_placeholder(3, "carol", "b3", t, &bare);

	// A placeholder without a command.
	App empty_placeholder(40, 0, 0, 0, nullptr);
	Rsvn no_command(4, "dave", "b4", t, &empty_placeholder);
	no_command.next = &no_placeholder;
	Inventory inv("", t, &no_command);

	EXPECT_EQ(report(BV_1_1, inv),
	          "BASIL 1.1, 11:00 am, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "     4       40 batch:b4      dave         root     0  0  0  0MB 11:00 am\n"
	          "     3        0 batch:b3      carol           -     0  0  0  0MB 11:00 am\n"
	          "             32               root         root 11:00 am\n"
	          "             31               root         root    16  8  2  200MB solve"
	          "    8  4  2  100MB post, 11:00 am\n");
}

TEST(Report, FullTextFieldsAreBoundedByTheirArrays)
{
	Command cmd(1, 1, 1, 1, "BASIL");
	App p(1, 0, 0, 0, &cmd);
	Rsvn r(1, "", "", today(), &p);
	memset(r.user_name, 'u', sizeof r.user_name);
	memset(r.batch_id, 'b', sizeof r.batch_id);
	Inventory inv("", 0, &r);
	memset(inv.mpp_host, 'h', sizeof inv.mpp_host);
	inv.timestamp = today();
	EXPECT_EQ(report(BV_1_1, inv),
	          "XT host '" + std::string(16, 'h') + "', BASIL 1.1, 12:00 am, "
	          "avail/batch/total: 120/312/400\n" + header +
	          "     1        1 batch:" + std::string(64, 'b') + " " + std::string(32, 'u') +
	          "     root     1  1  1  1MB 12:00 am\n");
}

TEST(FormatTime, SameUtcDayOrNot)
{
	struct Row {
		time_t offset; // from midnight UTC of today
		const char *expected; // nullptr: the weekday, then the time
	};
	const Row rows[] = {
		{0, "12:00 am"},
		{9 * 3600 + 5 * 60, " 9:05 am"},
		{10 * 3600, "10:00 am"},
		{12 * 3600 + 59 * 60, "12:59 pm"},
		{13 * 3600, " 1:00 pm"},
		{86399, "11:59 pm"},
		{86400, nullptr},
		{-1, nullptr},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.offset);
		const time_t t = today() + row.offset;
		std::string expected = row.expected ? row.expected : "";
		if (!row.expected) {
			struct tm tm;
			localtime_r(&t, &tm);
			char text[64];
			strftime(text, sizeof text, "%a, %_I:%M %P", &tm);
			expected = text;
		}
		EXPECT_EQ(basil::format_time(t), expected);
	}
	EXPECT_STREQ(basil::format_time(1704139500), "Mon,  8:05 pm");
	EXPECT_STREQ(basil::format_time(1704110400), "Mon, 12:00 pm");
}

TEST(FormatTime, DaysAreLocalCalendarDays)
{
	// In New York a time late on the local day lies on the next UTC day,
	// in Tokyo one early on the local day lies on the previous one: of the
	// rows of a zone, one or the other falls on another UTC day than the
	// clock, whatever the time of the run.
	for (const char *zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
		SCOPED_TRACE(zone);
		TimeZone tz(zone);
		time_t now = basil::report_clock();
		struct tm tm;
		ASSERT_TRUE(localtime_r(&now, &tm));
		ASSERT_EQ(tm.tm_gmtoff == 0, std::string(zone) == "UTC")
			<< "the time zone data of " << zone << " is missing";
		const struct {
			time_t t;
			bool same_day;
		} rows[] = {
			{today(), true},
			{today() - 1, false},
			{midnight_after(1) - 1, true},
			{midnight_after(1), false},
			{today() + 4 * 3600 + 59 * 60, true},
			{today() + 19 * 3600 + 10 * 60, true},
		};
		for (const auto &row : rows) {
			SCOPED_TRACE(row.t);
			struct tm when;
			localtime_r(&row.t, &when);
			char expected[64];
			strftime(expected, sizeof expected,
			         row.same_day ? "%_I:%M %P" : "%a, %_I:%M %P", &when);
			EXPECT_STREQ(basil::format_time(row.t), expected);
		}
	}
}

TEST(FormatTime, UnconvertibleTimeIsFatal)
{
	EXPECT_EXIT(basil::format_time(INT64_MAX), testing::ExitedWithCode(1),
	            basil_test::exit_message("failed to decode timestamp 4294967295: " +
	                                     std::string(strerror(EOVERFLOW))));
}

// Each id asks its database once; the answer, a name or none, is kept.
TEST(Names, AskTheDatabaseOncePerId)
{
	const unsigned users = passwd_queries, groups = group_queries;
	for (int i = 0; i < 3; ++i) {
		EXPECT_STREQ(basil::uid_to_name(3999999990u), "3999999990");
		EXPECT_STREQ(basil::uid_to_name(3999999991u), "3999999991");
		EXPECT_STREQ(basil::gid_to_name(3999999990u), "3999999990");
		EXPECT_STREQ(basil::uid_to_name(1), basil::uid_to_name(1));
	}
	EXPECT_EQ(passwd_queries - users, 3u);
	EXPECT_EQ(group_queries - groups, 1u);
	// The decimal text of an id without entry is in the one buffer.
	const char *first = basil::uid_to_name(3999999990u);
	EXPECT_EQ(basil::uid_to_name(3999999991u), first);
	EXPECT_STREQ(first, "3999999991");
}

TEST(Names, FallBackToDecimal)
{
	EXPECT_STREQ(basil::uid_to_name(0), "root");
	EXPECT_STREQ(basil::gid_to_name(0), "root");
	EXPECT_STREQ(basil::uid_to_name(3999999999u), "3999999999");
	EXPECT_STREQ(basil::gid_to_name(3999999998u), "3999999998");
}

TEST(TerminalText, ControlsAndOverridesBecomeOneMarkEach)
{
	const struct {
		std::string field;
		size_t n; // the field's array length
		const char *shown;
	} rows[] = {
		{"a.out", 32, "a.out"},
		{"", 32, ""},
		{"two\nlines", 32, "two?lines"},
		{"cr\rtab\tbell\a", 32, "cr?tab?bell?"},
		{"\x1b[2Jclear", 32, "?[2Jclear"},
		{"del\x7f", 32, "del?"},
		{"c1\xc2\x80\xc2\x9b\xc2\x9f", 32, "c1???"},
		{"nbsp\xc2\xa0 \xc3\xa9t\xc3\xa9", 32, "nbsp\xc2\xa0 \xc3\xa9t\xc3\xa9"},
		{"\xe2\x80\xaaLRE\xe2\x80\xacPDF\xe2\x80\xaeRLO", 32, "?LRE?PDF?RLO"},
		{"\xe2\x81\xa6LRI\xe2\x81\xa8" "FSI\xe2\x81\xa9PDI", 32, "?LRI?FSI?PDI"},
		{"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", 32,
		 "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
		{"\xf0\x9f\x98\x80", 32, "\xf0\x9f\x98\x80"},
		// Bytes that begin no well-formed character: one mark a byte.
		{"\xff\x80x", 32, "??x"},
		{"\xc0\xaf\xe0\x80\xaf", 32, "?????"},
		{"\xed\xa0\x80", 32, "???"},
		{"\xf4\x90\x80\x80", 32, "????"},
		// A full array has no terminator; a character cut at its end.
		{"abcdefgh", 4, "abcd"},
		{"ab\xc3\xa9", 3, "ab?"},
		{"ab\xe2\x80\xae", 4, "ab?"},
		{"ab\xe2", 3, "ab?"},
		{"a\xf0\x9f\x98", 4, "a?"},
		// The terminator cuts one the same way; a broken start is no cut.
		{std::string("ab\xc3\0", 4), 32, "ab?"},
		{"a\xe2(", 3, "a?("},
		{"a\xe0\x80", 3, "a??"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.field);
		std::vector<char> field(row.n, 'Z');
		memcpy(field.data(), row.field.data(), std::min(row.n, row.field.size()));
		if (row.field.size() < row.n)
			field[row.field.size()] = '\0';
		std::vector<char> out(row.n + 1, 'Y');
		EXPECT_EQ(basil::terminal_text(out.data(), field.data(), row.n), out.data());
		EXPECT_STREQ(out.data(), row.shown);
	}
}

TEST(Report, ResponseTextsCannotForgeLinesOrReachTheTerminalRaw)
{
	const time_t t = today() + 8 * 3600;
	Command second(1, 1, 1, 1, "b\x1b[2J");
	Command first(1, 1, 1, 1, "a\nb");
	first.next = &second;
	App multi(9, 0, 0, t, &first);
	Command single(2, 1, 1, 1, "run\xe2\x80\xaetxt.exe");
	App launched(8, 0, 0, t, &single);
	launched.next = &multi;
	Command basil_cmd(2, 1, 1, 1, "BASIL");
	App placeholder(7, 0, 0, 0, &basil_cmd);
	placeholder.next = &launched;
	Rsvn r(5, "eve\n  666", "1\xc2\x9b" "2J\xe2\x81\xa6", t, &placeholder);
	Inventory inv("h\rst\x7f", t, &r);
	EXPECT_EQ(report(BV_1_1, inv),
	          "XE host 'h?st?', BASIL 1.1,  8:00 am, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "     5        7 batch:1?2J?   eve?  666     root     2  1  1  1MB  8:00 am\n"
	          "              8               root         root     2  1  1  1MB  8:00 am, "
	          "run?txt.exe\n"
	          "              9               root         root     1  1  1  1MB a?b"
	          "    1  1  1  1MB b?[2J,  8:00 am\n");
}

// Settles the protocol version against basil-sim with the given engine
// version; returns the version and what was warned.
std::pair<basil_version, std::string> probe(const std::string &engine)
{
	char dir[] = "/tmp/test_report.XXXXXX";
	if (!mkdtemp(dir))
		return {BV_MAX, "mkdtemp failed"};
	std::string machine = std::string(dir) + "/machine.json";
	FILE *fp = fopen(machine.c_str(), "w");
	fprintf(fp, "{\"engine\": \"%s\"}\n", engine.c_str());
	fclose(fp);
	setenv("BASIL_SIM_MACHINE", machine.c_str(), 1);
	basil_version v = BV_MAX;
	std::string warned = basil_test::standard_error_of([&] { v = basil_probe_version(); });
	unsetenv("BASIL_SIM_MACHINE");
	unlink(machine.c_str());
	rmdir(dir);
	return {v, warned};
}

TEST(Probe, EngineVersionPrefixesAndTheirEdges)
{
	const struct {
		const char *engine;
		basil_version version; // BV_1_0 with the fallback warning
	} rows[] = {
		{"3.1.0", BV_3_1}, {"3.1.0.2-cle", BV_3_1}, {"3.1", BV_1_0},
		{"1.3.0", BV_3_1}, {"1.3.1", BV_1_0},       {"1.2.0", BV_1_2},
		{"1.2.5", BV_1_0}, {"1.2", BV_1_0},          {"1.1", BV_1_1},
		{"1.1.0", BV_1_1}, {"1.10", BV_1_1},         {"1.0.0", BV_1_0},
		{"", BV_1_0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.engine);
		auto [version, warned] = probe(row.engine);
		EXPECT_EQ(version, row.version);
		EXPECT_EQ(warned, row.version == BV_1_0 ? std::string(program_invocation_short_name) +
		                                                  ": falling back to BASIL 1.0\n"
		                                        : "");
		// The same mapping without a query: BV_MAX where the probe falls back.
		EXPECT_EQ(basil_engine_protocol(row.engine), row.version == BV_1_0 ? BV_MAX : row.version);
	}
}

} // namespace
