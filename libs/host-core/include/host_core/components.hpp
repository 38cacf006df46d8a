#pragma once
// Signed voice components: the manifest the maker signs with Ed25519, the
// entry of one component for this platform, the folders of installed
// versions with "current.txt", and installing a downloaded asset (a program
// or a zip archive holding it) as the active version.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/schema.hpp"

namespace components {

struct ComponentEntry {
  std::string component{};
  std::string platform{};
  std::string version{};
  std::string source{};
  std::string url{};
  std::optional<std::string> archive_member{};
  std::string sha256{};
  nlohmann::json provenance{};
};

struct Manifest {
  std::uint32_t schema = 0;
  std::vector<ComponentEntry> components;

  // The first entry for exactly this component and platform.
  const ComponentEntry* entry_for(std::string_view component, std::string_view platform) const;
};

struct SignedManifest {
  std::string manifest;   // the signed text
  std::string signature;  // hex

  std::expected<Manifest, std::string> verify(std::string_view public_key_hex) const;
};

// Checked with the key compiled into this build (empty: every manifest is refused).
std::expected<Manifest, std::string> verify_signed_manifest(std::string_view bytes);
std::string_view compiled_public_key();

// "linux-amd64" for this build.
std::string_view host_platform();

std::filesystem::path component_dir(const std::filesystem::path& root, std::string_view component);
// The active version named by the component's "current.txt": none where
// there is no record or it holds only white space; the error names a record
// that cannot be read, or that holds no version name ("<record> is a folder,
// not a file", "<record>: Permission denied", "<record> holds no version
// name"), for the caller to show: no version is active then either.
std::expected<std::optional<std::string>, std::string> current_version(const std::filesystem::path& root,
                                                                       std::string_view component);
std::expected<void, std::string> set_current_version(const std::filesystem::path& root, std::string_view component,
                                                     std::string_view version);
std::string program_file_name(const ComponentEntry& entry);
// The active version's program, where it is on disk: none where no version
// is active, a record that cannot be read included (current_version names it).
std::optional<std::filesystem::path> installed_program(const std::filesystem::path& root, const ComponentEntry& entry);

// Extraction bounds: entries and total bytes read out of one archive.
struct ExtractLimits {
  std::size_t entries = 10'000;
  std::uint64_t bytes = std::uint64_t{512} << 20;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::vector<std::string> installed_versions(const std::filesystem::path& root, std::string_view component);
std::expected<std::filesystem::path, std::string> extract_member(std::string_view asset, std::string_view member,
                                                                 std::string_view url,
                                                                 const std::filesystem::path& version_dir,
                                                                 ExtractLimits limits = {});
std::expected<std::filesystem::path, std::string> install_component(const ComponentEntry& entry, std::string_view asset,
                                                                    const std::filesystem::path& root, std::size_t keep);

}  // namespace components

namespace wire {

template <>
struct Schema<components::ComponentEntry> {
  using R = components::ComponentEntry;
  static constexpr std::string_view name = "ComponentEntry";
  static constexpr auto fields = std::tuple{field("component", &R::component),
                                            field("platform", &R::platform),
                                            field("version", &R::version),
                                            field("source", &R::source, defaulted),
                                            field("url", &R::url),
                                            field("archiveMember", &R::archive_member, optional),
                                            field("sha256", &R::sha256, defaulted),
                                            field("provenance", &R::provenance, defaulted)};
};
template <>
struct Schema<components::Manifest> {
  using R = components::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{field("schema", &R::schema), field("components", &R::components)};
};
template <>
struct Schema<components::SignedManifest> {
  using R = components::SignedManifest;
  static constexpr std::string_view name = "SignedManifest";
  static constexpr auto fields = std::tuple{field("manifest", &R::manifest), field("signature", &R::signature)};
};

}  // namespace wire
