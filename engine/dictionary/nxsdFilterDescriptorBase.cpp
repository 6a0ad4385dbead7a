/*
 * Writes a filter descriptor to a stream as its class name followed by the block its own class
 * produces, and reads it back through the family's class registry. The base class refuses both
 * directions, so a descriptor class takes part in streaming only by supplying its own block writer
 * and its own stream constructor.
 */
#include "nxsdFilterDescriptorBase.h"

#include "nxllConvertException.h"
#include "nxllStreams.h"

namespace nx {

TnxClassRegistry* TnxBaseFilterDescriptor::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseRegisterableDescriptor> TnxBaseFilterDescriptor::CreateInstanceFromStream(
    TStream&) {
  throw EnxBaseFilterDescriptorException::CreateByCode(DBIERR_NOTSUPPORTED);
}

TnxErrorCode TnxBaseFilterDescriptor::WriteToStream(TStream&) const {
  return DBIERR_NOTSUPPORTED;
}

TnxErrorCode nxWriteFilterDescriptor(TStream& stream, const TnxBaseFilterDescriptor& descriptor) {
  const std::string name = descriptor.ClassName();
  // The length goes out as a single byte: a name of 256 characters would be cast to 0, and a
  // reader would take the name itself for the block.
  if (name.size() > 255) return DBIERR_NOTSUPPORTED;
  // The block goes through memory first, so that a class that cannot be
  // streamed leaves no name behind.
  TnxMemoryStream block;
  if (const TnxErrorCode code = descriptor.WriteToStream(block); code != 0) return code;
  const uint8_t length = static_cast<uint8_t>(name.size());
  stream.WriteBuffer(&length, 1);
  stream.WriteBuffer(name.data(), length);
  if (block.Size() > 0) stream.WriteBuffer(block.Memory(), block.Size());
  return 0;
}

TnxErrorCode nxReadFilterDescriptor(TStream& stream,
                                    std::unique_ptr<TnxBaseFilterDescriptor>& descriptor) noexcept {
  return TnxBaseRegisterableDescriptor::CreateFromStream<TnxBaseFilterDescriptor>(stream,
                                                                                 descriptor);
}

}  // namespace nx
