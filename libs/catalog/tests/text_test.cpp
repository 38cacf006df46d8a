/*
 * Tables of input and expected output fix the text rules of the catalog: source ranking, folding,
 * full-text prefix terms and the id of an entity that has none. Folding has to come before the
 * prefix terms are built, because the latter split at spaces alone and leave tabs and case as they
 * are.
 */
#include <gtest/gtest.h>

#include "catalog/records.hpp"
#include "catalog/text.hpp"

namespace {

TEST(SourcePriority, BuiltInIdsAndEverythingElse) {
  // The match is exact: another case or a trailing space falls back to 10.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"override", 1000}, {"manual", 100}, {"uex", 60}, {"scwiki", 50}, {"fleetyards", 40},
      {"", 10},           {"Manual", 10},  {"uex ", 10}, {"other", 10}};
  for (const auto& [id, want] : cases) EXPECT_EQ(catalog::source_priority(id), want) << id;
}

TEST(FoldText, FoldsAccentsApostrophesAndSeparators) {
  // Apostrophes vanish and join their neighbours, while runs of other separators become one space.
  // Some literals are split because a hex escape would swallow a following letter such as e.
  const std::pair<const char*, const char*> cases[] = {
      {"Côte d'Ivoire", "cote divoire"},
      {"  Drake -- Cutlass  Black!! ", "drake cutlass black"},
      {"Ça va", "ca va"},
      {"O\xE2\x80\x99Neill`s", "oneills"},
      {"Stra\xC3\x9F" "e \xC3\x86ther", "stra\xC3\x9F" "e \xC3\x86ther"},  // other letters pass unchanged
      {"\xD0\x9C\xD0\xB8\xD1\x80 2", "\xD0\x9C\xD0\xB8\xD1\x80 2"},
      {"'!?-", ""},
      {"A\tB\nC", "a b c"},
      {"Ñandú", "nandu"},
      {"\xC3\x89" "CLAIR \xC3\x98re", "eclair \xC3\x98re"},  // É folds, Ø has no plain letter
      {"O'Neil", "oneil"},
      {"Crusader Ind.", "crusader ind"},
      {"\"quoted\"  words", "quoted words"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::fold_text(in), want) << in;
}

TEST(FtsPrefixTerms, SplitsAtSpacesOnlyAndDropsQuotes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(catalog::fts_prefix_terms(""), V{});
  EXPECT_EQ(catalog::fts_prefix_terms("   "), V{});
  EXPECT_EQ(catalog::fts_prefix_terms("gla  rium"), (V{"\"gla\"*", "\"rium\"*"}));
  // A term of nothing but quotes still yields an empty term; folding first avoids that.
  EXPECT_EQ(catalog::fts_prefix_terms("\"\""), (V{"\"\"*"}));
  EXPECT_EQ(catalog::fts_prefix_terms("a\"b c\td"), (V{"\"ab\"*", "\"c\td\"*"}));
  // As the search uses it: folded first, so every term is a plain word.
  EXPECT_EQ(catalog::fts_prefix_terms(catalog::fold_text("O'Neil \"Crusader\"  Ind.")),
            (V{"\"oneil\"*", "\"crusader\"*", "\"ind\"*"}));
  EXPECT_EQ(catalog::fts_prefix_terms(catalog::fold_text("'\"!?")), V{});  // nothing left: the plain listing
}

TEST(EffectiveExternalId, ExternalIdOrName) {
  catalog::CatalogBundleEntity e;
  e.name = " Laranite ";
  // The name is used as it stands, spaces included, behind a "name:" prefix.
  EXPECT_EQ(catalog::effective_external_id(e), "name: Laranite ");
  e.externalId = "42";
  EXPECT_EQ(catalog::effective_external_id(e), "42");
}

}  // namespace
