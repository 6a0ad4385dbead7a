/*
 * Moves a table's data dictionary between memory and the table file's stream engine, and works out
 * how many bytes of a block remain for data. A save validates first, because validation may adjust
 * descriptors, and only then serializes; a load deserializes and then takes the signature from the
 * file's header. Both finish read-only, a state MakeWritable lifts.
 */
#include "nxsrDataDictionary.h"

#include "Streams.h"
#include "nxsrBufferManager.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrSubEngineBase.h"

namespace nx {

NX_DEFINE_ITEM_CLASS(TnxServerDataDict, TnxDataDictionary, "TnxServerDataDict", nullptr)

void TnxServerDataDict::CheckValid(bool upgrade) {
  TnxDataDictionary::CheckValid(upgrade);
  TnxBaseFileHeaderAccessFactory::AdjustDictionaryForSignature(*this, upgrade);
  TnxBaseSubEngine::PrepareDictionaryForAllKinds(*this);
}

int32_t TnxServerDataDict::GetUsableBlockSize(uint8_t blockSizeCode) {
  // The same look-ups as the header format makes when it writes block 0.
  int32_t usable = TnxDataDictionary::GetUsableBlockSize(blockSizeCode);
  // An unregistered engine name throws here instead of yielding a size. With 4000 bytes from the
  // base, 16 for the engine and 8 for the header format, the result is 3976.
  if (!EncryptionEngine().empty())
    usable -= TnxBaseEncryptionEngine::GetBlockOverheadByName(EncryptionEngine(),
                                                              nxEncryptionUserSide, blockSizeCode);
  return usable - TnxBaseFileHeaderAccessFactory::GetPerBlockOverheadForSignature(HeaderSignature());
}

void TnxServerDataDict::MakeWritable() {
  SetReadOnly(false);
  EndCache();
}

void TnxServerDataDict::MakeReadOnly() {
  EndCache();
  TnxDataDictionary::MakeReadOnly();
}

void TnxServerDataDict::LoadFromStreamEngine(TnxBaseStreamEngine& engine,
                                             TnxBaseTransaction* transaction) {
  TMemoryStream stream;
  if (engine.ReadStream(transaction, nxDictionaryStreamName, stream) != 0)
    throw EnxServerDataDictException::CreateByCodeFmt(DBIERR_CANNOTOPENFILE,
                                                      "The data dictionary is missing (%s)",
                                                      engine.BlockAccess.GetFileName());
  stream.Seek(0, soFromBeginning);
  LoadFromStream(stream, engine.BlockAccess.TableName);
  // GetUsableBlockSize picks an overhead by this signature. The explicit length means no
  // terminating null is needed.
  SetHeaderSignature(std::string_view(engine.BlockAccess.File.HeaderSignature, 4));
  MakeReadOnly();
}

void TnxServerDataDict::SaveToStreamEngine(TnxBaseStreamEngine& engine,
                                           TnxBaseTransaction* transaction) {
  // A failed check throws before anything is written, so the stored stream stays unchanged.
  CheckValid(false);
  SetBaseName(engine.BlockAccess.TableName);
  TMemoryStream stream;
  SaveToStream(stream, nxServerDictionaryTargetVersion);
  stream.Seek(0, soFromBeginning);
  engine.WriteStream(transaction, nxDictionaryStreamName, stream);
  MakeReadOnly();
}

}  // namespace nx
