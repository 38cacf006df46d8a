/*
 * Builds two zip assets, signs a manifest that lists them and serves the zips from an HTTPS server
 * inside the process. Constructing a ComponentServer makes the certificates, the zips and the
 * running server; ship() then writes the signed manifest into the resource folder, and env() gives
 * the variables that name that folder and the CA file. The manifest can only be written after
 * construction, because each entry's address carries the server's port.
 */
#pragma once
// Voice components for the host's tests: zip assets holding wrappers that
// start the fake media server and Debian's turnserver, a manifest signed
// with the build's test key, served over loopback HTTPS with a test CA.

#include <sys/stat.h>
#include <zip.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "host_core/components.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tls_http_server.hpp"
#include "wire/writer.hpp"

const char* qv_fake_sfu();
const char* qv_test_component_key();

namespace host::testing {

// A zip holding one file.
inline std::string zip_with(const std::string& member, const std::string& content) {
  support::TempDir dir("qv-zip");
  const auto path = (dir / "a.zip").string();
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // The final 0 leaves the buffer with the caller. libzip reads it when zip_close writes the
  // archive, so content must live until then, and the file is read back only after the close.
  zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
  zip_file_add(z, member.c_str(), src, ZIP_FL_OVERWRITE);
  zip_close(z);
  return common::read_file(path).value();
}

inline std::string sign_hex(const std::string& text) {
  std::FILE* f = std::fopen(qv_test_component_key(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // The null digest leaves hashing to the key's own scheme, as Ed25519 requires; a signature of
  // that scheme fills the 64 bytes of sig exactly.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += hex[sig[i] >> 4];
    out += hex[sig[i] & 15];
  }
  return out;
}

// Members initialise in the order they are declared, and later ones use earlier ones: the paths
// need dir, and the leaf needs ca. The server comes after files, so it is destroyed before the map
// its handler reads.
struct ComponentServer {
  support::TempDir dir{"qv-components"};
  support::PemPair ca = support::make_test_ca("Component CA");
  support::PemPair leaf = support::issue_leaf(ca, {.dns = {"localhost"}, .ips = {"127.0.0.1"}});
  std::map<std::string, std::string> files;  // path → body
  std::unique_ptr<support::TlsHttpServer> server;
  std::filesystem::path resources = dir / "resources";
  std::filesystem::path ca_file = dir / "ca.pem";

  std::string livekit_zip = zip_with("bin/livekit-server", "#!/bin/sh\nexec '" + std::string(qv_fake_sfu()) + "' \"$@\"\n");
  std::string coturn_zip = zip_with("coturn/turnserver", "#!/bin/sh\nexec /usr/bin/turnserver \"$@\"\n");

  ComponentServer() {
    files["/livekit.zip"] = livekit_zip;
    files["/coturn.zip"] = coturn_zip;
    support::write_text_file(ca_file, ca.cert);
    // The handler captures this, so the object must stay where it was built. It looks in files on
    // each request, so a body replaced there shows in the next reply.
    server = std::make_unique<support::TlsHttpServer>(leaf.cert + ca.cert, leaf.key, [this](const std::string& path) {
      const auto it = files.find(path);
      return it == files.end() ? support::http_reply(404, "missing") : support::http_reply(200, it->second);
    });
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server->port()) + path; }

  nlohmann::json entry(const std::string& component, const std::string& path, const std::string& member,
                       const std::string& asset) const {
    // The hash is taken from the asset passed in, not from files. Replacing a served body alone
    // therefore leaves the manifest with the old hash.
    const auto sha = components::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(asset.data()), asset.size()));
    return {{"component", component}, {"platform", "linux-amd64"}, {"version", "1.0.0"},
            {"source", "test"},       {"url", url(path)},          {"archiveMember", member},
            {"sha256", sha}};
  }
  nlohmann::json livekit_entry() const { return entry("livekit", "/livekit.zip", "bin/livekit-server", livekit_zip); }
  nlohmann::json coturn_entry() const { return entry("coturn", "/coturn.zip", "coturn/turnserver", coturn_zip); }

  // Writes "components.signed.json" into the resource folder.
  void ship(const nlohmann::json& entries) const {
    // The manifest travels as a string inside the outer object, so the signature covers exactly
    // these bytes and no second serialisation can alter them.
    const auto text = wire::to_text(nlohmann::json{{"schema", 1}, {"components", entries}});
    support::write_text_file(resources / "components.signed.json",
                             wire::to_text(nlohmann::json{{"manifest", text}, {"signature", sign_hex(text)}}));
  }
  void ship() const { ship(nlohmann::json::array({livekit_entry(), coturn_entry()})); }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"QUORVANE_HOST_TEST_RESOURCE_DIR", resources.string()}, {"QUORVANE_HOST_TEST_CA_FILE", ca_file.string()}};
  }
};

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

}  // namespace host::testing
