#pragma once
// The whole content of a file the test wrote or had written, byte for byte; empty when it
// cannot be opened.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvale::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quorvale::test
