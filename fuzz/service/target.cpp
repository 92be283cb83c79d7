// The service's own request handling fed raw requests: the request line's
// method and target, and whether a body was announced, through route()
// against a snapshot of a small machine and against none.  Every answer
// must carry a status the service gives, a Content-Type, the page's
// headers, and no header value that could end the header block; only GET
// and HEAD of a known path may succeed.
#include "basil/serve/routes.h"
#include "basil/serve/target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void broken(const char *what, const std::string &input)
{
	fprintf(stderr, "service target: %s for input '%s'\n", what, input.c_str());
	abort();
}

std::shared_ptr<const serve::snapshot> small_machine()
{
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_set_warning_handler([](void *, const char *) {}, nullptr);
	cli::common_options o;
	o.from = BASIL_SERVICE_FIXTURE;
	auto f = std::make_unique<cli::fetched>();
	if (cli::fetch_inventory(o, f.get()) != cli::exit_ok)
		abort();
	return serve::make_snapshot(f.get(), 1700000000, 100.0);
}

bool known_path(std::string_view path)
{
	for (const char *const *p = serve::service_paths; *p; p++)
		if (path == *p)
			return true;
	return false;
}

void check(const serve::reply &r, const serve::request &req, const std::string &input)
{
	static const unsigned statuses[] = {200, 400, 404, 405, 413, 503};
	if (std::find(std::begin(statuses), std::end(statuses), r.status) == std::end(statuses))
		broken("a status the service does not give", input);
	if (r.headers.empty() || r.headers[0].first != "Content-Type")
		broken("no Content-Type first", input);
	if (!r.header("X-Content-Type-Options") || !r.header("Content-Security-Policy"))
		broken("a reply without the page's headers", input);
	for (const auto &[name, value] : r.headers)
		if (value.find_first_of("\r\n") != std::string::npos || name.empty())
			broken("a header that could end the header block", input);
	const std::string_view path = req.target.substr(0, req.target.find('?'));
	if (r.status == 200 && (!known_path(path) || (req.method != "GET" && req.method != "HEAD")))
		broken("success for a request that must fail", input);
	const std::string_view body = r.body();
	if (r.status >= 400 && r.status != 503 && (body.empty() || body.front() != '{'))
		broken("an error that is not a JSON document", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::shared_ptr<const serve::snapshot> snap = small_machine();
	const std::string input(reinterpret_cast<const char *>(data), size);
	// "METHOD TARGET[ body]": the first two words of the first line
	const std::string line = input.substr(0, input.find('\n'));
	const size_t sp = line.find(' ');
	serve::request req;
	req.method = std::string_view(line).substr(0, sp);
	const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
	const size_t sp2 = rest.find(' ');
	req.target = std::string_view(rest).substr(0, sp2);
	req.has_body = sp2 != std::string::npos;
	serve::service_settings settings;
	settings.interval = 30;
	for (int with_snapshot = 0; with_snapshot < 2; with_snapshot++) {
		serve::fetch_record rec;
		if (with_snapshot) {
			rec.snap = snap;
			rec.last_ok = size % 2 == 0;
			rec.last_error = rec.last_ok ? "" : input.substr(0, 64);
		}
		check(serve::route(req, rec, settings, 130.0, 1700000030), req, input);
	}
	return 0;
}
