/*
 * Turns trees of SQL nodes into bytes and back, and keeps the class registry that makes the way
 * back possible. Writing recurses: each node record is a header followed by the fields the node
 * saves through the same writer. Reading takes the header, has the registry create a node from the
 * class name, then lets that node load its own fields, so a class must be registered before a tree
 * holding it is read. The reader keeps its own position, end, version and depth, and reads bytes
 * through one bounds-checked routine.
 */
#include "nxsqlNodeStream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "nxllBdeStrings.h"

namespace nx {

// Integers go out as their bytes in memory, so 1 becomes 01 00 00 00; a big-endian build would
// break the layout.
static_assert(std::endian::native == std::endian::little,
              "node-tree streams are written from little-endian memory");

namespace {

// Stands where an older record has its name length, so a record without the marker can't have a
// name of 255 bytes.
constexpr uint8_t kNodeMarker = 0xFF;

}  // namespace

// ----------------------------------------------------------------- writer

void TnxSqlPSMWriter::Put(const void* bytes, size_t count) {
  // An empty view may hold a null pointer, so it never reaches the stream.
  if (count > 0) FStream.WriteBuffer(bytes, int64_t(count));
}

void TnxSqlPSMWriter::WriteBoolean(bool value) { WriteByte(value ? 1 : 0); }

void TnxSqlPSMWriter::WriteByte(uint8_t value) { Put(&value, 1); }

void TnxSqlPSMWriter::WriteInteger(int32_t value) { Put(&value, 4); }

void TnxSqlPSMWriter::WriteInt64(int64_t value) { Put(&value, 8); }

void TnxSqlPSMWriter::WriteString(std::string_view value) {
  WriteInteger(int32_t(value.size()));
  Put(value.data(), value.size());
}

void TnxSqlPSMWriter::WriteShortString(std::string_view value) {
  if (value.size() > 255) throw EWriteError("Short string longer than 255 bytes");
  WriteByte(uint8_t(value.size()));
  Put(value.data(), value.size());
}

void TnxSqlPSMWriter::WriteWideString(std::u16string_view value) {
  WriteInteger(int32_t(value.size()));
  // The count written above is in UTF-16 units, the data in bytes, hence the doubling.
  Put(value.data(), value.size() * 2);
}

void TnxSqlPSMWriter::WriteNode(const TnxSqlNode& node) {
  WriteByte(kNodeMarker);
  WriteInteger(node.GetStreamVersion());
  WriteShortString(node.ClassName());
  node.SaveToStream(*this);
}

void TnxSqlPSMWriter::WriteOptionalNode(const TnxSqlNode* node) {
  WriteBoolean(node != nullptr);
  if (node) WriteNode(*node);
}

// ----------------------------------------------------------------- reader

TnxSqlPSMReader::TnxSqlPSMReader(TStream& stream)
    : FStream(stream), FPosition(stream.Position()), FEnd(stream.Size()) {
  // A position past the end leaves zero bytes to read, not a negative number.
  if (FEnd < FPosition) FEnd = FPosition;
}

void TnxSqlPSMReader::RaiseIncompatible() {
  throw EnxSqlException::CreateByCode(nxeIncompatibleStream);
}

void TnxSqlPSMReader::Take(void* bytes, int64_t count) {
  // FPosition is advanced here and not asked of the stream again, so nothing else may move the
  // stream while the reader is in use.
  if (count < 0 || count > BytesLeft()) RaiseIncompatible();
  if (count == 0) return;
  if (FStream.Read(bytes, count) != count) RaiseIncompatible();
  FPosition += count;
}

bool TnxSqlPSMReader::ReadBoolean() { return ReadByte() != 0; }

uint8_t TnxSqlPSMReader::ReadByte() {
  uint8_t value;
  Take(&value, 1);
  return value;
}

int32_t TnxSqlPSMReader::ReadInteger() {
  int32_t value;
  Take(&value, 4);
  return value;
}

int64_t TnxSqlPSMReader::ReadInt64() {
  int64_t value;
  Take(&value, 8);
  return value;
}

int32_t TnxSqlPSMReader::ReadCount(int32_t minItemBytes) {
  const int32_t count = ReadInteger();
  // The product is taken in 64 bits so that it can't overflow. With 10 bytes left and items of 2
  // bytes, a count of 5 passes and 6 raises. A minimum below 1 counts as 1, or any count would
  // pass.
  if (count < 0 || int64_t(count) * std::max(minItemBytes, 1) > BytesLeft()) RaiseIncompatible();
  return count;
}

std::string TnxSqlPSMReader::ReadString() {
  const int32_t length = ReadCount(1);
  std::string value(size_t(length), '\0');
  Take(value.data(), length);
  return value;
}

std::string TnxSqlPSMReader::ReadShortString() {
  const uint8_t length = ReadByte();
  std::string value(length, '\0');
  Take(value.data(), length);
  return value;
}

std::u16string TnxSqlPSMReader::ReadWideString() {
  const int32_t count = ReadCount(2);
  std::u16string value(size_t(count), u'\0');
  Take(value.data(), int64_t(count) * 2);
  return value;
}

std::unique_ptr<TnxSqlNode> TnxSqlPSMReader::ReadNode(TnxSqlNode* parent) {
  // FDepth counts the nodes now loading their fields, so the 350th nested node is read and the
  // 351st refused, which bounds the recursion.
  if (FDepth >= nxSqlMaxStreamNesting) RaiseIncompatible();
  uint8_t first = ReadByte();
  int32_t version = 1;
  // FF 02 00 00 00 05 gives version 2 and a name of 5 bytes; a record starting with 05 has the
  // same name length but stays at version 1.
  if (first == kNodeMarker) {
    version = ReadInteger();
    first = ReadByte();
  }
  // First is the class name's length byte now.
  std::string name(first, '\0');
  Take(name.data(), first);
  std::unique_ptr<TnxSqlNode> node = nxSqlCreateNodeByName(name, parent);
  // The limit comes from the created node itself, so this check follows creation, yet it must
  // precede loading.
  if (version < 1 || version > node->GetStreamVersion()) RaiseIncompatible();

  // Puts back the parent's version and depth on return and on an exception alike. A version 3
  // parent that reads a version 1 child goes on with its remaining fields as version 3.
  struct TLevel {
    TnxSqlPSMReader& Reader;
    int32_t SavedVersion;
    ~TLevel() {
      Reader.FVersion = SavedVersion;
      --Reader.FDepth;
    }
  } level{*this, FVersion};
  ++FDepth;
  FVersion = version;
  node->LoadFromStream(*this);
  return node;
}

std::unique_ptr<TnxSqlNode> TnxSqlPSMReader::ReadOptionalNode(TnxSqlNode* parent) {
  if (!ReadBoolean()) return nullptr;
  return ReadNode(parent);
}

// --------------------------------------------------------------- registry

namespace {

// Folds ASCII letters only, to upper case, so the order doesn't depend on the locale; '_' (95)
// sorts after 'Z' (90), and a prefix before the longer name.
bool LessIgnoringCase(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = uint8_t(a[i] >= 'a' && a[i] <= 'z' ? a[i] - 32 : a[i]);
    const uint8_t y = uint8_t(b[i] >= 'a' && b[i] <= 'z' ? b[i] - 32 : b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Refers to the class without owning it, so a class must outlive its entry.
struct TRegistryEntry {
  std::string_view Name;
  const TnxSqlNode::TClass* Class;
};

// Sorted by name without regard to case; made with the first class and
// freed with the last.
std::unique_ptr<std::vector<TRegistryEntry>>& Registry() {
  static std::unique_ptr<std::vector<TRegistryEntry>> registry;
  return registry;
}

std::vector<TRegistryEntry>::iterator LowerBound(std::vector<TRegistryEntry>& list,
                                                 std::string_view name) {
  return std::lower_bound(list.begin(), list.end(), name,
                          [](const TRegistryEntry& entry, std::string_view key) {
                            return LessIgnoringCase(entry.Name, key);
                          });
}

}  // namespace

void nxSqlRegisterNodeClass(const TnxSqlNode::TClass& nodeClass) {
  auto& registry = Registry();
  if (!registry) registry = std::make_unique<std::vector<TRegistryEntry>>();
  const std::string_view name = nodeClass.ClassName();
  const bool listed = std::any_of(registry->begin(), registry->end(), [&](const auto& entry) {
    return entry.Class == &nodeClass;
  });
  const auto at = LowerBound(*registry, name);
  // The entry found is the first not below the name; if the name isn't below it either, the two
  // are equal but for case.
  if (listed || (at != registry->end() && !LessIgnoringCase(name, at->Name)))
    throw Exception("Class already registered");
  registry->insert(at, TRegistryEntry{name, &nodeClass});
}

void nxSqlUnregisterNodeClass(const TnxSqlNode::TClass& nodeClass) noexcept {
  auto& registry = Registry();
  if (!registry) return;
  // Matches by address, not name, so a class refused for a duplicate name can't remove the entry
  // of the one that holds it.
  std::erase_if(*registry, [&](const auto& entry) { return entry.Class == &nodeClass; });
  if (registry->empty()) registry.reset();
}

const TnxSqlNode::TClass* nxSqlFindNodeClass(std::string_view className) noexcept {
  auto& registry = Registry();
  if (!registry) return nullptr;
  const auto at = LowerBound(*registry, className);
  if (at == registry->end() || LessIgnoringCase(className, at->Name)) return nullptr;
  return at->Class;
}

std::unique_ptr<TnxSqlNode> nxSqlCreateNodeByName(std::string_view className,
                                                  TnxSqlNode* parent) {
  const TnxSqlNode::TClass* nodeClass = nxSqlFindNodeClass(className);
  if (!nodeClass)
    throw Exception(Format("Type %s is not registered with the PSM streaming system", className));
  return nodeClass->Create(parent);
}

std::vector<std::string> nxSqlRegisteredNodeClassNames() {
  // Copies the texts, so the list stays valid after classes are unregistered.
  std::vector<std::string> names;
  if (const auto& registry = Registry())
    for (const TRegistryEntry& entry : *registry) names.emplace_back(entry.Name);
  return names;
}

}  // namespace nx
