// The service's request reading and its answers from a snapshot, without
// the HTTP library: targets and their parameters, listen addresses, the
// filters' refusals, and how freshness shows at /healthz and in headers.
#include "basil/serve/http.h"
#include "basil/serve/routes.h"
#include "basil/serve/target.h"
#include "basil/session.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// One row of the parsing table. A refused target holds no list at all, and its path keeps the
// default because the loop stops before comparing it. An empty list means something else: the
// target is accepted and carries no parameters.
struct target_case {
	const char *raw;
	std::optional<std::vector<std::pair<std::string, std::string>>> params; // none: refused
	const char *path = "";
};

TEST(ServeTarget, SplitsPathAndDecodesParameters)
{
	using P = std::vector<std::pair<std::string, std::string>>;
	// The accepted rows fix the decoding rules. Both "+" and "%20" give a space, "x" and "x=" both
	// give an empty value, and empty pieces between ampersands are dropped. A parameter splits at
	// its first "=", so "x=1=2" has the value "1=2". The refused rows cover a missing leading
	// slash, blanks and control bytes, broken escapes, an encoded zero byte, empty names and a
	// name given twice.
	const target_case cases[] = {
		{"/", P{}, "/"},
		{"/metrics", P{}, "/metrics"},
		{"/a?x=1&y=2", P{{"x", "1"}, {"y", "2"}}, "/a"},
		{"/a?x=a+b%20c%2c", P{{"x", "a b c,"}}, "/a"},
		{"/a?x", P{{"x", ""}}, "/a"},
		{"/a?x=", P{{"x", ""}}, "/a"},
		{"/a?&&x=1&", P{{"x", "1"}}, "/a"},
		{"/a?x=%3d%3D", P{{"x", "=="}}, "/a"},
		{"/a?x=1=2", P{{"x", "1=2"}}, "/a"},
		{"/%6detrics", P{}, "/%6detrics"}, // paths are not decoded
		{"/a?", P{}, "/a"},
		{"", std::nullopt},
		{"metrics", std::nullopt},
		{"*", std::nullopt},
		{"/a b", std::nullopt},
		{"/a\x7f", std::nullopt},
		{"/a\t", std::nullopt},
		{"/a?x=%", std::nullopt},
		{"/a?x=%4", std::nullopt},
		{"/a?x=%G0", std::nullopt},
		{"/a?x=%00", std::nullopt},
		{"/a?=1", std::nullopt},
		{"/a?%3D=1&=", std::nullopt},
		{"/a?x=1&x=2", std::nullopt},
	};
	for (const target_case &c : cases) {
		SCOPED_TRACE(c.raw);
		serve::target t;
		std::string why;
		const bool ok = serve::parse_target(c.raw, &t, &why);
		ASSERT_EQ(ok, c.params.has_value()) << why;
		// A refused row must leave a reason in why, and the loop has to move on here, since the
		// comparison below dereferences params, which is empty for such a row.
		if (!ok) {
			EXPECT_FALSE(why.empty());
			continue;
		}
		EXPECT_EQ(t.path, c.path);
		P got;
		for (const auto &p : t.params)
			got.emplace_back(p.name, p.value);
		EXPECT_EQ(got, *c.params);
	}
}

TEST(ServeTarget, ReadsNumbersOfThirtyTwoBits)
{
	// The largest accepted number is 4294967295, which is 2^32 - 1, and one more is refused. The
	// same number behind three zeros is refused too, although its value would fit. Signs, blanks,
	// hexadecimal and empty text are no numbers here.
	const std::pair<const char *, std::optional<uint32_t>> cases[] = {
		{"0", 0u}, {"812", 812u}, {"4294967295", 4294967295u}, {"0004294967295", std::nullopt},
		{"4294967296", std::nullopt}, {"99999999999", std::nullopt}, {"", std::nullopt},
		{"-1", std::nullopt}, {"+1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
	};
	for (const auto &[text, want] : cases) {
		SCOPED_TRACE(text);
		uint32_t v = 7;
		ASSERT_EQ(serve::parse_u32(text, &v), want.has_value());
		if (want) {
			EXPECT_EQ(v, *want);
		}
	}
}

TEST(ServeTarget, FiltersTakeTheSubcommandsNamesAndRefuseOthers)
{
	struct row {
		const char *query;
		bool ok;
	};
	const row rows[] = {
		{"state=up,DOWN&role=Batch", true}, {"nodes=nid000[03-05]&reservation=812", true},
		{"free", true}, {"free=true", true}, {"free=0", true},
		{"free=yes", false}, {"state=SLEEPY", false}, {"state=UP,", false},
		{"reservation=", false}, {"nodes=", false}, {"nodes=3-", false}, {"user=x", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.query);
		serve::target t;
		std::string why;
		ASSERT_TRUE(serve::parse_target(std::string("/x?") + r.query, &t, &why));
		cli::nodes_options n;
		EXPECT_EQ(serve::nodes_filter(t.params, &n, &why), r.ok) << why;
		// The node list that the filter put into n belongs to the caller, so it is released for
		// each row, including rows that were refused.
		free_nodespec(n.nodes);
	}
	serve::target t;
	std::string why;
	ASSERT_TRUE(serve::parse_target("/x?user=alice&id=812", &t, &why));
	cli::reservations_options r;
	ASSERT_TRUE(serve::reservations_filter(t.params, &r, &why));
	EXPECT_EQ(r.user, "alice");
	EXPECT_TRUE(r.have_id);
	EXPECT_EQ(r.id, 812u);
	ASSERT_TRUE(serve::parse_target("/x?state=UP", &t, &why));
	// The same options object is passed again, but the refusal and its wording are what count:
	// state is a parameter of the node filter and unknown to this one.
	EXPECT_FALSE(serve::reservations_filter(t.params, &r, &why));
	EXPECT_EQ(why, "unknown parameter 'state'");
}

TEST(ServeListen, ReadsAddressesOfBothFamilies)
{
	const std::pair<const char *, const char *> cases[] = { // text, as printed ("" refused)
		{"127.0.0.1:9451", "127.0.0.1:9451"}, {"0.0.0.0:0", "0.0.0.0:0"},
		{"localhost:80", "127.0.0.1:80"}, {"[::1]:9451", "[::1]:9451"},
		{"[::]:65535", "[::]:65535"}, {"[fe80::1]:1", "[fe80::1]:1"},
		{"127.0.0.1", ""}, {"127.0.0.1:", ""}, {"127.0.0.1:65536", ""},
		{"127.0.0.1:-1", ""}, {"::1:9451", ""}, {"[::1]", ""}, {"host.example:80", ""},
		{"1.2.3:80", ""}, {"[::1:80", ""}, {":80", ""},
	};
	for (const auto &[text, shown] : cases) {
		SCOPED_TRACE(text);
		serve::http_settings s;
		std::string why;
		const bool ok = serve::parse_listen(text, &s, &why);
		ASSERT_EQ(ok, shown[0] != '\0') << why;
		if (ok) {
			EXPECT_EQ(serve::address_text(reinterpret_cast<const sockaddr *>(&s.addr)), shown);
		}
	}
}

// A record whose snapshot is `age` seconds old at time 1000.
serve::fetch_record record(bool last_ok, double age)
{
	auto snap = std::make_shared<serve::snapshot>();
	snap->taken = 1700000000;
	// Age is measured on the monotonic clock that the tests pass to route() as 1000, so an age of
	// 90.5 gives a taken_mono of 909.5. The calendar time in taken stays fixed and feeds the
	// Last-Modified header.
	snap->taken_mono = 1000 - age;
	snap->summary_json = "{}\n";
	serve::fetch_record rec;
	rec.snap = snap;
	rec.last_ok = last_ok;
	// The message carries terminal escape sequences so that the health test can check that they do
	// not reach the response body.
	rec.last_error = last_ok ? "" : "alps: down \x1b[31mfor\x1b[0m maintenance";
	return rec;
}

TEST(ServeRoutes, HealthFollowsTheLastFetchWithinThreeIntervals)
{
	struct row {
		bool last_ok;
		double age;
		unsigned status;
		const char *stale;
	};
	// With an interval of 30 seconds the limit is 3 * 30 = 90. An age of exactly 90 still counts
	// as fresh, while 90.5 is stale. A failed last fetch makes the state stale at any age listed,
	// even 0.
	const row rows[] = {
		{true, 0, 200, "false"},   {true, 89.9, 200, "false"}, {true, 90, 200, "false"},
		{true, 90.5, 503, "true"}, {false, 0, 503, "true"},    {false, 10, 503, "true"},
	};
	serve::service_settings settings;
	settings.interval = 30;
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.last_ok << " " << r.age);
		const serve::fetch_record rec = record(r.last_ok, r.age);
		const serve::reply health = serve::route({"GET", "/healthz"}, rec, settings, 1000, 0);
		EXPECT_EQ(health.status, r.status);
		EXPECT_EQ(health.body().find('\x1b'), std::string::npos) << health.body();
		// Documents are still served with status 200 when stale, and the headers tell the client
		// so. Only the health answer turns to 503.
		const serve::reply doc = serve::route({"GET", "/api/v1/summary"}, rec, settings, 1000, 0);
		EXPECT_EQ(doc.status, 200u);
		ASSERT_NE(doc.header("X-Basil-Stale"), nullptr);
		EXPECT_EQ(*doc.header("X-Basil-Stale"), r.stale);
		// The cast drops the fraction, so an age of 89.9 must appear as "89" and not be rounded
		// up.
		EXPECT_EQ(*doc.header("Age"), std::to_string(static_cast<long>(r.age)));
		EXPECT_EQ(*doc.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
	}
}

TEST(ServeRoutes, WithoutASnapshotDocumentsAre503AndMetricsSayDown)
{
	serve::service_settings settings;
	// A default record has no snapshot, as before the first successful fetch. Nothing has a
	// modification time yet, so the 503 answers must not carry Last-Modified.
	const serve::fetch_record none;
	for (const char *path : {"/api/v1/summary", "/api/v1/nodes", "/api/v1/nodes?state=UP",
	                         "/api/v1/reservations", "/api/v1/free", "/healthz"}) {
		SCOPED_TRACE(path);
		const serve::reply r = serve::route({"GET", path}, none, settings, 5, 0);
		EXPECT_EQ(r.status, 503u);
		EXPECT_EQ(r.header("Last-Modified"), nullptr);
	}
	const serve::reply m = serve::route({"GET", "/metrics"}, none, settings, 5, 0);
	EXPECT_EQ(m.status, 200u);
	// The newlines on both sides make this match the whole sample line, not a part of a longer
	// name or value.
	EXPECT_NE(m.body().find("\nbasil_up 0\n"), std::string::npos);
	EXPECT_EQ(m.body().find("basil_nodes"), std::string::npos);
	const serve::reply page = serve::route({"GET", "/"}, none, settings, 5, 0);
	EXPECT_EQ(page.status, 200u);
	EXPECT_NE(page.body().find("No inventory fetched yet"), std::string::npos);
}

// The small machine of the fixtures as the service holds it: node 12 held by
// reservations 7 (alice) and 9 (bob), 13 not named by its place, 14 DOWN.
std::shared_ptr<const serve::snapshot> small_snapshot()
{
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	cli::common_options o;
	o.from = BASIL_FIXTURES "/v31_inventory_small.xml";
	cli::fetched f;
	if (cli::fetch_inventory(o, &f) != cli::exit_ok)
		return nullptr;
	// make_snapshot() is given 100.0 as its monotonic time, and the map test calls route() with
	// 100, so the snapshot has age 0 there.
	return serve::make_snapshot(&f, 1700000000, 100.0);
}

// The cells a map document shows as left out of its highlight.
size_t unselected_cells(std::string_view doc)
{
	size_t dots = 0;
	for (size_t at = doc.find("\"cells\":\""); at != doc.npos;
	     at = doc.find("\"cells\":\"", at + 1)) {
		// The search key is 9 characters long, quotes and colon included, so the cells begin 9
		// past the match and run to the next quote. Each dot among them is one node outside the
		// highlight.
		const size_t start = at + 9;
		const std::string_view cells = doc.substr(start, doc.find('"', start) - start);
		dots += static_cast<size_t>(std::count(cells.begin(), cells.end(), '.'));
	}
	return dots;
}

TEST(ServeRoutes, MapHighlightsAsTheSubcommandAndRefusesBadValues)
{
	const auto snap = small_snapshot();
	ASSERT_NE(snap, nullptr);
	serve::fetch_record rec;
	rec.snap = snap;
	rec.last_ok = true;
	struct row {
		const char *query;
		unsigned status;
		size_t unselected; // or, for a 400, nothing
		const char *error = "";
	};
	// The machine has three nodes, so a filter that matches one node leaves 2 dots and one that
	// matches none leaves 3. Conditions combine with "and": reservation 7 holds node 12, so asking
	// for it together with node 13 selects nothing. An unknown user or reservation is no error,
	// just an empty selection.
	const row rows[] = {
		{"", 200, 0},
		{"?reservation=7", 200, 2},
		{"?user=bob", 200, 2},
		{"?user=nobody", 200, 3},
		{"?nodes=12-13", 200, 1},
		{"?nodes=nid000%5B12-14%5D", 200, 0},
		{"?reservation=7&nodes=13", 200, 3},
		{"?reservation=812", 200, 3},
		{"?reservation=7x", 400, 0, "reservation: bad reservation id '7x'"},
		{"?reservation=", 400, 0, "bad reservation id ''"},
		{"?nodes=1-", 400, 0, "nodes: bad node list '1-'"},
		{"?user=", 400, 0, "user: an empty user name"},
		{"?state=UP", 400, 0, "unknown parameter 'state'"},
		{"?user=a&user=b", 400, 0, "twice"},
	};
	serve::service_settings settings;
	for (const row &r : rows) {
		SCOPED_TRACE(r.query);
		const std::string target = std::string("/api/v1/map") + r.query;
		const serve::reply got = serve::route({"GET", target}, rec, settings, 100, 0);
		ASSERT_EQ(got.status, r.status) << got.body();
		ASSERT_NE(got.header("Content-Type"), nullptr);
		EXPECT_EQ(*got.header("Content-Type"), "application/json");
		if (r.status != 200) {
			EXPECT_NE(got.body().find(r.error), std::string::npos) << got.body();
			continue;
		}
		EXPECT_NE(got.header("Last-Modified"), nullptr);
		EXPECT_EQ(got.body().find("\"node_count\": 3"), got.body().find("\"node_count\""));
		EXPECT_EQ(unselected_cells(got.body()), r.unselected) << got.body();
	}
	// Unfiltered, the document rendered with the snapshot is served as is.
	const serve::reply whole = serve::route({"GET", "/api/v1/map"}, rec, settings, 100, 0);
	// Comparing addresses shows that the reply points at the snapshot's own string and did not
	// render or copy the document. The next check ties that string to what map_document() gives
	// for an empty selection.
	EXPECT_EQ(whole.shared, &snap->map_json);
	EXPECT_EQ(snap->map_json, serve::map_document(*snap, cli::map_selection()));
	const serve::reply none = serve::route({"GET", "/api/v1/map"}, serve::fetch_record(),
	                                       settings, 100, 0);
	EXPECT_EQ(none.status, 503u);
}

} // namespace

