// The SQL tokenizer: one pass over a UTF-16 text into a token list, every
// token classified by its kind, an index into the table of 303 token texts
// that also names each kind in syntax errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsqlBaseTokenizer.h"
#include "nxsqlTokenList.h"

namespace nx {

// Every token kind with its text: the end of text, the token classes,
// comments and white space (0-11), operators and punctuation (12-33),
// reserved words (34-223), script directives (224-230) and non-reserved
// words (231-302).
#define NX_SQL_TOKEN_KINDS(NX_TOKEN) \
  NX_TOKEN(Eof, 0, u"<eof>") \
  NX_TOKEN(Identifier, 1, u"<identifier>") \
  NX_TOKEN(FloatLiteral, 2, u"<float_literal>") \
  NX_TOKEN(IntegerLiteral, 3, u"<integer_literal>") \
  NX_TOKEN(StringLiteral, 4, u"<character_string_literal>") \
  NX_TOKEN(QuotedTempName, 5, u"<quoted_temp_name>") \
  NX_TOKEN(QuotedName, 6, u"<quoted_name>") \
  NX_TOKEN(BinaryLiteral, 7, u"<bracketed_binary_string_literal>") \
  NX_TOKEN(Comment1, 8, u"<comment1>") \
  NX_TOKEN(Comment2, 9, u"<comment2>") \
  NX_TOKEN(Comment3, 10, u"<comment3>") \
  NX_TOKEN(WhiteSpace, 11, u"<white_space>") \
  NX_TOKEN(PercentPercent, 12, u"%%") \
  NX_TOKEN(ColonColon, 13, u"::") \
  NX_TOKEN(LessEqual, 14, u"<=") \
  NX_TOKEN(GreaterEqual, 15, u">=") \
  NX_TOKEN(NotEqual, 16, u"<>") \
  NX_TOKEN(Concat, 17, u"||") \
  NX_TOKEN(Percent, 18, u"%") \
  NX_TOKEN(Ampersand, 19, u"&") \
  NX_TOKEN(Slash, 20, u"/") \
  NX_TOKEN(Semicolon, 21, u";") \
  NX_TOKEN(Question, 22, u"?") \
  NX_TOKEN(Colon, 23, u":") \
  NX_TOKEN(Dot, 24, u".") \
  NX_TOKEN(Equal, 25, u"=") \
  NX_TOKEN(RParen, 26, u")") \
  NX_TOKEN(LParen, 27, u"(") \
  NX_TOKEN(Star, 28, u"*") \
  NX_TOKEN(Less, 29, u"<") \
  NX_TOKEN(Greater, 30, u">") \
  NX_TOKEN(Comma, 31, u",") \
  NX_TOKEN(Plus, 32, u"+") \
  NX_TOKEN(Minus, 33, u"-") \
  NX_TOKEN(COUNT, 34, u"COUNT") \
  NX_TOKEN(ALL, 35, u"ALL") \
  NX_TOKEN(DISTINCT, 36, u"DISTINCT") \
  NX_TOKEN(MIN, 37, u"MIN") \
  NX_TOKEN(MAX, 38, u"MAX") \
  NX_TOKEN(SUM, 39, u"SUM") \
  NX_TOKEN(AVG, 40, u"AVG") \
  NX_TOKEN(MED, 41, u"MED") \
  NX_TOKEN(STD, 42, u"STD") \
  NX_TOKEN(LIST, 43, u"LIST") \
  NX_TOKEN(ANY, 44, u"ANY") \
  NX_TOKEN(SOME, 45, u"SOME") \
  NX_TOKEN(ALTER, 46, u"ALTER") \
  NX_TOKEN(IF, 47, u"IF") \
  NX_TOKEN(EXISTS, 48, u"EXISTS") \
  NX_TOKEN(IGNORE, 49, u"IGNORE") \
  NX_TOKEN(TABLE, 50, u"TABLE") \
  NX_TOKEN(COLUMN, 51, u"COLUMN") \
  NX_TOKEN(SET, 52, u"SET") \
  NX_TOKEN(DEFAULT, 53, u"DEFAULT") \
  NX_TOKEN(DROP, 54, u"DROP") \
  NX_TOKEN(CONSTRAINT, 55, u"CONSTRAINT") \
  NX_TOKEN(NOT, 56, u"NOT") \
  NX_TOKEN(NULL, 57, u"NULL") \
  NX_TOKEN(CAST, 58, u"CAST") \
  NX_TOKEN(AS, 59, u"AS") \
  NX_TOKEN(TO, 60, u"TO") \
  NX_TOKEN(ASSERT, 61, u"ASSERT") \
  NX_TOKEN(ORDER, 62, u"ORDER") \
  NX_TOKEN(EMPTY, 63, u"EMPTY") \
  NX_TOKEN(PRIMARY, 64, u"PRIMARY") \
  NX_TOKEN(UNIQUE, 65, u"UNIQUE") \
  NX_TOKEN(CHECK, 66, u"CHECK") \
  NX_TOKEN(REFERENCES, 67, u"REFERENCES") \
  NX_TOKEN(ON, 68, u"ON") \
  NX_TOKEN(UPDATE, 69, u"UPDATE") \
  NX_TOKEN(DELETE, 70, u"DELETE") \
  NX_TOKEN(BETWEEN, 71, u"BETWEEN") \
  NX_TOKEN(AND, 72, u"AND") \
  NX_TOKEN(TRUE, 73, u"TRUE") \
  NX_TOKEN(FALSE, 74, u"FALSE") \
  NX_TOKEN(UNKNOWN, 75, u"UNKNOWN") \
  NX_TOKEN(LEAVE, 76, u"LEAVE") \
  NX_TOKEN(START, 77, u"START") \
  NX_TOKEN(COMMIT, 78, u"COMMIT") \
  NX_TOKEN(ROLLBACK, 79, u"ROLLBACK") \
  NX_TOKEN(ELSE, 80, u"ELSE") \
  NX_TOKEN(END, 81, u"END") \
  NX_TOKEN(OR, 82, u"OR") \
  NX_TOKEN(ITERATE, 83, u"ITERATE") \
  NX_TOKEN(CREATE, 84, u"CREATE") \
  NX_TOKEN(ASSEMBLY, 85, u"ASSEMBLY") \
  NX_TOKEN(AUTHORIZATION, 86, u"AUTHORIZATION") \
  NX_TOKEN(FROM, 87, u"FROM") \
  NX_TOKEN(FUNCTION, 88, u"FUNCTION") \
  NX_TOKEN(RETURNS, 89, u"RETURNS") \
  NX_TOKEN(RETURN, 90, u"RETURN") \
  NX_TOKEN(EXTERNAL, 91, u"EXTERNAL") \
  NX_TOKEN(IN, 92, u"IN") \
  NX_TOKEN(OUT, 93, u"OUT") \
  NX_TOKEN(INOUT, 94, u"INOUT") \
  NX_TOKEN(LANGUAGE, 95, u"LANGUAGE") \
  NX_TOKEN(SQL, 96, u"SQL") \
  NX_TOKEN(DETERMINISTIC, 97, u"DETERMINISTIC") \
  NX_TOKEN(NO, 98, u"NO") \
  NX_TOKEN(CONTAINS, 99, u"CONTAINS") \
  NX_TOKEN(READS, 100, u"READS") \
  NX_TOKEN(MODIFIES, 101, u"MODIFIES") \
  NX_TOKEN(CALLED, 102, u"CALLED") \
  NX_TOKEN(PROCEDURE, 103, u"PROCEDURE") \
  NX_TOKEN(INDEX, 104, u"INDEX") \
  NX_TOKEN(GLOBAL, 105, u"GLOBAL") \
  NX_TOKEN(LOCAL, 106, u"LOCAL") \
  NX_TOKEN(WITH, 107, u"WITH") \
  NX_TOKEN(CHARACTER, 108, u"CHARACTER") \
  NX_TOKEN(LOCALE, 109, u"LOCALE") \
  NX_TOKEN(LIKE, 110, u"LIKE") \
  NX_TOKEN(TRIGGER, 111, u"TRIGGER") \
  NX_TOKEN(INSERT, 112, u"INSERT") \
  NX_TOKEN(OF, 113, u"OF") \
  NX_TOKEN(REFERENCING, 114, u"REFERENCING") \
  NX_TOKEN(ROW, 115, u"ROW") \
  NX_TOKEN(FOR, 116, u"FOR") \
  NX_TOKEN(EACH, 117, u"EACH") \
  NX_TOKEN(WHEN, 118, u"WHEN") \
  NX_TOKEN(TEXT, 119, u"TEXT") \
  NX_TOKEN(LARGE, 120, u"LARGE") \
  NX_TOKEN(CHAR, 121, u"CHAR") \
  NX_TOKEN(CLOB, 122, u"CLOB") \
  NX_TOKEN(SHORTSTRING, 123, u"SHORTSTRING") \
  NX_TOKEN(VARYING, 124, u"VARYING") \
  NX_TOKEN(VARCHAR, 125, u"VARCHAR") \
  NX_TOKEN(SINGLECHAR, 126, u"SINGLECHAR") \
  NX_TOKEN(NULLSTRING, 127, u"NULLSTRING") \
  NX_TOKEN(NCHAR, 128, u"NCHAR") \
  NX_TOKEN(NVARCHAR, 129, u"NVARCHAR") \
  NX_TOKEN(NATIONAL, 130, u"NATIONAL") \
  NX_TOKEN(NTEXT, 131, u"NTEXT") \
  NX_TOKEN(NCLOB, 132, u"NCLOB") \
  NX_TOKEN(NSINGLECHAR, 133, u"NSINGLECHAR") \
  NX_TOKEN(COLLATE, 134, u"COLLATE") \
  NX_TOKEN(BLOB, 135, u"BLOB") \
  NX_TOKEN(BINARY, 136, u"BINARY") \
  NX_TOKEN(IMAGE, 137, u"IMAGE") \
  NX_TOKEN(BYTEARRAY, 138, u"BYTEARRAY") \
  NX_TOKEN(TINYINT, 139, u"TINYINT") \
  NX_TOKEN(BYTE, 140, u"BYTE") \
  NX_TOKEN(WORD, 141, u"WORD") \
  NX_TOKEN(DWORD, 142, u"DWORD") \
  NX_TOKEN(INT, 143, u"INT") \
  NX_TOKEN(INTEGER, 144, u"INTEGER") \
  NX_TOKEN(SMALLINT, 145, u"SMALLINT") \
  NX_TOKEN(SHORTINT, 146, u"SHORTINT") \
  NX_TOKEN(LARGEINT, 147, u"LARGEINT") \
  NX_TOKEN(BIGINT, 148, u"BIGINT") \
  NX_TOKEN(AUTOINC, 149, u"AUTOINC") \
  NX_TOKEN(FLOAT, 150, u"FLOAT") \
  NX_TOKEN(REAL, 151, u"REAL") \
  NX_TOKEN(DOUBLE, 152, u"DOUBLE") \
  NX_TOKEN(PRECISION, 153, u"PRECISION") \
  NX_TOKEN(EXTENDED, 154, u"EXTENDED") \
  NX_TOKEN(MONEY, 155, u"MONEY") \
  NX_TOKEN(NUMERIC, 156, u"NUMERIC") \
  NX_TOKEN(DECIMAL, 157, u"DECIMAL") \
  NX_TOKEN(DEC, 158, u"DEC") \
  NX_TOKEN(DATE, 159, u"DATE") \
  NX_TOKEN(TIME, 160, u"TIME") \
  NX_TOKEN(DATETIME, 161, u"DATETIME") \
  NX_TOKEN(TIMESTAMP, 162, u"TIMESTAMP") \
  NX_TOKEN(BOOL, 163, u"BOOL") \
  NX_TOKEN(BOOLEAN, 164, u"BOOLEAN") \
  NX_TOKEN(RECREV, 165, u"RECREV") \
  NX_TOKEN(GUID, 166, u"GUID") \
  NX_TOKEN(DECLARE, 167, u"DECLARE") \
  NX_TOKEN(WHERE, 168, u"WHERE") \
  NX_TOKEN(CALL, 169, u"CALL") \
  NX_TOKEN(THEN, 170, u"THEN") \
  NX_TOKEN(ELSEIF, 171, u"ELSEIF") \
  NX_TOKEN(CASE, 172, u"CASE") \
  NX_TOKEN(INTO, 173, u"INTO") \
  NX_TOKEN(VALUES, 174, u"VALUES") \
  NX_TOKEN(INTERVAL, 175, u"INTERVAL") \
  NX_TOKEN(IS, 176, u"IS") \
  NX_TOKEN(CROSS, 177, u"CROSS") \
  NX_TOKEN(JOIN, 178, u"JOIN") \
  NX_TOKEN(NATURAL, 179, u"NATURAL") \
  NX_TOKEN(INNER, 180, u"INNER") \
  NX_TOKEN(LEFT, 181, u"LEFT") \
  NX_TOKEN(RIGHT, 182, u"RIGHT") \
  NX_TOKEN(FULL, 183, u"FULL") \
  NX_TOKEN(USING, 184, u"USING") \
  NX_TOKEN(ESCAPE, 185, u"ESCAPE") \
  NX_TOKEN(MATCH, 186, u"MATCH") \
  NX_TOKEN(INTERSECT, 187, u"INTERSECT") \
  NX_TOKEN(REPEAT, 188, u"REPEAT") \
  NX_TOKEN(UNTIL, 189, u"UNTIL") \
  NX_TOKEN(CHARACTER_LENGTH, 190, u"CHARACTER_LENGTH") \
  NX_TOKEN(CHAR_LENGTH, 191, u"CHAR_LENGTH") \
  NX_TOKEN(OCTET_LENGTH, 192, u"OCTET_LENGTH") \
  NX_TOKEN(COALESCE, 193, u"COALESCE") \
  NX_TOKEN(EXTRACT, 194, u"EXTRACT") \
  NX_TOKEN(NULLIF, 195, u"NULLIF") \
  NX_TOKEN(POSITION, 196, u"POSITION") \
  NX_TOKEN(SUBSTRING, 197, u"SUBSTRING") \
  NX_TOKEN(SYSTEM_ROW, 198, u"SYSTEM_ROW#") \
  NX_TOKEN(TRIM, 199, u"TRIM") \
  NX_TOKEN(LEADING, 200, u"LEADING") \
  NX_TOKEN(TRAILING, 201, u"TRAILING") \
  NX_TOKEN(BOTH, 202, u"BOTH") \
  NX_TOKEN(SELECT, 203, u"SELECT") \
  NX_TOKEN(GROUP, 204, u"GROUP") \
  NX_TOKEN(BY, 205, u"BY") \
  NX_TOKEN(HAVING, 206, u"HAVING") \
  NX_TOKEN(PASSWORDS, 207, u"PASSWORDS") \
  NX_TOKEN(BEGIN, 208, u"BEGIN") \
  NX_TOKEN(ATOMIC, 209, u"ATOMIC") \
  NX_TOKEN(FOREIGN, 210, u"FOREIGN") \
  NX_TOKEN(UNION, 211, u"UNION") \
  NX_TOKEN(EXCEPT, 212, u"EXCEPT") \
  NX_TOKEN(SIGNAL, 213, u"SIGNAL") \
  NX_TOKEN(TRY, 214, u"TRY") \
  NX_TOKEN(CATCH, 215, u"CATCH") \
  NX_TOKEN(WHILE, 216, u"WHILE") \
  NX_TOKEN(DO, 217, u"DO") \
  NX_TOKEN(YEAR, 218, u"YEAR") \
  NX_TOKEN(MONTH, 219, u"MONTH") \
  NX_TOKEN(DAY, 220, u"DAY") \
  NX_TOKEN(HOUR, 221, u"HOUR") \
  NX_TOKEN(MINUTE, 222, u"MINUTE") \
  NX_TOKEN(SECOND, 223, u"SECOND") \
  NX_TOKEN(DirB, 224, u"#B") \
  NX_TOKEN(DirI, 225, u"#I") \
  NX_TOKEN(DirL, 226, u"#L") \
  NX_TOKEN(DirOPT, 227, u"#OPT") \
  NX_TOKEN(DirS, 228, u"#S") \
  NX_TOKEN(DirT, 229, u"#T") \
  NX_TOKEN(DirV, 230, u"#V") \
  NX_TOKEN(ADD, 231, u"ADD") \
  NX_TOKEN(AFTER, 232, u"AFTER") \
  NX_TOKEN(ASC, 233, u"ASC") \
  NX_TOKEN(BEFORE, 234, u"BEFORE") \
  NX_TOKEN(BLOCK, 235, u"BLOCK") \
  NX_TOKEN(BLOCKSIZE, 236, u"BLOCKSIZE") \
  NX_TOKEN(CASCADE, 237, u"CASCADE") \
  NX_TOKEN(CHARACTERS, 238, u"CHARACTERS") \
  NX_TOKEN(CLR, 239, u"CLR") \
  NX_TOKEN(CODEPAGE, 240, u"CODEPAGE") \
  NX_TOKEN(COLLATION, 241, u"COLLATION") \
  NX_TOKEN(CURRENT_DATE, 242, u"CURRENT_DATE") \
  NX_TOKEN(CURRENT_TIME, 243, u"CURRENT_TIME") \
  NX_TOKEN(CURRENT_TIMESTAMP, 244, u"CURRENT_TIMESTAMP") \
  NX_TOKEN(CURRENT_USER, 245, u"CURRENT_USER") \
  NX_TOKEN(DATA, 246, u"DATA") \
  NX_TOKEN(DESC, 247, u"DESC") \
  NX_TOKEN(DESCRIPTION, 248, u"DESCRIPTION") \
  NX_TOKEN(ENCRYPT, 249, u"ENCRYPT") \
  NX_TOKEN(ENCRYPTION, 250, u"ENCRYPTION") \
  NX_TOKEN(ENGINE, 251, u"ENGINE") \
  NX_TOKEN(FIRST, 252, u"FIRST") \
  NX_TOKEN(GROW, 253, u"GROW") \
  NX_TOKEN(GROWSIZE, 254, u"GROWSIZE") \
  NX_TOKEN(INITIAL, 255, u"INITIAL") \
  NX_TOKEN(INITIALSIZE, 256, u"INITIALSIZE") \
  NX_TOKEN(INPUT, 257, u"INPUT") \
  NX_TOKEN(KANA, 258, u"KANA") \
  NX_TOKEN(KEY, 259, u"KEY") \
  NX_TOKEN(LAST, 260, u"LAST") \
  NX_TOKEN(LOCALTIME, 261, u"LOCALTIME") \
  NX_TOKEN(LOCALTIMESTAMP, 262, u"LOCALTIMESTAMP") \
  NX_TOKEN(LOGMESSAGE, 263, u"LOGMESSAGE") \
  NX_TOKEN(N, 264, u"N") \
  NX_TOKEN(NAME, 265, u"NAME") \
  NX_TOKEN(NEW, 266, u"NEW") \
  NX_TOKEN(NEWGUID, 267, u"NEWGUID") \
  NX_TOKEN(NONSPACE, 268, u"NONSPACE") \
  NX_TOKEN(NORESTRICT, 269, u"NORESTRICT") \
  NX_TOKEN(NULLS, 270, u"NULLS") \
  NX_TOKEN(OBJECT, 271, u"OBJECT") \
  NX_TOKEN(OCTETS, 272, u"OCTETS") \
  NX_TOKEN(OLD, 273, u"OLD") \
  NX_TOKEN(ONLY, 274, u"ONLY") \
  NX_TOKEN(OUTER, 275, u"OUTER") \
  NX_TOKEN(PARTIAL, 276, u"PARTIAL") \
  NX_TOKEN(PERCENT, 277, u"PERCENT") \
  NX_TOKEN(REMOVE, 278, u"REMOVE") \
  NX_TOKEN(RENAME, 279, u"RENAME") \
  NX_TOKEN(RESTRICT, 280, u"RESTRICT") \
  NX_TOKEN(ROUTINE, 281, u"ROUTINE") \
  NX_TOKEN(SERIALIZABLE, 282, u"SERIALIZABLE") \
  NX_TOKEN(SESSION_USER, 283, u"SESSION_USER") \
  NX_TOKEN(SIMPLE, 284, u"SIMPLE") \
  NX_TOKEN(SIZE, 285, u"SIZE") \
  NX_TOKEN(SNAPSHOT, 286, u"SNAPSHOT") \
  NX_TOKEN(SORT, 287, u"SORT") \
  NX_TOKEN(STORAGE, 288, u"STORAGE") \
  NX_TOKEN(STRING, 289, u"STRING") \
  NX_TOKEN(SYMBOLS, 290, u"SYMBOLS") \
  NX_TOKEN(TEMPORARY, 291, u"TEMPORARY") \
  NX_TOKEN(TOP, 292, u"TOP") \
  NX_TOKEN(TRANSACTION, 293, u"TRANSACTION") \
  NX_TOKEN(TYPE, 294, u"TYPE") \
  NX_TOKEN(U, 295, u"U") \
  NX_TOKEN(UESCAPE, 296, u"UESCAPE") \
  NX_TOKEN(USE, 297, u"USE") \
  NX_TOKEN(USER, 298, u"USER") \
  NX_TOKEN(VIEW, 299, u"VIEW") \
  NX_TOKEN(WIDTH, 300, u"WIDTH") \
  NX_TOKEN(WORK, 301, u"WORK") \
  NX_TOKEN(X, 302, u"X")

// An unscoped enum over int32_t, so a kind converts by itself to the int32_t that nxSqlTokenText
// takes, while the way back from an int32_t needs a cast. The values run from 0 to 302 without a
// gap or a repeat, in the order of the list, so a kind can index an array of texts directly. The
// group of a kind follows from its range alone, which makes the place of an entry part of its
// meaning: a word moved from 223 to 231 would stop being reserved.
enum TnxSqlTokenKind : int32_t {
// Pastes tk before the name and drops the text: the entry with the text SYSTEM_ROW# becomes
// tkSYSTEM_ROW = 198. A # cannot stand in an identifier, which is why an entry carries a name
// beside its text. Operands of the paste are not macro-expanded, so entries such as NULL, TRUE or
// IN keep their spelling even where a platform header defines macros of those names. Another use
// of the list that writes the name without pasting or quoting it would have such a name replaced.
#define NX_SQL_TOKEN_ENUM(name, kind, text) tk##name = kind,
  // Runs the whole list through the macro above, one enumerator per entry; the comma after the
  // last one is allowed in an enum. The helper macro is undefined right after, while
  // NX_SQL_TOKEN_KINDS stays defined, so other code can expand it with a macro of its own, for
  // instance into a table of texts in the same order. A new token therefore belongs in the list
  // and not here.
  NX_SQL_TOKEN_KINDS(NX_SQL_TOKEN_ENUM)
#undef NX_SQL_TOKEN_ENUM
};

// One more than nxSqlLastKind, the size of an array indexed by kind: 34 classes and operators, 190
// reserved words, 7 directives and 72 non-reserved words make 303. This constant and the five
// bounds below are typed by hand, not derived from the list, and must be changed along with it. A
// token added at the end changes the count and nxSqlLastKind; one added among the reserved words
// also renumbers every later entry and moves the other bounds except nxSqlFirstReservedKind.
inline constexpr int32_t nxSqlTokenKindCount = 303;
// This is tkCOUNT, the lowest kind that nxSqlKeywordKind gives a word. The kinds below it are
// classes such as tkIdentifier and operators, so the 0 of a failed lookup cannot be mistaken for a
// keyword. That 0 is also the value of tkEof, so it has to be tested before the result is used as
// a kind.
inline constexpr int32_t nxSqlFirstReservedKind = 34;
// This is tkSECOND, itself reserved, so the test for a reserved word is 34 <= kind <= 223.
// nxSqlLookupReservedKind goes further, to 225, and the two tests can differ: for SELECT (203)
// both say yes, for #B (224) only the lookup does, and for #L (226) neither does.
inline constexpr int32_t nxSqlLastReservedKind = 223;
// This is tkDirB. The directives end at tkDirV, 230, which has no constant of its own: it is
// nxSqlFirstNonReservedKind - 1, so a directive inserted after it must move that bound too.
inline constexpr int32_t nxSqlFirstDirectiveKind = 224;
// This is tkADD, the start of the non-reserved words, which run up to nxSqlLastKind.
// nxSqlLookupReservedKind answers false for them although nxSqlKeywordKind gives them a kind, so a
// false from the lookup does not mean that the word is missing from the table: KEY has the kind
// 259 and is still not reserved.
inline constexpr int32_t nxSqlFirstNonReservedKind = 231;
// An inclusive bound: kind 302 still has a text, while 303 is the first one above the range for
// which nxSqlTokenText gives an empty view. A loop over the kinds has to run while kind <=
// nxSqlLastKind, or while kind < nxSqlTokenKindCount.
inline constexpr int32_t nxSqlLastKind = 302;

// The text of a token kind ("<identifier>", "SELECT", ","); empty outside
// 0 .. 302.
std::u16string_view nxSqlTokenText(int32_t kind) noexcept;

// The kind of the keyword (34 to 302) spelt by text[0, length), a-z read
// as A-Z; 0 when it is none.
int32_t nxSqlKeywordKind(const char16_t* text, size_t length) noexcept;

// True when the keyword table gives the word a kind from 34 to 225: the
// reserved words and the directives #B and #I.
bool nxSqlLookupReservedKind(std::u16string_view word) noexcept;

// Turns a text into a TTokenList behind the TBaseTokenizer interface. Tokenize takes a pointer and
// a length, so the text needs no closing NUL, and hands the list over through the unique_ptr,
// which owns it from then on. The result has to be checked before the list is taken for the whole
// text, since a list may also be there just to tell where the scan stopped. The default for the
// last parameter follows the static type of the object, so a call through the base class takes the
// default declared there.
class TnxSQLTokenizer : public TBaseTokenizer {
public:
  // False at the first character that starts no token (the list then
  // records where), a character 0 followed by more than NULs, a token
  // longer than 4,194,303 code units or a text longer than 2^32 - 1 code
  // units. Out of memory is raised. A successful list ends with the end
  // token.
  bool Tokenize(const char16_t* text, size_t length,
                std::unique_ptr<TTokenList>& tokenList, bool keepWhiteSpace,
                bool unused = false) override;

private:
  // Works on a list taken by reference, so the list must exist before the scan begins. PositionOf,
  // declared below, counts on from the offset of its previous call, so its answers depend on the
  // order of the calls, and offsets asked in rising order spare it from counting a stretch of text
  // twice.
  bool Scan(TTokenList& list, bool keepWhiteSpace);
  // Line and column of a text offset, counted on from the last one asked.
  TTokenPosition PositionOf(size_t offset) noexcept;
};

}  // namespace nx
