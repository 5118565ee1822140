#pragma once
// The text forms of the note enumerations, in declaration order (the order unknown-variant
// messages list them in). Declared in the domain namespace so that the record readers find them
// by argument-dependent lookup; the domain itself never sees them.

#include <array>
#include <type_traits>

#include "domain/note_document.h"
#include "domain/revision_ref.h"
#include "records/record.h"

namespace tavlo::domain {

constexpr auto enum_variants(std::type_identity<NoteKind>) {
  using V = records::Variant<NoteKind>;
  return std::array{V{"daily", NoteKind::daily}, V{"note", NoteKind::note}};
}

constexpr auto enum_variants(std::type_identity<PendingDecisionReason>) {
  using V = records::Variant<PendingDecisionReason>;
  return std::array{
      V{"pairing_without_common_base", PendingDecisionReason::pairing_without_common_base}};
}

constexpr auto enum_variants(std::type_identity<RevisionSource>) {
  using V = records::Variant<RevisionSource>;
  return std::array{V{"before_pairing", RevisionSource::before_pairing},
                    V{"shared_garden", RevisionSource::shared_garden},
                    V{"pairing_resolution", RevisionSource::pairing_resolution},
                    V{"before_restore", RevisionSource::before_restore},
                    V{"restored_version", RevisionSource::restored_version}};
}

}  // namespace tavlo::domain
