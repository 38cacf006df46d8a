// Build tool: compresses every file of the built web UI with brotli and
// writes a C++ source holding the asset table, with the SHA-256 of each
// script (Base64) as a page hash for every page.
//
//   qv_embed_assets <dist folder> <output .cpp>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& in) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size, out.data()))
    return {};
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string sha256_base64(const std::string& in) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<const char*>(b64);
}

std::string bytes_literal(const std::string& bytes) {
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
    if (i % 24 == 23) out += "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist folder> <output .cpp>\n", argv[0]);
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), dist).generic_string());
  std::ranges::sort(keys);
  if (std::ranges::find(keys, "/index.html") == keys.end()) {
    std::fprintf(stderr, "%s holds no index.html\n", argv[1]);
    return 1;
  }
  std::string out =
      "// Generated from the built web UI; not edited by hand.\n#include \"host/web_assets.hpp\"\n\nnamespace {\n";
  std::string table, hashes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string raw = read_all(dist / keys[i].substr(1));
    const std::string packed = compress(raw);
    if (packed.empty() && !raw.empty()) {
      std::fprintf(stderr, "could not compress %s\n", keys[i].c_str());
      return 1;
    }
    out += "const unsigned char asset" + std::to_string(i) + "[] = {\n" + bytes_literal(packed) + "0};\n";
    table += "    {\"" + keys[i] + "\", {asset" + std::to_string(i) + ", " + std::to_string(packed.size()) + "}},\n";
    if (keys[i].ends_with(".js"))
      hashes += "    {host::PageHashKind::script, \"'sha256-" + sha256_base64(raw) + "'\"},\n";
  }
  out += "const host::WebAsset assets[] = {\n" + table + "};\n";
  out += hashes.empty() ? "const std::span<const host::PageHash> every_page{};\n"
                        : "const host::PageHash every_page[] = {\n" + hashes + "};\n";
  out += "const host::PageHashes per_page[] = {{\"/index.html\", {}}};\n";
  out += "}  // namespace\n\nconst host::WebAssetTable& host::built_web_assets() {\n"
         "  static const WebAssetTable table{assets, every_page, per_page};\n  return table;\n}\n";
  const fs::path target = argv[2];
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << out;
    if (!o) return 1;
  }
  fs::rename(tmp, target);
  return 0;
}
