#pragma once
// Annotations on an operation's debrief: listing what a viewer may see,
// creating and editing within the viewer's rights with every revision kept,
// soft removal, and the open actions linked to one kind of thing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "debrief/records.hpp"
#include "debrief/store.hpp"

namespace debrief {

// Whether a listing loads every annotation's revisions.
enum class Histories : bool { without, with };

// The operation's live annotations the viewer may see, in the chronological
// order of `at` (texts that are no time first), then by `at` and id; each with
// its history unless asked without (what counts and exports need).
Result<std::vector<DebriefAnnotation>> list_annotations(const DebriefStore& store, std::string_view operation_id,
                                                        const AnnotationViewer& viewer,
                                                        Histories histories = Histories::with);

// Creates (empty input id) or edits an annotation of the operation and returns
// it as written with its whole history. Invalid input is refused before the
// database is opened; an edit needs the author, a leader or, for an action,
// its assignee. `now` is the request's time.
Result<DebriefAnnotation> upsert_annotation(const DebriefStore& store, std::string_view operation_id,
                                            const AnnotationInput& input, const AnnotationViewer& viewer,
                                            std::string_view now);

// Marks the annotation removed; only its author or a leader may.
Result<void> remove_annotation(const DebriefStore& store, std::string_view operation_id, std::string_view id,
                               const AnnotationViewer& viewer, std::string_view now);

// The open actions of every operation linked to `link_kind` that the viewer
// may see, in the chronological order of `at`, then by id; no history.
Result<std::vector<DebriefAnnotation>> open_actions_for_link(const DebriefStore& store, std::string_view link_kind,
                                                             const AnnotationViewer& viewer);

// The live annotation with this id, without history.
std::expected<std::optional<DebriefAnnotation>, common::sqlite::Error> get_annotation(common::sqlite::Connection& db,
                                                                                      std::string_view id);
// Its revisions, oldest first.
std::expected<std::vector<AnnotationRevision>, common::sqlite::Error> annotation_history(
    common::sqlite::Connection& db, std::string_view id);

// One row of an annotation read: id, operation_id, kind, at_seq, at, title,
// body, author_id, visibility, status, assignee_id, due_at, link_kind,
// link_id, media_url, created_at, updated_at, revision (history empty). A
// text column that holds no text, or a number column no integer, fails the
// read; negative numbers read 0.
std::expected<DebriefAnnotation, common::sqlite::Error> read_annotation_row(const common::sqlite::Statement& st);
// One row of the history query (revision, at, by, title, body, status).
std::expected<AnnotationRevision, common::sqlite::Error> read_revision_row(const common::sqlite::Statement& st);

// Compact JSON text of the annotation, keys in declared order, appended to `out`.
void write_annotation_json(std::string& out, const DebriefAnnotation& annotation);

// The annotations the viewer may see, in their order: the author's and the
// assignee's own, "leaders" ones for leaders, "org" ones for everyone.
std::vector<DebriefAnnotation> visible_annotations(std::vector<DebriefAnnotation> annotations,
                                                   const AnnotationViewer& viewer);

}  // namespace debrief
