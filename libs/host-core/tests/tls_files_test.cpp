/*
 * Checks how certificate and key files are judged before secure sharing, and how a probe's raw
 * HTTP reply is read. Material makes a test CA and a server certificate in a temporary directory,
 * and its setups go to check_files, which returns a list of problem sentences, or to
 * prepare_probe, which returns a target or a single error. check_files puts "Secure sharing: "
 * before each sentence, prepare_probe does not. The name and reply tests need no files.
 */
#include <gtest/gtest.h>

#include "host_core/tls.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tls_probe {
namespace {

using support::KeyKind;
using support::write_text_file;

constexpr const char* full_chain_sentence =
    "the certificate file holds only the server certificate: use the FULL-CHAIN file (the certificate followed by its "
    "issuing CA certificate)";

// The members are initialised in the order they are declared, so ca must stay above leaf, which is
// issued from it.
struct Material {
  support::TempDir dir;
  support::PemPair ca = support::make_test_ca("Test CA");
  support::PemPair leaf = support::issue_leaf(ca, {.dns = {"my-pc.local"}});

  std::string file(std::string_view name, std::string_view text) { return write_text_file(dir / name, text).string(); }
  // The file names are fixed, so setups made from one Material share the same two files. Check a
  // setup before making the next one; tests that need several at once call file() with names of
  // their own.
  TlsSetup setup(std::string chain, std::string key, std::string name = "my-pc.local") {
    return {file("chain.pem", chain), file("key.pem", key), std::move(name)};
  }
};

TEST(PublicName, Rule) {
  // Spaces around a name and upper case are accepted, and so is an underscore inside a label.
  for (auto n : {"my-pc.local", " My-PC.Local ", "a.b", "x_y.example.org", "a1.b2"})
    EXPECT_TRUE(valid_public_name(n)) << n;
  // A name needs at least two labels, none of them empty or with a hyphen at either end. IP
  // addresses, inner spaces, slashes and non-ASCII letters are refused.
  for (auto n : {"", "  ", "my-pc", "192.168.1.20", "::1", "2001:db8::1", "a..b", ".a.b", "a.b.", "-a.b", "a-.b",
                 "a b.c", "a.b/c", "caf\xC3\xA9.local"})
    EXPECT_FALSE(valid_public_name(n)) << n;
  // Completeness looks at the text alone: "c" and "k" are not existing files. A name made of
  // spaces counts as empty.
  EXPECT_TRUE(TlsSetup({"c", "k", " n "}).is_complete());
  EXPECT_FALSE(TlsSetup({"", "k", "n"}).is_complete());
  EXPECT_FALSE(TlsSetup({"c", "", "n"}).is_complete());
  EXPECT_FALSE(TlsSetup({"c", "k", " "}).is_complete());
}

TEST(TlsFiles, GoodChainAndKeyFormsPass) {
  Material m;
  EXPECT_EQ(check_files(m.setup(m.leaf.cert + m.ca.cert, m.leaf.key)), std::vector<std::string>{});
  // The same key in its traditional SEC1 form.
  EXPECT_EQ(check_files(m.setup(m.leaf.cert + m.ca.cert, support::traditional_key_pem(m.leaf.key))),
            std::vector<std::string>{});
  // RSA as PKCS#8 and as PKCS#1, Ed25519 and P-384 as PKCS#8; other blocks before the key are skipped.
  for (auto kind : {KeyKind::rsa2048, KeyKind::ed25519, KeyKind::ec_p384}) {
    const auto leaf = support::issue_leaf(m.ca, {.dns = {"my-pc.local"}, .key = kind});
    // The CA certificate stands before the key in the key file, so this also covers skipping a
    // block that is not a key.
    EXPECT_EQ(check_files(m.setup(leaf.cert + m.ca.cert, m.ca.cert + leaf.key)), std::vector<std::string>{});
    if (kind == KeyKind::rsa2048) {
      const auto pkcs1 = support::traditional_key_pem(leaf.key);
      // Without this check a conversion that left the key in PKCS#8 form would go unnoticed, and
      // the next line would repeat the case above.
      ASSERT_NE(pkcs1.find("RSA PRIVATE KEY"), std::string::npos);
      EXPECT_EQ(check_files(m.setup(leaf.cert + m.ca.cert, pkcs1)), std::vector<std::string>{});
    }
  }
}

// A chain needs the issuer as well. Both entry points must give the same sentence, check_files
// with its prefix and as its sole problem.
TEST(TlsFiles, OneCertificateChain) {
  Material m;
  const auto s = m.setup(m.leaf.cert, m.leaf.key);
  const auto target = prepare_probe(s);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), full_chain_sentence);
  EXPECT_EQ(check_files(s), std::vector<std::string>{std::string("Secure sharing: ") + full_chain_sentence});
}

TEST(TlsFiles, WrongOrderMismatchAndUnloadableKeys) {
  Material m;
  // The key belongs to the second certificate here. The wrong order is reported alone, without a
  // further sentence about a key that does not match.
  auto problems = check_files(m.setup(m.ca.cert + m.leaf.cert, m.leaf.key));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "Secure sharing: the certificate file " + (m.dir / "chain.pem").string() +
                             " is in the wrong order: the server certificate must come first, followed by its issuing "
                             "CA certificate(s).");

  // The new key loads well but was not made with this certificate. The detail in brackets is left
  // open, so just the text around it is compared.
  problems = check_files(m.setup(m.leaf.cert + m.ca.cert, support::make_key_pem(KeyKind::ec_p256)));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("Secure sharing: this certificate and key do not go together (")) << problems[0];
  EXPECT_TRUE(problems[0].ends_with("). Use the key that was made with this certificate.")) << problems[0];

  // P-521 is outside the accepted kinds in either encoding. It must be reported as a key that
  // cannot be loaded, not as one that does not match.
  for (const auto& key : {support::make_key_pem(KeyKind::ec_p521),
                          support::traditional_key_pem(support::make_key_pem(KeyKind::ec_p521))}) {
    problems = check_files(m.setup(m.leaf.cert + m.ca.cert, key));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("Secure sharing: the key file could not be loaded (")) << problems[0];
    EXPECT_TRUE(problems[0].ends_with("). Use a PKCS#8 RSA, ECDSA P-256/P-384 or Ed25519 key.")) << problems[0];
  }
}

TEST(TlsFiles, ThreeSentencesInOrder) {
  Material m;
  // Name, chain and key are all wrong, and the checks go on after the first problem, reporting in
  // that order. The setup is built by hand because setup() would create the key file.
  TlsSetup s{m.file("chain.pem", m.leaf.cert), (m.dir / "no-such-key.pem").string(), " 192.168.1.20 "};
  const auto problems = check_files(s);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0],
            "Secure sharing: \"192.168.1.20\" is not a DNS name. Use the name members will type, e.g. my-pc.local (not "
            "an IP address).");
  EXPECT_EQ(problems[1], std::string("Secure sharing: ") + full_chain_sentence);
  EXPECT_TRUE(problems[2].starts_with("Secure sharing: key file " + s.key_path + ": ")) << problems[2];
}

TEST(TlsFiles, ReadingFailures) {
  Material m;
  struct Row {
    const char* what;
    std::string chain;
    std::string key;
    std::vector<std::string> prefixes;
  };
  // These paths must match the names that Material::setup writes, since the expected sentences
  // quote them.
  const std::string chain_path = (m.dir / "chain.pem").string();
  const std::string key_path = (m.dir / "key.pem").string();
  const std::string broken_pem = "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n";
  // Rows hold prefixes, as some sentences end in a detail that is not compared. "AAAA" is valid
  // base64, so those blocks pass as PEM and fail later, when read as X.509. Issuers are numbered
  // from the first certificate after the server's: in leaf + broken block, the broken one is #1.
  const std::vector<Row> rows = {
      {"no certificate", "hello", m.leaf.key, {"Secure sharing: certificate file " + chain_path + " contains no certificate"}},
      {"malformed PEM", broken_pem, m.leaf.key, {"Secure sharing: certificate file " + chain_path + ": "}},
      {"first is not X.509",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + m.ca.cert,
       m.leaf.key,
       {"Secure sharing: the server certificate (first in " + chain_path + ") cannot be read: "}},
      {"issuer is not X.509",
       m.leaf.cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       m.leaf.key,
       {"Secure sharing: issuing certificate #1 in the chain cannot be used: "}},
      {"no key", m.leaf.cert + m.ca.cert, m.ca.cert, {"Secure sharing: key file " + key_path + " contains no private key"}},
  };
  for (const auto& r : rows) {
    const auto problems = check_files(m.setup(r.chain, r.key));
    // The count is checked before the loop indexes prefixes, and the message reads problems[0]
    // only if there is one.
    ASSERT_EQ(problems.size(), r.prefixes.size()) << r.what << ": " << (problems.empty() ? "" : problems[0]);
    for (std::size_t i = 0; i < problems.size(); ++i)
      EXPECT_TRUE(problems[i].starts_with(r.prefixes[i])) << r.what << ": " << problems[i];
  }
  const auto missing = read_chain((m.dir / "none.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "certificate file " + (m.dir / "none.pem").string() + ": No such file or directory");
}

// A file's path and a name holding a line break, ESC and U+2028 are shown
// as their escapes in every problem named: each stays one line.
TEST(TlsFiles, OddPathsAndNamesAreShownOnOneLine) {
  Material m;
  const std::string odd = "odd\n\x1b[2J\xe2\x80\xa8";
  // As far as a name keeps it: a name is trimmed of the separator at its end.
  const std::string shown = "odd\\n\\x1b[2J";
  const auto one_line = [](const std::string& problem) {
    // U+2028 is searched as a whole sequence. As single bytes it would also match other
    // characters, such as a long dash, which starts with the same two bytes.
    return problem.find_first_of("\n\r\x1b") == std::string::npos && problem.find("\xe2\x80\xa8") == std::string::npos;
  };
  // The first setup has files without a certificate or key, the second a chain in the wrong order.
  // Each has its own file names, so both can exist together.
  const TlsSetup setups[] = {
      {m.file(odd + "-chain.pem", "no certificate here"), m.file(odd + "-key.pem", "no key here"), odd},
      {m.file(odd + "-wrong-order.pem", m.ca.cert + m.leaf.cert), m.file(odd + "-leaf-key.pem", m.leaf.key), odd},
  };
  for (const TlsSetup& setup : setups) {
    const auto problems = check_files(setup);
    ASSERT_FALSE(problems.empty());
    for (const auto& problem : problems) {
      EXPECT_TRUE(one_line(problem)) << problem;
      EXPECT_NE(problem.find(shown), std::string::npos) << problem;
    }
  }
  // The second setup here has good files, which leaves the odd name as the thing to refuse.
  for (const TlsSetup& setup :
       {setups[0], TlsSetup{m.file("chain.pem", m.leaf.cert + m.ca.cert), m.file("key.pem", m.leaf.key), odd}}) {
    const auto target = prepare_probe(setup);
    ASSERT_FALSE(target);
    EXPECT_TRUE(one_line(target.error())) << target.error();
    EXPECT_NE(target.error().find(shown), std::string::npos) << target.error();
  }
}

TEST(ProbeTarget, NameIsTrimmedAndLowered) {
  Material m;
  auto t = prepare_probe(m.setup(m.leaf.cert + m.ca.cert, m.leaf.key, "  My-PC.Local "));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "my-pc.local");
  EXPECT_TRUE(t->trust);
  // Trimming does not help this name: "my-pc" has a single label. The error quotes it without its
  // spaces.
  const auto bad = prepare_probe(m.setup(m.leaf.cert + m.ca.cert, m.leaf.key, " my-pc "));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "\"my-pc\" is not a DNS name");
}

TEST(ProbeReply, StatusAndBodyTable) {
  struct Row {
    std::string raw;
    std::uint16_t status;
    std::string body;
  };
  // Status is 0 when the code is missing, not a number or too large: 70000 does not fit in 16 bits
  // and must not wrap to 4464. Without a blank line the body is empty; blank-line separators
  // inside the body are dropped, so "a" and "b" join to "ab". An invalid UTF-8 byte becomes
  // U+FFFD.
  for (const auto& r : std::vector<Row>{
           {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
           {"HTTP/1.1 503 Busy\r\nX: y", 503, ""},
           {"HTTP/1.1", 0, ""},
           {"HTTP/1.1 abc\r\n\r\nx", 0, "x"},
           {"HTTP/1.1 70000 Big\r\n\r\n", 0, ""},
           {"HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb\r\n\r\n", 200, "ab"},
           {"HTTP/1.1 200 OK\r\n\r\n\xFF", 200, "\xEF\xBF\xBD"},
       }) {
    const auto reply = parse_reply(r.raw);
    EXPECT_EQ(reply.status, r.status) << r.raw;
    EXPECT_EQ(reply.body, r.body) << r.raw;
  }
}

}  // namespace
}  // namespace tls_probe
