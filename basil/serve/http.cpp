#include "basil/serve/http.h"
#include "basil/session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <microhttpd.h>
#include <new>

namespace serve {

namespace {

// What the service keeps of one request between the library's callbacks.
struct request_record {
	std::string target;
	std::string method;
	unsigned status = 0;
	size_t bytes = 0;
	bool headers_seen = false;
};

void *log_uri(void *, const char *uri, MHD_Connection *) noexcept
{
	try {
		auto *r = new request_record;
		r->target = uri ? uri : "";
		return r;
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

bool has_body(MHD_Connection *c) noexcept
{
	const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND,
	                                                 MHD_HTTP_HEADER_CONTENT_LENGTH);
	if (length && strspn(length, "0") != strlen(length))
		return true;
	return MHD_lookup_connection_value(c, MHD_HEADER_KIND,
	                                   MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

void free_reply(void *cls) noexcept
{
	delete static_cast<reply *>(cls);
}

MHD_Result queue(MHD_Connection *c, reply *r, request_record *rec)
{
	const std::string_view body = r->body();
	MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(
		body.size(), const_cast<char *>(body.data()), free_reply, r);
	if (!resp) {
		delete r;
		return MHD_NO;
	}
	for (const auto &[name, value] : r->headers)
		MHD_add_response_header(resp, name.c_str(), value.c_str());
	if (rec) {
		rec->status = r->status;
		rec->bytes = body.size();
	}
	const MHD_Result ok = MHD_queue_response(c, r->status, resp);
	MHD_destroy_response(resp);
	return ok;
}

// Called once the headers are in, then once the request has ended.  A
// request that announces a body is answered (413) at once, and the
// library closes its connection unread; any other is answered at its end,
// which keeps the connection for the next request.
MHD_Result answer(void *cls, MHD_Connection *c, const char *url, const char *method,
                  const char *, const char *, size_t *upload_size, void **req_cls) noexcept
{
	const auto *server = static_cast<const http_server *>(cls);
	auto *rec = static_cast<request_record *>(*req_cls);
	const bool body = has_body(c);
	if (rec && !rec->headers_seen && !body) {
		rec->headers_seen = true;
		return MHD_YES;
	}
	if (*upload_size)
		return MHD_NO; // a body never comes this far
	try {
		request req;
		req.method = method;
		req.target = rec ? std::string_view(rec->target) : std::string_view(url);
		req.has_body = body;
		if (rec)
			rec->method = method;
		const fetch_record now = server->state().current();
		auto *r = new reply(route(req, now, server->service(), cli::now_seconds(), time(nullptr)));
		return queue(c, r, rec);
	} catch (const std::bad_alloc &) {
		return MHD_NO; // the library closes the connection
	}
}

// One line per request with --access-log; the target as a table shows text.
void completed(void *cls, MHD_Connection *c, void **req_cls, MHD_RequestTerminationCode) noexcept
{
	const auto *server = static_cast<const http_server *>(cls);
	auto *rec = static_cast<request_record *>(*req_cls);
	*req_cls = nullptr;
	if (rec && server->access_log() && rec->status) {
		const MHD_ConnectionInfo *info =
			MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
		std::string target;
		{
			cli::out_buffer o(&target);
			cli::put_table_text(o, rec->target.data(), rec->target.size());
		}
		cli::error("%s %s %s %u %zu", info ? address_text(info->client_addr).c_str() : "-",
		           rec->method.c_str(), target.c_str(), rec->status, rec->bytes);
	}
	delete rec;
}

} // namespace

bool http_server::start(const http_settings &s, std::string *why)
{
	settings_ = s;
	unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
	// An IPv6 address takes IPv4 too where it can ([::] is every address
	// of both); a single IPv6 address is just that one.
	if (s.addr.ss_family == AF_INET6)
		flags |= MHD_USE_DUAL_STACK;
	daemon_ = MHD_start_daemon(
		flags, 0, nullptr, nullptr, answer, this, MHD_OPTION_SOCK_ADDR, &settings_.addr,
		MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(s.threads),
		MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.max_connections),
		MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s.max_per_client),
		MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s.request_timeout),
		MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(s.request_limit),
		MHD_OPTION_URI_LOG_CALLBACK, log_uri, nullptr,
		MHD_OPTION_NOTIFY_COMPLETED, completed, this,
		MHD_OPTION_LISTEN_BACKLOG_SIZE, 256u, MHD_OPTION_STRICT_FOR_CLIENT, 1,
		MHD_OPTION_END);
	if (!daemon_) {
		const int e = errno;
		*why = "can not listen on " + address_text(reinterpret_cast<const sockaddr *>(&s.addr)) +
		       (e ? std::string(": ") + strerror(e) : std::string());
		return false;
	}
	return true;
}

uint16_t http_server::port() const
{
	const MHD_DaemonInfo *info =
		daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
	return info ? info->port : 0;
}

void http_server::stop()
{
	if (daemon_)
		MHD_stop_daemon(daemon_);
	daemon_ = nullptr;
}

} // namespace serve
