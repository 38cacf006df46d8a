/*
 * Converts pack manifests, contents and object reference lists to and from JSON text, with read
 * failures passed on as plain text, and hashes the written contents.
 */
#include "packs/manifest.hpp"

#include <common/sha256.hpp>

namespace packs {

std::expected<PackManifest, std::string> read_manifest_json(std::string_view text) {
  auto read = wire::read_text<PackManifest>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::string write_manifest_json(const PackManifest& manifest) {
  std::string out;
  out.reserve(1024);
  wire::write_text(out, manifest);
  return out;
}

std::string write_contents_json(const PackContents& contents) {
  std::string out;
  out.reserve(256);
  wire::write_text(out, contents);
  return out;
}

std::string contents_integrity(const PackContents& contents) {
  // The digest covers the exact bytes written above, so a change in how contents are serialized
  // changes it. Manifest fields outside contents, such as id and version, do not affect it.
  return common::sha256_hex(write_contents_json(contents));
}

std::expected<std::vector<PackObjectRef>, std::string> read_object_ref_list_json(std::string_view text) {
  auto read = wire::read_text<std::vector<PackObjectRef>>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::string write_object_ref_list_json(const std::vector<PackObjectRef>& refs) { return wire::write_text(refs); }

}  // namespace packs
