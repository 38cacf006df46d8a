/*
 * Holds a pack as plain value structs and ties their members to JSON keys through the wire::Schema
 * specialisations further down. Data nests from PackManifest through PackContents to the carried
 * objects, while PackObjectRef stands apart and points at objects that live in the domain stores.
 * A struct and its schema must change together: a member without a field entry would be neither
 * read nor written, and so would be missing from the digest too. The records themselves check no
 * ranges, known words or name references; they only hold what was read.
 */
#pragma once
// The records of a content pack "quorvane.pack/1": the manifest, its
// publisher and contents, every kind of carried object, and the reference by
// which an installation remembers a local object. Carried objects name each
// other by name, never by a local id.
//
// Reading: the manifest, publisher, contents and every content record refuse
// keys they do not have and give absent fields their empty values; a
// `PackObjectRef` (like a track step) skips stray keys and requires every key.
// Writing: every key, in declared order, whatever its value; the contents text
// written this way is the input of the integrity digest, so the field order
// below is part of the format.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <automation/records.hpp>
#include <training/records.hpp>
#include <wire/schema.hpp>

namespace packs {

// Reading does not fill this value in: a manifest text without the "schema" key gives an empty
// PackManifest::schema, which differs from this constant.
inline constexpr std::string_view kPackSchema = "quorvane.pack/1";

// Sits beside the contents in the manifest, not inside them, so editing publisher details leaves
// the integrity digest as it was.
struct PackPublisher {
  std::string name;
  std::string url;
  std::string contact;
  friend bool operator==(const PackPublisher&, const PackPublisher&) = default;
};

// Requirements and tracks refer to a qualification by this `name`. During an installation the name
// is turned into a local id by resolve_qualification, whether the qualification was created or an
// existing one reused, so a rename here has to be repeated wherever the pack uses the name.
struct PackQualification {
  std::string name;
  std::string category;
  std::string description;
  friend bool operator==(const PackQualification&, const PackQualification&) = default;
};

// The unit list of an operation is flat and the tree comes from `parent`: "Alpha" with an empty
// parent and "Bravo" with parent "Alpha" give two levels.
struct PackUnit {
  std::string name;
  std::string kind;
  std::string parent;  // a unit name of the same operation; empty: none
  std::string notes;
  friend bool operator==(const PackUnit&, const PackUnit&) = default;
};

// Members that look like a choice, such as `membership` or `retention`, are plain strings here, so
// the record keeps whatever word the text held.
struct PackRoomTemplate {
  std::string name;
  std::string kind;
  std::string channel_kind;
  std::string membership;
  std::string unit;  // a unit name of the same operation; empty: none
  std::string appears_at;
  std::string retention;
  std::string auto_join;
  std::string notes;
  friend bool operator==(const PackRoomTemplate&, const PackRoomTemplate&) = default;
};

// With unit "Alpha", qualification "Medic" and min_count 2, the minimum of 2 applies to that unit;
// with an empty unit the same line applies to the operation as a whole.
struct PackRequirement {
  std::string unit;  // a unit name of the same operation; empty: the whole operation
  std::string scope;
  std::string station;
  std::string qualification;  // by name
  // Signed, so a negative number in the text can be held as itself instead of wrapping to a huge
  // count. An absent key gives 0, the same as a written 0.
  std::int64_t min_count = 0;
  friend bool operator==(const PackRequirement&, const PackRequirement&) = default;
};

struct PackLogisticsRequirement {
  std::string label;
  std::string category;
  // Kept as a double, so 2.5 and 2.50 in a text become one value and are written back alike; the
  // spelling of the number does not reach the digest.
  double quantity = 0.0;
  std::string priority;
  std::string notes;
  friend bool operator==(const PackLogisticsRequirement&, const PackLogisticsRequirement&) = default;
};

// Forms the scope for unit names: `parent` and `unit` in the nested lists refer to entries of this
// record's own `units`. Qualification names reach outside it, so moving an operation to another
// pack means taking care of those names as well.
struct PackOperation {
  std::string name;
  std::string kind;
  std::string description;
  std::string auto_join;
  std::vector<PackUnit> units;
  std::vector<PackRoomTemplate> room_templates;
  std::vector<PackRequirement> requirements;
  std::vector<PackLogisticsRequirement> logistics_requirements;
  friend bool operator==(const PackOperation&, const PackOperation&) = default;
};

// Carries a `title` where the other top-level carried objects have a `name`, so code that handles
// them uniformly by name needs a separate case for documents.
struct PackKnowledge {
  std::string title;
  std::string kind;
  std::string summary;
  std::string body;
  // Order counts: the same tags in another sequence make the records unequal and change the
  // written contents text, hence the digest.
  std::vector<std::string> tags;
  bool requires_ack = false;
  std::string visibility;
  friend bool operator==(const PackKnowledge&, const PackKnowledge&) = default;
};

// An empty `awards` or `evaluator` is a valid value, not a failed lookup: resolve_qualification
// returns an empty id for an empty name and reports Invalid only for a non-empty name it cannot
// find.
struct PackTrack {
  std::string name;
  std::string description;
  std::string awards;  // a qualification name; empty: awards none
  std::vector<std::string> prerequisites;
  std::string evaluator;  // a qualification name; empty: none
  std::int64_t validity_days = 0;
  // Uses the training library's own step type, so a change to how that type is written alters the
  // contents text and the digest of packs with tracks. A stray key inside a step is skipped, not
  // refused, and so never reaches the digest.
  std::vector<training::TrackStep> steps;
  friend bool operator==(const PackTrack&, const PackTrack&) = default;
};

struct PackAutomation {
  std::string name;
  std::string description;
  // The automation library's type is embedded directly; its written form is part of the digest
  // input, just like the fields declared here.
  automation::RuleDefinition definition;
  friend bool operator==(const PackAutomation&, const PackAutomation&) = default;
};

// The lists stand in the order in which create_pack_objects works through them. Qualifications
// come first, so their local ids exist by the time requirements and tracks need them.
struct PackContents {
  std::vector<PackQualification> qualifications;
  std::vector<PackOperation> operations;
  std::vector<PackKnowledge> knowledge;
  std::vector<PackTrack> tracks;
  std::vector<PackAutomation> automation;
  friend bool operator==(const PackContents&, const PackContents&) = default;
};

// Everything except `contents` lies outside the digest: raising `version` from "1.0" to "1.1"
// keeps the integrity value valid, while changing one letter in a unit's notes does not.
struct PackManifest {
  std::string schema;
  std::string id;
  std::string name;
  std::string version;
  PackPublisher publisher;
  std::string description;
  std::string license;
  std::string min_server_version;
  std::vector<std::string> dependencies;
  std::vector<std::string> capabilities;
  // Holds the digest from contents_integrity, 64 lower-case hexadecimal digits. It can be stored
  // in the manifest without affecting its own input because only the contents are hashed. When it
  // is empty, a plan still reports integrity_ok as true.
  std::string integrity;
  std::string provenance;
  std::string exported_from;
  std::string exported_at;
  PackContents contents;
  friend bool operator==(const PackManifest&, const PackManifest&) = default;
};

// One local object an installation created, reused or detached, or (id
// empty, revision 0) one a plan would create.
struct PackObjectRef {
  std::string kind;  // "qualification", "operation", "unit", "roomTemplate", "requirement",
                     // "logisticsRequirement", "knowledge", "track" or "automation"
  std::string name;
  // The id, not the name, is what finds the object again: created_operations reads operations by
  // it, and note_detached treats equal kind and id as the same object.
  std::string id;
  // The object's revision as known when the reference was made. Override sources map ids to
  // current revisions, which gives later edits something to be measured against.
  std::uint64_t revision = 0;
  // Compares all four members, so two references to one object at revisions 3 and 4 are unequal;
  // use kind and id alone to ask whether they mean the same object.
  friend bool operator==(const PackObjectRef&, const PackObjectRef&) = default;
};

}  // namespace packs

// The specialisations stand after namespace packs is closed because wire::Schema can only be
// specialised from a namespace that encloses it. Each must also be declared before anything makes
// the compiler instantiate the schema for that type.
template <>
struct wire::Schema<packs::PackPublisher> {
  using R = packs::PackPublisher;
  static constexpr std::string_view name = "PackPublisher";
  // Makes a misspelt key an error. Without it, a text with "nmae" would read without complaint and
  // leave `name` empty, since absent fields are allowed.
  static constexpr bool strict = true;
  // The order of this tuple, not that of the struct's members, is the written key order.
  // `wire::defaulted` lets a key be absent, in which case the member keeps its initial value.
  static constexpr auto fields = std::tuple{wire::field("name", &R::name, wire::defaulted),
                                            wire::field("url", &R::url, wire::defaulted),
                                            wire::field("contact", &R::contact, wire::defaulted)};
};

// A qualification with only the name "Medic" is written as
// {"name":"Medic","category":"","description":""}. Empty members are written too, so adding,
// renaming or moving a field here changes the digest of existing packs that carry a qualification,
// even where the new field is unused.
template <>
struct wire::Schema<packs::PackQualification> {
  using R = packs::PackQualification;
  static constexpr std::string_view name = "PackQualification";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("name", &R::name, wire::defaulted),
                                            wire::field("category", &R::category, wire::defaulted),
                                            wire::field("description", &R::description, wire::defaulted)};
};

template <>
struct wire::Schema<packs::PackUnit> {
  using R = packs::PackUnit;
  static constexpr std::string_view name = "PackUnit";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::tuple{wire::field("name", &R::name, wire::defaulted), wire::field("kind", &R::kind, wire::defaulted),
                 wire::field("parent", &R::parent, wire::defaulted), wire::field("notes", &R::notes, wire::defaulted)};
};

// Keys are camelCase while members are snake_case, so each key is spelt out by hand; the string is
// the format and the member name can change freely.
template <>
struct wire::Schema<packs::PackRoomTemplate> {
  using R = packs::PackRoomTemplate;
  static constexpr std::string_view name = "PackRoomTemplate";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("name", &R::name, wire::defaulted),
                                            wire::field("kind", &R::kind, wire::defaulted),
                                            wire::field("channelKind", &R::channel_kind, wire::defaulted),
                                            wire::field("membership", &R::membership, wire::defaulted),
                                            wire::field("unit", &R::unit, wire::defaulted),
                                            wire::field("appearsAt", &R::appears_at, wire::defaulted),
                                            wire::field("retention", &R::retention, wire::defaulted),
                                            wire::field("autoJoin", &R::auto_join, wire::defaulted),
                                            wire::field("notes", &R::notes, wire::defaulted)};
};

template <>
struct wire::Schema<packs::PackRequirement> {
  using R = packs::PackRequirement;
  static constexpr std::string_view name = "PackRequirement";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("unit", &R::unit, wire::defaulted),
                                            wire::field("scope", &R::scope, wire::defaulted),
                                            wire::field("station", &R::station, wire::defaulted),
                                            wire::field("qualification", &R::qualification, wire::defaulted),
                                            wire::field("minCount", &R::min_count, wire::defaulted)};
};

template <>
struct wire::Schema<packs::PackLogisticsRequirement> {
  using R = packs::PackLogisticsRequirement;
  static constexpr std::string_view name = "PackLogisticsRequirement";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("label", &R::label, wire::defaulted),
                                            wire::field("category", &R::category, wire::defaulted),
                                            wire::field("quantity", &R::quantity, wire::defaulted),
                                            wire::field("priority", &R::priority, wire::defaulted),
                                            wire::field("notes", &R::notes, wire::defaulted)};
};

// The four nested lists are read and written through the schemas of their element types, so
// strictness applies at each of those levels by its own `strict` flag and is not inherited from
// here.
template <>
struct wire::Schema<packs::PackOperation> {
  using R = packs::PackOperation;
  static constexpr std::string_view name = "PackOperation";
  static constexpr bool strict = true;
  static constexpr auto fields =
      std::tuple{wire::field("name", &R::name, wire::defaulted),
                 wire::field("kind", &R::kind, wire::defaulted),
                 wire::field("description", &R::description, wire::defaulted),
                 wire::field("autoJoin", &R::auto_join, wire::defaulted),
                 wire::field("units", &R::units, wire::defaulted),
                 wire::field("roomTemplates", &R::room_templates, wire::defaulted),
                 wire::field("requirements", &R::requirements, wire::defaulted),
                 wire::field("logisticsRequirements", &R::logistics_requirements, wire::defaulted)};
};

template <>
struct wire::Schema<packs::PackKnowledge> {
  using R = packs::PackKnowledge;
  static constexpr std::string_view name = "PackKnowledge";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("title", &R::title, wire::defaulted),
                                            wire::field("kind", &R::kind, wire::defaulted),
                                            wire::field("summary", &R::summary, wire::defaulted),
                                            wire::field("body", &R::body, wire::defaulted),
                                            wire::field("tags", &R::tags, wire::defaulted),
                                            wire::field("requiresAck", &R::requires_ack, wire::defaulted),
                                            wire::field("visibility", &R::visibility, wire::defaulted)};
};

template <>
struct wire::Schema<packs::PackTrack> {
  using R = packs::PackTrack;
  static constexpr std::string_view name = "PackTrack";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("name", &R::name, wire::defaulted),
                                            wire::field("description", &R::description, wire::defaulted),
                                            wire::field("awards", &R::awards, wire::defaulted),
                                            wire::field("prerequisites", &R::prerequisites, wire::defaulted),
                                            wire::field("evaluator", &R::evaluator, wire::defaulted),
                                            wire::field("validityDays", &R::validity_days, wire::defaulted),
                                            wire::field("steps", &R::steps, wire::defaulted)};
};

template <>
struct wire::Schema<packs::PackAutomation> {
  using R = packs::PackAutomation;
  static constexpr std::string_view name = "PackAutomation";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("name", &R::name, wire::defaulted),
                                            wire::field("description", &R::description, wire::defaulted),
                                            wire::field("definition", &R::definition, wire::defaulted)};
};

// A pack without any objects is still written with all five keys, each holding an empty array, so
// empty contents have a fixed digest as well.
template <>
struct wire::Schema<packs::PackContents> {
  using R = packs::PackContents;
  static constexpr std::string_view name = "PackContents";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("qualifications", &R::qualifications, wire::defaulted),
                                            wire::field("operations", &R::operations, wire::defaulted),
                                            wire::field("knowledge", &R::knowledge, wire::defaulted),
                                            wire::field("tracks", &R::tracks, wire::defaulted),
                                            wire::field("automation", &R::automation, wire::defaulted)};
};

// Reordering the fields here changes the manifest text but not the digest, in contrast to the
// schemas reached through "contents". A missing "contents" or "publisher" reads as an empty
// record.
template <>
struct wire::Schema<packs::PackManifest> {
  using R = packs::PackManifest;
  static constexpr std::string_view name = "PackManifest";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("schema", &R::schema, wire::defaulted),
                                            wire::field("id", &R::id, wire::defaulted),
                                            wire::field("name", &R::name, wire::defaulted),
                                            wire::field("version", &R::version, wire::defaulted),
                                            wire::field("publisher", &R::publisher, wire::defaulted),
                                            wire::field("description", &R::description, wire::defaulted),
                                            wire::field("license", &R::license, wire::defaulted),
                                            wire::field("minServerVersion", &R::min_server_version, wire::defaulted),
                                            wire::field("dependencies", &R::dependencies, wire::defaulted),
                                            wire::field("capabilities", &R::capabilities, wire::defaulted),
                                            wire::field("integrity", &R::integrity, wire::defaulted),
                                            wire::field("provenance", &R::provenance, wire::defaulted),
                                            wire::field("exportedFrom", &R::exported_from, wire::defaulted),
                                            wire::field("exportedAt", &R::exported_at, wire::defaulted),
                                            wire::field("contents", &R::contents, wire::defaulted)};
};

// Every key required, stray keys skipped.
template <>
struct wire::Schema<packs::PackObjectRef> {
  using R = packs::PackObjectRef;
  static constexpr std::string_view name = "PackObjectRef";
  // No field is defaulted because an empty id and revision 0 already mean an object that is only
  // planned; a stored reference that lost its "id" or "revision" must fail to read instead of
  // passing for one.
  static constexpr auto fields = std::tuple{wire::field("kind", &R::kind), wire::field("name", &R::name),
                                            wire::field("id", &R::id), wire::field("revision", &R::revision)};
};
