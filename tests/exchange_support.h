// What the exchange tests share: the client double, scratch files, the
// client's environment, the library's settings restored after each test.
// The library under test runs build/bin/fake-client, steered by
// FAKE_CLIENT_*.
#ifndef BASIL_TESTS_EXCHANGE_SUPPORT_H
#define BASIL_TESTS_EXCHANGE_SUPPORT_H

#include "basil.h"
#include "exchange/request.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace basil_test {

inline const std::string fake_client = BASIL_BIN_DIR "/fake-client";

inline std::string render(const basil_exchange &ex)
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

inline basil_exchange exchange(basil_version v, basil_method m, void *mdata = nullptr)
{
	basil_exchange ex{};
	ex.version = v;
	ex.method = m;
	ex.mdata.raw = mdata;
	return ex;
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

// A symbolic link to the fake client whose path is `length` characters
// long, through folders of the scratch directory: for messages that name a
// long client path.
inline std::string long_client_link(const Scratch &scratch, size_t length)
{
	std::string dir = scratch.path("");
	while (dir.size() + 21 + 20 <= length) // leaves a name of 20 to 40
		dir += std::string(20, 'd') + "/";
	EXPECT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
	const std::string client = dir + std::string(length - dir.size(), 'c');
	EXPECT_EQ(symlink(fake_client.c_str(), client.c_str()), 0);
	return client;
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

inline const char engine_response[] =
	"<?xml version=\"1.0\"?>\n"
	"<BasilResponse protocol=\"1.0\">\n"
	" <ResponseData status=\"SUCCESS\" method=\"QUERY\">\n"
	"  <Engine name=\"ALPS\" version=\"3.1.0\"/>\n"
	" </ResponseData>\n"
	"</BasilResponse>\n";

class Settings {
public:
	Settings() { basil_set_warning_handler(collect, this); }
	~Settings()
	{
		basil_set_warning_handler(nullptr, nullptr);
		basil_set_timeout(0);
		basil_set_client_path(nullptr);
		basil_set_fatal_mode(BASIL_FATAL_EXIT);
	}
	std::vector<std::string> warnings;

private:
	static void collect(void *arg, const char *text)
	{
		static_cast<Settings *>(arg)->warnings.push_back(text);
	}
};

inline bool no_child_left()
{
	return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A RESERVE request larger than any pipe buffer.
struct LargeRequest {
	LargeRequest() : params(4000)
	{
		for (size_t i = 0; i + 1 < params.size(); i++)
			params[i].next = &params[i + 1];
		r.params = params.data();
	}
	std::vector<basil_rsvn_param> params;
	basil_reservation r = {};
};

} // namespace basil_test

#endif
