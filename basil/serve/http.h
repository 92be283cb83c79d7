// The HTTP side of the service, on libmicrohttpd: a pool of event-loop
// threads (no thread per connection, so a slow client holds no worker),
// bounded connections, request size and idle time, answering every request
// through route().
#ifndef BASIL_SERVE_HTTP_H
#define BASIL_SERVE_HTTP_H

#include "basil/serve/routes.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

struct MHD_Daemon;

namespace serve {

struct http_settings {
	sockaddr_storage addr{};
	socklen_t addr_len = 0;
	unsigned max_connections = 512;  // at once, over all clients
	unsigned max_per_client = 128;   // at once from one address
	unsigned request_timeout = 10;   // seconds a connection may stay idle
	size_t request_limit = 16384;    // bytes of request line and headers
	unsigned threads = 4;
	bool access_log = false;
};

// "127.0.0.1:9451", "[::1]:9451", "localhost:9451" (numeric only: no name is
// looked up) into settings->addr.  false with *why set otherwise.
bool parse_listen(const std::string &text, http_settings *settings, std::string *why);

// The address as "127.0.0.1:9451" or "[::1]:9451".
std::string address_text(const sockaddr *sa);

class http_server {
public:
	http_server(const service_state &state, const service_settings &service)
		: state_(state), service_(service)
	{
	}
	http_server(const http_server &) = delete;
	http_server &operator=(const http_server &) = delete;
	~http_server() { stop(); }

	// Listens and serves; false with *why set when it cannot.
	bool start(const http_settings &settings, std::string *why);
	// The port listened on (the one chosen when 0 was asked).
	uint16_t port() const;
	// Stops listening and ends every connection; waits for the threads.
	void stop();

	// For the library's callbacks.
	const service_state &state() const noexcept { return state_; }
	const service_settings &service() const noexcept { return service_; }
	bool access_log() const noexcept { return settings_.access_log; }

private:
	const service_state &state_;
	const service_settings &service_;
	http_settings settings_;
	MHD_Daemon *daemon_ = nullptr;
};

} // namespace serve

#endif
