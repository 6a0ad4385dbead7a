// The dictionary stream: the frame around the table block that the current
// layout writes, and the older layout in which the dictionary itself lists
// its engines, files, fields, indexes, record lengths and custom
// descriptors. Both are read.
#include <algorithm>

#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"

namespace nx {

namespace {

constexpr std::string_view kHigherVersionRequired = "Higher dictionary version required";

// File kinds of the older layout.
constexpr int32_t kFileKindMain = 0;
// These numbers are stored in the stream. On reading, kind 0 clears the extension, kind 2 records
// the file's number in the BLOB descriptor, and 1 asks for nothing further.
constexpr int32_t kFileKindOther = 1;
constexpr int32_t kFileKindBlob = 2;

TnxDescriptorRegistry& StreamRegistry(TnxDescriptorFamily family) { return nxDescriptorRegistry(family); }

// Field types that came with the current layout.
constexpr bool IsNewerFieldType(TnxFieldType type) noexcept {
  return type == nxtGuid || type == nxtBCD || type == nxtFmtBCD;
}

// Values of the item block that only a block of the item's own can carry.
bool HoldsItemValues(const TnxDictionaryItem* item) noexcept {
  // Null counts as holding nothing, so optional descriptors can be passed without a test.
  return item && (item->HasCustomStrings() || !item->ConstraintName().empty());
}

}  // namespace

// ------------------------------------------------------------------ writing

void TnxDataDictionary::WriteDictionaryStream(TnxWriter& writer, int32_t targetVersion) const {
  // Both conditions are needed because the reader picks the layout from the stored version alone.
  // A version 2 dictionary keeps the older layout even for a current target, and a current one is
  // stepped down for an older target.
  if (FVersion == nxDictionaryVersionCurrent && targetVersion >= nxDictionaryTargetCurrentLayout)
    WriteCurrentLayout(writer, targetVersion);
  else
    WriteOlderLayout(writer, targetVersion);
}

// The order must match ReadDictionaryStream followed by ReadCurrentLayout. Ident, version,
// signature and encryption engine come first in both layouts, since they are read before the
// layout is known.
void TnxDataDictionary::WriteCurrentLayout(TnxWriter& writer, int32_t targetVersion) const {
  writer.WriteIdent(nxDictionaryStreamIdent);
  writer.WriteInteger(FVersion);
  // Written without a length, so FHeaderSignature has to hold four characters; the reader takes
  // back exactly four bytes.
  writer.Write(FHeaderSignature.data(), 4);
  nxWriteRawString(writer, FEncryptionEngine);
  writer.WriteIdent("StreamDescriptor");
  WriteOptionalSubDescriptor(writer, FStreamDescriptor.get(), targetVersion);
  writer.WriteIdent("FilesDescriptor");
  WriteOptionalSubDescriptor(writer, FFiles.get(), targetVersion);
  WriteToWriter(writer, targetVersion);
  writer.WriteIdent("CurrentID");
  // The unsigned counter passes through a signed integer and is cast back on reading, so large
  // values survive: 3000000000 is written as -1294967296 and comes back as 3000000000.
  writer.WriteInteger(static_cast<int32_t>(FItemIDCounter));
  writer.WriteIdent(nxDictionaryStreamIdent);
}

// Raises if anything in the dictionary would be lost in the older layout. An own locale and newer
// field types give nxeIncompatibleStream, the remaining cases DBIERR_SERVERVERSION. A new kind of
// dictionary content that the older layout cannot hold needs a test here.
void TnxDataDictionary::CheckOlderLayoutCanHold() const {
  if (OwnLocaleDescriptor()) RaiseMsg(nxeIncompatibleStream, kHigherVersionRequired);
  const TnxFieldsDescriptor& fields = FieldsDescriptor();
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
    if (IsNewerFieldType(fields.Field(i).FieldType()))
      RaiseMsg(nxeIncompatibleStream, kHigherVersionRequired);

  // The older layout has no place for nested tables, record validations or
  // the own blocks of the descriptors it only names: refused rather than
  // dropped, so that a file never silently loses part of its dictionary.
  if (TablesDescriptor().TableCount() > 0 || fields.ValidationsDescriptor())
    RaiseCode(DBIERR_SERVERVERSION);
  // Record, BLOB and file descriptors are not listed because their own blocks are written in the
  // older layout too. Some entries here may be null.
  const TnxDictionaryItem* unwritten[] = {this,
                                          FFiles.get(),
                                          &fields,
                                          &CustomDescsDescriptor(),
                                          &TablesDescriptor(),
                                          FStreamDescriptor.get(),
                                          AutoIncDescriptor(),
                                          IndicesDescriptor()};
  for (const TnxDictionaryItem* item : unwritten)
    if (HoldsItemValues(item)) RaiseCode(DBIERR_SERVERVERSION);
  // Only engine names are written for these: a descendant class, or an
  // auto-increment value kept in another file, would come back different.
  if (FStreamDescriptor && &FStreamDescriptor->ClassType() != &TnxBaseStreamDescriptor::ClassInfo())
    RaiseCode(DBIERR_SERVERVERSION);
  if (const TnxBaseAutoIncDescriptor* autoInc = AutoIncDescriptor())
    if (&autoInc->ClassType() != &TnxBaseAutoIncDescriptor::ClassInfo() ||
        autoInc->FileNumber() != 0)
      RaiseCode(DBIERR_SERVERVERSION);
  if (const TnxMainIndicesDescriptor* indices = IndicesDescriptor())
    if (&indices->ClassType() != &TnxMainIndicesDescriptor::ClassInfo())
      RaiseCode(DBIERR_SERVERVERSION);
}

void TnxDataDictionary::WriteOlderLayout(TnxWriter& writer, int32_t targetVersion) const {
  // Runs before the first byte goes out, so a refused dictionary leaves the writer untouched.
  CheckOlderLayoutCanHold();
  // A version-3 dictionary lands here only for an older target.
  const int32_t version = std::min(FVersion, 2);
  // The three engine names have fixed places in the stream, so an absent descriptor must still
  // write a name.
  const std::string defaultEngine(nxDefaultEngineName);

  writer.WriteIdent(nxDictionaryStreamIdent);
  writer.WriteInteger(version);
  writer.Write(FHeaderSignature.data(), 4);
  nxWriteRawString(writer, FEncryptionEngine);
  nxWriteRawString(writer, FStreamDescriptor ? FStreamDescriptor->StreamEngine() : defaultEngine);
  nxWriteRawString(writer,
                   AutoIncDescriptor() ? AutoIncDescriptor()->AutoIncEngine() : defaultEngine);
  nxWriteRawString(writer,
                   IndicesDescriptor() ? IndicesDescriptor()->IndicesEngine() : defaultEngine);

  writer.WriteIdent("RecordDescriptor");
  WriteOptionalSubDescriptor(writer, RecordDescriptor(), targetVersion);
  writer.WriteIdent("BlobDescriptor");
  WriteOptionalSubDescriptor(writer, BlobDescriptor(), targetVersion);

  writer.WriteIdent("FileDescriptor");
  writer.WriteInteger(FFiles->FileCount());
  for (int32_t i = 0; i < FFiles->FileCount(); ++i) {
    const TnxFileDescriptor& file = FFiles->File(i);
    // File 0 is the main file whatever the BLOB descriptor says. With three files and a BLOB file
    // number of 2, the kinds written are 0, 1 and 2.
    int32_t kind = kFileKindOther;
    if (i == 0)
      kind = kFileKindMain;
    else if (BlobDescriptor() && BlobDescriptor()->FileNumber() == i)
      kind = kFileKindBlob;
    nxWriteRawString(writer, file.ClassName());
    nxWriteRawString(writer, file.Extension());
    writer.WriteInteger(kind);
    file.WriteToWriter(writer, targetVersion);
  }

  const TnxFieldsDescriptor& fields = FieldsDescriptor();
  writer.WriteIdent("FieldDescriptor");
  writer.WriteInteger(fields.GetFieldCount());
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
    fields.WriteFieldEntry(writer, i, targetVersion);

  writer.WriteIdent("IndexDescriptor");
  if (const TnxMainIndicesDescriptor* indices = IndicesDescriptor()) {
    writer.WriteInteger(indices->IndexCount());
    for (int32_t i = 0; i < indices->IndexCount(); ++i)
      indices->WriteIndexEntry(writer, i, targetVersion);
    writer.WriteInteger(indices->DefaultIndex());
  } else {
    // The reader takes a default index after the count even when the count is 0, so both values
    // are needed to stay in step.
    writer.WriteInteger(0);
    writer.WriteInteger(-1);
  }

  writer.WriteInteger(fields.GetLogicalRecordLength());
  // Version 1 has no aligned length. The test uses the version written above, not FVersion,
  // because the reader decides by the stored number.
  if (version >= 2) writer.WriteInteger(fields.GetAlignedRecordLength());

  const TnxCustomDescsDescriptor& customs = CustomDescsDescriptor();
  writer.WriteIdent("CustomDescriptor");
  writer.WriteInteger(customs.CustomDescriptorCount());
  for (int32_t i = 0; i < customs.CustomDescriptorCount(); ++i)
    customs.WriteCustomEntry(writer, i, targetVersion);

  writer.WriteIdent(nxDictionaryStreamIdent);
}

// ------------------------------------------------------------------ reading

void TnxDataDictionary::ReadDictionaryStream(TnxReader& reader) {
  // Members are replaced as their values arrive, so an exception part way leaves the dictionary
  // partly read.
  CheckWritable();
  ReadExpectedIdent(reader, nxDictionaryStreamIdent);
  const int32_t version = reader.ReadInteger();
  if (version < 1 || version > nxDictionaryVersionCurrent) RaiseCode(nxeIncompatibleStream);
  // Must be set before the layout is read: ReadOlderLayout looks at FVersion to know whether an
  // aligned record length follows.
  FVersion = version;
  char signature[4];
  reader.Read(signature, sizeof signature);
  FHeaderSignature.assign(signature, sizeof signature);
  FEncryptionEngine = reader.ReadString();
  // Removed up front because the current layout may name no stream descriptor, and the old one
  // must not remain in that case.
  RemoveStreamDescriptor();
  if (version == nxDictionaryVersionCurrent)
    ReadCurrentLayout(reader);
  else
    ReadOlderLayout(reader);
  // The closing ident shows that the layout consumed exactly what was written; a block read too
  // short or too long fails here.
  ReadExpectedIdent(reader, nxDictionaryStreamIdent);
}

void TnxDataDictionary::ReadCurrentLayout(TnxReader& reader) {
  ReadExpectedIdent(reader, "StreamDescriptor");
  if (const TnxItemClass* cls = ReadOptionalClass(reader, StreamRegistry(TnxDescriptorFamily::dfStream)))
    CreateStreamDescriptor(cls).ReadFromReader(reader);
  ReadExpectedIdent(reader, "FilesDescriptor");
  ReadFixedSubDescriptor(reader, *FFiles);
  ReadFromReader(reader);
  ReadExpectedIdent(reader, "CurrentID");
  FItemIDCounter = static_cast<uint32_t>(reader.ReadInteger());
}

// The order is fixed by the stream and by dependencies: ReadOlderFiles dereferences the BLOB
// descriptor and ReadOlderIndexes the indices descriptor, so both must exist before those calls.
void TnxDataDictionary::ReadOlderLayout(TnxReader& reader) {
  const std::string streamEngine = reader.ReadString();
  const std::string autoIncEngine = reader.ReadString();
  const std::string indicesEngine = reader.ReadString();
  CreateStreamDescriptor().SetStreamEngine(streamEngine);
  CreateAutoIncDescriptor().SetAutoIncEngine(autoIncEngine);
  CreateIndicesDescriptor().SetIndicesEngine(indicesEngine);

  // Unlike the stream descriptor of the current layout, an absent record or BLOB descriptor is
  // replaced by a default one, so both exist after an older stream is read.
  RemoveRecordDescriptor();
  ReadExpectedIdent(reader, "RecordDescriptor");
  if (const TnxItemClass* cls = ReadOptionalClass(reader, StreamRegistry(TnxDescriptorFamily::dfRecord)))
    CreateRecordDescriptor(cls).ReadFromReader(reader);
  else
    CreateRecordDescriptor();

  RemoveBlobDescriptor();
  ReadExpectedIdent(reader, "BlobDescriptor");
  if (const TnxItemClass* cls = ReadOptionalClass(reader, StreamRegistry(TnxDescriptorFamily::dfBlob)))
    CreateBlobDescriptor(cls).ReadFromReader(reader);
  else
    CreateBlobDescriptor();

  ReadExpectedIdent(reader, "FileDescriptor");
  ReadOlderFiles(reader);

  TnxFieldsDescriptor& fields = FieldsDescriptor();
  ReadExpectedIdent(reader, "FieldDescriptor");
  fields.Clear(false);
  const int32_t fieldCount = ReadCount(reader);
  for (int32_t i = 0; i < fieldCount; ++i) fields.ReadFieldEntry(reader);

  ReadExpectedIdent(reader, "IndexDescriptor");
  ReadOlderIndexes(reader);

  const int32_t logical = reader.ReadInteger();
  // A version 1 stream with a logical length of 37 yields 37 for both lengths, and nothing more is
  // consumed.
  const int32_t aligned = FVersion >= 2 ? reader.ReadInteger() : logical;
  fields.SetRecordLengths(logical, aligned);

  TnxCustomDescsDescriptor& customs = CustomDescsDescriptor();
  ReadExpectedIdent(reader, "CustomDescriptor");
  customs.ClearCustomDescriptors();
  const int32_t customCount = ReadCount(reader);
  for (int32_t i = 0; i < customCount; ++i) customs.ReadCustomEntry(reader);
}

void TnxDataDictionary::ReadOlderFiles(TnxReader& reader) {
  FFiles->Clear(false);
  const int32_t count = ReadCount(reader);
  for (int32_t i = 0; i < count; ++i) {
    const TnxItemClass& cls = ReadClass(reader, StreamRegistry(TnxDescriptorFamily::dfFile));
    std::string extension = reader.ReadString();
    const int32_t kind = reader.ReadInteger();
    if (kind == kFileKindMain) {
      // Only the first entry may be the main file; a second one, or one further down, makes the
      // stream unreadable.
      if (i != 0) RaiseCode(nxeIncompatibleStream);
      extension.clear();
    }
    FFiles->AddFile(extension, 0, &cls).ReadFromReader(reader);
    if (kind == kFileKindBlob) {
      TnxBaseBlobDescriptor& blob = *BlobDescriptor();
      // Number 0 means no separate BLOB file is known yet, and the descriptor's own block may
      // already have set the matching number. With BLOB files at 1 and 2, the second raises
      // because 1 is neither 0 nor 2.
      if (blob.FileNumber() != 0 && blob.FileNumber() != i)
        RaiseMsg(DBIERR_INVALIDDESC, "A BLOB file has already been defined");
      blob.SetFileNumber(i);
    }
  }
}

void TnxDataDictionary::ReadOlderIndexes(TnxReader& reader) {
  TnxMainIndicesDescriptor& indices = *IndicesDescriptor();
  const int32_t count = ReadCount(reader);
  for (int32_t i = 0; i < count; ++i) indices.ReadIndexEntry(reader);
  // Read even for an empty list, to consume the value the writer always puts there. Only then is
  // the descriptor dropped, so that a dictionary without indexes ends up without one.
  indices.SetDefaultIndex(reader.ReadInteger());
  if (count == 0) RemoveIndicesDescriptor();
}

}  // namespace nx
