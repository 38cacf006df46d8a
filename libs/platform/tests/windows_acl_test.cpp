/*
 * Checks the reading of Windows security descriptor text and the rules applied to its access
 * entries, using strings alone, so no Windows call is needed. parse_sddl_dacl turns the text into
 * entries, check_dacl compares them with an expected set of identities, and
 * refuse_deny_or_unsupported judges entries already parsed. Error texts are compared closely
 * because they must name the entry at fault.
 */
#include <gtest/gtest.h>

#include "platform/windows_acl.hpp"

namespace platform {
namespace {

const std::string kProcess = "S-1-5-21-1-2-3-1001";
// The set sorts as text, so S-1-5-21 comes before S-1-5-32; the "expected exactly" message below
// lists the identities in that order.
const std::set<std::string> kExpected = {"S-1-5-18", "S-1-5-32-544", kProcess};

TEST(WindowsAcl, ParsesAProtectedDacl) {
  const auto view = parse_sddl_dacl("O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kProcess + ")");
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->is_protected);
  ASSERT_EQ(view->entries.size(), 3u);
  // The two-letter aliases SY and BA come back as full identities, while the entry's text keeps
  // the form it was written in.
  EXPECT_EQ(view->entries[0].sid, "S-1-5-18");
  EXPECT_EQ(view->entries[1].sid, "S-1-5-32-544");
  EXPECT_EQ(view->entries[2].sid, kProcess);
  EXPECT_EQ(view->entries[0].text, "(A;OICI;FA;;;SY)");
  for (const auto& e : view->entries) {
    EXPECT_EQ(e.kind, AceKind::Allow);
    EXPECT_EQ(e.rights, "FA");
  }
  EXPECT_EQ(entry_summary(view->entries[0]), "S-1-5-18:FA");
  // The system part after the entries is not read as an entry.
  const auto with_sacl = parse_sddl_dacl("D:P(A;;FA;;;SY)S:(AU;SA;FA;;;WD)");
  ASSERT_TRUE(with_sacl);
  EXPECT_EQ(with_sacl->entries.size(), 1u);
}

TEST(WindowsAcl, StrictCheckTable) {
  // Supplies two of the three expected identities, so most rows vary only the first entry or the
  // flags.
  const std::string good_tail = "(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kProcess + ")";
  // An empty error means the descriptor must pass. Letter case is ignored for the entry type and
  // rights ("a", "fa") but not for the alias: "sy" stays unresolved and is refused as a stranger.
  // "(A;;FA;;SY)" has five fields where an entry needs six, so it is unreadable.
  const struct {
    std::string sddl, error;
  } cases[] = {
      {"O:BAG:SYD:PAI(A;OICI;FA;;;SY)" + good_tail, ""},
      {"D:P(A;;0x1f01ff;;;SY)" + good_tail, ""},
      {"D:P(a;;fa;;;SY)" + good_tail, ""},
      {"O:BAG:SYD:AI(A;OICI;FA;;;SY)" + good_tail, "windows ACL: the DACL still inherits from its parent"},
      {"D:P", "windows ACL: the DACL is empty"},
      {"D:P(A;;FR;;;SY)" + good_tail, "windows ACL: S-1-5-18 has unexpected rights FR"},
      {"D:P(A;;FA;;;sy)" + good_tail,
       "windows ACL: sy may not hold this credential (entries: sy, S-1-5-32-544, " + kProcess + ")"},
      {"D:P(A;;FA;;SY)", "windows ACL: unreadable entry (A;;FA;;SY)"},
      {"D:P(D;;FA;;;WD)" + good_tail, "windows ACL: unexpected Deny entry (D;;FA;;;WD) for S-1-1-0"},
      {"D:P(A;;FA;;;SY)(A;;FA;;;" + kProcess + ")",
       "windows ACL: expected exactly {\"S-1-5-18\", \"S-1-5-21-1-2-3-1001\", \"S-1-5-32-544\"}, found "
       "{\"S-1-5-18\", \"S-1-5-21-1-2-3-1001\"}"},
      {"O:BAG:SY", "windows ACL: no DACL in O:BAG:SY"},
  };
  for (const auto& c : cases) {
    const auto r = check_dacl(c.sddl, kExpected);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.sddl << ": " << r.error();
    } else {
      // ASSERT keeps error() from being read on a success, at the price of skipping the remaining
      // rows.
      ASSERT_FALSE(r) << c.sddl;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(WindowsAcl, DenyIsRefusedBeforeUnsupportedWhateverTheOrder) {
  // The unsupported entry stands first on purpose: a check that stopped at the first bad entry
  // would report it and miss the deny entry behind it.
  const auto view = parse_sddl_dacl("D:P(OA;;CC;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)(D;;FA;;;BU)");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->entries.size(), 2u);
  EXPECT_EQ(view->entries[0].kind, AceKind::Unsupported);
  EXPECT_EQ(entry_summary(view->entries[0]), "UNSUPPORTED (OA;;CC;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)");
  EXPECT_EQ(entry_summary(view->entries[1]), "DENY S-1-5-32-545:FA");
  const auto refused = refuse_deny_or_unsupported("C:/data/secrets", view->entries);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(
      "windows ACL: C:/data/secrets carries a deny entry for S-1-5-32-545 ((D;;FA;;;BU)). Removing it could GRANT"))
      << refused.error();

  const auto object_only = parse_sddl_dacl("D:P(OA;;CC;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)");
  ASSERT_TRUE(object_only);
  // With no deny entry in the list, the unsupported one is reported.
  const auto unsupported = refuse_deny_or_unsupported("f", object_only->entries);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(),
            "windows ACL: f carries an entry this server does not evaluate "
            "((OA;;CC;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)), so it cannot tell whether narrowing is safe. "
            "Nothing was changed");
}

TEST(WindowsAcl, FullControlRights) {
  // The number is read as hexadecimal with or without its prefix, in either case, and a leading
  // plus is accepted.
  for (const auto* yes : {"FA", "fa", "0x1f01ff", "0X1F01FF", "1f01ff", "+1F01FF"}) EXPECT_TRUE(is_full_control(yes)) << yes;
  // The mask must match exactly: 0x1f01fe lacks the lowest bit and 0x11f01ff has one bit too many.
  // A bare prefix or trailing letters are no number at all.
  for (const auto* no : {"FR", "0x1f01fe", "", "0x", "0x1f01ffz", "0x11f01ff"}) EXPECT_FALSE(is_full_control(no)) << no;
}

}  // namespace
}  // namespace platform
