// Fixtures kept as hex text under tests/fixtures: pairs of hex digits,
// blanks ignored, "#" starting a comment to the end of the line.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nxtest {

// tests/fixtures/<folder>/<name> of the source tree.
inline std::filesystem::path FixturePath(const std::string& folder, const std::string& name) {
  const char* root = std::getenv("NX_SOURCE_DIR");
  const std::filesystem::path base =
      root ? std::filesystem::path(root) / "tests"
           : std::filesystem::path(__FILE__).parent_path();
  return base / "fixtures" / folder / name;
}

inline std::vector<uint8_t> ReadHexFixture(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    std::string digits;
    for (char c : line) {
      if (c == '#') break;
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    EXPECT_EQ(digits.size() % 2, 0u) << line;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace nxtest
