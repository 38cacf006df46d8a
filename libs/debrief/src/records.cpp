// What the annotation writers receive from the methods and the automation.

#include "debrief/records.hpp"

#include <array>
#include <string>

namespace debrief {

// The braces fill AnnotationInput by position, so this order has to follow its member order; two
// neighbours of the same type could be swapped without a compile error.
AnnotationInput annotation_input(const AnnotationParams& params) {
  return AnnotationInput{params.id,         params.kind,        params.at_seq,  params.at,
                         params.title,      params.body,        params.visibility, params.status,
                         params.assignee_id, params.due_at,     params.link_kind, params.link_id,
                         params.media_url};
}

AnnotationInput automation_annotation_input(std::string_view detail, std::string_view text,
                                            std::string_view rule_id) {
  static constexpr std::array<std::string_view, 4> kKinds{"note", "lesson", "action", "bookmark"};
  AnnotationInput input;
  input.kind = "note";
  // The match is exact and case-sensitive: "lesson" gives a lesson, while "Lesson", an empty
  // detail or an unlisted word keeps the "note" set above.
  for (auto kind : kKinds)
    if (detail == kind) input.kind = std::string(kind);
  input.title = std::string(text);
  // A rule_id of "r7" gives the body "automation · r7".
  input.body = "automation \u00b7 " + std::string(rule_id);
  input.visibility = "leaders";
  return input;
}

}  // namespace debrief
