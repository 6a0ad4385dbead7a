// Filter descriptors: small objects that say how a cursor restricts its
// records. A descriptor can be copied, written to a stream (after its class
// name) and read back through its family's registry, and is turned into a
// filter engine by TnxBaseFilterEngine::CreateForDescriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Streams.h"
#include "nxllException.h"
#include "nxllRegisterableEngine.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseFilterDescriptorException, EnxBaseException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSimpleExpressionFilterDescriptorException,
                            EnxBaseFilterDescriptorException)
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlFilterDescriptorException, EnxBaseFilterDescriptorException)

class TnxBaseFilterDescriptor : public TnxBaseRegisterableDescriptor {
  NX_PERSISTENT_CLASS(TnxBaseFilterDescriptor, "TnxBaseFilterDescriptor")
  using TException = EnxBaseFilterDescriptorException;

  // The registry of filter-descriptor classes.
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // The stream constructor of the family. A class that cannot be read from
  // a stream inherits this one, which raises 12289.
  static std::unique_ptr<TnxBaseRegisterableDescriptor> CreateInstanceFromStream(TStream& stream);

  // Writes what follows the class name; the base writes nothing and
  // answers 12289.
  virtual TnxErrorCode WriteToStream(TStream& stream) const;
};

// Writes Descriptor's class name (a length byte and its characters) and
// then its block. Answers the block's code; nothing is written when the
// class cannot be streamed.
TnxErrorCode nxWriteFilterDescriptor(TStream& stream, const TnxBaseFilterDescriptor& descriptor);
// Reads what nxWriteFilterDescriptor wrote: 0 with the new descriptor, or
// the code (also the thread's last error) with nothing.
TnxErrorCode nxReadFilterDescriptor(TStream& stream,
                                    std::unique_ptr<TnxBaseFilterDescriptor>& descriptor) noexcept;

// Raises TException 15498 unless Count bytes are left in Stream (checked
// before a length read from the stream is used to allocate).
template <class TException>
void nxCheckFilterBytesLeft(TStream& stream, int64_t count) {
  if (count < 0 || stream.Size() - stream.Position() < count)
    throw TException::CreateByCode(nxeIncompatibleStream);
}

// Reads Count bytes of a descriptor block; a stream that ends early raises
// TException 15498.
template <class TException>
void nxReadFilterBlock(TStream& stream, void* buffer, int64_t count) {
  if (count > 0 && stream.Read(buffer, count) != count)
    throw TException::CreateByCode(nxeIncompatibleStream);
}

// One little-endian value of a descriptor block.
template <class TException, class T>
T nxReadFilterValue(TStream& stream) {
  T value{};
  nxReadFilterBlock<TException>(stream, &value, sizeof value);
  return value;
}

// A block's version byte; TException 15498 unless it lies in First..Last.
template <class TException>
uint8_t nxReadFilterBlockVersion(TStream& stream, uint8_t first, uint8_t last) {
  const auto version = nxReadFilterValue<TException, uint8_t>(stream);
  if (version < first || version > last) throw TException::CreateByCode(nxeIncompatibleStream);
  return version;
}

}  // namespace nx
