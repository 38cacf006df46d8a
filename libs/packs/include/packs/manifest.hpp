#pragma once
// Manifest text in and out. Reading is one pass straight into the records,
// with " at line L column C" on every error; writing is compact, every key in
// declared order, and byte-exact, because the integrity digest is taken over
// the written contents text.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "packs/records.hpp"

namespace packs {

// One manifest: the whole text holds one JSON value with only white space
// around it. The error is the reader's message with its position. The
// caller bounds the size first (validate_manifest does).
std::expected<PackManifest, std::string> read_manifest_json(std::string_view text);

std::string write_manifest_json(const PackManifest& manifest);
// The integrity input: the contents alone, as the manifest writer writes them.
std::string write_contents_json(const PackContents& contents);

// 64 lower-case hexadecimal digits of the SHA-256 of write_contents_json, so
// equal contents have one digest whatever spacing, key order or escaping
// their text used.
std::string contents_integrity(const PackContents& contents);

// A stored list of object references: exactly one JSON array.
std::expected<std::vector<PackObjectRef>, std::string> read_object_ref_list_json(std::string_view text);
std::string write_object_ref_list_json(const std::vector<PackObjectRef>& refs);

}  // namespace packs
