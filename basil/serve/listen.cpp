#include "basil/serve/http.h"

#include <arpa/inet.h>
#include <cstring>

namespace serve {

namespace {

bool parse_port(const std::string &text, uint16_t *port)
{
	uint32_t v;
	if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
		return false;
	v = static_cast<uint32_t>(std::stoul(text));
	if (v > 65535)
		return false;
	*port = static_cast<uint16_t>(v);
	return true;
}

} // namespace

bool parse_listen(const std::string &text, http_settings *s, std::string *why)
{
	*why = "bad address '" + text + "' (ADDR:PORT, [IPV6]:PORT)";
	const size_t colon = text.rfind(':');
	uint16_t port;
	if (colon == text.npos || !parse_port(text.substr(colon + 1), &port))
		return false;
	std::string host = text.substr(0, colon);
	memset(&s->addr, 0, sizeof s->addr);
	if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
		auto *a6 = reinterpret_cast<sockaddr_in6 *>(&s->addr);
		a6->sin6_family = AF_INET6;
		a6->sin6_port = htons(port);
		s->addr_len = sizeof *a6;
		return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) == 1;
	}
	if (host == "localhost")
		host = "127.0.0.1";
	auto *a4 = reinterpret_cast<sockaddr_in *>(&s->addr);
	a4->sin_family = AF_INET;
	a4->sin_port = htons(port);
	s->addr_len = sizeof *a4;
	return inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1;
}

std::string address_text(const sockaddr *sa)
{
	char host[INET6_ADDRSTRLEN] = "?";
	if (sa->sa_family == AF_INET6) {
		const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(sa);
		inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
		return "[" + std::string(host) + "]:" + std::to_string(ntohs(a6->sin6_port));
	}
	const auto *a4 = reinterpret_cast<const sockaddr_in *>(sa);
	inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
	return std::string(host) + ":" + std::to_string(ntohs(a4->sin_port));
}

} // namespace serve
