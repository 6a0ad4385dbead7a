// A small record-editing interface over any abstract cursor, for code
// inside the engine (the SQL engine's statement log): move to the first
// record, insert or edit one record in the wrapper's own buffer, set fields
// by name, post or cancel. The wrapper owns the cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Variant.h"
#include "nxsdServerEngine.h"

namespace nx {

class TnxsdCursorWrapper : public TnxObject {
public:
  enum TState : uint8_t { wsIdle = 0, wsInsert = 1, wsEdit = 2 };

  // Takes Cursor over (freed with the wrapper, also when this raises),
  // then First.
  explicit TnxsdCursorWrapper(TnxAbstractCursor* cursor);
  ~TnxsdCursorWrapper() override;

  TnxAbstractCursor* GetCursor() const noexcept { return FCursor.get(); }
  // The first record into the buffer; its code (the end flag set when not
  // 0). A failing move to the beginning raises.
  TnxResult First();
  // A new record, every field null; defaults and numbers come at Post.
  void Insert();
  // The current record, write-locked.
  void Edit();
  // An unknown name raises.
  void SetFieldAsVariant(std::string_view fieldName, const Variant& value);
  // The BLOB of the field holds exactly Value; empty makes the field null.
  void SetBlobFieldAsString(std::string_view fieldName, std::string_view value);
  void Post();
  TnxResult Cancel();
  // Raises EnxBaseDictionaryException with Code unless it is 0.
  static void CheckError(TnxResult code);

  TState State() const noexcept { return FState; }
  bool AtEnd() const noexcept { return FEnd; }
  // The record buffer (the table's layout).
  const uint8_t* Buffer() const noexcept { return FBuffer.data(); }

private:
  struct TCursorFree {
    void operator()(TnxAbstractCursor* cursor) const noexcept { nxFreeServerObject(cursor); }
  };

  void SetState(TState state);
  void CheckEditing() const;
  int32_t FieldIndex(std::string_view fieldName) const;

  std::unique_ptr<TnxAbstractCursor, TCursorFree> FCursor;
  TnxFieldsDescriptor* FFields = nullptr;
  std::vector<uint8_t> FBuffer;
  TState FState = wsIdle;
  bool FFirstDone = false;
  bool FEnd = false;
};

}  // namespace nx
