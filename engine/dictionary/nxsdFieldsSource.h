// How filters, CHECK statements and key engines read the fields of a
// record without knowing where the record comes from: a table's fields
// descriptor, a server cursor or a key engine each implement it over their
// own record layout.
#pragma once

#include <cstdint>
#include <string_view>

#include "Variant.h"
#include "nxllMemoryManager.h"

namespace nx {

class InxFieldInfo;

class InxFieldsSource : public virtual IInterface {
public:
  // False for a field index the source does not have. Otherwise the
  // field's type and units (both cut to 16 bits), whether it is null (also
  // when no record is given) and the address of its bytes in Record. For a
  // short string the units are the string's length and Data points past
  // its length byte.
  virtual bool GetFieldDataInfo(int32_t fieldIndex, const void* record, uint16_t& fieldType,
                                uint16_t& units, bool& isNull, const uint8_t*& data) = 0;
  // The field's value; Null for a null field.
  virtual void GetFieldValue(const void* record, int32_t fieldIndex, Variant& value) = 0;
  // Whether BLOB fields can be read through this source.
  virtual bool CanReadBlobs() = 0;
  // Without regard to case; -1 when none.
  virtual int32_t GetFieldIndexByName(std::string_view name) = 0;
  virtual int32_t FieldCount() = 0;
  // The field's type information; nothing for an index out of range. The
  // source keeps it alive as long as itself.
  virtual InxFieldInfo* GetFieldInterface(int32_t fieldIndex) = 0;
  // The cursor behind the source; nothing when there is none.
  virtual TnxObject* GetCursor() = 0;
  // The offset in the described buffers at which field data begins.
  virtual int32_t GetDataOffset() = 0;

protected:
  ~InxFieldsSource() override = default;
};

}  // namespace nx
