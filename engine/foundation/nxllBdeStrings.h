// Result codes of the engine and their message texts.
//
// A code is category * 256 + number; the category sits in the high byte of
// the low word. Codes below $3C00 keep the classic DBIERR_ names; the
// engine's own family ($3C) is named nxe*.
#pragma once

#include <span>
#include <string>

#include "nxllTypes.h"

namespace nx {

// $21 system
constexpr TnxErrorCode DBIERR_REENTERED = 8455;
// $22 navigation and not found
constexpr TnxErrorCode DBIERR_BOF = 8705;
// 8706 is $2202: 34 * 256 + 2, so category $22 and number 2. Dividing by 256 gives the category,
// the remainder gives the number.
constexpr TnxErrorCode DBIERR_EOF = 8706;
// Numbers have gaps: 8707 has no constant here, so code that walks a range must expect values
// without a name.
constexpr TnxErrorCode DBIERR_KEYORRECDELETED = 8708;
constexpr TnxErrorCode DBIERR_NOCURRREC = 8709;
constexpr TnxErrorCode DBIERR_RECNOTFOUND = 8710;
constexpr TnxErrorCode DBIERR_ENDOFBLOB = 8711;
// Not every "not found" condition is in category $22: DBIERR_NOSUCHTABLE and DBIERR_DIRNOTFOUND
// are in $27 and DBIERR_SERVERNOTFOUND is in $2C.
constexpr TnxErrorCode DBIERR_OBJNOTFOUND = 8712;
// $23 corruption
constexpr TnxErrorCode DBIERR_HEADERCORRUPT = 8961;
// Category $23 does not cover all corruption codes; nxeTransactionCorrupt belongs to the engine
// family $3C.
constexpr TnxErrorCode DBIERR_FILECORRUPT = 8962;
constexpr TnxErrorCode DBIERR_INDEXCORRUPT = 8965;
// $24 input and output
constexpr TnxErrorCode DBIERR_READERR = 9217;
constexpr TnxErrorCode DBIERR_WRITEERR = 9218;
// A file in use (9221, $2405) is a different code from a locked file (DBIERR_FILELOCKED, 10245,
// $2805), and a test for one does not catch the other.
constexpr TnxErrorCode DBIERR_FILEINUSE = 9221;
// $25 resources and limits
constexpr TnxErrorCode DBIERR_NOMEMORY = 9473;
constexpr TnxErrorCode DBIERR_TABLEFULL = 9479;
constexpr TnxErrorCode DBIERR_TOOMANYCLIENTS = 9486;
constexpr TnxErrorCode DBIERR_TOOMANYINDEXES = 9487;
// $26 integrity and validation
constexpr TnxErrorCode DBIERR_KEYVIOL = 9729;
constexpr TnxErrorCode DBIERR_MINVALERR = 9730;
constexpr TnxErrorCode DBIERR_MAXVALERR = 9731;
constexpr TnxErrorCode DBIERR_REQDERR = 9732;
constexpr TnxErrorCode DBIERR_MASTERMISSING = 9733;
constexpr TnxErrorCode DBIERR_DETAILRECORDSEXIST = 9734;
// 9740 is 38 * 256 + 12, so it is still in category $26 after the jump from number 6.
constexpr TnxErrorCode DBIERR_FIELDISBLANK = 9740;
constexpr TnxErrorCode DBIERR_EXPRVALERR = 9751;
// $27 invalid request
constexpr TnxErrorCode DBIERR_OUTOFRANGE = 9985;
constexpr TnxErrorCode DBIERR_INVALIDPARAM = 9986;
constexpr TnxErrorCode DBIERR_INVALIDHNDL = 9990;
constexpr TnxErrorCode DBIERR_CANNOTOPENFILE = 9992;
constexpr TnxErrorCode DBIERR_NOSUCHINDEX = 9997;
constexpr TnxErrorCode DBIERR_INVALIDBLOBOFFSET = 9998;
constexpr TnxErrorCode DBIERR_INVALIDDESCNUM = 9999;
// The round decimal value is no boundary: category $27 runs from 9984 to 10239, and 10000 is its
// number 16.
constexpr TnxErrorCode DBIERR_INVALIDFLDTYPE = 10000;
constexpr TnxErrorCode DBIERR_INVALIDFLDDESC = 10001;
constexpr TnxErrorCode DBIERR_INVALIDFLDXFORM = 10002;
constexpr TnxErrorCode DBIERR_INVALIDRECSTRUCT = 10003;
constexpr TnxErrorCode DBIERR_INVALIDDESC = 10004;
constexpr TnxErrorCode DBIERR_INVALIDINDEXSTRUCT = 10005;
constexpr TnxErrorCode DBIERR_NAMENOTUNIQUE = 10009;
constexpr TnxErrorCode DBIERR_UNKNOWNDB = 10014;
// Distinct from DBIERR_INVALIDUSRPASS (10036), so a handler for failed logins has to compare with
// both values.
constexpr TnxErrorCode DBIERR_INVALIDPASSWORD = 10015;
constexpr TnxErrorCode DBIERR_DIRNOTFOUND = 10018;
constexpr TnxErrorCode DBIERR_TRANSLATEERROR = 10019;
constexpr TnxErrorCode DBIERR_DIFFERENTTABLES = 10020;
constexpr TnxErrorCode DBIERR_BOOKMARKMISMATCH = 10021;
constexpr TnxErrorCode DBIERR_INVALIDINDEXNAME = 10022;
constexpr TnxErrorCode DBIERR_INVALIDIDXDESC = 10023;
constexpr TnxErrorCode DBIERR_NOSUCHTABLE = 10024;
// The matching code for tables, DBIERR_TABLEEXISTS, is in category $33, not here.
constexpr TnxErrorCode DBIERR_INDEXEXISTS = 10027;
constexpr TnxErrorCode DBIERR_INVALIDBLOBLEN = 10029;
constexpr TnxErrorCode DBIERR_INVALIDBLOBHANDLE = 10030;
constexpr TnxErrorCode DBIERR_TABLEOPEN = 10031;
constexpr TnxErrorCode DBIERR_INVALIDUSRPASS = 10036;
constexpr TnxErrorCode DBIERR_INVALIDFIELDNAME = 10038;
constexpr TnxErrorCode DBIERR_INVALIDTABLENAME = 10039;
constexpr TnxErrorCode DBIERR_INVALIDFILEEXTN = 10042;
constexpr TnxErrorCode DBIERR_INVALIDLANGDRV = 10043;
constexpr TnxErrorCode DBIERR_INVALIDFILTERHANDLE = 10050;
constexpr TnxErrorCode DBIERR_INVALIDFILTER = 10051;
constexpr TnxErrorCode DBIERR_INVALIDALIASNAME = 10067;
constexpr TnxErrorCode DBIERR_INVALIDNAME = 10068;
// $28 locks and transactions
constexpr TnxErrorCode DBIERR_LOCKED = 10241;
constexpr TnxErrorCode DBIERR_FILELOCKED = 10245;
// One of three separate time-out codes, with nxeFilterTimeOut (15444) and nxeTimeOut (15461); they
// share neither a value nor, in this case, a category.
constexpr TnxErrorCode DBIERR_LOCKTIMEOUT = 10249;
constexpr TnxErrorCode DBIERR_NEEDEXCLACCESS = 10253;
constexpr TnxErrorCode DBIERR_SESSIONLOCKCONFLICT = 10254;
constexpr TnxErrorCode DBIERR_DEADLOCK = 10255;
constexpr TnxErrorCode DBIERR_ACTIVETRAN = 10256;
constexpr TnxErrorCode DBIERR_NOACTIVETRAN = 10257;
constexpr TnxErrorCode DBIERR_RECLOCKFAILED = 10258;
constexpr TnxErrorCode DBIERR_RECCHANGED = 10259;
constexpr TnxErrorCode DBIERR_RECMOVEDORDELETED = 10260;
// $29 rights and read-only
constexpr TnxErrorCode DBIERR_NOTSUFFTABLERIGHTS = 10498;
// A category test for $29 misses two read-only cases: DBIERR_TABLEREADONLY is in $2A and
// nxeDictionaryReadOnly is in $3C.
constexpr TnxErrorCode DBIERR_READONLYDB = 10501;
constexpr TnxErrorCode DBIERR_READONLYFLD = 10502;
constexpr TnxErrorCode DBIERR_NOENCRYPTION = 10503;
// $2A invalid context
constexpr TnxErrorCode DBIERR_NOTABLOB = 10753;
// Raised by nxAddEngineStartupStep when a new step arrives after the engine has started. 10756 is
// $2A04, or 42 * 256 + 4.
constexpr TnxErrorCode DBIERR_NOTAPPLICABLE = 10756;
constexpr TnxErrorCode DBIERR_NOTINDEXED = 10757;
constexpr TnxErrorCode DBIERR_NOTSAMESESSION = 10760;
constexpr TnxErrorCode DBIERR_TABLEREADONLY = 10763;
constexpr TnxErrorCode DBIERR_NOASSOCINDEX = 10764;
// $2B operating system and internal links
constexpr TnxErrorCode DBIERR_OSUNKNOWN = 11047;
// 11114 is 43 * 256 + 106, so the number leaps from 39 to 106 within one category.
constexpr TnxErrorCode DBIERR_NOSERVERENGINE = 11114;
// $2C network
constexpr TnxErrorCode DBIERR_SERVERCOMMLOST = 11276;
constexpr TnxErrorCode DBIERR_SERVERNOTFOUND = 11278;
// $2E BLOB
constexpr TnxErrorCode DBIERR_BLOBERROR = 11896;
// $2F version
constexpr TnxErrorCode DBIERR_SERVERVERSION = 12039;
constexpr TnxErrorCode DBIERR_HIGHERTABLELEVEL = 12040;
// $30 capability
constexpr TnxErrorCode DBIERR_NOTSUPPORTED = 12289;
// $33 other
constexpr TnxErrorCode DBIERR_BLOBMODIFIED = 13058;
constexpr TnxErrorCode DBIERR_TABLEEXISTS = 13060;
constexpr TnxErrorCode DBIERR_UPDATEABORT = 13062;
// $3C engine
constexpr TnxErrorCode nxeFileInvalidData = 15360;
// The engine family starts at number 0: 15360 is $3C00, so a zero low byte does not mean success.
// This code is number 3.
constexpr TnxErrorCode nxeFileCloseFailed = 15363;
constexpr TnxErrorCode nxeFileCopyFailed = 15392;
constexpr TnxErrorCode nxeFileDeleteFailed = 15393;
constexpr TnxErrorCode nxeFileRenameFailed = 15394;
constexpr TnxErrorCode nxeBadBlockNumber = 15409;
constexpr TnxErrorCode nxeBadRefNr = 15412;
constexpr TnxErrorCode nxeNotADataBlock = 15413;
constexpr TnxErrorCode nxeNoHeaderAccessFactories = 15414;
constexpr TnxErrorCode nxeNewerTableVersion = 15415;
constexpr TnxErrorCode nxeNotAHeapBlock = 15416;
constexpr TnxErrorCode nxeNotAStreamBlock = 15421;
constexpr TnxErrorCode nxeNotAnIndexBlock = 15424;
constexpr TnxErrorCode nxeBadIndexNumber = 15425;
constexpr TnxErrorCode nxeFileBlobOpen = 15440;
constexpr TnxErrorCode nxeFileBlobRead = 15441;
constexpr TnxErrorCode nxeFileBlobClose = 15442;
constexpr TnxErrorCode nxeTransactionCorrupt = 15443;
constexpr TnxErrorCode nxeFilterTimeOut = 15444;
constexpr TnxErrorCode nxeTimeOut = 15461;
constexpr TnxErrorCode nxeNotConnected = 15465;
// From here on the low byte is $80 or more. Take the number as an unsigned byte, since a signed
// one would read $80 as -128.
constexpr TnxErrorCode nxeIncompatibleDictionaries = 15488;
constexpr TnxErrorCode nxeSameTable = 15489;
constexpr TnxErrorCode nxeBlobTooBig = 15490;
constexpr TnxErrorCode nxeSubEngineIncompatible = 15491;
constexpr TnxErrorCode nxeBadSegmentNumber = 15492;
constexpr TnxErrorCode nxeSegmentDeleted = 15493;
constexpr TnxErrorCode nxeMaxKeySize = 15494;
constexpr TnxErrorCode nxeMaxRecordSize = 15495;
constexpr TnxErrorCode nxeTempStorageBadBlock = 15496;
constexpr TnxErrorCode nxeTempStorageFull = 15497;
constexpr TnxErrorCode nxeIncompatibleStream = 15498;
constexpr TnxErrorCode nxeUnsupportedDescriptor = 15499;
constexpr TnxErrorCode nxeDictionaryReadOnly = 15500;
constexpr TnxErrorCode nxeDuplicateAutoInc = 15501;
constexpr TnxErrorCode nxeObjectInUse = 15502;
constexpr TnxErrorCode nxeUnknownSubEngine = 15503;
constexpr TnxErrorCode nxeUnknownHeaderAccess = 15504;
constexpr TnxErrorCode nxeNoServerName = 15505;
constexpr TnxErrorCode nxeDuplicateRecRev = 15506;
constexpr TnxErrorCode nxeSignalRaised = 15507;
constexpr TnxErrorCode nxeSameFolder = 15508;
// Ends an unbroken run from 15488 to 15509; the next declared value is 15520, so 15510 to 15519
// have no constant here.
constexpr TnxErrorCode nxeRecoveryFailed = 15509;
// An engine exception that carries no code; it has no text of its own.
constexpr TnxErrorCode nxeNoErrorCode = 15520;
// An exception object that is not the engine's.
constexpr TnxErrorCode nxeUnexpectedException = 15521;
// The highest code declared here, $3CA2. The family has room up to $3CFF (15615); one more would
// fall into category $3D.
constexpr TnxErrorCode nxeMessageUnrecognized = 15522;

// One entry of the message table.
struct TnxErrorCodeText {
  // The table's sort key, so a new entry goes in its numeric place: 15510 would sit between 15509
  // and 15520.
  TnxErrorCode Code;
  // A plain pointer that the entry neither owns nor frees. Copying an entry copies only the
  // pointer, so the characters must outlive every copy.
  const char* Text;
};

// The whole message table, ordered by code.
std::span<const TnxErrorCodeText> nxErrorCodeTexts() noexcept;

// The text of a code without prefix or number; the unknown-code text for
// a code that is not in the table.
std::string nxErrorCodeToText(TnxErrorCode code);

// Texts that build exception messages around a code's text.
constexpr char rsnxUnknownErrorCode[] =
    "Unknown (server exception object has unknown error code)";
// The colon and the space are part of the prefix, so a text can follow it directly.
constexpr char rsnxExceptionPrefix[] = "RozizAZ: ";
// Takes three arguments in this order: the text, the code in hexadecimal and the same code in
// decimal. For 10756 the two numbers are 2A04 and 10756.
constexpr char rsnxExceptionCodeFmt[] = "%s [$%x/%d]";
// Takes the text only, unlike the format above, so the two need different argument lists.
constexpr char rsnxExceptionNoCodeFmt[] = "%s [no error code]";

}  // namespace nx
