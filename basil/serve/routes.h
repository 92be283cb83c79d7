// The service's answers: a request (method, raw target, whether it carries
// a body) and the fetch record at hand give a reply.  Nothing here waits or
// runs the client; everything is read from the snapshot.
#ifndef BASIL_SERVE_ROUTES_H
#define BASIL_SERVE_ROUTES_H

#include "basil/serve/snapshot.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serve {

struct request {
	std::string_view method;
	std::string_view target; // as sent: path and query
	bool has_body = false;   // a Content-Length above 0 or a Transfer-Encoding
};

struct reply {
	unsigned status = 200;
	std::vector<std::pair<std::string, std::string>> headers; // Content-Type first
	std::string own;                      // the body, when made for this request
	const std::string *shared = nullptr;  // or a document of a snapshot
	std::shared_ptr<const snapshot> keep; // which shared points into
	std::string_view body() const noexcept { return shared ? *shared : own; }
	// The value of a header, nullptr without it.
	const std::string *header(std::string_view name) const noexcept;
};

struct service_settings {
	unsigned interval = 30; // seconds between fetches
};

// now_mono is the monotonic clock's seconds, now the wall clock's, both at
// the request.
reply route(const request &req, const fetch_record &rec, const service_settings &settings,
            double now_mono, time_t now);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t t);

// The paths the service answers, for the documentation and the tests.
extern const char *const service_paths[];

} // namespace serve

#endif
