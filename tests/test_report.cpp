// The status report printed from hand-built inventories, and its time and
// name texts.  Runs with TZ=UTC.
#include "basil.h"
#include "tool/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>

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

// Midnight UTC of the day the report compares against.
time_t today()
{
	time_t now = time(nullptr);
	return now - now % 86400;
}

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

template <size_t N> void set_text(char (&field)[N], const char *text)
{
	memset(field, 0, N);
	memcpy(field, text, std::min(N, strlen(text)));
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
	std::string v12 = report(BV_1_2, inv);
	EXPECT_NE(v12.find("BASIL 1.2,"), std::string::npos);
	EXPECT_NE(v12.find("512MB Mon,  8:05 pm\n"), std::string::npos) << v12;

	// Modes that matched no name are printed as UNKNOWN.
	r.rsvn_mode = BRM_MAX;
	r.gpc_mode = BGM_MAX;
	EXPECT_NE(report(BV_3_1, inv).find(", mode UNKNOWN, gpc UNKNOWN\n"),
	          std::string::npos);
}

TEST(Report, WithoutReservationsOnlyTheBasilLine)
{
	Inventory inv("", 0, nullptr);
	inv.xe_system = 0;
	EXPECT_EQ(report(BV_1_0, inv),
	          "BASIL 1.0, Thu, 12:00 am, avail/batch/total: 120/312/400\n");
	inv.f = nullptr; // a brief inventory has nothing to list either
	EXPECT_EQ(report(BV_1_1, inv),
	          "BASIL 1.1, Thu, 12:00 am, avail/batch/total: 120/312/400\n");
}

TEST(Report, ReverseOrderAndPlaceholderOnlyReservations)
{
	const time_t t = today() + 13 * 3600;
	Command c1(1, 1, 1, 10, "BASIL"), c2(2, 2, 1, 20, "BASIL");
	App p1(11, 0, 0, 0, &c1), p2(22, 0, 0, 0, &c2);
	Rsvn second(2, "bob", "b2", t, &p2);
	Rsvn first(1, "alice", "b1", t, &p1);
	first.next = &second;
	Inventory inv("", 0, &first);
	EXPECT_EQ(report(BV_1_1, inv),
	          "BASIL 1.1, Thu, 12:00 am, avail/batch/total: 120/312/400\n" +
	          std::string(header) +
	          "     1       11 batch:b1      alice        root     1  1  1  10MB  1:00 pm\n"
	          "     2       22 batch:b2      bob          root     2  2  1  20MB  1:00 pm\n");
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
	Inventory inv("", 0, &no_command);

	EXPECT_EQ(report(BV_1_1, inv),
	          "BASIL 1.1, Thu, 12:00 am, avail/batch/total: 120/312/400\n" +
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
	std::string text = report(BV_1_1, inv);
	EXPECT_EQ(text.substr(0, 28), "XT host '" + std::string(16, 'h') + "', ");
	EXPECT_NE(text.find("batch:" + std::string(64, 'b') + " " + std::string(32, 'u') +
	                    "     root"),
	          std::string::npos)
		<< text;
}

TEST(FormatTime, SameUtcDayOrNot)
{
	struct Row {
		time_t offset; // from midnight UTC of today
		const char *expected; // nullptr: any text with a weekday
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
		std::string text = basil::format_time(today() + row.offset);
		if (row.expected)
			EXPECT_EQ(text, row.expected);
		else
			EXPECT_EQ(text.substr(3, 2), ", ") << text;
	}
	EXPECT_STREQ(basil::format_time(1704139500), "Mon,  8:05 pm");
	EXPECT_STREQ(basil::format_time(1704110400), "Mon, 12:00 pm");
}

TEST(FormatTime, UnconvertibleTimeIsFatal)
{
	EXPECT_EXIT(basil::format_time(INT64_MAX), testing::ExitedWithCode(1),
	            "failed to decode timestamp 4294967295: ");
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

} // namespace
