// Expected stored forms of SQL nodes written field by field, and the round
// trip of a node through the node-tree writer and reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "SqlStatementSupport.h"
#include "nxsqlNodeStream.h"

namespace nx::test {

// Little-endian fields in the order a node's SaveToStream writes them.
class TSqlStreamBytes {
public:
  TSqlStreamBytes& Int(int32_t v) {
    for (int i = 0; i < 4; ++i) FBytes.push_back(char(uint32_t(v) >> (8 * i)));
    return *this;
  }
  TSqlStreamBytes& Bool(bool v) {
    FBytes.push_back(v ? 1 : 0);
    return *this;
  }
  TSqlStreamBytes& Str(std::string_view s) {
    Int(int32_t(s.size()));
    FBytes += s;
    return *this;
  }
  TSqlStreamBytes& Wide(std::u16string_view s) {
    Int(int32_t(s.size()));
    for (char16_t c : s) {
      FBytes.push_back(char(c & 0xFF));
      FBytes.push_back(char(c >> 8));
    }
    return *this;
  }
  // $FF, version, short-string class name.
  TSqlStreamBytes& Node(std::string_view className, int32_t version = 1) {
    FBytes.push_back(char(0xFF));
    Int(version);
    FBytes.push_back(char(className.size()));
    FBytes += className;
    return *this;
  }
  TSqlStreamBytes& Column(std::string_view name) { return Node("TnxSqlColumn").Str(name); }
  // The five compare flags: kana type, non-space, symbols, width, string sort.
  TSqlStreamBytes& CompareFlags(bool kana, bool nonSpace, bool symbols, bool width,
                                bool stringSort) {
    return Node("TnxSqlCompareFlags").Bool(kana).Bool(nonSpace).Bool(symbols).Bool(width)
        .Bool(stringSort);
  }
  // Bytes another writer made, such as a literal node's.
  TSqlStreamBytes& Raw(const std::string& bytes) {
    FBytes += bytes;
    return *this;
  }
  const std::string& Get() const { return FBytes; }

private:
  std::string FBytes;
};

// $FF, version 1 and the class name, alone.
inline std::string SqlNodeHeader(std::string_view className) {
  return TSqlStreamBytes().Node(className).Get();
}

inline std::string SqlStreamOf(const TnxSqlNode& node) {
  TnxMemoryStream stream;
  TnxSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  return Bytes(stream);
}

inline std::unique_ptr<TnxSqlNode> SqlNodeOf(const std::string& bytes) {
  TnxMemoryStream stream;
  stream.Write(bytes.data(), int64_t(bytes.size()));
  stream.SetPosition(0);
  TnxSqlPSMReader reader(stream);
  return reader.ReadNode(nullptr);
}

}  // namespace nx::test
