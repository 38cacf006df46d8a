#include "host_core/certs.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace certs {
namespace {

using Clock = std::chrono::system_clock;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// "sha256 Fingerprint=AB:CD:..." as lower-case hex without colons.
std::string openssl_fingerprint(const std::filesystem::path& der, const char* alg) {
  auto out = run("openssl x509 -inform der -noout -fingerprint -" + std::string(alg) + " -in '" + der.string() + "'");
  const auto eq = out.find('=');
  std::string hex;
  for (char c : out.substr(eq + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  return hex;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Deleter>;

Cert parse(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string time_text(const ASN1_TIME* t) {
  struct tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

Clock::time_point utc(int y, unsigned m, unsigned d, int h = 12) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h};
}

std::vector<std::string> san_entries(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + "bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CertificateSet, CreatesFourFilesInTheirExactForms) {
  support::TempDir dir;
  const auto folder = dir / "config" / "secure-sharing";
  const auto old_mask = ::umask(022);
  const auto made = create_set(folder, "  My-PC.Local ", {"192.168.1.20", "127.0.0.1", "0.0.0.0", "::1", "::",
                                                            "fe80:0:0::1", "127.5.5.5"},
                               false, utc(2024, 3, 1));
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->tls.name, "my-pc.local");
  EXPECT_EQ(made->tls.cert_path, (folder / "fullchain.pem").string());
  EXPECT_EQ(made->tls.key_path, (folder / "key.pem").string());
  EXPECT_EQ(made->ca_cer_path, (folder / "quorvane-host-ca.cer").string());
  EXPECT_EQ(made->ip_sans, (std::vector<std::string>{"192.168.1.20", "fe80::1"}));
  EXPECT_EQ(present_files(folder),
            (std::vector<std::string>{"fullchain.pem", "key.pem", "quorvane-host-ca.cer", "set.json"}));

  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(read_all(folder / "set.json"),
            "{\n  \"name\": \"my-pc.local\",\n  \"ipSans\": [\n    \"192.168.1.20\",\n    \"fe80::1\"\n  ],\n"
            "  \"createdUnix\": " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(utc(2024, 3, 1).time_since_epoch())
                                   .count()) +
                "\n}");

  // PEM blocks: CR LF line ends, 64-character lines.
  const auto chain = read_all(folder / "fullchain.pem");
  const auto key = read_all(folder / "key.pem");
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(chain.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_NE(chain.find("-----END CERTIFICATE-----\r\n-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
  for (const auto& text : {chain, key}) {
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      const auto line = text.substr(start, end - start);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      if (!line.starts_with("-----")) {
        EXPECT_LE(line.size(), 64u);
      }
      start = end + 2;
    }
  }

  // The ".cer" is DER and is the chain's second certificate; fingerprints as openssl prints them.
  const auto cer = read_all(folder / "quorvane-host-ca.cer");
  ASSERT_FALSE(cer.empty());
  EXPECT_EQ(static_cast<unsigned char>(cer[0]), 0x30);
  const auto chain_der = tls_probe::read_chain(made->tls.cert_path);
  ASSERT_TRUE(chain_der);
  ASSERT_EQ(chain_der->size(), 2u);
  EXPECT_EQ((*chain_der)[1], std::vector<std::uint8_t>(cer.begin(), cer.end()));
  EXPECT_EQ(made->ca_fingerprint_sha256.size(), 64u);
  EXPECT_EQ(made->ca_fingerprint_sha1.size(), 40u);
  EXPECT_EQ(made->ca_fingerprint_sha256, openssl_fingerprint(folder / "quorvane-host-ca.cer", "sha256"));
  EXPECT_EQ(made->ca_fingerprint_sha1, openssl_fingerprint(folder / "quorvane-host-ca.cer", "sha1"));

  // The authority: path length 0, only certificate and CRL signing.
  auto ca = parse((*chain_der)[1]);
  ASSERT_TRUE(ca);
  EXPECT_EQ(X509_get_extension_flags(ca.get()) & EXFLAG_CA, static_cast<std::uint32_t>(EXFLAG_CA));
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  char cn[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Quorvane Host authority for my-pc.local");
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_organizationName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Quorvane Host (made on this PC)");

  // The leaf: DNS first, then the usable addresses; server authentication only.
  auto leaf = parse((*chain_der)[0]);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(san_entries(leaf.get()), (std::vector<std::string>{"DNS:my-pc.local", "IP:4bytes", "IP:16bytes"}));
  EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(leaf.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extension_flags(leaf.get()) & EXFLAG_CA, 0u);
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "my-pc.local");

  // 1 March of a leap year: from 28 February (yesterday's 29th lowered) for ten years.
  for (X509* x : {ca.get(), leaf.get()}) {
    EXPECT_EQ(time_text(X509_get0_notBefore(x)), "2024-02-28T00:00:00");
    EXPECT_EQ(time_text(X509_get0_notAfter(x)), "2034-02-28T00:00:00");
  }

  const auto info = read_set(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "my-pc.local");
  EXPECT_EQ(info->ip_sans, made->ip_sans);
  EXPECT_EQ(info->ca_fingerprint_sha256, made->ca_fingerprint_sha256);
  EXPECT_EQ(info->cert_path, made->tls.cert_path);
  EXPECT_TRUE(wire::write_text(*made).starts_with(R"({"tls":{"certPath":")"));
}

TEST(CertificateSet, ValidityOnTheFirstOfJanuaryAndNoAddresses) {
  support::TempDir dir;
  const auto made = create_set(dir / "s", "pc.example.org", {}, false, utc(2025, 1, 1, 0));
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->ip_sans.empty());
  EXPECT_NE(read_all(dir / "s" / "set.json").find("\"ipSans\": [],"), std::string::npos);
  auto chain = tls_probe::read_chain(made->tls.cert_path);
  ASSERT_TRUE(chain);
  auto leaf = parse((*chain)[0]);
  EXPECT_EQ(time_text(X509_get0_notBefore(leaf.get())), "2024-12-31T00:00:00");
  EXPECT_EQ(time_text(X509_get0_notAfter(leaf.get())), "2034-12-31T00:00:00");
  EXPECT_EQ(san_entries(leaf.get()), (std::vector<std::string>{"DNS:pc.example.org"}));
}

TEST(CertificateSet, RefusedNamesAndExistingFiles) {
  support::TempDir dir;
  for (auto name : {"my-pc", " 192.168.1.20 ", ""}) {
    const auto r = create_set(dir / "s", name, {}, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not a name a certificate can be made for. Use the name members will type, such as "
                             "this PC's name followed by .local (e.g. my-pc.local), not an IP address."),
              std::string::npos)
        << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "s"));

  const auto folder = dir / "s";
  ASSERT_TRUE(create_set(folder, "a.local", {}, false));
  const auto before = read_all(folder / "fullchain.pem");
  auto again = create_set(folder, "a.local", {}, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("A certificate already exists in " + folder.string() + " - ")) << again.error();
  EXPECT_EQ(read_all(folder / "fullchain.pem"), before);

  std::filesystem::remove(folder / "fullchain.pem");
  std::filesystem::remove(folder / "quorvane-host-ca.cer");
  again = create_set(folder, "a.local", {}, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Leftover file(s) from an earlier attempt in " + folder.string() +
                               ": key.pem, set.json. Choose \"Replace certificate\" to make a complete new set.");
  EXPECT_FALSE(read_set(folder));

  const auto replaced = create_set(folder, "b.local", {}, true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_set(folder)->name, "b.local");
}

TEST(CertificateSet, ReadSetRefusesIncompleteOrForeignSets) {
  support::TempDir dir;
  const auto folder = dir / "s";
  ASSERT_TRUE(create_set(folder, "a.local", {}, false));
  const auto chain = read_all(folder / "fullchain.pem");
  const auto sidecar = read_all(folder / "set.json");
  const auto cer = read_all(folder / "quorvane-host-ca.cer");

  struct Row {
    const char* what;
    std::function<void()> spoil;
  };
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << text;
  };
  const std::vector<Row> rows = {
      {"server certificate only", [&] { write("fullchain.pem", chain.substr(0, chain.find("-----END") + 27)); }},
      {"other .cer", [&] { write("quorvane-host-ca.cer", cer + "x"); }},
      {"sidecar without createdUnix", [&] { write("set.json", R"({"name":"a.local","ipSans":[]})"); }},
      {"sidecar not JSON", [&] { write("set.json", "{"); }},
      {"key is a folder", [&] {
         std::filesystem::remove(folder / "key.pem");
         std::filesystem::create_directory(folder / "key.pem");
       }},
  };
  for (const auto& r : rows) {
    r.spoil();
    EXPECT_FALSE(read_set(folder)) << r.what;
    // Put the set back together.
    std::filesystem::remove_all(folder / "key.pem");
    write("key.pem", "k");
    write("fullchain.pem", chain);
    write("set.json", sidecar);
    write("quorvane-host-ca.cer", cer);
    ASSERT_TRUE(read_set(folder)) << r.what;
  }
  write("set.json", R"({"name":"x.local","ipSans":["10.0.0.1"],"createdUnix":5,"more":true})");
  const auto info = read_set(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ip_sans, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(present_files(dir / "none").empty());
}

TEST(CertificateSet, SuggestedNames) {
  struct Row {
    std::optional<std::string> computer;
    std::optional<std::string> suggested;
  };
  for (const auto& r : std::vector<Row>{{std::nullopt, std::nullopt},
                                        {"MY-PC", "my-pc.local"},
                                        {"PC.", "pc.local"},
                                        {" Desk.Example.Org ", "desk.example.org"},
                                        {"...", std::nullopt},
                                        {"", std::nullopt},
                                        {"MY PC", std::nullopt}}) {
    EXPECT_EQ(suggest_public_name(r.computer), r.suggested) << r.computer.value_or("(none)");
  }
}

TEST(CertificateSet, Fingerprints) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex(abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace certs
