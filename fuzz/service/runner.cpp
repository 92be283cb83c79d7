// The service's fuzz target run over files, in every build: each file
// whole and cut after each of its first 64 bytes.
//
//   corpus-service PATH...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
	size_t runs = 0;
	for (int i = 1; i < argc; i++) {
		std::vector<fs::path> files;
		for (const auto &e : fs::recursive_directory_iterator(argv[i]))
			if (e.is_regular_file() && e.path().filename().string()[0] != '.')
				files.push_back(e.path());
		std::sort(files.begin(), files.end());
		for (const fs::path &p : files) {
			std::ifstream in(p, std::ios::binary);
			const std::string data((std::istreambuf_iterator<char>(in)),
			                       std::istreambuf_iterator<char>());
			for (size_t cut = 0; cut <= std::min<size_t>(data.size(), 64); cut++, runs++)
				LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), cut);
			LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
			runs++;
		}
	}
	printf("%zu runs\n", runs);
	return runs ? 0 : 1;
}
