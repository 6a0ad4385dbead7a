// A table with a full-text index for the CONTAINS tests: Docs (Id, Body),
// its Body split at blanks and lower-cased, each token cut to six units and
// kept in the main index "Words"; the token index splits once more at '-'.
// Also the brute-force answer of a search over given texts.
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nxsdDataDictionaryFulltext.h"
#include "nxsrDataDictionary.h"

namespace nx::test {

inline constexpr int32_t kSqlFulltextTokenSize = 6;

inline std::unique_ptr<TnxServerDataDict> SqlFulltextDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtWord32, 0, 0, false);
  f.AddField("Body", "", nxtNullString, 60, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("ById", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
  TnxIndexDescriptor& words = indices.AddIndex("Words", 0, nxIndexDuplicates, "",
                                               &TnxMainIndexTokenKeyDescriptor::ClassInfo());
  static_cast<TnxMainIndexTokenKeyDescriptor&>(words.KeyDescriptor())
      .SetMaxTokenSize(kSqlFulltextTokenSize);
  auto* fulltext = static_cast<TnxFulltextDescriptor*>(&d->CustomDescsDescriptor().AddCustomDescriptor(
      "Fulltext", &TnxFulltextDescriptor::ClassInfo()));
  TnxFulltextIndexDescriptor& body = fulltext->AddFulltextIndex("Body");
  static_cast<TnxFieldTokenExtractorDescriptor&>(body.TokenExtractorHub().AddTokenExtractor("Body"))
      .SetFieldNumber(1);
  body.TokenFilterHub().AddTokenFilter("Split");
  body.TokenFilterHub().AddTokenFilter("Lower",
                                       &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
  auto& main = static_cast<TnxMainIndexTokenIndexDescriptor&>(
      body.TokenIndexHub().AddTokenIndex("Main", &TnxMainIndexTokenIndexDescriptor::ClassInfo()));
  main.SetMainIndexNumber(words.IndexNumber());
  static_cast<TnxWideCharSeparatorTokenFilterDescriptor&>(main.TokenFilterHub().AddTokenFilter("Dash"))
      .SetSeparatorChar(u'-');
  d->CheckValid(true);
  return d;
}

// The tokens of a text as the dictionary above makes them (ASCII texts).
inline std::vector<std::string> SqlFulltextTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string word;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c == ' ' || c == '-') {
      if (!word.empty()) tokens.push_back(word.substr(0, kSqlFulltextTokenSize));
      word.clear();
    } else {
      word += char(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return tokens;
}

// Whether a text holds every token of a search word (a word without
// tokens is held by none).
inline bool SqlFulltextHolds(const std::string& text, const std::string& word) {
  const std::vector<std::string> have = SqlFulltextTokens(text);
  const std::vector<std::string> want = SqlFulltextTokens(word);
  if (want.empty()) return false;
  return std::all_of(want.begin(), want.end(), [&](const std::string& token) {
    return std::find(have.begin(), have.end(), token) != have.end();
  });
}

}  // namespace nx::test
