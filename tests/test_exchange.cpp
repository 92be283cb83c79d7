// The request side of an exchange and the client process: request bytes,
// the child's end, descriptors, SIGPIPE and the ordering query.  The
// library under test runs build/bin/fake-client, steered by FAKE_CLIENT_*.
#include "basil.h"
#include "exchange/popen2.h"
#include "exchange/request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <vector>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string fake_client = BASIL_BIN_DIR "/fake-client";

std::string render(const basil_exchange &ex)
{
	char *data = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&data, &size);
	basil::write_request(fp, &ex);
	fclose(fp);
	std::string text(data, size);
	free(data);
	return text;
}

basil_exchange exchange(basil_version v, basil_method m, void *mdata = nullptr)
{
	basil_exchange ex{};
	ex.version = v;
	ex.method = m;
	ex.mdata.raw = mdata;
	return ex;
}

template <size_t N> void set_text(char (&field)[N], const std::string &text)
{
	memset(field, 0, N);
	memcpy(field, text.data(), std::min(N, text.size()));
}

// A scratch directory, removed with everything in it.
class Scratch {
public:
	Scratch()
	{
		char templ[] = "/tmp/basil-exchange-XXXXXX";
		dir_ = mkdtemp(templ);
	}
	~Scratch() { std::system(("rm -rf " + dir_).c_str()); }
	std::string file(const std::string &name, const std::string &content) const
	{
		std::string path = dir_ + "/" + name;
		std::ofstream(path, std::ios::binary) << content;
		return path;
	}
	std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
	std::string dir_;
};

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Sets the client's environment for one test and clears it afterwards.
class ClientEnv {
public:
	~ClientEnv()
	{
		for (const auto &name : names_)
			unsetenv(name.c_str());
	}
	void set(const std::string &name, const std::string &value)
	{
		setenv(name.c_str(), value.c_str(), 1);
		names_.push_back(name);
	}

private:
	std::vector<std::string> names_;
};

const char xml_decl[] = "<?xml version=\"1.0\"?>\n";

TEST(RequestDocument, QueriesAreEmptyElementsWithoutLineFeed)
{
	struct Row {
		basil_version version;
		basil_method method;
		const char *expected;
	};
	const Row rows[] = {
		{BV_1_0, BM_engine, "<BasilRequest protocol=\"1.0\" method=\"QUERY\" type=\"ENGINE\"/>"},
		{BV_3_1, BM_engine, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"ENGINE\"/>"},
		{BV_1_0, BM_inventory, "<BasilRequest protocol=\"1.0\" method=\"QUERY\" type=\"INVENTORY\"/>"},
		{BV_1_1, BM_inventory, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"INVENTORY\"/>"},
		{BV_1_2, BM_inventory, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"INVENTORY\"/>"},
		{BV_3_1, BM_inventory, "<BasilRequest protocol=\"1.1\" method=\"QUERY\" type=\"INVENTORY\"/>"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.expected);
		std::string doc = render(exchange(row.version, row.method));
		EXPECT_EQ(doc, xml_decl + std::string(row.expected));
		EXPECT_EQ(doc.size(), row.method == BM_engine ? 81u : 84u);
	}
}

TEST(RequestDocument, ConfirmAndReleaseTails)
{
	struct Row {
		basil_version version;
		basil_method method;
		const char *batch_id;
		const char *expected_tail;
	};
	const Row rows[] = {
		{BV_3_1, BM_release, "b", "method=\"RELEASE\" reservation_id=\"42\"/>\n"},
		{BV_1_0, BM_release, "", "method=\"RELEASE\" reservation_id=\"42\"/>\n"},
		{BV_1_0, BM_confirm, "job&<1>\"", "method=\"CONFIRM\" job_name=\"job&amp;&lt;1&gt;&quot;\" "
		                            "reservation_id=\"42\" admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_1_0, BM_confirm, "", "method=\"CONFIRM\" reservation_id=\"42\" "
		                         "admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_1_1, BM_confirm, "j", "method=\"CONFIRM\" reservation_id=\"42\" "
		                          "admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_1_2, BM_confirm, "j", "method=\"CONFIRM\" reservation_id=\"42\" "
		                          "admin_cookie=\"18446744073709551615\"/>\n"},
		{BV_3_1, BM_confirm, "j", "method=\"CONFIRM\" reservation_id=\"42\" "
		                          "pagg_id=\"18446744073709551615\"/>\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.expected_tail);
		basil_reservation r = {};
		r.rsvn_id = 42;
		r.pagg_id = UINT64_MAX;
		set_text(r.batch_id, row.batch_id);
		std::string expected = xml_decl + std::string("<BasilRequest protocol=\"") +
		                       basil_protocol_attr[row.version] + "\" " + row.expected_tail;
		EXPECT_EQ(render(exchange(row.version, row.method, &r)), expected);
	}
}

TEST(RequestDocument, ReserveWritesEveryParameterInOrder)
{
	basil_reservation r = {};
	set_text(r.user_name, "u<1>");
	set_text(r.batch_id, "b\"1");
	set_text(r.account_name, "acct");

	basil_memory_param huge = {BMT_hugepage, 512, nullptr};
	basil_memory_param os = {BMT_os, 0, &huge};
	basil_label label = {BLT_hard, BLD_attract, {}, nullptr};
	set_text(label.name, "fast&big");
	char nodes[] = "1-3,5";
	char empty[] = "";
	basil_rsvn_param empty_nodes = {BNA_xt, 2, 1, 1, empty, nullptr, nullptr, nullptr};
	basil_rsvn_param plain = {BNA_x2, 1, -1, 0, nullptr, nullptr, nullptr, &empty_nodes};
	basil_rsvn_param full = {BNA_xt, 4, 1, 2, nodes, &label, &os, &plain};
	r.params = &full;

	EXPECT_EQ(render(exchange(BV_1_1, BM_reserve, &r)),
	          "<?xml version=\"1.0\"?>\n"
	          "<BasilRequest protocol=\"1.1\" method=\"RESERVE\" >\n"
	          " <ReserveParamArray user_name=\"u&lt;1&gt;\" batch_id=\"b&quot;1\" account_name=\"acct\">\n"
	          "  <ReserveParam architecture=\"XT\" width=\"4\" depth=\"1\" nppn=\"2\">\n"
	          "   <MemoryParamArray>\n"
	          "    <MemoryParam type=\"OS\" size_mb=\"1\"/>\n"
	          "    <MemoryParam type=\"HUGEPAGE\" size_mb=\"512\"/>\n"
	          "   </MemoryParamArray>\n"
	          "   <LabelParamArray>\n"
	          "    <LabelParam name=\"fast&amp;big\" type=\"HARD\" disposition=\"ATTRACT\"/>\n"
	          "   </LabelParamArray>\n"
	          "   <NodeParamArray>\n"
	          "    <NodeParam>1-3,5</NodeParam>\n"
	          "   </NodeParamArray>\n"
	          "  </ReserveParam>\n"
	          "  <ReserveParam architecture=\"X2\" width=\"1\" depth=\"-1\" nppn=\"0\"/>\n"
	          "  <ReserveParam architecture=\"XT\" width=\"2\" depth=\"1\" nppn=\"1\">\n"
	          "  </ReserveParam>\n"
	          " </ReserveParamArray>\n"
	          "</BasilRequest>\n");

	// An empty node text with memory parameters keeps the open form and
	// names no nodes.
	full.labels = nullptr;
	full.nodes = empty;
	full.next = nullptr;
	os.next = nullptr;
	r.account_name[0] = '\0';
	r.batch_id[0] = '\0';
	EXPECT_EQ(render(exchange(BV_3_1, BM_reserve, &r)),
	          "<?xml version=\"1.0\"?>\n"
	          "<BasilRequest protocol=\"1.1\" method=\"RESERVE\" >\n"
	          " <ReserveParamArray user_name=\"u&lt;1&gt;\">\n"
	          "  <ReserveParam architecture=\"XT\" width=\"4\" depth=\"1\" nppn=\"2\">\n"
	          "   <MemoryParamArray>\n"
	          "    <MemoryParam type=\"OS\" size_mb=\"1\"/>\n"
	          "   </MemoryParamArray>\n"
	          "  </ReserveParam>\n"
	          " </ReserveParamArray>\n"
	          "</BasilRequest>\n");
}

TEST(RequestDocument, FullTextFieldsStayWithinTheirArrays)
{
	basil_reservation r = {};
	memset(r.user_name, 'u', sizeof r.user_name);
	memset(r.account_name, 'a', sizeof r.account_name);
	memset(r.batch_id, 'b', sizeof r.batch_id);
	std::string doc = render(exchange(BV_1_0, BM_reserve, &r));
	EXPECT_NE(doc.find(" user_name=\"" + std::string(32, 'u') + "\" batch_id=\"" +
	                   std::string(64, 'b') + "\" account_name=\"" +
	                   std::string(32, 'a') + "\">\n </ReserveParamArray>\n"),
	          std::string::npos)
		<< doc;
}

TEST(RequestDocument, EnumerationBeyondItsNamesIsAProgrammingError)
{
	basil_reservation r = {};
	basil_rsvn_param p = {};
	p.arch = BNA_MAX;
	r.params = &p;
	EXPECT_DEATH(render(exchange(BV_3_1, BM_reserve, &r)), "value < N");
}

TEST(Exchange, PreconditionsAreAsserted)
{
	basil_exchange none = exchange(BV_1_0, BM_none);
	EXPECT_DEATH(basil_request(&none), "method");
	basil_exchange bad = exchange(BV_MAX, BM_engine);
	EXPECT_DEATH(basil_request(&bad), "version");
}

const char engine_response[] =
	"<?xml version=\"1.0\"?>\n"
	"<BasilResponse protocol=\"1.0\">\n"
	" <ResponseData status=\"SUCCESS\" method=\"QUERY\">\n"
	"  <Engine name=\"ALPS\" version=\"3.1.0\"/>\n"
	" </ResponseData>\n"
	"</BasilResponse>\n";

TEST(Exchange, SendsTheRequestAndParsesTheResponse)
{
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine.xml", engine_response));
	env.set("FAKE_CLIENT_REQUEST_OUT", scratch.path("request"));

	basil_exchange ex = exchange(BV_1_0, BM_engine);
	testing::internal::CaptureStderr();
	EXPECT_EQ(basil_request(&ex), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_STREQ(ex.reply_text, "3.1.0");
	EXPECT_EQ(slurp(scratch.path("request")), render(exchange(BV_1_0, BM_engine)));
}

TEST(Exchange, ChildEndOnlyWarns)
{
	struct Row {
		const char *variable;
		const char *value;
		const char *warning; // nullptr: none
	};
	const Row rows[] = {
		{"FAKE_CLIENT_EXIT", "0", nullptr},
		{"FAKE_CLIENT_EXIT", "3", "exited with 3\n"},
		{"FAKE_CLIENT_EXIT", "127", "exited with 255\n"},
		{"FAKE_CLIENT_SIGNAL", "9", "exited with 137\n"},
		{"FAKE_CLIENT_SIGNAL", "15", "exited with 143\n"},
	};
	Scratch scratch;
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
		ClientEnv env;
		env.set("FAKE_CLIENT_RESPONSE", scratch.file("engine.xml", engine_response));
		env.set(row.variable, row.value);
		basil_exchange ex = exchange(BV_1_0, BM_engine);
		testing::internal::CaptureStderr();
		EXPECT_EQ(basil_request(&ex), 0);
		std::string err = testing::internal::GetCapturedStderr();
		if (!row.warning) {
			EXPECT_EQ(err, "");
			continue;
		}
		EXPECT_NE(err.find(fake_client + " child process for BASIL QUERY method " +
		                   row.warning),
		          std::string::npos)
			<< err;
	}
}

TEST(Exchange, ClientThatClosesItsInputDoesNotKillTheCaller)
{
	Scratch scratch;
	ClientEnv env;
	env.set("FAKE_CLIENT_CLOSE_STDIN", "1");
	env.set("FAKE_CLIENT_RESPONSE",
	        scratch.file("reserved.xml",
	                     "<BasilResponse protocol=\"1.1\"><ResponseData method=\"RESERVE\" "
	                     "status=\"SUCCESS\"><Reserved reservation_id=\"9\"/></ResponseData>"
	                     "</BasilResponse>"));
	// A request larger than any pipe buffer is certain to meet the closed end.
	std::vector<basil_rsvn_param> params(4000);
	for (size_t i = 0; i + 1 < params.size(); i++)
		params[i].next = &params[i + 1];
	basil_reservation r = {};
	r.params = params.data();

	EXPECT_EXIT(
		{
			signal(SIGPIPE, SIG_DFL);
			basil_exchange ex = exchange(BV_1_1, BM_reserve, &r);
			int rc = basil_request(&ex);
			exit(rc == 0 && r.rsvn_id == 9 ? 0 : 2);
		},
		testing::ExitedWithCode(0), "fclose\\(apbasil\\): Broken pipe");
}

TEST(ChildStatus, FoldsEveryEnd)
{
	struct Row {
		int exit_code; // -1: killed by `signal`
		int signal;
		uint8_t status;
		int error;
	};
	const Row rows[] = {
		{0, 0, 0, 0}, {3, 0, 3, 0}, {255, 0, 255, 0}, {127, 0, 255, ENOENT},
		{-1, SIGKILL, 137, 0}, {-1, SIGSEGV, 139, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.exit_code < 0 ? row.signal : row.exit_code);
		pid_t pid = fork();
		if (pid == 0) {
			if (row.exit_code < 0) {
				signal(row.signal, SIG_DFL);
				raise(row.signal);
			}
			_exit(row.exit_code);
		}
		errno = EBADF;
		EXPECT_EQ(basil::wait_child_status(pid), row.status);
		EXPECT_EQ(errno, row.error);
	}
	EXPECT_EQ(basil::wait_child_status(getpid()), 255);
	EXPECT_EQ(errno, ECHILD);
}

// Runs in a child of the test with 0, 1 and 2 closed: the pipes land on low
// numbers, and the client must still read and write through them.
[[noreturn]] void echo_with_stdio_closed()
{
	close(0);
	close(1);
	close(2);
	int in = -1;
	int out = -1;
	pid_t pid = basil::popen2(fake_client.c_str(), &in, &out, true);
	if (pid < 0 || write(in, "ping", 4) != 4)
		_exit(2);
	close(in);
	char buf[16] = {};
	ssize_t n = read(out, buf, sizeof buf);
	close(out);
	bool reaped = basil::wait_child_status(pid) == 0;
	_exit(n == 4 && memcmp(buf, "ping", 4) == 0 && reaped ? 0 : 3);
}

TEST(Popen2, StandardDescriptorsClosedInTheParent)
{
	setenv("FAKE_CLIENT_ECHO", "1", 1);
	EXPECT_EXIT(echo_with_stdio_closed(), testing::ExitedWithCode(0), "");
	unsetenv("FAKE_CLIENT_ECHO");
}

TEST(Popen2, FailsWithoutAnExecutable)
{
	int in = -7, out = -7;
	EXPECT_EQ(basil::popen2("/nonexistent/client", &in, &out, true), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(in, -7);
	EXPECT_EQ(out, -7);
}

TEST(FdServices, MoveAboveStdioAndToDevNull)
{
	int fd = 5;
	EXPECT_EQ(basil::fd_above_stdio(&fd), 0);
	EXPECT_EQ(fd, 5); // left alone above 2

	EXPECT_EXIT(
		{
			close(0);
			int p[2];
			if (pipe(p) < 0 || p[0] != 0)
				_exit(2);
			int moved = p[0];
			bool ok = basil::fd_above_stdio(&moved) == 0 && moved >= 3 &&
			          fcntl(0, F_GETFD) < 0 && basil::fd_to_devnull(0) == 0 &&
			          fcntl(0, F_GETFD) >= 0;
			_exit(ok ? 0 : 3);
		},
		testing::ExitedWithCode(0), "");
}

TEST(OrderClause, FirstLineOfTheClient)
{
	struct Row {
		std::string output;
		std::string clause;
	};
	const Row rows[] = {
		{"node_id\nsecond\n", "ORDER BY node_id\n"},
		{"x", "ORDER BY x"},
		{std::string(300, 'a') + "\n", "ORDER BY " + std::string(246, 'a')},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.output);
		ClientEnv env;
		env.set("FAKE_CLIENT_ORDER", row.output);
		EXPECT_EQ(basil_order_clause(), row.clause);
	}
	ClientEnv env;
	env.set("FAKE_CLIENT_ORDER", "");
	testing::internal::CaptureStderr();
	EXPECT_STREQ(basil_order_clause(), "");
	EXPECT_NE(testing::internal::GetCapturedStderr().find(
			  "can not read output from '" + fake_client + " -Q'"),
	          std::string::npos);
}

} // namespace
